/*
 * Talks to systemd over D-Bus and turns the replies into metrics about its version, its overall
 * state and its units. An update opens a connection, reads the version, lists the units, counts
 * them by state and then filters them by name and load state. The units kept go to several tasks
 * on their own threads, which share the connection, the metric channel and the unit list and are
 * joined before these go away. The factories at the end turn command-line settings into options
 * and two compiled patterns, which the collector only reads.
 */
#include "metrics/internal/collector/hardware/systemd.h"

#include <re2/re2.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/settings.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
// Below this version the timer and system state metrics are left out. A version that can't be read
// counts as 0 and so falls below it too.
constexpr double kMinVersion = 212;
// A selected unit gets one sample for each of these states, with 1 for the matching one. A unit in
// another state, such as "reloading", has 0 in all five but still gets its own row in the summary.
constexpr std::string_view kUnitStates[] = {"active", "activating", "deactivating", "inactive", "failed"};
constexpr auto kBusTimeout = std::chrono::seconds(10);

std::string Seconds(std::chrono::steady_clock::time_point since) {
  return FormatDouble(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
}

prom::DescPtr Desc(std::string_view name, std::string help, std::vector<std::string> labels) {
  return NewNodeDesc("systemd", name, std::move(help), std::move(labels));
}

// Appends the units of a ListUnits reply to `out`. The message is read as a stream, so the fields
// must be taken in the order of the signature: six strings, an object path, a 32-bit number, a
// string and an object path. On failure, `out` may already hold the units read before it.
Status ReadUnits(sd_bus_message* m, std::vector<SystemdUnit>& out) {
  int r = EnterContainer(m, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
  if (r <= 0) return Fail("units reply is not an array of units");
  // Zero means the end of the array and ends the loop normally; a negative value is an error and
  // is told apart after the loop.
  while ((r = EnterContainer(m, SD_BUS_TYPE_STRUCT, "ssssssouso")) > 0) {
    SystemdUnit u;
    for (auto* s : {&u.name, &u.description, &u.loadState, &u.activeState, &u.subState, &u.followed}) {
      if (auto st = ReadText(m, 's', *s); !st) return st;
    }
    if (auto st = ReadText(m, 'o', u.path); !st) return st;
    if ((r = ReadBasic(m, 'u', &u.jobId)) <= 0) return Fail("unit entry ends early");
    if (auto st = ReadText(m, 's', u.jobType); !st) return st;
    if (auto st = ReadText(m, 'o', u.jobPath); !st) return st;
    // The struct has to be left before the next one can be entered.
    if ((r = ExitContainer(m)) < 0) return Fail(BusError(r, "read unit"));
    out.push_back(std::move(u));
  }
  if (r < 0) return Fail(BusError(r, "read units"));
  return kOk;
}

}  // namespace

// Builds the object path under which systemd exports a unit. Bytes other than ASCII letters and
// digits become "_" and two hex digits, so "foo-1.service" ends as "foo_2d1_2eservice". The
// underscore is escaped as well ("_5f"), which keeps different names from sharing a path.
std::string SystemdUnitPath(std::string_view name) {
  std::string out = "/org/freedesktop/systemd1/unit/";
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that a byte of 0x80 or more gives two hex digits and not a negative number.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    // A digit in first place is escaped too: "1a" becomes "_31a".
    if (letter || (digit && i > 0)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("_{:02x}", c);
    }
  }
  return out;
}

