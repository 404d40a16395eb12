/*
 * Turns the attribute files of each hwmon chip directory into gauges and counters in base units.
 * Update walks the class directory and passes each chip to updateHwmon, which derives a chip name,
 * applies the chip filter, gathers the files into a map of sensor to property to text, and then
 * sends one metric for each value that parses. File names drive everything: they are split into
 * kind, number and property, and these pick the metric name, help text and scale. Command-line
 * settings and the collector's registration are set up during static initialisation.
 */
#include "metrics/internal/collector/hardware/hwmon.h"

#include <re2/re2.h>

#include <map>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/hardware/sysfs_attr.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

// Kinds are compared whole, so files such as "uevent" or "name" in the same directory are dropped.
// None of these ends in a digit, which KindOf relies on.
constexpr std::string_view kKnownKinds[] = {
    "vrm",  "beep_enable", "update_interval", "in",     "cpu",      "fan",       "pwm",
    "temp", "curr",        "power",           "energy", "humidity", "intrusion", "freq"};

bool IsKnownKind(std::string_view k) {
  for (auto known : kKnownKinds)
    if (known == k) return true;
  return false;
}

// Only newlines go; spaces stay, since they may belong to a label's text.
std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

struct SensorFile {
  std::string kind;
  int number = 0;
  std::string property;
};

// "^(?P<type>[^0-9]+)(?P<id>[0-9]*)?(_(?P<property>.+))?$"; false for unusable names.
bool explodeSensorFilename(const std::string& name, SensorFile& out) {
  // The first group takes everything up to the first digit: "temp1_input" gives temp, 1, input;
  // "pwm1" gives pwm, 1 and an empty property; "beep_enable" has no digit and is all kind.
  static const RE2 re("^([^0-9]+)([0-9]*)?(_(.+))?$");
  std::string kind, id, prop;
  // RE2 fills its arguments in group order, so the outer "_..." group needs a place before prop
  // can receive the fourth group.
  re2::StringPiece group3;
  if (!RE2::FullMatch(name, re, &kind, &id, &group3, &prop)) return false;
  int number = 0;
  if (!id.empty()) {
    auto v = ParseInt(id);
    // The bound is the largest int, so the cast below cannot cut the number.
    if (!v || *v > 0x7fffffff) return false;
    number = static_cast<int>(*v);
  }
  out = {std::move(kind), number, std::move(prop)};
  return true;
}

using SensorMap = std::map<std::string, std::map<std::string, std::string>>;

// Adds to data rather than replacing it, so a later call overwrites a sensor's property of the
// same name. A directory that cannot be listed is an error, while a file that cannot be read is
// just left out.
Status collectSensorData(FileSystem& fs, const std::string& dir, SensorMap& data) {
  auto names = fs.ReadDir(dir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    SensorFile sf;
    if (!explodeSensorFilename(name, sf) || !IsKnownKind(sf.kind)) continue;
    auto text = fs.ReadFile(dir + "/" + name, kSysAttrBytes);
    if (!text) continue;
    // A missing number counts as 0, so "beep_enable" is stored, and later labelled, as
    // "beep_enable0".
    data[sf.kind + std::to_string(sf.number)][sf.property] = std::string(TrimNewlines(*text));
  }
  return kOk;
}

// Undoes the joining done in collectSensorData: "temp1" gives "temp".
std::string KindOf(std::string_view sensor) {
  size_t n = sensor.size();
  while (n > 0 && sensor[n - 1] >= '0' && sensor[n - 1] <= '9') --n;
  return std::string(sensor.substr(0, n));
}

}  // namespace

// Runs of "_" inside the name are kept, so "a..b" becomes "a__b"; only the ends are trimmed.
std::string cleanMetricName(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      const bool keep = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == ':' || l == '_';
      out += keep ? l : '_';
      ++i;
      continue;
    }
    // The lead byte proposes a length, and the sequence counts as one character only if it is
    // complete and valid. The bytes C3 A9 thus give one "_", while FF proposes four, fails the
    // check and is passed over alone.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (n > 1 && i + n <= in.size() && IsValidUtf8(in.substr(i, n))) {
      i += n;  // one character
    } else {
      i += 1;  // one invalid byte
    }
    out += '_';
  }
  const size_t b = out.find_first_not_of('_');
  // A name made up only of replaced characters comes back empty, which hwmonName takes as a sign
  // to try its next source.
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

