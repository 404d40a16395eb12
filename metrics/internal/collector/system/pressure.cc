/*
 * Turns the kernel's pressure-stall files into counters in seconds. Update reads one file per
 * resource and passes its text to ParsePressure, which picks out the "some" and "full" lines and
 * has ParsePressureLine check them. The averages are parsed, so a malformed one refuses the file,
 * but only the totals become samples. Samples go to the channel resource by resource, so a failure
 * on a later resource comes after the earlier ones have been sent.
 */
#include "metrics/internal/collector/system/pressure.h"

#include <array>
#include <cerrno>
#include <string>

#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {
namespace {

// fields must be the split of the same line, with the leading word at index 0. The line itself
// serves only the error texts, which quote it whole.
Result<PressureLine> ParsePressureLine(std::string_view line, const std::vector<std::string_view>& fields) {
  const auto bad = [&](std::string_view why) {
    return Fail("malformed pressure line " + Quote(line) + ": " + std::string(why));
  };
  // Five is the leading word plus the four keyed fields, so the loop below can index up to
  // fields[4].
  if (fields.size() < 5) return bad("want avg10, avg60, avg300 and total");
  static constexpr std::array<std::string_view, 4> kKeys{"avg10=", "avg60=", "avg300=", "total="};
  std::array<std::string_view, 4> values;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    // Keys are matched by position: "avg10=0.12" must be fields[1] and leaves "0.12" as values[0].
    // The same keys in another order are refused.
    if (!fields[i + 1].starts_with(kKeys[i])) return bad(std::string("want ") + std::string(kKeys[i]));
    values[i] = fields[i + 1].substr(kKeys[i].size());
  }
  PressureLine out;
  // The pointers stand in the order of kKeys, so that values[i] lands in the matching average.
  // Changing one order means changing the other.
  double* avgs[] = {&out.avg10, &out.avg60, &out.avg300};
  for (size_t i = 0; i < 3; ++i) {
    const auto v = ParseFloatField(values[i]);
    if (!v) return Fail(v.error().Wrap("malformed pressure line " + Quote(line)));
    *avgs[i] = *v;
  }
  const auto total = ParseUintField(values[3]);
  if (!total) return Fail(total.error().Wrap("malformed pressure line " + Quote(line)));
  out.total = *total;
  return out;
}

}  // namespace

Result<PressureStats> ParsePressure(std::string_view text) {
  PressureStats stats;
  std::string_view rest = text, line;
  std::vector<std::string_view> fields;
  while (NextLine(rest, line)) {
    FieldsInto(line, fields);
    if (fields.empty()) continue;
    // A null slot marks a line with some other first word. It is skipped before any number is
    // parsed, so its content cannot refuse the text.
    std::optional<PressureLine>* slot = nullptr;
    if (fields[0] == "some") slot = &stats.some;
    if (fields[0] == "full") slot = &stats.full;
    if (slot == nullptr) continue;
    auto parsed = ParsePressureLine(line, fields);
    if (!parsed) return Fail(parsed.error());
    *slot = *parsed;
  }
  return stats;
}

}  // namespace sysstats
}  // namespace zavo::collector