systemdCollector::systemdCollector(SystemdOptions options, std::unique_ptr<re2::RE2> include,
                                   std::unique_ptr<re2::RE2> exclude, LoggerPtr logger)
    : options_(std::move(options)),
      unitDesc_(Desc("unit_state", "Systemd unit", {"name", "state", "type"})),
      unitStartTimeDesc_(
          Desc("unit_start_time_seconds", "Start time of the unit since unix epoch in seconds.", {"name"})),
      unitTasksCurrentDesc_(Desc("unit_tasks_current", "Current number of tasks per Systemd unit", {"name"})),
      unitTasksMaxDesc_(Desc("unit_tasks_max", "Maximum number of tasks per Systemd unit", {"name"})),
      systemRunningDesc_(Desc("system_running",
                              "Whether the system is operational (see 'systemctl is-system-running')", {})),
      summaryDesc_(Desc("units", "Summary of systemd unit states", {"state"})),
      nRestartsDesc_(Desc("service_restart_total", "Service unit count of Restart triggers", {"name"})),
      timerLastTriggerDesc_(
          Desc("timer_last_trigger_seconds", "Seconds since epoch of last trigger.", {"name"})),
      socketAcceptedConnectionsDesc_(
          Desc("socket_accepted_connections_total", "Total number of accepted socket connections", {"name"})),
      socketCurrentConnectionsDesc_(
          Desc("socket_current_connections", "Current number of socket connections", {"name"})),
      socketRefusedConnectionsDesc_(
          Desc("socket_refused_connections_total", "Total number of refused socket connections", {"name"})),
      systemdVersionDesc_(Desc("version", "Detected systemd version", {"version"})),
      systemdUnitIncludePattern_(std::move(include)),
      systemdUnitExcludePattern_(std::move(exclude)),
      logger_(std::move(logger)) {}

systemdCollector::~systemdCollector() = default;

