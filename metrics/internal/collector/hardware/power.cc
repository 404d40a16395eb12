/*
 * Publishes power supply attributes, RAPL energy counters and thermal readings taken from class
 * directories of sysfs. Reader functions turn the directories into plain records, and the Update
 * methods scale the values and send them. For supplies and RAPL zones a missing class directory is
 * reported as ErrCollectorNoData, while a machine without thermal entries gives an empty but
 * successful gather. The constants at the end add the settings and register the three collectors
 * during static initialisation.
 */
#include "metrics/internal/collector/hardware/power.h"

#include <re2/re2.h>

#include <fnmatch.h>

#include <cerrno>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/hardware/sysfs_attr.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

// Ties a sysfs file name to the suffix of its metric name; the integer read from the file is
// divided by the divisor to give the published value.
struct NumericAttr {
  std::string_view file;
  std::string_view key;
  double divisor;
};

// This table decides which files are read as published numbers, which descriptors are built and in
// what order the values are sent, so a new attribute needs just a row here. With 1e6 a voltage_now
// of 12000000 becomes 12 volts; with 10 a temp of 298 becomes 29.8 degrees.
constexpr NumericAttr kPublished[] = {
    {"authentic", "authentic", 1},
    {"calibrate", "calibrate", 1},
    {"capacity", "capacity", 1},
    {"capacity_alert_max", "capacity_alert_max", 1},
    {"capacity_alert_min", "capacity_alert_min", 1},
    {"cycle_count", "cyclecount", 1},
    {"online", "online", 1},
    {"present", "present", 1},
    {"time_to_empty_now", "time_to_empty_seconds", 1},
    {"time_to_full_now", "time_to_full_seconds", 1},
    {"current_boot", "current_boot", 1e6},
    {"current_max", "current_max", 1e6},
    {"current_now", "current_ampere", 1e6},
    {"energy_empty", "energy_empty", 1e6},
    {"energy_empty_design", "energy_empty_design", 1e6},
    {"energy_full", "energy_full", 1e6},
    {"energy_full_design", "energy_full_design", 1e6},
    {"energy_now", "energy_watthour", 1e6},
    {"voltage_boot", "voltage_boot", 1e6},
    {"voltage_max", "voltage_max", 1e6},
    {"voltage_max_design", "voltage_max_design", 1e6},
    {"voltage_min", "voltage_min", 1e6},
    {"voltage_min_design", "voltage_min_design", 1e6},
    {"voltage_now", "voltage_volt", 1e6},
    {"voltage_ocv", "voltage_ocv", 1e6},
    {"charge_control_limit", "charge_control_limit", 1e6},
    {"charge_control_limit_max", "charge_control_limit_max", 1e6},
    {"charge_counter", "charge_counter", 1e6},
    {"charge_empty", "charge_empty", 1e6},
    {"charge_empty_design", "charge_empty_design", 1e6},
    {"charge_full", "charge_full", 1e6},
    {"charge_full_design", "charge_full_design", 1e6},
    {"charge_now", "charge_ampere", 1e6},
    {"charge_term_current", "charge_term_current", 1e6},
    {"constant_charge_current", "constant_charge_current", 1e6},
    {"constant_charge_current_max", "constant_charge_current_max", 1e6},
    {"constant_charge_voltage", "constant_charge_voltage", 1e6},
    {"constant_charge_voltage_max", "constant_charge_voltage_max", 1e6},
    {"precharge_current", "precharge_current", 1e6},
    {"input_current_limit", "input_current_limit", 1e6},
    {"power_now", "power_watt", 1e6},
    {"temp", "temp_celsius", 10},
    {"temp_alert_max", "temp_alert_max_celsius", 10},
    {"temp_alert_min", "temp_alert_min_celsius", 10},
    {"temp_ambient", "temp_ambient_celsius", 10},
    {"temp_ambient_max", "temp_ambient_max_celsius", 10},
    {"temp_ambient_min", "temp_ambient_min_celsius", 10},
    {"temp_max", "temp_max_celsius", 10},
    {"temp_min", "temp_min_celsius", 10},
};
// Parsed by the reader (a malformed one fails the read) but not published.
constexpr std::string_view kAveraging[] = {"power_avg",        "energy_avg",  "charge_avg",
                                           "voltage_avg",      "current_avg", "time_to_full_avg",
                                           "time_to_empty_avg"};
