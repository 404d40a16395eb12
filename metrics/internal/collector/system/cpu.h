// The "cpu" collector: per-CPU mode and guest times from /proc/stat (never sent falling between gathers),
// thermal throttle counts per core and package, isolated and online CPUs from /sys.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

// Times of one CPU in seconds, in the order user, nice, system, idle, iowait, irq, softirq, steal, guest,
// guest_nice.
using CPUTimes = std::array<double, 10>;

// The per-CPU lines ("cpu<N> ...") of /proc/stat, ticks divided by 100, missing trailing fields 0. Every
// number of the lines the parse interprets (cpu lines, intr, ctxt, btime, processes, procs_running,
// procs_blocked, softirq) must be an unsigned integer, else the whole text is refused.
[[nodiscard]] Result<std::map<int64_t, CPUTimes>> ParseProcStatCPUs(std::string_view text);

class cpuCollector final : public Collector {
 public:
  cpuCollector(RootReader procfs, RootReader sysfs, LoggerPtr logger,
               std::optional<std::vector<uint16_t>> isolated);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

  // The monotonic guard applied to freshly read times; exposed for tests.
  void updateCPUStats(const std::map<int64_t, CPUTimes>& fresh);

 private:
  Status updateStat(prom::MetricChannel& ch);
  void updateIsolated(prom::MetricChannel& ch);
  void updateThermalThrottle(prom::MetricChannel& ch, const std::vector<std::string>& cpus);
  void updateOnline(prom::MetricChannel& ch, const std::vector<std::string>& cpus);

  // Constant after construction.
  const RootReader procfs_;
  const RootReader sysfs_;
  const LoggerPtr logger_;
  const std::optional<std::vector<uint16_t>> isolatedCpus_;
  const bool& guest_;  // collector.cpu.guest
  const typedDesc cpuGuest_, cpuCoreThrottle_, cpuPackageThrottle_, cpuIsolated_, cpuOnline_;

  // The label values of each CPU's samples, made again only when the CPUs change.
  struct CPUSeries {
    std::vector<int64_t> numbers;  // the CPUs, in number order (as cpuStats_ keeps them)
    struct One {
      size_t at;                               // the place of the CPU in `numbers`
      std::array<prom::LabelValues, 8> modes;  // {cpu, mode} of the modes, in label order
      std::array<prom::LabelValues, 2> guest;  // {cpu, "nice"}, {cpu, "user"}
    };
    std::vector<One> byLabel;  // by the CPU's label text ("10" before "2")
  };

  std::mutex cpuStatsMutex_;
  std::map<int64_t, CPUTimes> cpuStats_;     // guarded by cpuStatsMutex_
  std::shared_ptr<const CPUSeries> series_;  // guarded by cpuStatsMutex_; null until the first Update
};

// Fails with "failed to open procfs: ...", "failed to open sysfs: ..." or "Unable to get isolated cpus: ...".
[[nodiscard]] Result<std::shared_ptr<Collector>> NewCPUCollector(const CollectorEnv& env);

}  // namespace zavo::collector