// Sends the version and the summary even if a later step fails. A failed connection or unit
// listing ends the update with an error; failures on single units are logged in the tasks and cost
// just the samples concerned.
Status systemdCollector::Update(prom::MetricChannel& ch) {
  const auto begin = std::chrono::steady_clock::now();
  const bool debug = logger_->Enabled(log::Level::kDebug);
  auto dbg = [&](std::string_view msg, log::Fields f = {}) {
    if (debug) logger_->Log(log::Level::kDebug, msg, f);
  };
  // Connects anew for each update, so a connection lost between two updates needs no repair.
  auto conn = options_.connect();
  if (!conn) return Fail(conn.error().Wrap("couldn't get dbus connection"));
  Bus& bus = **conn;

  // Version.
  double version = 0;
  std::string versionText;
  if (auto v = bus.GetString(kDest, kManagerPath, kManager, "Version"); !v) {
    dbg("Unable to get systemd version property, defaulting to 0");
  } else {
    // The value may arrive with quotes around it, which must not end up in the version label.
    std::string_view t = *v;
    if (t.ends_with('"')) t.remove_suffix(1);
    if (t.starts_with('"')) t.remove_prefix(1);
    dbg("Got systemd version", {{"version", std::string(t)}});
    // Finds the first run of three or more digits with an optional fraction. "249.11-2" gives
    // 249.11 as the metric value, while the label keeps the whole text. A text without such a run
    // leaves the version at 0 and the label empty.
    static const RE2 re("([0-9]{3,}(\\.[0-9]+)?)");
    std::string match;
    std::optional<double> num;
    if (RE2::PartialMatch(t, re, &match)) num = ParseDouble(match);
    if (!num) {
      dbg("Got invalid systemd version", {{"version", std::string(t)}});
    } else {
      version = *num;
      versionText = std::string(t);
    }
  }
  if (version < kMinVersion) {
    dbg("Detected systemd version is lower than minimum, some systemd state and timer metrics will not be "
        "available",
        {{"current", FormatDouble(version)}, {"minimum", FormatDouble(kMinVersion)}});
  }
  ch.SendConst(systemdVersionDesc_, prom::ValueType::kGauge, version, {versionText});

  // Units.
  std::vector<SystemdUnit> units;
  if (auto st = bus.Call(kDest, kManagerPath, kManager, "ListUnits",
                         [&](sd_bus_message* m) { return ReadUnits(m, units); });
      !st) {
    return Fail(st.error().Wrap("couldn't get units"));
  }
  dbg("getAllUnits took", {{"duration_seconds", Seconds(begin)}});

  auto step = std::chrono::steady_clock::now();
  std::map<std::string, int> summary;
  // Starting from zero keeps the known states in the output when no unit is in them.
  for (auto s : kUnitStates) summary[std::string(s)] = 0;
  // Counts the full list, before the name patterns and the load state are applied.
  for (const auto& u : units) ++summary[u.activeState];
  for (const auto& [state, n] : summary) {
    ch.SendConst(summaryDesc_, prom::ValueType::kGauge, n, {state});
  }
  dbg("collectSummaryMetrics took", {{"duration_seconds", Seconds(step)}});

  step = std::chrono::steady_clock::now();
  std::vector<SystemdUnit> selected;
  for (const auto& u : units) {
    // A unit has to match the include pattern, miss the exclude pattern and be loaded; exclusion
    // wins when both patterns match.
    if (RE2::FullMatch(u.name, *systemdUnitIncludePattern_) &&
        !RE2::FullMatch(u.name, *systemdUnitExcludePattern_) && u.loadState == "loaded") {
      dbg("Adding unit", {{"unit", u.name}});
      selected.push_back(u);
    } else {
      dbg("Ignoring unit", {{"unit", u.name}});
    }
  }
  dbg("filterUnits took", {{"duration_seconds", Seconds(step)}});

  // Wraps a member function into a thread body with error handling and timing. The bus, the
  // channel and the unit list are captured by reference, so they must outlive the thread, and the
  // first two are used from several threads at once. The message pointer is copied, which is
  // enough for string literals.
  auto timed = [&](const char* message, auto fn) {
    return [this, message, fn, &bus, &ch, &selected, debug] {
      const auto start = std::chrono::steady_clock::now();
      // An exception that left a thread's function would end the whole process, so it is logged
      // here and the other tasks carry on.
      try {
        (this->*fn)(bus, ch, selected);
      } catch (const std::exception& e) {
        logger_->Log(log::Level::kError, "systemd task failed", {{"err", e.what()}});
      }
      if (debug) logger_->Log(log::Level::kDebug, message, {{"duration_seconds", Seconds(start)}});
    };
  };
  // Declared after the connection and the selected units, and therefore destroyed before them: if
  // something below throws, the threads are still joined while their references are valid.
  std::vector<std::jthread> tasks;
  tasks.emplace_back(timed("collectUnitStatusMetrics took", &systemdCollector::collectUnitStatusMetrics));
  if (options_.enableStartTimeMetrics) {
    tasks.emplace_back(
        timed("collectUnitStartTimeMetrics took", &systemdCollector::collectUnitStartTimeMetrics));
  }
  if (options_.enableTaskMetrics) {
    tasks.emplace_back(timed("collectUnitTasksMetrics took", &systemdCollector::collectUnitTasksMetrics));
  }
  if (version >= kMinVersion)
    tasks.emplace_back(timed("collectTimers took", &systemdCollector::collectTimers));
  tasks.emplace_back(timed("collectSockets took", &systemdCollector::collectSockets));

  // Runs on the calling thread while the tasks are at work. Its error is kept rather than returned
  // at once, so the tasks can still deliver their samples.
  Status result = kOk;
  if (version >= kMinVersion) {
    step = std::chrono::steady_clock::now();
    result = collectSystemState(bus, ch);
    dbg("collectSystemState took", {{"duration_seconds", Seconds(step)}});
  }
  tasks.clear();  // joins every task before the connection goes
  return result;
}