// Each of these becomes a label of the info metric, in this order, when the supply has a non-empty
// value for it.
constexpr std::string_view kTexts[] = {"capacity_level", "charge_type",   "health", "manufacturer",
                                       "model_name",     "serial_number", "status", "technology",
                                       "type",           "usb_type",      "scope"};

// Names from both tables count as numeric, since the averaging files go through the same integer
// parse even though Update does not look them up.
bool IsNumeric(std::string_view f) {
  for (const auto& a : kPublished)
    if (a.file == f) return true;
  for (auto a : kAveraging)
    if (a == f) return true;
  return false;
}
bool IsText(std::string_view f) {
  for (auto a : kTexts)
    if (a == f) return true;
  return false;
}

// A read failure that leaves the attribute absent.
bool Absent(const Error& e) {
  // A driver may list an attribute in sysfs and still answer a read with one of these codes when
  // the device cannot supply it. ReadPowerSupplies then leaves out that one attribute; other
  // errors fail the whole read.
  const int n = e.errnum();
  return e.kind() == ErrorKind::kNotExist || n == EOPNOTSUPP || n == ENODEV || n == EINVAL;
}

}  // namespace

// ---- power supplies ----

Result<std::vector<PowerSupply>> ReadPowerSupplies(FileSystem& fs, const std::string& sysfs) {
  // The result is all or nothing: a directory that cannot be listed, a failed read not covered by
  // Absent, or a malformed number in one supply discards the supplies already collected.
  const std::string dir = JoinPaths({sysfs, "class/power_supply"});
  auto names = fs.ReadDir(dir);
  if (!names) return Fail(names.error());
  std::vector<PowerSupply> out;
  for (const auto& name : *names) {
    PowerSupply ps;
    ps.name = name;
    const std::string base = dir + "/" + name;
    auto files = fs.ReadDir(base);
    if (!files) return Fail(files.error());
    for (const auto& f : *files) {
      const std::string path = base + "/" + f;
      // Lstat does not follow links, so symbolic links are passed over along with subdirectories.
      // A file that vanished after the listing fails here and is skipped as well.
      auto info = fs.Lstat(path);
      if (!info || !info->is_regular) continue;
      const bool numeric = IsNumeric(f);
      // Unknown names are dropped before the read, so an unrelated file that cannot be read does
      // not fail the supply.
      if (!numeric && !IsText(f)) continue;
      auto text = ReadSysAttr(fs, path);
      if (!text) {
        if (Absent(text.error())) continue;
        return Fail(text.error().Wrap(fmt::format("failed to read file {}", Quote(path))));
      }
      if (numeric) {
        // Unlike an absent attribute, text that is not a number is an error for the whole read.
        auto v = ParseIntAnyBase(*text);
        if (!v) return Fail(v.error());
        ps.numbers[f] = *v;
      } else {
        ps.texts[f] = std::move(*text);
      }
    }
    // A supply is kept even when none of its files was recognised; its info metric then has just
    // the power_supply label.
    out.push_back(std::move(ps));
  }
  return out;
}

powerSupplyClassCollector::powerSupplyClassCollector(std::shared_ptr<FileSystem> fs,
                                                     std::shared_ptr<const re2::RE2> ignoredPattern,
                                                     LoggerPtr logger)
    : fs_(std::move(fs)), ignoredPattern_(std::move(ignoredPattern)), logger_(std::move(logger)) {}