// Walks the path one component at a time. resolved holds only components already checked, so ".."
// can be handled by cutting the last one off. Walking starts at "/", so a path without a leading
// slash is also taken from the root.
Result<std::string> EvalSymlinks(FileSystem& fs, const std::string& path) {
  std::vector<std::string> todo;  // components still to walk, last one first
  auto push = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    for (auto part : Split(p, '/'))
      if (!part.empty()) parts.emplace_back(part);
    // The components go on in reverse so that pop_back yields the first one next. A link's target
    // therefore is walked before whatever followed the link.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  };
  push(path);
  std::string resolved = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      resolved = std::string(DirNameOf(resolved));
      continue;
    }
    std::string next = resolved == "/" ? "/" + part : resolved + "/" + part;
    auto info = fs.Lstat(next);
    if (!info) return Fail(info.error());
    if (!info->is_symlink) {
      resolved = std::move(next);
      continue;
    }
    // The count covers the whole walk, so links that point at each other end in an error instead
    // of an endless loop.
    if (++links > 255) return Fail(fmt::format("EvalSymlinks: too many links in {}", path));
    auto target = fs.ReadLink(next);
    if (!target) return Fail(target.error());
    // An absolute target starts again from the root. For a relative one resolved is still the
    // directory that holds the link, which is where such a target begins.
    if (!target->empty() && target->front() == '/') resolved = "/";
    push(*target);
  }
  return resolved;
}

hwMonCollector::hwMonCollector(std::shared_ptr<FileSystem> fs, deviceFilter chips, deviceFilter sensors,
                               LoggerPtr logger)
    : fs_(std::move(fs)),
      deviceFilter_(std::move(chips)),
      sensorFilter_(std::move(sensors)),
      logger_(std::move(logger)) {}

// Tries the device behind the chip, then the name file, then the chip's own directory. A device
// resolving to /sys/devices/platform/coretemp.0 gives "platform_coretemp_0", its parent
// directory's name followed by its own.
Result<std::string> hwMonCollector::hwmonName(const std::string& dir) {
  // A device link that is missing or does not resolve is no error here; it only moves on to the
  // name file.
  if (auto dev = EvalSymlinks(*fs_, dir + "/device")) {
    std::string devName = cleanMetricName(BaseNameOf(*dev));
    const std::string devType = cleanMetricName(BaseNameOf(DirNameOf(*dev)));
    if (!devName.empty() && !devType.empty()) return devType + "_" + devName;
    if (!devName.empty()) return devName;
  }
  if (auto name = fs_->ReadFile(dir + "/name", kSysAttrBytes); name && !name->empty()) {
    std::string cleaned = cleanMetricName(*name);
    if (!cleaned.empty()) return cleaned;
  }
  // The last resort is the resolved directory's own name, such as "hwmon2". Only here does a
  // failed lookup become the caller's error.
  auto real = EvalSymlinks(*fs_, dir);
  if (!real) return Fail(real.error());
  std::string cleaned = cleanMetricName(BaseNameOf(*real));
  if (!cleaned.empty()) return cleaned;
  return Fail("Could not derive a monitoring name for " + dir);
}

