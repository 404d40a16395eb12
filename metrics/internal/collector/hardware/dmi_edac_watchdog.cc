/*
 * Exports three groups of hardware facts read from sysfs as Prometheus metrics. The DMI path reads
 * its attributes once in the factory and keeps them as parallel label names and values, so each
 * later Update only resends one constant sample. The EDAC and watchdog paths go back to the file
 * system on every Update: EDAC sends each counter as soon as it is read, while the watchdog path
 * gathers all devices before sending anything. The constants at the end register the three
 * factories during static initialization.
 */
#include "metrics/internal/collector/hardware/dmi_edac_watchdog.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/hardware/sysfs_attr.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

// label, file under class/dmi/id
constexpr std::pair<std::string_view, std::string_view> kDMIAttributes[] = {
    {"bios_date", "bios_date"},
    {"bios_release", "bios_release"},
    {"bios_vendor", "bios_vendor"},
    {"bios_version", "bios_version"},
    {"board_asset_tag", "board_asset_tag"},
    {"board_name", "board_name"},
    {"board_serial", "board_serial"},
    {"board_vendor", "board_vendor"},
    {"board_version", "board_version"},
    {"chassis_asset_tag", "chassis_asset_tag"},
    {"chassis_serial", "chassis_serial"},
    {"chassis_vendor", "chassis_vendor"},
    {"chassis_version", "chassis_version"},
    {"product_family", "product_family"},
    {"product_name", "product_name"},
    {"product_serial", "product_serial"},
    {"product_sku", "product_sku"},
    {"product_uuid", "product_uuid"},
    {"product_version", "product_version"},
    {"system_vendor", "sys_vendor"},
};

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

}  // namespace

// ---- DMI ----

Result<std::vector<std::pair<std::string, std::string>>> ReadDMI(FileSystem& fs, const std::string& sysfs) {
  const std::string dir = JoinPaths({sysfs, "class/dmi/id"});
  auto names = fs.ReadDir(dir);
  if (!names) return Fail(names.error().Wrap(fmt::format("failed to read directory {}", Quote(dir))));
  // The transparent comparator std::less<> lets the lookup below search with a string_view without
  // building a std::string for each label.
  std::map<std::string, std::string, std::less<>> files;
  for (const auto& name : *names) {
    // Skipped by name before any read, so an error on either of these files cannot fail the
    // collector.
    if (name == "modalias" || name == "uevent") continue;
    // Lstat does not follow symbolic links, so links and subdirectories such as power are passed
    // over, as is an entry whose Lstat fails.
    auto info = fs.Lstat(Join(dir, name));
    if (!info || !info->is_regular) continue;
    auto text = ReadSysAttr(fs, Join(dir, name));
    if (!text) {
      // Lack of permission drops just this attribute, as happens with serial numbers when not
      // running as root. Any other error abandons the whole read.
      if (text.error().kind() == ErrorKind::kPermission) continue;
      return Fail(text.error().Wrap(fmt::format("failed to read file {}", Quote(Join(dir, name)))));
    }
    // Regular files outside kDMIAttributes, such as chassis_type, are read and stored too, and
    // then ignored by the loop below. A read error on one of them still fails the call.
    files[name] = std::move(*text);
  }
  std::vector<std::pair<std::string, std::string>> out;
  // Walking the table rather than the map gives the labels a fixed order that does not depend on
  // the directory listing. It also applies the one rename: the file sys_vendor becomes the label
  // system_vendor.
  for (const auto& [label, file] : kDMIAttributes) {
    // An absent file yields no label at all, whereas a file with empty text keeps its label with
    // an empty value. Invalid UTF-8 is repaired because Prometheus label values must be valid
    // UTF-8.
    if (auto it = files.find(file); it != files.end()) out.emplace_back(label, RepairUtf8(it->second));
  }
  return out;
}

namespace {
// Names and Values walk the same vector in the same order, so entry i of one belongs to entry i of
// the other. The descriptor's labels and the sample's values rely on that pairing.
std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& a) {
  std::vector<std::string> out;
  for (const auto& [k, v] : a) out.push_back(k);
  return out;
}
std::vector<std::string> Values(const std::vector<std::pair<std::string, std::string>>& a) {
  std::vector<std::string> out;
  for (const auto& [k, v] : a) out.push_back(v);
  return out;
}
}  // namespace

