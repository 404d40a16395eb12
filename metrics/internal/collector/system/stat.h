// The stat collector: interrupts, context switches, forks, boot time and runnable/blocked processes
// from proc "stat".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "metrics/internal/collector/framework/collector.h"
#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

// The values of "stat" that the collector reports. A line the text lacks leaves its value 0.
struct KernelStat {
  uint64_t intr_total = 0;  // first number of the intr line: all interrupts since boot
  uint64_t context_switches = 0;
  uint64_t processes = 0;  // forks since boot
  uint64_t boot_time = 0;  // seconds since the Unix epoch
  uint64_t procs_running = 0;
  uint64_t procs_blocked = 0;
};

// Parses the text of "stat". Every number of the lines it interprets (the cpu lines, intr, ctxt, btime,
// processes, procs_running, procs_blocked, softirq) must be an unsigned integer, else the whole text is
// refused: a half-read file would report wrong counters. Other lines are ignored.
[[nodiscard]] Result<KernelStat> ParseStat(std::string_view text);

}  // namespace sysstats

// Sends node_intr_total, node_context_switches_total, node_forks_total, node_boot_time_seconds,
// node_procs_running and node_procs_blocked from "stat" below path.procfs. Keeps no state between gathers.
class statCollector final : public Collector {
 public:
  statCollector(RootReader fs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader fs_;
  const typedDesc intr_, ctxt_, forks_, btime_, procsRunning_, procsBlocked_;
  const LoggerPtr logger_;
};

// Fails with "failed to open procfs: <cause>" when the proc root cannot be opened.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewStatCollector(const CollectorEnv& env);

}  // namespace zavo::collector
