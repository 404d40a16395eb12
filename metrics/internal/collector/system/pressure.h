// The pressure collector: pressure-stall totals of the kernel (proc "pressure/cpu", "io", "memory",
// "irq") as counters in seconds. Where the kernel lacks the facility it reports no data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "metrics/internal/collector/framework/collector.h"
#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

// One line of a pressure file: the averages over 10, 60 and 300 seconds (percent) and the total stall
// time in microseconds.
struct PressureLine {
  double avg10 = 0;
  double avg60 = 0;
  double avg300 = 0;
  uint64_t total = 0;
};

// The "some" and "full" lines of one resource; either may be absent.
struct PressureStats {
  std::optional<PressureLine> some;
  std::optional<PressureLine> full;
};

// Parses the text of one pressure file. The line whose first word is "some" and the one whose first
// word is "full" must read "avg10=<number> avg60=<number> avg300=<number> total=<integer>" after
// that word (more fields after these are ignored); other lines are ignored; when a word occurs twice,
// the last line counts.
[[nodiscard]] Result<PressureStats> ParsePressure(std::string_view text);

}  // namespace sysstats

// Visits the resources cpu, io, memory and irq in that order on every gather. Keeps no state between
// gathers.
class pressureStatsCollector final : public Collector {
 public:
  pressureStatsCollector(RootReader fs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const prom::DescPtr cpu_, io_, ioFull_, mem_, memFull_, irqFull_;
  const RootReader fs_;
  const LoggerPtr logger_;
};

// Fails with "failed to open procfs: <cause>" when the proc root cannot be opened.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewPressureStatsCollector(const CollectorEnv& env);

}  // namespace zavo::collector
