/*
 * Turns the text of proc "stat" into six numbers and sends them as metrics. On a gather, Update
 * reads the text, hands it to ParseStat and sends nothing until the whole text has parsed, so one
 * bad line gives an error and no partial set of metrics. ParseStat tries PlainCounterLine on the
 * long counter lists and falls back on splitting a line into fields; that slower way decides what
 * is an error and words it. The collector keeps no values between gathers, and a registration
 * object at namespace scope ties NewStatCollector to the name "stat".
 */
#include "metrics/internal/collector/system/stat.h"

#include <string>

#include "metrics/internal/collector/framework/gather_files.h"
#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {
namespace {

Error LineError(std::string_view line, const Error& cause) {
  return cause.Wrap("couldn't parse stat line " + Quote(line));
}

}  // namespace

Result<KernelStat> ParseStat(std::string_view text) {
  KernelStat stat;
  std::string_view rest = text, line;
  std::vector<std::string_view> fields;
  while (NextLine(rest, line)) {
    // The lists of interrupt counters hold most of the file's bytes: read whole when they are plain.
    if (const auto first = PlainCounterLine(line, "intr")) {
      // The condition tests whether a number is present, not its value, so a plain intr line with
      // a total of 0 is taken here too.
      stat.intr_total = *first;
      continue;
    }
    // A plain softirq list is done once checked, since none of its numbers is kept; one that is
    // not plain goes on to the field loop.
    if (PlainCounterLine(line, "softirq")) continue;
    // So are the cpu lines, which are only checked.
    if (line.starts_with("cpu")) {
      // Finds the end of the line's own name, to use it as the key: "cpu12 5" gives name_end 5 and
      // the key "cpu12".
      size_t name_end = 3;
      while (name_end < line.size() && !IsAsciiSpace(line[name_end])) ++name_end;
      if (PlainCounterLine(line, line.substr(0, name_end))) continue;
    }
    FieldsInto(line, fields);
    if (fields.empty()) continue;
    const std::string_view name = fields[0];

    // Lines that carry a list of counters: every number is checked.
    const bool list = name.starts_with("cpu") || name == "intr" || name == "softirq";
    uint64_t* single = nullptr;
    if (name == "ctxt") single = &stat.context_switches;
    if (name == "btime") single = &stat.boot_time;
    if (name == "processes") single = &stat.processes;
    if (name == "procs_running") single = &stat.procs_running;
    if (name == "procs_blocked") single = &stat.procs_blocked;
    // Unknown names leave before the checks below, so "future_line x y" is no error.
    if (!list && single == nullptr) continue;

    if (fields.size() < 2) return Fail("couldn't parse stat line " + Quote(line) + ": missing value");
    if (single != nullptr) {
      // Fields after the first value are not looked at here: "ctxt 5 x" reads as 5.
      const auto v = ParseUintField(fields[1]);
      if (!v) return Fail(LineError(line, v.error()));
      *single = *v;
      continue;
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      const auto v = ParseUintField(fields[i]);
      if (!v) return Fail(LineError(line, v.error()));
      // Field 1 is the total; the later ones are parsed just to refuse the text when one is bad.
      if (name == "intr" && i == 1) stat.intr_total = *v;
    }
  }
  return stat;
}

}  // namespace sysstats
}  // namespace zavo::collector

namespace zavo::collector {

statCollector::statCollector(RootReader fs, LoggerPtr logger)
    : fs_(std::move(fs)),
      intr_{NewNodeDesc("", "intr_total", "Total number of interrupts serviced."), prom::ValueType::kCounter},
      ctxt_{NewNodeDesc("", "context_switches_total", "Total number of context switches."),
            prom::ValueType::kCounter},
      forks_{NewNodeDesc("", "forks_total", "Total number of forks."), prom::ValueType::kCounter},
      btime_{NewNodeDesc("", "boot_time_seconds", "Node boot time, in unixtime."), prom::ValueType::kGauge},
      procsRunning_{NewNodeDesc("", "procs_running", "Number of processes in runnable state."),
                    prom::ValueType::kGauge},
      procsBlocked_{
          NewNodeDesc("", "procs_blocked", "Number of processes blocked waiting for I/O to complete."),
          prom::ValueType::kGauge},
      logger_(std::move(logger)) {}

Status statCollector::Update(prom::MetricChannel& ch) {
  auto text = ReadOncePerGather(fs_.fs(), fs_.Path("stat"), sysstats::kProcStatReadLimit);
  if (!text) return Fail(text.error());
  auto stat = sysstats::ParseStat(*text);
  if (!stat) return Fail(stat.error());
  // Samples are doubles, so a counter above 2^53 may be rounded to a nearby value.
  intr_.send(ch, static_cast<double>(stat->intr_total));
  ctxt_.send(ch, static_cast<double>(stat->context_switches));
  forks_.send(ch, static_cast<double>(stat->processes));
  btime_.send(ch, static_cast<double>(stat->boot_time));
  procsRunning_.send(ch, static_cast<double>(stat->procs_running));
  procsBlocked_.send(ch, static_cast<double>(stat->procs_blocked));
  return kOk;
}

Result<std::shared_ptr<Collector>> NewStatCollector(const CollectorEnv& env) {
  return NewProcCollector<statCollector>(env);
}

namespace {
const CollectorRegistration kStatRegistration{"stat", true, NewStatCollector};
}  // namespace

}  // namespace zavo::collector
