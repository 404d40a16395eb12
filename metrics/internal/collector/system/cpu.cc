/*
 * Reports the seconds each CPU spent per mode from the proc stat file, and the isolated, throttle
 * and online facts from sysfs. Each gather parses the stat text into a map of fresh times, merges
 * it into cpuStats_ so that small backward steps are hidden, and sends a copy of the merged
 * values. cpuStats_ and the prepared labels in series_ outlive a gather and are guarded by
 * cpuStatsMutex_, since gathers may overlap. The list of isolated CPUs is read once, when the
 * collector is made. A failure in the stat file ends the gather before sysfs is touched.
 */
#include "metrics/internal/collector/system/cpu.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/gather_files.h"
#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/parsers/cpu_list.h"
#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

const CollectorRegistration kCpuRegistration{"cpu", true, NewCPUCollector};

// Built on first use and shared by all gathers. NewCPUCollector calls it once, so the descriptor
// exists before the first Update.
const typedDesc& cpuSecondsDesc() {
  static const typedDesc d{
      NewNodeDesc("cpu", "seconds_total", "Seconds the CPUs spent in each mode.", {"cpu", "mode"}),
      prom::ValueType::kCounter};
  return d;
}

// The limit between jitter and a restart of the counters: an idle time lower by 3 seconds or more
// resets the CPU's kept values, a smaller drop is ignored.
constexpr double kJumpBackSeconds = 3.0;
const std::string& ResetMessage() {
  static const std::string m = fmt::format(
      "CPU Idle counter jumped backwards more than {:.6f} seconds, possible hotplug event, resetting CPU "
      "stats",
      kJumpBackSeconds);
  return m;
}