Status powerSupplyClassCollector::Update(prom::MetricChannel& ch) {
  // The lambda gives opening sysfs and reading the supplies one shared error path. What it returns
  // is plain records, so nothing refers to the reader after it is gone.
  Result<std::vector<PowerSupply>> supplies = [&]() -> Result<std::vector<PowerSupply>> {
    auto sys = OpenRootReader(fs_, SysRoot(), false);
    if (!sys) return Fail(sys.error());
    auto r = ReadPowerSupplies(sys->fs(), sys->root());
    if (!r) return Fail(r.error().Wrap("error obtaining power_supply class info"));
    return r;
  }();
  if (!supplies) {
    // A missing class directory arrives here already wrapped once, so this test depends on Wrap
    // keeping the kind of the inner error.
    if (supplies.error().kind() == ErrorKind::kNotExist) return Fail(ErrCollectorNoData);
    return Fail(supplies.error().Wrap("could not get power_supply class info"));
  }
  // Built on the first gather and shared by later ones; C++ makes this initialisation safe when
  // gathers overlap. The keys are views into kPublished, which lives as long as the program.
  static const std::map<std::string_view, prom::DescPtr> descs = [] {
    std::map<std::string_view, prom::DescPtr> m;
    for (const auto& a : kPublished) {
      m[a.file] = NewNodeDesc("power_supply", a.key,
                              fmt::format("{} value of /sys/class/power_supply/<power_supply>.", a.key),
                              {"power_supply"});
    }
    return m;
  }();
  for (const auto& ps : *supplies) {
    // PartialMatch finds the pattern anywhere in the name: BAT would leave out BAT0 and BAT1, and
    // an exact match needs ^ and $. The default ^$ matches just an empty name.
    if (RE2::PartialMatch(ps.name, *ignoredPattern_)) continue;
    // Walking the table instead of ps.numbers keeps the order fixed and leaves out the averaging
    // values, which have no descriptor in descs.
    for (const auto& a : kPublished) {
      auto it = ps.numbers.find(std::string(a.file));
      if (it == ps.numbers.end()) continue;
      ch.SendConst(descs.at(a.file), prom::ValueType::kGauge, static_cast<double>(it->second) / a.divisor,
                   {ps.name});
    }
    // Names and values must grow together, since a label is matched to its value by position. The
    // set of labels depends on the texts this supply has, so the info descriptor cannot be shared
    // and is built per supply.
    std::vector<std::string> names{"power_supply"}, values{ps.name};
    for (auto t : kTexts) {
      auto it = ps.texts.find(std::string(t));
      if (it == ps.texts.end() || it->second.empty()) continue;
      names.emplace_back(t);
      // These strings come from the device and may hold arbitrary bytes, while Prometheus label
      // values must be valid UTF-8.
      values.push_back(RepairUtf8(it->second));
    }
    ch.SendConst(NewNodeDesc("power_supply", "info", "info of /sys/class/power_supply/<power_supply>.",
                             std::move(names)),
                 prom::ValueType::kGauge, 1, std::move(values));
  }
  return kOk;
}

// The pattern is compiled once here, so a bad one fails the creation of the collector and not a
// later gather. RE2::Quiet keeps RE2 from logging the problem itself, as it is returned in the
// error.
Result<std::shared_ptr<Collector>> NewPowerSupplyClassCollectorWith(const CollectorEnv& env,
                                                                    const std::string& ignored) {
  auto re = std::make_shared<const re2::RE2>(ignored, RE2::Quiet);
  if (!re->ok()) return Fail(fmt::format("error parsing regexp: {}", re->error()));
  return std::make_shared<powerSupplyClassCollector>(env.fs, std::move(re), env.logger);
}

// ---- RAPL ----

Result<std::vector<RaplZone>> ReadRaplZones(FileSystem& fs, const std::string& sysfs) {
  const std::string dir = JoinPaths({sysfs, "class/powercap"});
  auto names = fs.ReadDir(dir);
  if (!names) return Fail(names.error().Wrap("unable to read class/powercap"));
  std::vector<RaplZone> out;
  // The next free index for a zone name that carries none of its own, counted in the order of the
  // listing.
  std::map<std::string, int64_t> seen;
  for (const auto& entry : *names) {
    const std::string path = dir + "/" + entry;
    auto name = fs.ReadFile(path + "/name", kSysAttrBytes);
    if (!name) continue;  // control-type directories have no name
    const std::string text(TrimSpace(*name));
    RaplZone z;
    z.Path = path;
    auto parts = Split(text, '-');
    std::optional<int64_t> index;
    // package-0 splits into the name package and index 0. A name such as core has one part, and
    // package-0-die-1 has four, so both keep their full text and are numbered through seen; so
    // does a two-part name whose second part is not a number.
    if (parts.size() == 2) index = ParseInt(parts[1]);
    if (index) {
      z.Name = std::string(parts[0]);
      z.Index = *index;
    } else {
      z.Name = text;
      // A name not seen before starts at 0, and the increment takes effect afterwards: two zones
      // called core get 0 and 1.
      z.Index = seen[text]++;
    }
    // Once an entry has a name file its range is required: a failure here drops the zones found so
    // far, and its kind decides in Update between no data and an error.
    auto max = readUintFromFile(fs, path + "/max_energy_range_uj");
    if (!max) return Fail(max.error());
    z.MaxMicrojoules = *max;
    out.push_back(std::move(z));
  }
  return out;
}