void systemdCollector::collectUnitStatusMetrics(Bus& bus, prom::MetricChannel& ch,
                                                const std::vector<SystemdUnit>& units) {
  // Sends the five state samples per unit and, if enabled, the restart counts of services. The
  // state comes from the unit list already fetched; the type and the restart count each cost one
  // more call per unit.
  for (const auto& u : units) {
    std::string type;
    // Services and mounts are asked for a type, each on its own interface. Other kinds, and units
    // whose query fails, are reported with an empty type label.
    const char* iface = u.name.ends_with(".service") ? "org.freedesktop.systemd1.Service"
                        : u.name.ends_with(".mount") ? "org.freedesktop.systemd1.Mount"
                                                     : nullptr;
    if (iface != nullptr) {
      auto t = bus.GetString(kDest, SystemdUnitPath(u.name), iface, "Type");
      if (t) {
        type = *t;
      } else {
        logger_->Log(log::Level::kDebug, "couldn't get unit type",
                     {{"unit", u.name}, {"err", t.error().message()}});
      }
    }
    for (auto s : kUnitStates) {
      ch.SendConst(unitDesc_, prom::ValueType::kGauge, u.activeState == s ? 1 : 0,
                   {u.name, std::string(s), type});
    }
    if (options_.enableRestartsMetrics && u.name.ends_with(".service")) {
      auto n = bus.GetU32(kDest, SystemdUnitPath(u.name), "org.freedesktop.systemd1.Service", "NRestarts");
      if (n) {
        ch.SendConst(nRestartsDesc_, prom::ValueType::kCounter, *n, {u.name});
      } else {
        logger_->Log(log::Level::kDebug, "couldn't get unit NRestarts",
                     {{"unit", u.name}, {"err", n.error().message()}});
      }
    }
  }
}

void systemdCollector::collectUnitStartTimeMetrics(Bus& bus, prom::MetricChannel& ch,
                                                   const std::vector<SystemdUnit>& units) {
  for (const auto& u : units) {
    // A unit that isn't active reports 0 and needs no call. An active one whose timestamp can't be
    // read gets no sample, so a failed query doesn't look like a stopped unit.
    double value = 0;
    if (u.activeState == "active") {
      auto t = bus.GetU64(kDest, SystemdUnitPath(u.name), kUnitIface, "ActiveEnterTimestamp");
      if (!t) {
        logger_->Log(log::Level::kDebug, "couldn't get unit StartTimeUsec",
                     {{"unit", u.name}, {"err", t.error().message()}});
        continue;
      }
      // The property is in microseconds: 1700000000000000 becomes 1700000000.
      value = static_cast<double>(*t) / 1e6;
    }
    ch.SendConst(unitStartTimeDesc_, prom::ValueType::kGauge, value, {u.name});
  }
}

void systemdCollector::collectUnitTasksMetrics(Bus& bus, prom::MetricChannel& ch,
                                               const std::vector<SystemdUnit>& units) {
  for (const auto& u : units) {
    if (!u.name.ends_with(".service")) continue;
    const std::string path = SystemdUnitPath(u.name);
    // The two properties are read independently: `continue` in this loop moves on to the next
    // property, so a failed TasksCurrent still leaves TasksMax to be tried.
    for (auto [prop, desc] :
         {std::pair{"TasksCurrent", &unitTasksCurrentDesc_}, std::pair{"TasksMax", &unitTasksMaxDesc_}}) {
      auto v = bus.GetU64(kDest, path, "org.freedesktop.systemd1.Service", prop);
      if (!v) {
        logger_->Log(log::Level::kDebug, fmt::format("couldn't get unit {}", prop),
                     {{"unit", u.name}, {"err", v.error().message()}});
        continue;
      }
      // systemd uses the largest 64-bit value for "not set" or "no limit". Sending it would show
      // up as about 1.8e19 tasks, so the sample is dropped.
      if (*v != UINT64_MAX) ch.SendConst(*desc, prom::ValueType::kGauge, static_cast<double>(*v), {u.name});
    }
  }
}

// Reports when each timer last fired, converted from microseconds to seconds. Update starts this
// task only for a version of at least kMinVersion.
void systemdCollector::collectTimers(Bus& bus, prom::MetricChannel& ch,
                                     const std::vector<SystemdUnit>& units) {
  for (const auto& u : units) {
    if (!u.name.ends_with(".timer")) continue;
    auto v = bus.GetU64(kDest, SystemdUnitPath(u.name), "org.freedesktop.systemd1.Timer", "LastTriggerUSec");
    if (!v) {
      logger_->Log(log::Level::kDebug, "couldn't get unit LastTriggerUSec",
                   {{"unit", u.name}, {"err", v.error().message()}});
      continue;
    }
    ch.SendConst(timerLastTriggerDesc_, prom::ValueType::kGauge, static_cast<double>(*v) / 1e6, {u.name});
  }
}