Status hwMonCollector::updateHwmon(prom::MetricChannel& ch, const std::string& dir) {
  auto chip = hwmonName(dir);
  if (!chip) return Fail(chip.error());
  // The filter sees the derived chip name, not the hwmonN entry, and runs before the sensor files
  // are read.
  if (deviceFilter_.ignored(*chip)) {
    if (logger_->Enabled(log::Level::kDebug))
      logger_->Log(log::Level::kDebug, "ignoring hwmon chip", {{"chip", *chip}});
    return kOk;
  }
  SensorMap data;
  if (auto st = collectSensorData(*fs_, dir, data); !st) return st;
  // Attributes may also sit in the device directory. They go into the same map, so where both have
  // a file the device's value wins.
  if (fs_->Stat(dir + "/device")) {
    if (auto st = collectSensorData(*fs_, dir + "/device", data); !st) return st;
  }
  const std::string& C = *chip;
  // Metric names and help texts depend on the files found, so the descriptor is made for each
  // sample. The second label is usually the sensor.
  auto gauge = [&](const std::string& name, const std::string& help, double v,
                   std::vector<std::string> labels) {
    ch.SendConst(prom::NewDesc(name, help, {"chip", "sensor"}), prom::ValueType::kGauge, v,
                 std::move(labels));
  };
  // The human-readable name, when the name file gives one.
  if (auto name = fs_->ReadFile(dir + "/name", kSysAttrBytes); name && !name->empty()) {
    // This is sent ahead of the sensor loop, so the sensor filter does not affect it.
    if (std::string hr = cleanMetricName(*name); !hr.empty()) {
      static const prom::DescPtr chipNames = NewNodeDesc(
          "hwmon", "chip_names", "Annotation metric for human-readable chip names", {"chip", "chip_name"});
      ch.SendConst(chipNames, prom::ValueType::kGauge, 1, {C, hr});
    }
  }
  static const prom::DescPtr sensorLabel =
      NewNodeDesc("hwmon", "sensor_label", "Label for given chip and sensor", {"chip", "sensor", "label"});
  static const prom::DescPtr beepEnabled =
      NewNodeDesc("hwmon", "beep_enabled", "Hardware beep enabled", {"chip", "sensor"});
  static const prom::DescPtr vrm =
      NewNodeDesc("hwmon", "voltage_regulator_version", "Hardware voltage regulator", {"chip", "sensor"});
  static const prom::DescPtr updateInterval =
      NewNodeDesc("hwmon", "update_interval_seconds", "Hardware monitor update interval", {"chip", "sensor"});

  for (const auto& [S, P] : data) {
    // The filter text joins both names, as in "nct6775;temp1", so one expression can match on the
    // chip, the sensor or both.
    if (sensorFilter_.ignored(C + ";" + S)) {
      if (logger_->Enabled(log::Level::kDebug))
        logger_->Log(log::Level::kDebug, "ignoring sensor", {{"sensor", S}});
      continue;
    }
    const std::string K = KindOf(S);
    auto label = P.find("label");
    if (label != P.end()) {
      // Prometheus label values must be UTF-8, so bad bytes are repaired; the text is otherwise
      // kept as the driver gives it.
      ch.SendConst(sensorLabel, prom::ValueType::kGauge, 1, {C, S, RepairUtf8(label->second)});
    }
    auto plain = P.find("");
    if (K == "beep_enable") {
      // Any text but "1", as well as a missing plain value, is sent as 0.
      ch.SendConst(beepEnabled, prom::ValueType::kGauge, plain != P.end() && plain->second == "1" ? 1 : 0,
                   {C, S});
      continue;
    }
    if (K == "vrm") {
      if (plain != P.end()) {
        if (auto v = ParseDouble(plain->second)) ch.SendConst(vrm, prom::ValueType::kGauge, *v, {C, S});
      }
      continue;
    }
    if (K == "update_interval") {
      if (plain != P.end()) {
        if (auto v = ParseDouble(plain->second)) {
          ch.SendConst(updateInterval, prom::ValueType::kGauge, *v * 0.001, {C, S});
        }
      }
      continue;
    }
    // The order of the branches matters: flags come before the unit branches so that they are not
    // scaled, and the special power properties come before the general watt case.
    for (const auto& [E, raw] : P) {
      if (E == "label") continue;
      std::string N = "node_hwmon_" + K;
      if (E == "input") {
        // When "temp1" and "temp1_input" both exist, the suffix keeps them from being sent under
        // one name with equal labels. Without a plain file, input takes the bare name.
        if (plain != P.end()) N += "_input";
      } else if (!E.empty()) {
        N += "_" + cleanMetricName(E);
      }
      auto parsed = ParseDouble(raw);
      if (!parsed) continue;
      const double v = *parsed;
      // The match is exact, so "crit_alarm" does not count as a flag here; for a temp sensor it
      // ends up in the celsius branch.
      if (E == "fault" || E == "alarm") {
        gauge(N, fmt::format("Hardware sensor {} status ({})", E, K), v, {C, S});
      } else if (E == "beep") {
        gauge(N + "_enabled", "Hardware monitor sensor has beeping enabled", v, {C, S});
      } else if (K == "in" || K == "cpu") {
        gauge(N + "_volts", fmt::format("Hardware monitor for voltage ({})", E), v * 0.001, {C, S});
      } else if (K == "temp" && E != "type") {
        // An empty property is described as "input", so node_hwmon_temp_celsius has the same help
        // text whether it comes from "temp1" or "temp1_input".
        gauge(N + "_celsius", fmt::format("Hardware monitor for temperature ({})", E.empty() ? "input" : E),
              v * 0.001, {C, S});
      } else if (K == "curr") {
        gauge(N + "_amps", fmt::format("Hardware monitor for current ({})", E), v * 0.001, {C, S});
      } else if (K == "energy") {
        // Energy accumulates, so it is a counter rather than a gauge. The value is in microjoules:
        // 2000000 becomes 2.
        ch.SendConst(
            prom::NewDesc(N + "_joule_total", fmt::format("Hardware monitor for joules used so far ({})", E),
                          {"chip", "sensor"}),
            prom::ValueType::kCounter, v / 1000000.0, {C, S});
      } else if (K == "power" && E == "accuracy") {
        gauge(N, "Hardware monitor power meter accuracy, as a ratio", v / 1000000.0, {C, S});
      } else if (K == "power" &&
                 (E == "average_interval" || E == "average_interval_min" || E == "average_interval_max")) {
        gauge(N + "_seconds", fmt::format("Hardware monitor power usage update interval ({})", E), v * 0.001,
              {C, S});
      } else if (K == "power") {
        // Microwatts become watts: 15000000 becomes 15.
        gauge(N + "_watt", fmt::format("Hardware monitor for power usage in watts ({})", E), v / 1000000.0,
              {C, S});
      } else if (K == "humidity") {
        gauge(N,
              fmt::format(
                  "Hardware monitor for humidity, as a ratio (multiply with 100.0 to get the humidity as a "
                  "percentage) ({})",
                  E),
              v / 1000000.0, {C, S});
      } else if (K == "fan" && (E == "input" || E == "min" || E == "max" || E == "target")) {
        gauge(N + "_rpm", fmt::format("Hardware monitor for fan revolutions per minute ({})", E), v, {C, S});
      } else if (K == "freq" && E == "input") {
        // This metric carries the cleaned label text in place of the sensor name, so a frequency
        // without a label file is not sent.
        if (label != P.end()) {
          gauge(N + "_freq_mhz", "Hardware monitor for GPU frequency in MHz", v / 1000000.0,
                {C, cleanMetricName(label->second)});
        }
      } else {
        // Whatever has no known unit goes out unscaled, among them pwm values, fan divisors and
        // temp types.
        gauge(N, fmt::format("Hardware monitor {} element {}", K, E), v, {C, S});
      }
    }
  }
  return kOk;
}

