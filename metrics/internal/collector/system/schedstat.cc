/*
 * Turns the per-CPU lines of the kernel's scheduler statistics into three counters for each CPU.
 * Update reads the file and lets ParseSchedstat collect the records of the whole text before it
 * sends anything, so a parse error leaves no partial set of samples. The descriptors are shared by
 * all collector instances and by the accessor functions.
 */
#include "metrics/internal/collector/system/schedstat.h"

#include <re2/re2.h>

#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {

Result<std::vector<SchedstatCPU>> ParseSchedstat(std::string_view text) {
  // Compiled on the first call and kept. The ten groups are the CPU number and nine counters,
  // matching the ten outputs of PartialMatch below.
  static const RE2 kLine(
      "cpu([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
  std::vector<SchedstatCPU> out;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    // These are views into text, so matching copies nothing. Only the CPU number is copied,
    // because the record may outlive the text.
    re2::StringPiece cpu, n[9];
    // The match is not anchored, so further fields after the ninth number do not matter.
    if (!RE2::PartialMatch(line, kLine, &cpu, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8]))
      continue;
    SchedstatCPU rec;
    rec.cpu = std::string(cpu.data(), cpu.size());
    uint64_t* targets[] = {&rec.running_nanoseconds, &rec.waiting_nanoseconds, &rec.timeslices};
    for (int i = 0; i < 3; ++i) {
      // For "cpu0 0 0 0 0 0 0 500 200 7", n[6] to n[8] give running 500, waiting 200 and
      // timeslices 7. The pattern admits only digits, so what can fail here is the range. The six
      // numbers before them are not converted and cannot fail.
      const auto v = ParseUintField(std::string_view(n[6 + i].data(), n[6 + i].size()));
      if (!v) return Fail(v.error().Wrap("couldn't parse schedstat line"));
      *targets[i] = *v;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace sysstats
}  // namespace zavo::collector

namespace zavo::collector {
namespace {

const prom::DescPtr kRunning = NewNodeDesc("schedstat", "running_seconds_total",
                                           "Number of seconds CPU spent running a process.", {"cpu"});
const prom::DescPtr kWaiting =
    NewNodeDesc("schedstat", "waiting_seconds_total",
                "Number of seconds spent by processing waiting for this CPU.", {"cpu"});
const prom::DescPtr kTimeslices =
    NewNodeDesc("schedstat", "timeslices_total", "Number of timeslices executed by CPU.", {"cpu"});

constexpr double kNanosecondsPerSecond = 1e9;

}  // namespace

const prom::DescPtr& schedstatRunningDesc() { return kRunning; }
const prom::DescPtr& schedstatWaitingDesc() { return kWaiting; }
const prom::DescPtr& schedstatTimeslicesDesc() { return kTimeslices; }

Status schedstatCollector::Update(prom::MetricChannel& ch) {
  auto text = fs_.ReadFile("schedstat");
  if (!text) {
    // A missing file means no data; any other read error is passed on unchanged.
    if (text.error().kind() == ErrorKind::kNotExist) {
      logger_->Log(log::Level::kDebug, "schedstat file does not exist");
      return Fail(ErrCollectorNoData);
    }
    return Fail(text.error());
  }
  auto cpus = sysstats::ParseSchedstat(*text);
  if (!cpus) return Fail(cpus.error());
  for (const auto& cpu : *cpus) {
    // Nanoseconds become seconds in floating point: 2500000000 is sent as 2.5. A text without CPU
    // lines sends nothing and still succeeds.
    ch.SendConst(kRunning, prom::ValueType::kCounter,
                 static_cast<double>(cpu.running_nanoseconds) / kNanosecondsPerSecond, {cpu.cpu});
    ch.SendConst(kWaiting, prom::ValueType::kCounter,
                 static_cast<double>(cpu.waiting_nanoseconds) / kNanosecondsPerSecond, {cpu.cpu});
    ch.SendConst(kTimeslices, prom::ValueType::kCounter, static_cast<double>(cpu.timeslices), {cpu.cpu});
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewSchedstatCollector(const CollectorEnv& env) {
  return NewProcCollector<schedstatCollector>(env);
}

namespace {
const CollectorRegistration kSchedstatRegistration{"schedstat", true, NewSchedstatCollector};
}  // namespace

}  // namespace zavo::collector
