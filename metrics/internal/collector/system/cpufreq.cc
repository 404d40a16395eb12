/*
 * Sends the clock frequencies and the scaling governor of each online CPU, read from sysfs on
 * every gather. Update calls SystemCpufreq, which lists the CPU directories, leaves out the
 * offline ones and fills one record per remaining CPU; Update then turns the records into samples.
 * Nothing read is kept between gathers. Since all records are complete before the first sample is
 * sent, a read or parse error fails the whole update and sends nothing.
 */
#include "metrics/internal/collector/system/cpufreq.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/parsers/cpu_list.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

const CollectorRegistration kCpufreqRegistration{"cpufreq", true, NewCPUFreqCollector};

// Descs fills these by position. They all have the same type, so a changed order here would still
// compile and would send values under the wrong names.
struct FreqDescs {
  typedDesc cur, min, max, scalingCur, scalingMin, scalingMax, governor;
};
const FreqDescs& Descs() {
  // Built on the first call and shared from then on; C++ makes this initialisation thread-safe.
  static const FreqDescs d{
      {NewNodeDesc("cpu", "frequency_hertz", "Current CPU thread frequency in hertz.", {"cpu"}),
       prom::ValueType::kGauge},
      {NewNodeDesc("cpu", "frequency_min_hertz", "Minimum CPU thread frequency in hertz.", {"cpu"}),
       prom::ValueType::kGauge},
      {NewNodeDesc("cpu", "frequency_max_hertz", "Maximum CPU thread frequency in hertz.", {"cpu"}),
       prom::ValueType::kGauge},
      {NewNodeDesc("cpu", "scaling_frequency_hertz", "Current scaled CPU thread frequency in hertz.",
                   {"cpu"}),
       prom::ValueType::kGauge},
      {NewNodeDesc("cpu", "scaling_frequency_min_hertz", "Minimum scaled CPU thread frequency in hertz.",
                   {"cpu"}),
       prom::ValueType::kGauge},
      {NewNodeDesc("cpu", "scaling_frequency_max_hertz", "Maximum scaled CPU thread frequency in hertz.",
                   {"cpu"}),
       prom::ValueType::kGauge},
      {NewNodeDesc("cpu", "scaling_governor", "Current enabled CPU frequency governor.", {"cpu", "governor"}),
       prom::ValueType::kGauge},
  };
  return d;
}

// A number file: absent when missing or not permitted; any other failure fails the query.
Status ReadOptionalUint(FileSystem& fs, const std::string& path, std::optional<uint64_t>& out) {
  auto text = fs.ReadFile(path);
  if (!text) {
    // In these two cases `out` is left as it was, which for a fresh record means no value and
    // later no sample.
    const ErrorKind k = text.error().kind();
    if (k == ErrorKind::kNotExist || k == ErrorKind::kPermission) return kOk;
    return std::unexpected(text.error());
  }
  // A file that is present but does not hold a number is an error and is not treated as absent.
  auto v = ParseUintText(TrimSpace(*text));
  if (!v) return std::unexpected(v.error());
  out = *v;
  return kOk;
}

// Stricter than ReadOptionalUint: a missing file is an error here too.
Status ReadText(FileSystem& fs, const std::string& path, std::string& out) {
  auto text = fs.ReadFile(path, 128);
  if (!text) return std::unexpected(text.error());
  out = std::string(TrimSpace(*text));
  return kOk;
}