Status hwMonCollector::Update(prom::MetricChannel& ch) {
  const std::string root = sysFilePath("class/hwmon");
  auto entries = fs_->ReadDir(root);
  if (!entries) {
    // A missing class directory is reported as "no data", which callers can tell apart from a read
    // failure.
    if (entries.error().kind() == ErrorKind::kNotExist) {
      if (logger_->Enabled(log::Level::kDebug)) {
        logger_->Log(log::Level::kDebug, "hwmon collector metrics are not available for this system");
      }
      return Fail(ErrCollectorNoData);
    }
    return Fail(entries.error());
  }
  // A failing chip does not stop the others; if several fail, the last error is the one returned.
  Status last = kOk;
  for (const auto& name : *entries) {
    const std::string path = root + "/" + name;
    auto info = fs_->Lstat(path);
    if (!info) continue;
    // Entries may be links to the real chip directory, so the target decides whether this is a
    // directory. Entries that cannot be examined are skipped without an error.
    if (info->is_symlink) {
      info = fs_->Stat(path);
      if (!info) continue;
    }
    if (!info->is_dir) continue;
    if (auto st = updateHwmon(ch, path); !st) last = st;
  }
  return last;
}

// A bad regular expression fails here, before a collector exists. Note the argument order:
// newDeviceFilter takes exclude first, whereas HwMonOptions lists include first.
Result<std::shared_ptr<Collector>> NewHwMonCollectorWith(const CollectorEnv& env, const HwMonOptions& o) {
  auto chips = newDeviceFilter(o.chipExclude, o.chipInclude);
  if (!chips) return Fail(chips.error());
  auto sensors = newDeviceFilter(o.sensorExclude, o.sensorInclude);
  if (!sensors) return Fail(sensors.error());
  return std::make_shared<hwMonCollector>(env.fs, std::move(*chips), std::move(*sensors), env.logger);
}

namespace {
struct HwMonSettings {
  const std::string& chipInclude = Settings::Default().AddText(
      "collector.hwmon.chip-include", "", "Regular expression selecting the hwmon chips to read.");
  const std::string& chipExclude = Settings::Default().AddText("collector.hwmon.chip-exclude", "",
                                                               "Regular expression of hwmon chips to skip.");
  const std::string& sensorInclude =
      Settings::Default().AddText("collector.hwmon.sensor-include", "",
                                  "Regular expression selecting the hwmon sensors (chip;sensor) to send.");
  const std::string& sensorExclude = Settings::Default().AddText(
      "collector.hwmon.sensor-exclude", "", "Regular expression of hwmon sensors (chip;sensor) to skip.");
};
// The function-local static adds the four options once, on first use, whichever caller comes
// first.
const HwMonSettings& TheHwMonSettings() {
  static const HwMonSettings s;
  return s;
}
// The comma expressions run these calls during static initialisation, in this order, so the
// options exist before the collector is registered.
const bool kHwMonSettingsMade = (TheHwMonSettings(), true);
const bool kHwMonRegistered = (registerCollector("hwmon", true, NewHwMonCollector), true);
}  // namespace

Result<std::shared_ptr<Collector>> NewHwMonCollector(const CollectorEnv& env) {
  const auto& s = TheHwMonSettings();
  // The values are matched by position, so they must stay in the field order of HwMonOptions.
  return NewHwMonCollectorWith(env, {s.chipInclude, s.chipExclude, s.sensorInclude, s.sensorExclude});
}

}  // namespace zavo::collector