// The enumerators are indexes into CPUTimes and follow the column order of a cpu line, because the
// parser stores column i at index i. Reordering them would attach times to the wrong mode.
enum Mode { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kGuest, kGuestNice };
// Indexed by Mode, and only for the first eight. The two guest modes have no word here, as they
// are sent under their own metric with the labels user and nice.
constexpr const char* kModeWords[] = {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"};
// The modes sent, in the order of their words: a CPU's samples then leave in label order, which the
// registry finds sorted already.
constexpr Mode kModesInLabelOrder[] = {kIdle, kIowait, kIrq, kNice, kSoftirq, kSteal, kSystem, kUser};
static_assert(std::size(kModesInLabelOrder) == 8,
              "cpuCollector::CPUSeries holds the label values of each mode sent");

struct GuardStep {
  Mode mode;
  const char* message;
};
// Must list all ten modes: updateCPUStats copies only the modes named here, so one left out would
// stay at 0. The order affects only the order of the debug messages.
constexpr GuardStep kGuardOrder[] = {
    {kIdle, "CPU Idle counter jumped backwards"},
    {kUser, "CPU User counter jumped backwards"},
    {kNice, "CPU Nice counter jumped backwards"},
    {kSystem, "CPU System counter jumped backwards"},
    {kIowait, "CPU Iowait counter jumped backwards"},
    {kIrq, "CPU IRQ counter jumped backwards"},
    {kSoftirq, "CPU SoftIRQ counter jumped backwards"},
    {kSteal, "CPU Steal counter jumped backwards"},
    {kGuest, "CPU Guest counter jumped backwards"},
    {kGuestNice, "CPU GuestNice counter jumped backwards"},
};

// The file counts in ticks, and the division turns 250 ticks into 2.5 seconds.
constexpr double kTicksPerSecond = 100.0;

// Every field after the first must be an unsigned number; the first `keep` of them are handed to put.
template <typename Put>
Status CheckNumbers(std::string_view line, const std::vector<std::string_view>& fields, size_t keep,
                    Put&& put) {
  // Field 0 is the line's name, so field i goes to index i - 1. With keep = 10, fields 1 to 10 are
  // handed over as indexes 0 to 9; later ones are still checked but dropped.
  for (size_t i = 1; i < fields.size(); ++i) {
    auto v = ParseUintText(fields[i]);
    if (!v) return Fail(v.error().Wrap(fmt::format("couldn't parse {} ({})", Quote(line), fields[0])));
    if (i <= keep) put(i - 1, *v);
  }
  return kOk;
}
// Validation only: with keep at 0 nothing is handed over.
Status CheckNumbers(std::string_view line, const std::vector<std::string_view>& fields) {
  return CheckNumbers(line, fields, 0, [](size_t, uint64_t) {});
}

// A cpu line's counters after its name when they are plain (white space and runs of at most 19 digits, as
// the kernel writes them), the first of them into `times`; false for anything else, which the field by
// field reading then decides.
bool ReadPlainTimes(std::string_view rest, CPUTimes& times) {
  // Counts the numbers seen, not those stored. Numbers beyond the array are checked and dropped,
  // and when there are fewer, the remaining entries keep the zeros the caller put there.
  size_t k = 0;
  const char* p = rest.data();
  const char* const end = p + rest.size();
  for (;;) {
    while (p < end && IsAsciiSpace(*p)) ++p;
    if (p == end) return true;
    const char* const start = p;
    uint64_t v = 0;
    // May wrap for a long run of digits, which is harmless for unsigned arithmetic because the
    // length test below rejects it. Any 19-digit number fits into 64 bits.
    for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    const auto digits = static_cast<size_t>(p - start);
    // No digits means a sign or letter where a number should start; the last condition catches
    // "12a". Entries written before this return are of no use, and the caller starts again with a
    // fresh CPUTimes.
    if (digits == 0 || digits > 19 || (p < end && !IsAsciiSpace(*p))) return false;
    if (k < times.size()) times[k] = static_cast<double>(v) / kTicksPerSecond;
    ++k;
  }
}

bool IsCPUNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Maps CPU numbers to times in seconds; numbers may have gaps, and a repeated one keeps its later
// line. Plain lines take a quick path that never reports errors itself: whatever it does not
// accept goes on to the field by field reading, which decides and words the error. Counter lines
// whose values are not used are checked too, so a malformed one fails the whole text.
Result<std::map<int64_t, CPUTimes>> ParseProcStatCPUs(std::string_view text) {
  std::map<int64_t, CPUTimes> out;
  std::string_view rest = text, line;
  // Declared outside the loop so that its storage can be reused from line to line.
  std::vector<std::string_view> fields;
  while (NextLine(rest, line)) {
    // The lists of interrupt counters hold most of the file's bytes and are only checked here.
    if (sysstats::PlainCounterLine(line, "intr") || sysstats::PlainCounterLine(line, "softirq")) continue;
    // The cpu lines as the kernel writes them: read in one pass.
    if (line.starts_with("cpu")) {
      size_t name_end = 3;
      while (name_end < line.size() && !IsAsciiSpace(line[name_end])) ++name_end;
      // What stands between "cpu" and the first blank: "12" for cpu12, empty for the aggregate
      // line.
      const std::string_view num = line.substr(3, name_end - 3);
      if (!num.empty() && !IsCPUNumber(num)) continue;  // not a cpu line of the kernel
      CPUTimes times{};
      if (ReadPlainTimes(line.substr(name_end), times)) {
        if (num.empty()) continue;  // the aggregate line is not reported per CPU
        // A number too large for ParseInt is not stored; the line falls through to the slower
        // reading, which returns the error.
        if (auto cpu = ParseInt(num)) {
          out[*cpu] = times;
          continue;
        }
      }
    }
    FieldsInto(line, fields);
    if (fields.empty()) continue;
    const std::string_view key = fields[0];
    // The name is tested again because a line with leading blanks does not start with "cpu" and so
    // bypasses the quick path.
    if (key.starts_with("cpu")) {
      const std::string_view num = key.substr(3);
      if (!num.empty() && !IsCPUNumber(num)) continue;  // not a cpu line of the kernel
      CPUTimes times{};
      auto s = CheckNumbers(line, fields, times.size(), [&times](size_t i, uint64_t v) {
        times[i] = static_cast<double>(v) / kTicksPerSecond;
      });
      if (!s) return std::unexpected(s.error());
      // Only after the check of its numbers, so a malformed aggregate line still fails the text.
      if (num.empty()) continue;  // the aggregate line is not reported per CPU
      auto cpu = ParseInt(num);
      if (!cpu) return Fail(fmt::format("couldn't parse {} (cpu): invalid cpu number", Quote(line)));
      out[*cpu] = times;
    } else if (key == "intr" || key == "ctxt" || key == "btime" || key == "processes" ||
               key == "procs_running" || key == "procs_blocked" || key == "softirq") {
      if (auto s = CheckNumbers(line, fields); !s) return std::unexpected(s.error());
    }
  }
  return out;
}

// The guest setting is read once, here, and holds for the life of the collector. An isolated value
// without content means that sysfs has no such file.
cpuCollector::cpuCollector(RootReader procfs, RootReader sysfs, LoggerPtr logger,
                           std::optional<std::vector<uint16_t>> isolated)
    : procfs_(std::move(procfs)),
      sysfs_(std::move(sysfs)),
      logger_(std::move(logger)),
      isolatedCpus_(std::move(isolated)),
      guest_(Settings::Default().Bool("collector.cpu.guest")),
      cpuGuest_{NewNodeDesc("cpu", "guest_seconds_total",
                            "Seconds the CPUs spent in guests (VMs) for each mode.", {"cpu", "mode"}),
                prom::ValueType::kCounter},
      cpuCoreThrottle_{NewNodeDesc("cpu", "core_throttles_total",
                                   "Number of times this CPU core has been throttled.", {"package", "core"}),
                       prom::ValueType::kCounter},
      cpuPackageThrottle_{NewNodeDesc("cpu", "package_throttles_total",
                                      "Number of times this CPU package has been throttled.", {"package"}),
                          prom::ValueType::kCounter},
      cpuIsolated_{
          NewNodeDesc("cpu", "isolated",
                      "Whether each core is isolated, information from /sys/devices/system/cpu/isolated.",
                      {"cpu"}),
          prom::ValueType::kGauge},
      cpuOnline_{NewNodeDesc("cpu", "online", "CPUs that are online and being scheduled.", {"cpu"}),
                 prom::ValueType::kGauge} {}

// Fails if proc or sysfs cannot be opened or the isolated list cannot be read or parsed. The list
// is not read again, so a later change of the file does not show.
Result<std::shared_ptr<Collector>> NewCPUCollector(const CollectorEnv& env) {
  auto procfs = OpenProcFS(env);
  if (!procfs) return Fail(procfs.error().Wrap("failed to open procfs"));
  auto sysfs = OpenSysFS(env);
  if (!sysfs) return Fail(sysfs.error().Wrap("failed to open sysfs"));

  std::optional<std::vector<uint16_t>> isolated;
  auto text = sysfs->ReadFile("devices/system/cpu/isolated");
  if (!text) {
    // Only a missing file is acceptable and leaves the list unset. Any other read error prevents
    // the collector from being created.
    if (text.error().kind() != ErrorKind::kNotExist) {
      return Fail(text.error().Wrap("Unable to get isolated cpus"));
    }
    if (env.logger->Enabled(log::Level::kDebug)) {
      env.logger->Log(log::Level::kDebug, "Could not open isolated file",
                      {{"error", text.error().message()}});
    }
  } else {
    std::string_view t = *text;
    // Removes the single newline that ends the file; the rest reaches ParseCPUList unchanged.
    if (t.ends_with('\n')) t.remove_suffix(1);
    auto list = ParseCPUList(t);
    if (!list) return Fail(list.error().Wrap("Unable to get isolated cpus"));
    isolated = std::move(*list);
  }
  (void)cpuSecondsDesc();
  return std::make_shared<cpuCollector>(std::move(*procfs), std::move(*sysfs), env.logger,
                                        std::move(isolated));
}

// The CPU times come first, and their failure ends the gather. Missing throttle or online files
// are tolerated by the methods below and do not affect the result.
Status cpuCollector::Update(prom::MetricChannel& ch) {
  if (auto s = updateStat(ch); !s) return s;
  if (isolatedCpus_) updateIsolated(ch);
  // One listing of the CPU directories serves both the throttle counters and the online states.
  auto cpus = sysfs_.Glob("devices/system/cpu/cpu[0-9]*");
  if (!cpus) return std::unexpected(cpus.error());
  updateThermalThrottle(ch, **cpus);
  updateOnline(ch, **cpus);
  return kOk;
}

Status cpuCollector::updateStat(prom::MetricChannel& ch) {
  auto text = ReadOncePerGather(procfs_.fs(), procfs_.Path("stat"), sysstats::kProcStatReadLimit);
  if (!text) return std::unexpected(text.error());
  auto fresh = ParseProcStatCPUs(*text);
  if (!fresh) return std::unexpected(fresh.error());
  // Takes cpuStatsMutex_ itself, so it has to finish before the block below locks it. If another
  // gather merges in between, this one sends those newer values, still as one consistent copy.
  updateCPUStats(*fresh);

  // Holds a share of the labels, so they stay alive while being sent even if another gather
  // replaces series_ meanwhile.
  std::shared_ptr<const CPUSeries> series;
  std::vector<CPUTimes> times;  // in number order
  {
    std::lock_guard lock(cpuStatsMutex_);
    times.reserve(cpuStats_.size());
    for (const auto& kept : cpuStats_) times.push_back(kept.second);
    // The labels are rebuilt only when the set of CPU numbers has changed. Comparing the sizes
    // first is necessary, because std::equal is given no end for the second range.
    if (series_ == nullptr || series_->numbers.size() != cpuStats_.size() ||
        !std::equal(series_->numbers.begin(), series_->numbers.end(), cpuStats_.begin(),
                    [](int64_t n, const auto& kept) { return n == kept.first; })) {
      // A new object, not a change to the old one, which an overlapping gather may still be
      // reading outside the lock.
      auto made = std::make_shared<CPUSeries>();
      std::vector<std::pair<std::string, size_t>> labels;
      for (const auto& kept : cpuStats_) {
        // The size before the push is the CPU's position in number order, the same as its position
        // in times. For CPUs 0, 2 and 10 the pairs are "0" at 0, "2" at 1 and "10" at 2; sorted by
        // label they become 0, 2, 1.
        labels.emplace_back(std::to_string(kept.first), made->numbers.size());
        made->numbers.push_back(kept.first);
      }
      // By label ("10" before "2"), as the modes: the registry finds the samples sorted already.
      std::sort(labels.begin(), labels.end());
      for (const auto& [label, at] : labels) {
        CPUSeries::One& one = made->byLabel.emplace_back();
        one.at = at;
        for (size_t k = 0; k < one.modes.size(); ++k)
          one.modes[k] = {label, kModeWords[kModesInLabelOrder[k]]};
        // Index 0 is nice and index 1 is user, again in label order; the sending loop below pairs
        // them with kGuestNice and kGuest.
        one.guest = {prom::LabelValues{label, "nice"}, prom::LabelValues{label, "user"}};
      }
      series_ = std::move(made);
    }
    series = series_;
  }
  // The values of one moment, sent outside the lock: a slow reader of the channel does not hold up an
  // overlapping gather's guard.
  const typedDesc& seconds = cpuSecondsDesc();
  for (const CPUSeries::One& one : series->byLabel) {
    // The position leads from label order back to number order.
    const CPUTimes& t = times[one.at];
    for (size_t k = 0; k < one.modes.size(); ++k) {
      ch.SendConst(seconds.desc, seconds.valueType, t[kModesInLabelOrder[k]], one.modes[k]);
    }
    if (guest_) {
      ch.SendConst(cpuGuest_.desc, cpuGuest_.valueType, t[kGuestNice], one.guest[0]);
      ch.SendConst(cpuGuest_.desc, cpuGuest_.valueType, t[kGuest], one.guest[1]);
    }
  }
  return kOk;
}

// Merges fresh times so that a mode does not go down unless the CPU is reset. With a kept idle of
// 100, a fresh 99 leaves idle at 100 while the other modes still advance; a fresh 96 is 4 seconds
// lower and resets all modes to the fresh values.
void cpuCollector::updateCPUStats(const std::map<int64_t, CPUTimes>& fresh) {
  std::lock_guard lock(cpuStatsMutex_);
  const bool debug = logger_->Enabled(log::Level::kDebug);
  for (const auto& [cpu, now] : fresh) {
    // A CPU seen for the first time starts from zeros, so the idle test cannot trigger and every
    // fresh value is taken.
    CPUTimes kept{};
    if (auto it = cpuStats_.find(cpu); it != cpuStats_.end()) kept = it->second;
    if (kept[kIdle] - now[kIdle] >= kJumpBackSeconds) {
      if (debug) {
        logger_->Log(log::Level::kDebug, ResetMessage(),
                     {{"cpu", std::to_string(cpu)},
                      {"old_value", FormatDouble(kept[kIdle])},
                      {"new_value", FormatDouble(now[kIdle])}});
      }
      // Zeros let each comparison below succeed, so the CPU takes all its fresh values, lower ones
      // included; Prometheus treats such a drop as a counter reset.
      kept = CPUTimes{};
    }
    for (const auto& step : kGuardOrder) {
      // Each mode is judged by itself: one that went backwards keeps its old value until the fresh
      // one has caught up.
      if (now[step.mode] >= kept[step.mode]) {
        kept[step.mode] = now[step.mode];
      } else if (debug) {
        logger_->Log(log::Level::kDebug, step.message,
                     {{"cpu", std::to_string(cpu)},
                      {"old_value", FormatDouble(kept[step.mode])},
                      {"new_value", FormatDouble(now[step.mode])}});
      }
    }
    cpuStats_[cpu] = kept;
  }
  // Every fresh CPU is in the map by now, so a larger map means that some CPU has vanished, and
  // equal sizes mean the same set. Dropping it stops its series, and it starts from zeros if it
  // comes back.
  if (cpuStats_.size() > fresh.size()) {
    for (auto it = cpuStats_.begin(); it != cpuStats_.end();) {
      if (!fresh.contains(it->first)) {
        it = cpuStats_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Needs isolatedCpus_ to hold a list, which Update checks. Only isolated CPUs get a sample, with
// the value 1; the others get none, not a 0.
void cpuCollector::updateIsolated(prom::MetricChannel& ch) {
  for (uint16_t cpu : *isolatedCpus_) cpuIsolated_.send(ch, 1, {std::to_string(cpu)});
}

// Several CPUs can share one core and one package, so the counts are first collected by id and
// then sent once: two CPUs with package 0 and core 1 give a single core sample. A CPU without a
// readable package or core id is skipped.
void cpuCollector::updateThermalThrottle(prom::MetricChannel& ch, const std::vector<std::string>& cpus) {
  FileSystem& fs = sysfs_.fs();
  std::map<uint64_t, uint64_t> packageThrottles;
  // Nested by package because core ids are only distinct within one.
  std::map<uint64_t, std::map<uint64_t, uint64_t>> coreThrottles;
  const bool debug = logger_->Enabled(log::Level::kDebug);
  auto missing = [&](const char* message, const std::string& path) {
    if (debug) logger_->Log(log::Level::kDebug, message, {{"cpu", path}});
  };
  // The throttle counters are absent on many machines (virtual ones, most ARM boards): probing them
  // builds no error text.
  auto counter = [&](const std::string& path) -> std::optional<uint64_t> {
    // A failed read, a missing file and a text that is not a number all give no value, which the
    // callers log as missing.
    auto text = fs.ReadFileIfExists(path);
    if (!text || !text->has_value()) return std::nullopt;
    auto n = ParseUintText(TrimSpace(**text));
    if (!n) return std::nullopt;
    return *n;
  };
  for (const auto& p : cpus) {
    PathsBelow at(p);
    auto pkg = readUintFromFile(fs, at.At("topology/physical_package_id"));
    if (!pkg) {
      missing("CPU is missing physical_package_id", p);
      continue;
    }
    auto core = readUintFromFile(fs, at.At("topology/core_id"));
    if (!core) {
      missing("CPU is missing core_id", p);
      continue;
    }
    auto& cores = coreThrottles[*pkg];
    // The first readable count of a core wins. When a CPU has none, nothing is stored, so the next
    // CPU of the same core gets another try.
    if (!cores.contains(*core)) {
      if (auto n = counter(at.At("thermal_throttle/core_throttle_count"))) {
        cores[*core] = *n;
      } else {
        missing("CPU is missing core_throttle_count", p);
      }
    }
    // Tried apart from the core count, since either file may exist without the other.
    if (!packageThrottles.contains(*pkg)) {
      if (auto n = counter(at.At("thermal_throttle/package_throttle_count"))) {
        packageThrottles[*pkg] = *n;
      } else {
        missing("CPU is missing package_throttle_count", p);
      }
    }
  }
  for (const auto& [pkg, n] : packageThrottles) {
    cpuPackageThrottle_.send(ch, static_cast<double>(n), {std::to_string(pkg)});
  }
  for (const auto& [pkg, cores] : coreThrottles) {
    for (const auto& [core, n] : cores) {
      cpuCoreThrottle_.send(ch, static_cast<double>(n), {std::to_string(pkg), std::to_string(core)});
    }
  }
}

// Sends 1 or 0 for each listed CPU, provided that the machine has these files at all, which is
// judged by the first CPU in the list.
void cpuCollector::updateOnline(prom::MetricChannel& ch, const std::vector<std::string>& cpus) {
  if (cpus.empty()) return;
  FileSystem& fs = sysfs_.fs();
  auto first = fs.ReadFile(PathsBelow(cpus.front()).At("online"), 128);
  // Without the file on the first CPU no samples are sent. Other errors do not stop here; they
  // count as offline in the loop.
  if (!first && first.error().kind() == ErrorKind::kNotExist) return;
  for (const auto& p : cpus) {
    // Skips the last slash and the three letters of "cpu": a path ending in "/cpu12" gives the
    // label "12". The glob pattern ensures that a digit follows.
    const std::string number = p.substr(p.rfind('/') + 1 + 3);
    auto text = fs.ReadFile(PathsBelow(p).At("online"), 128);
    // Only a readable file that holds "1" counts as online; a read failure gives 0, so every
    // listed CPU gets a sample.
    const double online = text && TrimSpace(*text) == "1" ? 1 : 0;
    cpuOnline_.send(ch, online, {number});
  }
}

}  // namespace zavo::collector