void systemdCollector::collectSockets(Bus& bus, prom::MetricChannel& ch,
                                      const std::vector<SystemdUnit>& units) {
  constexpr const char* kSocket = "org.freedesktop.systemd1.Socket";
  // The three counters are read in a fixed order, and a failure skips the rest for that unit:
  // without NAccepted nothing is sent, without NConnections only the accepted count is.
  for (const auto& u : units) {
    if (!u.name.ends_with(".socket")) continue;
    const std::string path = SystemdUnitPath(u.name);
    auto accepted = bus.GetU32(kDest, path, kSocket, "NAccepted");
    if (!accepted) {
      logger_->Log(log::Level::kDebug, "couldn't get unit NAccepted",
                   {{"unit", u.name}, {"err", accepted.error().message()}});
      continue;
    }
    ch.SendConst(socketAcceptedConnectionsDesc_, prom::ValueType::kCounter, *accepted, {u.name});
    auto current = bus.GetU32(kDest, path, kSocket, "NConnections");
    if (!current) {
      logger_->Log(log::Level::kDebug, "couldn't get unit NConnections",
                   {{"unit", u.name}, {"err", current.error().message()}});
      continue;
    }
    ch.SendConst(socketCurrentConnectionsDesc_, prom::ValueType::kGauge, *current, {u.name});
    auto refused = bus.GetU32(kDest, path, kSocket, "NRefused");
    // The samples sent above stay valid when this property can't be read; just the refused count
    // is missing.
    if (!refused) continue;
    ch.SendConst(socketRefusedConnectionsDesc_, prom::ValueType::kGauge, *refused, {u.name});
  }
}

Status systemdCollector::collectSystemState(Bus& bus, prom::MetricChannel& ch) {
  auto state = bus.GetString(kDest, kManagerPath, kManager, "SystemState");
  if (!state) return Fail(state.error().Wrap("couldn't get system state"));
  // Nothing but "running" gives 1. A system that is up with failed units reports "degraded" and so
  // gives 0.
  ch.SendConst(systemRunningDesc_, prom::ValueType::kGauge, *state == "running" ? 1 : 0, {});
  return kOk;
}

// Checks the options, merges the deprecated pattern settings into the current ones and compiles
// both patterns. A conflict or a bad pattern is returned as an error, so a collector exists only
// with two usable patterns.
Result<std::shared_ptr<Collector>> NewSystemdCollectorWith(const CollectorEnv& env, SystemdOptions o) {
  if (!o.unitBlacklist.empty()) {
    if (o.unitExcludeSet) {
      return Fail(
          "--collector.systemd.unit-blacklist and --collector.systemd.unit-exclude are mutually exclusive");
    }
    env.logger->Log(log::Level::kWarn,
                    "--collector.systemd.unit-blacklist is DEPRECATED and will be removed in 2.0.0, use "
                    "--collector.systemd.unit-exclude");
    // The old setting replaces the exclude default instead of adding to it, so units the default
    // leaves out may be reported again.
    o.unitExclude = o.unitBlacklist;
  }
  if (!o.unitWhitelist.empty()) {
    if (o.unitIncludeSet) {
      return Fail(
          "--collector.systemd.unit-whitelist and --collector.systemd.unit-include are mutually exclusive");
    }
    env.logger->Log(log::Level::kWarn,
                    "--collector.systemd.unit-whitelist is DEPRECATED and will be removed in 2.0.0, use "
                    "--collector.systemd.unit-include");
    o.unitInclude = o.unitWhitelist;
  }
  env.logger->Log(log::Level::kInfo, "Parsed flag --collector.systemd.unit-include",
                  {{"flag", o.unitInclude}});
  // The group makes the anchors hold for the whole pattern: "a|b" becomes "^(?:a|b)$", where a
  // plain "^a|b$" would bind each anchor to one alternative. Quiet keeps RE2 from logging a bad
  // pattern itself, as the error is returned below.
  auto include = std::make_unique<re2::RE2>(fmt::format("^(?:{})$", o.unitInclude), RE2::Quiet);
  if (!include->ok()) return Fail(fmt::format("error parsing regexp: {}", include->error()));
  env.logger->Log(log::Level::kInfo, "Parsed flag --collector.systemd.unit-exclude",
                  {{"flag", o.unitExclude}});
  auto exclude = std::make_unique<re2::RE2>(fmt::format("^(?:{})$", o.unitExclude), RE2::Quiet);
  if (!exclude->ok()) return Fail(fmt::format("error parsing regexp: {}", exclude->error()));
  return std::make_shared<systemdCollector>(std::move(o), std::move(include), std::move(exclude), env.logger);
}