// joulesMetricDesc_ is used when zoneLabel_ is set; otherwise Update makes a descriptor per zone.
raplCollector::raplCollector(RootReader sysfs, bool zoneLabel, LoggerPtr logger)
    : sysfs_(std::move(sysfs)),
      zoneLabel_(zoneLabel),
      logger_(std::move(logger)),
      joulesMetricDesc_(NewNodeDesc("rapl", "joules_total", "Current RAPL value in joules",
                                    {"index", "path", "rapl_zone"})) {}

Status raplCollector::Update(prom::MetricChannel& ch) {
  auto zones = ReadRaplZones(sysfs_.fs(), sysfs_.root());
  if (!zones) {
    if (zones.error().kind() == ErrorKind::kNotExist) {
      logger_->LogErr(log::Level::kDebug, "Platform doesn't have powercap files present", zones.error());
      return Fail(ErrCollectorNoData);
    }
    // A denied read counts as no data, like a missing directory, so an unprivileged process does
    // not report a failure at each gather.
    if (zones.error().kind() == ErrorKind::kPermission) {
      logger_->LogErr(log::Level::kDebug, "Can't access powercap files", zones.error());
      return Fail(ErrCollectorNoData);
    }
    return Fail(zones.error().Wrap("failed to retrieve rapl stats"));
  }
  for (const auto& z : *zones) {
    // The energy is read here, after the zones have been listed, so a zone's value is sent
    // straight after its read.
    auto uj = readUintFromFile(sysfs_.fs(), z.Path + "/energy_uj");
    if (!uj) {
      // One denied zone ends the gather as no data and the remaining zones are not tried. On Linux
      // this file is often readable by root alone, even where the rest of the zone is open.
      if (uj.error().kind() == ErrorKind::kPermission) {
        if (logger_->Enabled(log::Level::kDebug)) {
          // In the format string doubled braces stand for literal ones, so the zone is logged as
          // {package 0 path range}.
          logger_->Log(log::Level::kDebug, "Can't access energy_uj file",
                       {{"zone", fmt::format("{{{} {} {} {}}}", z.Name, z.Index, z.Path, z.MaxMicrojoules)},
                        {"err", uj.error().message()}});
        }
        return Fail(ErrCollectorNoData);
      }
      return Fail(uj.error());
    }
    // The kernel counts in microjoules: 2500000 is sent as 2.5.
    const double joules = static_cast<double>(*uj) / 1000000.0;
    const std::string index = std::to_string(z.Index);
    if (zoneLabel_) {
      ch.SendConst(joulesMetricDesc_, prom::ValueType::kCounter, joules, {index, z.Path, z.Name});
    } else {
      // Without the label the zone name becomes part of the metric name, as in
      // node_rapl_package_joules_total, and must be reduced to characters allowed there. Zones of
      // the same name share the metric and differ by index and path.
      auto d = NewNodeDesc("rapl", SanitizeMetricName(z.Name) + "_joules_total",
                           fmt::format("Current RAPL {} value in joules", z.Name), {"index", "path"});
      ch.SendConst(d, prom::ValueType::kCounter, joules, {index, z.Path});
    }
  }
  return kOk;
}

// ---- thermal zones ----

namespace {

// In a glob [0-9]* is one digit followed by anything, so thermal_zone0 and thermal_zone12 match
// and a bare thermal_zone does not.
constexpr const char* kZonePattern = "thermal_zone[0-9]*";
constexpr const char* kCoolingPattern = "cooling_device[0-9]*";

// The thermal class directory's entries, as full paths in lexical order (none when it is absent): what
// both kinds of entries are picked from, so that one listing serves both.
Result<std::vector<std::string>> ThermalClassEntries(FileSystem& fs, const std::string& sysfs) {
  return Glob(fs, JoinPaths({sysfs, "class/thermal/*"}));
}

// The entries whose names match the pattern: what a Glob of the directory with that pattern lists.
std::vector<std::string> Matching(const std::vector<std::string>& entries, const char* pattern) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // fnmatch returns 0 on a match. The pattern is held against the last path component; for an
    // entry without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is
    // used.
    if (::fnmatch(pattern, e.c_str() + e.rfind('/') + 1, 0) == 0) out.push_back(e);
  }
  return out;
}