// Each of the three files is optional, and one that cannot be read for whatever reason is passed
// over. Once a file has been read, though, malformed content fails the query.
Status ReadStats(FileSystem& fs, PathsBelow& dir, SystemCPUCpufreqStats& rec) {
  if (auto text = fs.ReadFile(dir.At("stats/total_trans"))) {
    auto v = ParseUintText(TrimSpace(*text));
    if (!v) return std::unexpected(v.error());
    rec.CpuinfoFrequencyDuration = *v;
  }
  if (auto text = fs.ReadFile(dir.At("stats/time_in_state"))) {
    for (auto line : Split(*text, '\n')) {
      auto f = Fields(line);
      // Blank lines, such as the empty piece after the final newline, are skipped before the check
      // for two fields.
      if (f.empty()) continue;
      if (f.size() != 2) return Fail(fmt::format("malformed time_in_state line {}", Quote(line)));
      auto freq = ParseUintText(f[0]);
      if (!freq) return std::unexpected(freq.error());
      auto time = ParseUintText(f[1]);
      if (!time) return std::unexpected(time.error());
      // A line "1200000 45" is stored as the pair (1200000, 45), in the order of the file.
      rec.TimeInState.emplace_back(*freq, *time);
    }
  }
  if (auto text = fs.ReadFile(dir.At("stats/trans_table"))) {
    // Two heading lines ("From : To" and the target frequencies), then one row per source frequency.
    auto lines = Split(*text, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (TrimSpace(line).empty()) continue;
      // The headings are told by their position in the file, so the target frequencies are not
      // stored.
      if (i < 2) continue;
      std::vector<uint64_t> row;
      std::string flat(line);
      // Turning the colon into a space lets the source frequency be read like the other fields:
      // "1200000: 0 5" becomes the row 1200000, 0, 5, with the source frequency first.
      std::replace(flat.begin(), flat.end(), ':', ' ');
      for (auto field : Fields(flat)) {
        auto v = ParseUintText(field);
        if (!v) return std::unexpected(v.error());
        row.push_back(*v);
      }
      rec.TransitionTable.push_back(std::move(row));
    }
  }
  return kOk;
}

}  // namespace

Result<std::vector<SystemCPUCpufreqStats>> SystemCpufreq(const RootReader& sysfs) {
  // The digit in the pattern keeps out siblings such as "cpufreq" and "cpuidle".
  auto cpus = sysfs.Glob("devices/system/cpu/cpu[0-9]*");
  if (!cpus) return std::unexpected(cpus.error());
  // This file is required, and failing to read it fails the query. An empty one means that no CPU
  // is offline.
  auto offline = sysfs.ReadFile("devices/system/cpu/offline");
  if (!offline) return std::unexpected(offline.error());
  std::set<uint16_t> gone;
  if (const auto t = TrimSpace(*offline); !t.empty()) {
    auto list = ParseCPUList(t);
    if (!list) return std::unexpected(list.error());
    gone.insert(list->begin(), list->end());
  }
  // The glob's paths are clean: the files below them are joined without cleaning, in one buffer each.
  FileSystem& fs = sysfs.fs();
  std::vector<SystemCPUCpufreqStats> out;
  out.reserve((*cpus)->size());
  bool online = false;
  for (const auto& p : **cpus) {
    // Skips the slash and the three letters of "cpu", so ".../cpu12" gives "12".
    const std::string_view name = std::string_view(p).substr(p.rfind('/') + 1 + 3);
    auto number = ParseUint(name);
    // The range is checked before narrowing, because 65536 cast to 16 bits would be 0 and be
    // mistaken for CPU 0. A name that does not parse as a number is not skipped.
    if (number && *number <= 0xffff && gone.contains(static_cast<uint16_t>(*number))) continue;
    // Set before cpufreq is looked for, so a machine without frequency scaling still counts as
    // having online CPUs and succeeds.
    online = true;
    PathsBelow cpu(p);
    // PathsBelow works in one buffer, so cpu.At is not called again while `dir` is in use; the
    // files below get a PathsBelow of their own.
    const std::string& dir = cpu.At("cpufreq");
    // Absent on machines without frequency scaling, every gather: probed without an error text.
    auto st = fs.StatIfExists(dir);
    if (!st) return std::unexpected(st.error());
    // The record is added even when the CPU has no cpufreq directory. It then stays empty, and
    // Update sends nothing for it.
    SystemCPUCpufreqStats& rec = out.emplace_back();
    if (!st->has_value()) continue;
    PathsBelow files(dir);
    rec.Name = name;
    struct NumberFile {
      const char* file;
      std::optional<uint64_t>* value;
    };
    // The pointers lead into `rec`, which stays in place because `out` does not grow until the
    // next CPU.
    const NumberFile numbers[] = {
        {"cpuinfo_cur_freq", &rec.CpuinfoCurrentFrequency},
        {"cpuinfo_max_freq", &rec.CpuinfoMaximumFrequency},
        {"cpuinfo_min_freq", &rec.CpuinfoMinimumFrequency},
        {"cpuinfo_transition_latency", &rec.CpuinfoTransitionLatency},
        {"scaling_cur_freq", &rec.ScalingCurrentFrequency},
        {"scaling_max_freq", &rec.ScalingMaximumFrequency},
        {"scaling_min_freq", &rec.ScalingMinimumFrequency},
    };
    for (const auto& n : numbers) {
      if (auto s = ReadOptionalUint(fs, files.At(n.file), *n.value); !s) return std::unexpected(s.error());
    }
    struct TextFile {
      const char* file;
      std::string* value;
    };
    const TextFile texts[] = {
        {"scaling_available_governors", &rec.AvailableGovernors},
        {"scaling_driver", &rec.Driver},
        {"scaling_governor", &rec.Governor},
        {"related_cpus", &rec.RelatedCpus},
        {"scaling_setspeed", &rec.SetSpeed},
    };
    // All five files must be readable once the cpufreq directory exists; a single failure ends the
    // query for every CPU.
    for (const auto& t : texts) {
      if (auto s = ReadText(fs, files.At(t.file), *t.value); !s) return std::unexpected(s.error());
    }
    if (auto s = ReadStats(fs, files, rec); !s) return std::unexpected(s.error());
  }
  // Reached when the glob matched nothing or when every CPU found is offline. The kNotExist kind
  // lets a caller tell this from a read error.
  if (!online) {
    return Fail(Error::WithKind(ErrorKind::kNotExist, "file does not exist")
                    .Wrap("could not find any cpufreq files"));
  }
  return out;
}