namespace zavo::collector {
namespace {

constexpr std::string_view kUnavailable =
    "pressure information is unavailable, you need a Linux kernel >= 4.20 and/or CONFIG_PSI enabled for your "
    "kernel";
constexpr std::string_view kIrqUnavailable =
    "IRQ pressure information is unavailable, you need a Linux kernel >= 6.1 and/or CONFIG_PSI enabled for "
    "your kernel";

// Microseconds to seconds.
double Seconds(uint64_t total) { return static_cast<double>(total) / 1000.0 / 1000.0; }

}  // namespace

// The descriptors are built here once and reused, so a gather creates none.
pressureStatsCollector::pressureStatsCollector(RootReader fs, LoggerPtr logger)
    : cpu_(NewNodeDesc("pressure", "cpu_waiting_seconds_total",
                       "Total time in seconds that processes have waited for CPU time")),
      io_(NewNodeDesc("pressure", "io_waiting_seconds_total",
                      "Total time in seconds that processes have waited due to IO congestion")),
      ioFull_(NewNodeDesc("pressure", "io_stalled_seconds_total",
                          "Total time in seconds no process could make progress due to IO congestion")),
      mem_(NewNodeDesc("pressure", "memory_waiting_seconds_total",
                       "Total time in seconds that processes have waited for memory")),
      memFull_(NewNodeDesc("pressure", "memory_stalled_seconds_total",
                           "Total time in seconds no process could make progress due to memory congestion")),
      irqFull_(NewNodeDesc("pressure", "irq_stalled_seconds_total",
                           "Total time in seconds no process could make progress due to IRQ congestion")),
      fs_(std::move(fs)),
      logger_(std::move(logger)) {}

Status pressureStatsCollector::Update(prom::MetricChannel& ch) {
  // The total arrives in microseconds: 2500000 is sent as 2.5.
  const auto send = [&](const prom::DescPtr& desc, const sysstats::PressureLine& line) {
    ch.SendConst(desc, prom::ValueType::kCounter, Seconds(line.total), {});
  };
  // Counts the resources whose samples were sent, to tell a kernel without any pressure file from
  // one that lacks only some.
  int found = 0;
  for (const std::string_view resource : {"cpu", "io", "memory", "irq"}) {
    const log::Fields attrs{{"resource", std::string(resource)}};
    logger_->Log(log::Level::kDebug, "collecting statistics for resource", attrs);
    auto text = fs_.ReadFile("pressure/" + std::string(resource));
    if (!text) {
      const Error& err = text.error();
      // A missing file skips just this resource, so a kernel without the irq file still reports
      // the other three.
      if (err.kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, resource == "irq" ? kIrqUnavailable : kUnavailable, attrs);
        continue;
      }
      // Unlike a missing file, this errno ends the whole gather as "no data", without trying the
      // remaining resources.
      if (err.errnum() == EOPNOTSUPP) {
        logger_->Log(log::Level::kDebug,
                     "pressure information is disabled, add psi=1 kernel command line to enable it");
        return Fail(ErrCollectorNoData);
      }
      return Fail(err.Wrap("failed to retrieve pressure stats"));
    }
    auto stats = sysstats::ParsePressure(*text);
    if (!stats) return Fail(stats.error().Wrap("failed to retrieve pressure stats"));
    // The kernel's irq file has no "some" line, and older kernels give cpu no "full" line, so each
    // is exempt from one check. Together the two checks guarantee that every optional dereferenced
    // below holds a value.
    if (!stats->some && resource != "irq") {
      logger_->Log(log::Level::kDebug, "pressure information returned no 'some' data");
      return Fail(ErrCollectorNoData);
    }
    if (!stats->full && resource != "cpu") {
      logger_->Log(log::Level::kDebug, "pressure information returned no 'full' data");
      return Fail(ErrCollectorNoData);
    }
    // A "full" line for cpu is parsed when present but not sent.
    if (resource == "cpu") {
      send(cpu_, *stats->some);
    } else if (resource == "io") {
      send(io_, *stats->some);
      send(ioFull_, *stats->full);
    } else if (resource == "memory") {
      send(mem_, *stats->some);
      send(memFull_, *stats->full);
    } else {
      send(irqFull_, *stats->full);
    }
    ++found;
  }
  // Reached with zero only when all four files were missing. That is reported as no data rather
  // than as a success without samples.
  if (found == 0) {
    logger_->Log(log::Level::kDebug, kUnavailable);
    return Fail(ErrCollectorNoData);
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewPressureStatsCollector(const CollectorEnv& env) {
  return NewProcCollector<pressureStatsCollector>(env);
}

namespace {
const CollectorRegistration kPressureRegistration{"pressure", true, NewPressureStatsCollector};
}  // namespace

}  // namespace zavo::collector
