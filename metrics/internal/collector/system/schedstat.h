// The schedstat collector: per-CPU scheduler statistics of proc "schedstat" (time running, time
// waiting, timeslices). A kernel built without scheduler statistics reports no data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

struct SchedstatCPU {
  std::string cpu;  // the CPU number as text ("0", not "cpu0")
  uint64_t running_nanoseconds = 0;
  uint64_t waiting_nanoseconds = 0;
  uint64_t timeslices = 0;
};

// Parses the text of "schedstat": every line holding "cpu<N>" followed by nine numbers, each separated
// by one blank, gives one record in file order (running time is the seventh number, waiting time the
// eighth, timeslices the ninth); other lines (version, timestamp, domain lines) are skipped. A number too
// large for 64 bits refuses the text.
[[nodiscard]] Result<std::vector<SchedstatCPU>> ParseSchedstat(std::string_view text);

}  // namespace sysstats

// The three descriptors of the scheduler counters, label "cpu"; built once at start-up and shared.
[[nodiscard]] const prom::DescPtr& schedstatRunningDesc();
[[nodiscard]] const prom::DescPtr& schedstatWaitingDesc();
[[nodiscard]] const prom::DescPtr& schedstatTimeslicesDesc();

// Sends node_schedstat_running_seconds_total, node_schedstat_waiting_seconds_total and
// node_schedstat_timeslices_total per CPU. Keeps no state between gathers.
class schedstatCollector final : public Collector {
 public:
  schedstatCollector(RootReader fs, LoggerPtr logger) : fs_(std::move(fs)), logger_(std::move(logger)) {}
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader fs_;
  const LoggerPtr logger_;
};

// Fails with "failed to open procfs: <cause>" when the proc root cannot be opened.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewSchedstatCollector(const CollectorEnv& env);

}  // namespace zavo::collector