// The label set is fixed here, at construction: the descriptor carries only the attributes that
// were found, although the help text lists every possible one.
dmiCollector::dmiCollector(std::vector<std::pair<std::string, std::string>> attributes)
    : infoDesc_(NewNodeDesc(
          "dmi", "info",
          "A metric with a constant '1' value labeled by bios_date, bios_release, bios_vendor, "
          "bios_version, board_asset_tag, board_name, board_serial, board_vendor, board_version, "
          "chassis_asset_tag, chassis_serial, chassis_vendor, chassis_version, product_family, "
          "product_name, product_serial, product_sku, product_uuid, product_version, system_vendor "
          "if provided by DMI.",
          Names(attributes))),
      values_(Values(attributes)) {}

Status dmiCollector::Update(prom::MetricChannel& ch) {
  // An empty list means that no attribute was found at construction, so each Update reports no
  // data instead of sending an info sample without labels.
  if (values_.empty()) return Fail(ErrCollectorNoData);
  ch.SendConst(infoDesc_, prom::ValueType::kGauge, 1, values_);
  return kOk;
}

Result<std::shared_ptr<Collector>> NewDMICollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  auto attrs = ReadDMI(sys->fs(), sys->root());
  if (!attrs) {
    // Only a missing DMI directory or file counts as an unsupported platform. Other errors,
    // including a directory that may not be listed, stop the collector from being built.
    if (attrs.error().kind() != ErrorKind::kNotExist) {
      return Fail(attrs.error().Wrap("failed to read Desktop Management Interface (DMI) information"));
    }
    env.logger->LogErr(log::Level::kDebug,
                       "Platform does not support Desktop Management Interface (DMI) information",
                       attrs.error());
    // Replacing the error with an empty list lets construction succeed; the empty check in Update
    // then turns it into a no-data result on every gather.
    attrs = std::vector<std::pair<std::string, std::string>>{};
  }
  return std::make_shared<dmiCollector>(std::move(*attrs));
}

// ---- EDAC ----

edacCollector::edacCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger)
    : fs_(std::move(fs)),
      logger_(std::move(logger)),
      ceCount_(NewNodeDesc("edac", "correctable_errors_total", "Total correctable memory errors.",
                           {"controller"})),
      ueCount_(NewNodeDesc("edac", "uncorrectable_errors_total", "Total uncorrectable memory errors.",
                           {"controller"})),
      csRowCECount_(NewNodeDesc("edac", "csrow_correctable_errors_total",
                                "Total correctable memory errors for this csrow.", {"controller", "csrow"})),
      csRowUECount_(NewNodeDesc("edac", "csrow_uncorrectable_errors_total",
                                "Total uncorrectable memory errors for this csrow.",
                                {"controller", "csrow"})) {}

