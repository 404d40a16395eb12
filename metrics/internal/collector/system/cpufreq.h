// The "cpufreq" collector: hardware and scaling frequency range and current value per online CPU, and which
// scaling governor is active. Keeps no state; every gather reads /sys afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

// What /sys/devices/system/cpu/cpu<N>/cpufreq holds for one CPU (values in kilohertz).
struct SystemCPUCpufreqStats {
  std::string Name;  // the CPU number; empty when the CPU has no cpufreq directory
  std::optional<uint64_t> CpuinfoCurrentFrequency, CpuinfoMinimumFrequency, CpuinfoMaximumFrequency,
      CpuinfoTransitionLatency, ScalingCurrentFrequency, ScalingMinimumFrequency, ScalingMaximumFrequency;
  std::string AvailableGovernors, Driver, Governor, RelatedCpus, SetSpeed;
  std::optional<uint64_t> CpuinfoFrequencyDuration;        // stats/total_trans
  std::vector<std::pair<uint64_t, uint64_t>> TimeInState;  // stats/time_in_state: frequency, time
  std::vector<std::vector<uint64_t>> TransitionTable;      // stats/trans_table rows
};

// The frequency records of the online CPUs, in the lexical order of their directories. Fails on a missing
// or malformed offline list, when no CPU directory is left ("could not find any cpufreq files: file does not
// exist"), on an unreadable text file, an unparsable number or malformed statistics.
[[nodiscard]] Result<std::vector<SystemCPUCpufreqStats>> SystemCpufreq(const RootReader& sysfs);

class cpuFreqCollector final : public Collector {
 public:
  cpuFreqCollector(RootReader sysfs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader fs_;
  const LoggerPtr logger_;
};

// Fails with "failed to open sysfs: ..." when the /sys root cannot be opened.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewCPUFreqCollector(const CollectorEnv& env);

}  // namespace zavo::collector