// Zones are treated leniently up to the parse: an unreadable type, policy or temp skips the zone,
// but a temp that was read and is not an integer fails the whole call.
Result<std::vector<ThermalZone>> ThermalZonesOf(FileSystem& fs, const std::vector<std::string>& dirs) {
  std::vector<ThermalZone> out;
  for (const auto& d : dirs) {
    // A zone whose files cannot be read (not there, no data yet, try again) is left out.
    auto type = ReadSysAttr(fs, d + "/type");
    if (!type) continue;
    auto policy = ReadSysAttr(fs, d + "/policy");
    if (!policy) continue;
    auto temp = ReadSysAttr(fs, d + "/temp");
    if (!temp) continue;
    auto t = ParseInt(*temp);
    if (!t) return Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(*temp)));
    ThermalZone z;
    std::string_view name = BaseNameOf(d);
    // thermal_zone12 gives 12. substr throws when the name is shorter than the prefix, so the
    // caller must pass directories that matched kZonePattern.
    z.Name = std::string(name.substr(std::string_view("thermal_zone").size()));
    z.Type = std::move(*type);
    z.Policy = std::move(*policy);
    z.Temp = *t;
    // The mode and passive files are optional: when one is missing or holds something unexpected,
    // its field keeps its initial value and the zone is still returned.
    if (auto mode = ReadSysAttr(fs, d + "/mode")) {
      if (*mode == "enabled") z.Mode = true;
      if (*mode == "disabled") z.Mode = false;
    }
    if (auto passive = ReadSysAttr(fs, d + "/passive")) {
      if (auto p = ParseUint(*passive)) z.Passive = *p;
    }
    out.push_back(std::move(z));
  }
  return out;
}