namespace {

struct SystemdSettings {
  // Must stay the first member: members are initialized in declaration order, and the ones below
  // register themselves through it.
  Settings& s = Settings::Default();
  const std::string& include =
      s.AddText("collector.systemd.unit-include", ".+", "Regular expression of the systemd units to report.");
  const std::string& exclude =
      s.AddText("collector.systemd.unit-exclude", ".+\\.(automount|device|mount|scope|slice)",
                "Regular expression of the systemd units to leave out.");
  const std::string& whitelist =
      s.AddText("collector.systemd.unit-whitelist", "", "Deprecated: use collector.systemd.unit-include.");
  const std::string& blacklist =
      s.AddText("collector.systemd.unit-blacklist", "", "Deprecated: use collector.systemd.unit-exclude.");
  const bool& priv = s.AddBool("collector.systemd.private", "false",
                               "Connect to systemd's private socket instead of the system bus.");
  const bool& tasks =
      s.AddBool("collector.systemd.enable-task-metrics", "false", "Report the task counts of service units.");
  const bool& restarts = s.AddBool("collector.systemd.enable-restarts-metrics", "false",
                                   "Report the restart counts of service units.");
  const bool& startTime =
      s.AddBool("collector.systemd.enable-start-time-metrics", "false", "Report the start times of units.");
};
const SystemdSettings& TheSystemdSettings() {
  // Built on the first call and shared afterwards, so the settings are added once however often
  // this is called.
  static const SystemdSettings s;
  return s;
}
// Makes the settings exist during static initialization, without waiting for the factory to ask
// for them.
const bool kSystemdSettingsMade = (TheSystemdSettings(), true);

Result<std::shared_ptr<Collector>> NewSystemdCollector(const CollectorEnv& env) {
  const auto& s = TheSystemdSettings();
  SystemdOptions o;
  // Must run before the assignments below, while `o` still holds its default patterns. "Set" means
  // different from the default, so passing the default value explicitly counts as not set and
  // doesn't clash with the deprecated option.
  o.unitIncludeSet = s.include != o.unitInclude;
  o.unitExcludeSet = s.exclude != o.unitExclude;
  o.unitInclude = s.include;
  o.unitExclude = s.exclude;
  o.unitWhitelist = s.whitelist;
  o.unitBlacklist = s.blacklist;
  o.enableTaskMetrics = s.tasks;
  o.enableRestartsMetrics = s.restarts;
  o.enableStartTimeMetrics = s.startTime;
  const bool priv = s.priv;
  // Holds a copy of the choice between the two sockets, so it doesn't depend on this function's
  // locals when the collector calls it later, once per update. Both ways of connecting use the
  // same timeout.
  o.connect = [priv]() -> Result<std::shared_ptr<Bus>> {
    if (priv) return Bus::OpenAddress("unix:path=/run/systemd/private", false, kBusTimeout);
    return Bus::OpenSystem(kBusTimeout);
  };
  return NewSystemdCollectorWith(env, std::move(o));
}
// Registers the factory during static initialization; the constant exists for that side effect.
const bool kSystemdRegistered = (registerCollector("systemd", false, NewSystemdCollector), true);

}  // namespace

}  // namespace zavo::collector