cpuFreqCollector::cpuFreqCollector(RootReader sysfs, LoggerPtr logger)
    : fs_(std::move(sysfs)), logger_(std::move(logger)) {}

// Also calls Descs, so the descriptors exist before the first gather.
Result<std::shared_ptr<Collector>> NewCPUFreqCollector(const CollectorEnv& env) {
  auto sysfs = OpenSysFS(env);
  if (!sysfs) return Fail(sysfs.error().Wrap("failed to open sysfs"));
  (void)Descs();
  return std::make_shared<cpuFreqCollector>(std::move(*sysfs), env.logger);
}

Status cpuFreqCollector::Update(prom::MetricChannel& ch) {
  auto stats = SystemCpufreq(fs_);
  if (!stats) return std::unexpected(stats.error());
  const FreqDescs& d = Descs();
  for (const auto& s : *stats) {
    const std::pair<const typedDesc*, const std::optional<uint64_t>*> values[] = {
        {&d.cur, &s.CpuinfoCurrentFrequency},        {&d.min, &s.CpuinfoMinimumFrequency},
        {&d.max, &s.CpuinfoMaximumFrequency},        {&d.scalingCur, &s.ScalingCurrentFrequency},
        {&d.scalingMin, &s.ScalingMinimumFrequency}, {&d.scalingMax, &s.ScalingMaximumFrequency},
    };
    for (const auto& [desc, value] : values) {
      // A missing value leaves its series out, while a value of 0 that was read is sent.
      if (value->has_value()) {
        // The kernel gives these files in kilohertz: 2400000 is sent as 2.4e9 hertz.
        desc->send(ch, static_cast<double>(**value) * 1000.0, {s.Name});
      }
    }
    // Each available governor gets a series, 1 for the current one and 0 for the rest. With
    // "performance powersave" available and powersave current, performance is 0 and powersave is
    // 1. If the current governor is not in the list, all of them are 0.
    if (!s.Governor.empty()) {
      for (auto g : Split(s.AvailableGovernors, ' ')) {
        ch.Send(d.governor.mustNewConstMetric(g == s.Governor ? 1 : 0, {s.Name, std::string(g)}));
      }
    }
  }
  return kOk;
}

}  // namespace zavo::collector