// Stricter than ThermalZonesOf: a device with an unreadable type or state fails the whole call
// instead of being skipped. The directories must have matched kCoolingPattern, as the prefix is
// cut off by length.
Result<std::vector<CoolingDevice>> CoolingDevicesOf(FileSystem& fs, const std::vector<std::string>& dirs) {
  std::vector<CoolingDevice> out;
  for (const auto& d : dirs) {
    CoolingDevice c;
    c.Name = std::string(BaseNameOf(d).substr(std::string_view("cooling_device").size()));
    auto type = ReadSysAttr(fs, d + "/type");
    if (!type) return Fail(type.error());
    c.Type = std::move(*type);
    // Pairs a file name with the field it fills, so both states share one read and parse. The
    // pointers refer to c, which is moved from only after this loop.
    for (auto [file, slot] : {std::pair{"max_state", &c.MaxState}, std::pair{"cur_state", &c.CurState}}) {
      auto text = ReadSysAttr(fs, d + "/" + file);
      if (!text) return Fail(text.error());
      auto v = ParseInt(*text);
      if (!v) return Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(*text)));
      *slot = *v;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Lists the directory by itself for callers that want just the zones; Update goes through
// ThermalClassEntries and Matching to the same ThermalZonesOf.
Result<std::vector<ThermalZone>> ReadThermalZones(FileSystem& fs, const std::string& sysfs) {
  auto dirs = Glob(fs, JoinPaths({sysfs, std::string("class/thermal/") + kZonePattern}));
  if (!dirs) return Fail(dirs.error());
  return ThermalZonesOf(fs, *dirs);
}

Result<std::vector<CoolingDevice>> ReadCoolingDevices(FileSystem& fs, const std::string& sysfs) {
  auto dirs = Glob(fs, JoinPaths({sysfs, std::string("class/thermal/") + kCoolingPattern}));
  if (!dirs) return Fail(dirs.error());
  return CoolingDevicesOf(fs, *dirs);
}

thermalZoneCollector::thermalZoneCollector(RootReader sysfs, LoggerPtr logger)
    : sysfs_(std::move(sysfs)),
      zoneTemp_(NewNodeDesc("thermal_zone", "temp", "Zone temperature in Celsius", {"zone", "type"})),
      coolingDeviceCurState_(NewNodeDesc("cooling_device", "cur_state",
                                         "Current throttle state of the cooling device", {"name", "type"})),
      coolingDeviceMaxState_(NewNodeDesc("cooling_device", "max_state",
                                         "Maximum throttle state of the cooling device", {"name", "type"})),
      logger_(std::move(logger)) {}

Status thermalZoneCollector::Update(prom::MetricChannel& ch) {
  // One listing of the class directory for the zones and the cooling devices.
  auto entries = ThermalClassEntries(sysfs_.fs(), sysfs_.root());
  if (!entries) return Fail(entries.error());
  auto zones = ThermalZonesOf(sysfs_.fs(), Matching(*entries, kZonePattern));
  if (!zones) {
    const ErrorKind k = zones.error().kind();
    // These kinds end the gather as no data, before the cooling devices are looked at; other
    // errors are passed on as they are.
    if (k == ErrorKind::kNotExist || k == ErrorKind::kPermission || k == ErrorKind::kInvalid) {
      logger_->LogErr(log::Level::kDebug, "Could not read thermal zone stats", zones.error());
      return Fail(ErrCollectorNoData);
    }
    return Fail(zones.error());
  }
  for (const auto& z : *zones) {
    // The kernel gives millidegrees: 45500 is sent as 45.5.
    ch.SendConst(zoneTemp_, prom::ValueType::kGauge, static_cast<double>(z.Temp) / 1000.0, {z.Name, z.Type});
  }
  // The zone temperatures have been sent by now, so an error from the cooling devices fails a
  // gather whose channel may already hold metrics.
  auto devices = CoolingDevicesOf(sysfs_.fs(), Matching(*entries, kCoolingPattern));
  if (!devices) return Fail(devices.error());
  for (const auto& d : *devices) {
    ch.SendConst(coolingDeviceCurState_, prom::ValueType::kGauge, static_cast<double>(d.CurState),
                 {d.Name, d.Type});
    ch.SendConst(coolingDeviceMaxState_, prom::ValueType::kGauge, static_cast<double>(d.MaxState),
                 {d.Name, d.Type});
  }
  return kOk;
}

namespace {

// The local static adds the setting on the first call, and later calls return the same string, so
// the setting is not added twice.
const std::string& IgnoredSupplies() {
  static const std::string& s =
      Settings::Default().AddText("collector.powersupply.ignored-supplies", "^$",
                                  "Regular expression of power supply names to leave out.");
  return s;
}
const bool& RaplZoneLabel() {
  static const bool& s =
      Settings::Default().AddBool("collector.rapl.enable-zone-label", "false",
                                  "Send all RAPL zones under one metric name with the label rapl_zone.");
  return s;
}
// Calls both functions during static initialisation, so the settings exist before a collector is
// built. Left to the first call from a factory function, they would be unknown until then.
const bool kPowerSettingsMade = (IgnoredSupplies(), RaplZoneLabel(), true);

// The pattern is taken from the setting when the collector is built, so that is when a malformed
// one is reported.
Result<std::shared_ptr<Collector>> NewPowerSupplyClassCollector(const CollectorEnv& env) {
  return NewPowerSupplyClassCollectorWith(env, IgnoredSupplies());
}
Result<std::shared_ptr<Collector>> NewRaplCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error());
  return std::make_shared<raplCollector>(std::move(*sys), RaplZoneLabel(), env.logger);
}
// sysfs is opened once here and kept by the collector, as for RAPL, whereas the power supply
// collector opens it at each gather.
Result<std::shared_ptr<Collector>> NewThermalZoneCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<thermalZoneCollector>(std::move(*sys), env.logger);
}
// Initialised after kPowerSettingsMade, since constants of one source file are set up in the order
// of their definition; the settings therefore exist before the factories are registered.
const bool kPowerSupplyRegistered =
    (registerCollector("powersupplyclass", true, NewPowerSupplyClassCollector), true);
const bool kRaplRegistered = (registerCollector("rapl", true, NewRaplCollector), true);
const bool kThermalRegistered = (registerCollector("thermal_zone", true, NewThermalZoneCollector), true);

}  // namespace

}  // namespace zavo::collector