// Samples go out while files are still being read, so when a later file fails, those already sent
// stay in the channel. With no controllers the loop does not run and the result is success with no
// samples.
Status edacCollector::Update(prom::MetricChannel& ch) {
  // Both expressions are function-local statics, compiled on the first call and reused. The
  // capture keeps just the digits: a path ending in mc1/csrow0 gives controller "1" and csrow "0".
  static const RE2 controllerRE(".*devices/system/edac/mc/mc([0-9]*)");
  static const RE2 csrowRE(".*devices/system/edac/mc/mc[0-9]*/csrow([0-9]*)");
  auto controllers = Glob(*fs_, sysFilePath("devices/system/edac/mc/mc[0-9]*"));
  if (!controllers) return Fail(controllers.error());
  // Prometheus samples are doubles, so counts above 2^53 may be rounded.
  auto counter = [&](const prom::DescPtr& d, uint64_t v, std::vector<std::string> labels) {
    ch.SendConst(d, prom::ValueType::kCounter, static_cast<double>(v), std::move(labels));
  };
  for (const auto& path : *controllers) {
    std::string controller;
    if (!RE2::PartialMatch(path, controllerRE, &controller)) {
      return Fail("controller string didn't match regexp: " + path);
    }
    struct Step {
      const char* file;
      const prom::DescPtr* desc;
      bool unknown_row;
    };
    // The two noinfo files hold errors not attributed to a row. They go to the per-csrow metrics
    // under csrow "unknown", so a ce_noinfo_count of 2 on mc0 becomes a sample labeled {"0",
    // "unknown"}.
    const Step steps[] = {{"ce_count", &ceCount_, false},
                          {"ce_noinfo_count", &csRowCECount_, true},
                          {"ue_count", &ueCount_, false},
                          {"ue_noinfo_count", &csRowUECount_, true}};
    for (const auto& s : steps) {
      // All four files are required: a missing or unparsable one ends the Update, and later
      // controllers are not visited.
      auto v = readUintFromFile(*fs_, path + "/" + s.file);
      if (!v)
        return Fail(v.error().Wrap(fmt::format("couldn't get {} for controller {}", s.file, controller)));
      if (s.unknown_row) {
        counter(*s.desc, *v, {controller, "unknown"});
      } else {
        counter(*s.desc, *v, {controller});
      }
    }
    // A controller without csrow directories gives an empty list and adds nothing beyond its four
    // samples above.
    auto rows = Glob(*fs_, path + "/csrow[0-9]*");
    if (!rows) return Fail(rows.error());
    for (const auto& row : *rows) {
      std::string csrow;
      if (!RE2::PartialMatch(row, csrowRE, &csrow)) return Fail("csrow string didn't match regexp: " + row);
      auto ce = readUintFromFile(*fs_, row + "/ce_count");
      if (!ce)
        return Fail(ce.error().Wrap(
            fmt::format("couldn't get ce_count for controller/csrow {}/{}", controller, csrow)));
      counter(csRowCECount_, *ce, {controller, csrow});
      auto ue = readUintFromFile(*fs_, row + "/ue_count");
      if (!ue)
        return Fail(ue.error().Wrap(
            fmt::format("couldn't get ue_count for controller/csrow {}/{}", controller, csrow)));
      counter(csRowUECount_, *ue, {controller, csrow});
    }
  }
  return kOk;
}

// ---- watchdog ----

Result<std::vector<WatchdogDevice>> ReadWatchdogClass(FileSystem& fs, const std::string& sysfs) {
  const std::string dir = JoinPaths({sysfs, "class/watchdog"});
  auto names = fs.ReadDir(dir);
  if (!names)
    return Fail(names.error().Wrap(fmt::format("failed to list watchdog devices at {}", Quote(dir))));
  std::vector<WatchdogDevice> out;
  for (const auto& name : *names) {
    WatchdogDevice d;
    d.name = name;
    const std::string base = Join(dir, name);
    // Separates three outcomes: the text, an empty optional when the file does not exist, and an
    // error for anything else. Drivers expose different sets of attributes, so a missing file is
    // normal.
    auto read = [&](std::string_view file) -> Result<std::optional<std::string>> {
      auto t = ReadSysAttr(fs, Join(base, file));
      if (!t) {
        if (t.error().kind() == ErrorKind::kNotExist) return std::optional<std::string>();
        return Fail(t.error().Wrap(fmt::format("failed to read file {}", Quote(Join(base, file)))));
      }
      return std::optional<std::string>(std::move(*t));
    };
    // The slots point into d, so both tables must be used up before d is moved into the result at
    // the end of the iteration.
    const std::pair<std::string_view, std::optional<int64_t>*> numbers[] = {
        {"bootstatus", &d.bootstatus}, {"fw_version", &d.fw_version}, {"nowayout", &d.nowayout},
        {"timeleft", &d.timeleft},     {"timeout", &d.timeout},       {"pretimeout", &d.pretimeout},
        {"access_cs0", &d.access_cs0}};
    for (const auto& [file, slot] : numbers) {
      auto t = read(file);
      if (!t) return Fail(t.error());
      // The slot stays empty, which later suppresses the sample instead of reporting a zero.
      if (!*t) continue;
      // The prefix selects the base: "0x20" gives 32, "010" gives 8 and "60" gives 60. One value
      // that does not parse fails the read for all devices.
      auto v = ParseIntAnyBase(**t);
      if (!v) return Fail(v.error());
      *slot = *v;
    }
    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"options", &d.options},
        {"identity", &d.identity},
        {"state", &d.state},
        {"status", &d.status},
        {"pretimeout_governor", &d.pretimeout_governor}};
    for (const auto& [file, slot] : texts) {
      auto t = read(file);
      if (!t) return Fail(t.error());
      *slot = std::move(*t);
    }
    out.push_back(std::move(d));
  }
  return out;
}

watchdogCollector::watchdogCollector(RootReader sysfs, LoggerPtr logger)
    : sysfs_(std::move(sysfs)), logger_(std::move(logger)) {}

// Reading finishes before the first send, so a failed read leaves no partial set of samples.
Status watchdogCollector::Update(prom::MetricChannel& ch) {
  auto devices = ReadWatchdogClass(sysfs_.fs(), sysfs_.root());
  if (!devices) {
    const ErrorKind k = devices.error().kind();
    // These three kinds are logged at debug level and reported as no data; other errors, such as
    // an I/O failure, are passed on unchanged.
    if (k == ErrorKind::kNotExist || k == ErrorKind::kPermission || k == ErrorKind::kInvalid) {
      logger_->LogErr(log::Level::kDebug, "Could not read watchdog stats", devices.error());
      return Fail(ErrCollectorNoData);
    }
    return Fail(devices.error());
  }
  auto desc = [](std::string_view metric, std::string_view file) {
    return NewNodeDesc("watchdog", metric, fmt::format("Value of /sys/class/watchdog/<watchdog>/{}", file),
                       {"name"});
  };
  // Built once and shared by all instances. The order must match the values array in the loop
  // below, since the two are paired by index alone.
  static const prom::DescPtr descs[] = {
      desc("bootstatus", "bootstatus"),   desc("fw_version", "fw_version"),
      desc("nowayout", "nowayout"),       desc("timeleft_seconds", "timeleft"),
      desc("timeout_seconds", "timeout"), desc("pretimeout_seconds", "pretimeout"),
      desc("access_cs0", "access_cs0")};
  static const prom::DescPtr info =
      NewNodeDesc("watchdog", "info", "Info of /sys/class/watchdog/<watchdog>",
                  {"name", "options", "identity", "state", "status", "pretimeout_governor"});
  for (const auto& d : *devices) {
    const std::optional<int64_t>* values[] = {&d.bootstatus, &d.fw_version, &d.nowayout,  &d.timeleft,
                                              &d.timeout,    &d.pretimeout, &d.access_cs0};
    for (size_t i = 0; i < std::size(values); ++i) {
      if (*values[i]) {
        ch.SendConst(descs[i], prom::ValueType::kGauge, static_cast<double>(**values[i]), {d.name});
      }
    }
    // Sent for every device, even one with no readable attributes. The label set is fixed, so an
    // absent text becomes an empty label value.
    ch.SendConst(info, prom::ValueType::kGauge, 1,
                 {d.name, d.options.value_or(""), d.identity.value_or(""), d.state.value_or(""),
                  d.status.value_or(""), d.pretimeout_governor.value_or("")});
  }
  return kOk;
}

namespace {
// Unlike the other two factories, this one does not open sysfs, so an absent tree does not show up
// here but as an empty result from Update.
Result<std::shared_ptr<Collector>> NewEdacCollector(const CollectorEnv& env) {
  return std::make_shared<edacCollector>(env.fs, env.logger);
}
Result<std::shared_ptr<Collector>> NewWatchdogCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<watchdogCollector>(std::move(*sys), env.logger);
}
// The comma expression calls registerCollector for its side effect and then yields true, which
// gives the call a namespace-scope constant whose initialization runs it.
const bool kDMIRegistered = (registerCollector("dmi", true, NewDMICollector), true);
const bool kEdacRegistered = (registerCollector("edac", true, NewEdacCollector), true);
const bool kWatchdogRegistered = (registerCollector("watchdog", true, NewWatchdogCollector), true);
}  // namespace

}  // namespace zavo::collector
