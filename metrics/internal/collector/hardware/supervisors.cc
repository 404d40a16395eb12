/*
 * Reports the state of supervised services from two sources: the binary status records that runit
 * keeps in its service directories, and the process list that supervisord returns over XML-RPC.
 * The runit collector treats services separately and skips one whose record it cannot read. The
 * supervisord collector stops at the first malformed entry, and what it sent for earlier entries
 * stays sent. Settings and factories are registered while static objects are initialised, and the
 * factories read the settings when a collector is built.
 */
#include "metrics/internal/collector/hardware/supervisors.h"

#include <cstdlib>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/settings.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {
constexpr std::string_view kDeprecated =
    "This collector is deprecated and will be removed in the next major version release.";
constexpr size_t kRunitStatusBytes = 20;
}  // namespace

// ---- runit ----

Result<RunitStatus> DecodeRunitStatus(std::string_view b, int64_t now_unix) {
  // This check keeps the fixed offsets below, up to byte 19, in range. A longer record is accepted
  // and its extra bytes are ignored.
  if (b.size() < kRunitStatusBytes) {
    return Fail(fmt::format("status record of {} bytes, want {}", b.size(), kRunitStatusBytes));
  }
  // Goes through unsigned char because plain char may be signed, and a byte such as 0xff would
  // otherwise be sign-extended and spoil the shifts.
  auto u = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(b[i])); };
  uint64_t tai = 0;
  // The first eight bytes are a big-endian TAI64 label; the nanoseconds in bytes 8 to 11 are not
  // used.
  for (size_t i = 0; i < 8; ++i) tai = (tai << 8) | u(i);
  RunitStatus s;
  // Removes the label's bias of 2^62 and a fixed 10 seconds between TAI and Unix time: a label of
  // 2^62 + 1010 gives 1000.
  s.Timestamp = static_cast<int64_t>(tai - (uint64_t{1} << 62)) - 10;
  // Unlike the time stamp, the process id is little-endian: bytes 34 12 00 00 in hexadecimal give
  // 0x1234, or 4660.
  s.Pid = static_cast<int64_t>(u(12) | u(13) << 8 | u(14) << 16 | u(15) << 24);
  // Any byte other than 'u' counts as not wanted up.
  s.Want = b[17] == 'u' ? 1 : 0;
  s.State = static_cast<int>(u(19));
  // Negative when the record's time lies ahead of the given clock.
  s.Duration = now_unix - s.Timestamp;
  return s;
}

// An empty serviceDir falls back to /etc/service. The clock is passed in so that the computed
// duration can be controlled from outside. The four gauges share the constant label
// supervisor="runit" and differ per service in the service label.
runitCollector::runitCollector(std::shared_ptr<FileSystem> fs, std::string serviceDir,
                               std::function<std::chrono::system_clock::time_point()> now, LoggerPtr logger)
    : fs_(std::move(fs)),
      serviceDir_(serviceDir.empty() ? "/etc/service" : std::move(serviceDir)),
      now_(std::move(now)),
      logger_(std::move(logger)),
      state_{prom::NewDesc("node_service_state", "State of runit service.", {"service"},
                           {{"supervisor", "runit"}}),
             prom::ValueType::kGauge},
      stateDesired_{prom::NewDesc("node_service_desired_state", "Desired state of runit service.",
                                  {"service"}, {{"supervisor", "runit"}}),
                    prom::ValueType::kGauge},
      stateNormal_{prom::NewDesc("node_service_normal_state", "Normal state of runit service.", {"service"},
                                 {{"supervisor", "runit"}}),
                   prom::ValueType::kGauge},
      stateTimestamp_{prom::NewDesc("node_service_state_last_change_timestamp_seconds",
                                    "Unix timestamp of the last runit service state change.", {"service"},
                                    {{"supervisor", "runit"}}),
                      prom::ValueType::kGauge} {}

// Fails just when the service directory itself cannot be listed; trouble with a single service is
// logged at debug level and that service sends no metrics.
Status runitCollector::Update(prom::MetricChannel& ch) {
  auto names = fs_->ReadDir(serviceDir_);
  if (!names) return Fail(names.error());
  // Asked once per gather, so the strings for the message below are not built when nobody reads
  // them.
  const bool debug = logger_->Enabled(log::Level::kDebug);
  for (const auto& name : *names) {
    const std::string dir = serviceDir_ + "/" + name;
    auto info = fs_->Lstat(dir);
    // Lstat does not follow links, so a symbolic link is accepted whatever it points to. If it
    // leads nowhere, reading the status fails and the service is skipped there.
    if (!info || !(info->is_dir || info->is_symlink)) continue;
    // The lambda lets the steps return early with an error, so that logging and skipping are done
    // in one place after it.
    auto status = [&]() -> Result<RunitStatus> {
      auto record = fs_->ReadFile(dir + "/supervise/status", kRunitStatusBytes);
      if (!record) return Fail(record.error());
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
      auto s = DecodeRunitStatus(*record, now);
      if (!s) return Fail(s.error().Wrap(dir + "/supervise/status"));
      auto down = fs_->Lstat(dir + "/supervise/down");
      // A service counts as normally up when the down file is known to be absent. If the lookup
      // fails for another reason, such as a refused permission, the result is false.
      s->NormallyUp = !down && down.error().kind() == ErrorKind::kNotExist;
      return s;
    }();
    if (!status) {
      logger_->Log(log::Level::kDebug, "Couldn't get status",
                   {{"service", name}, {"err", status.error().message()}});
      continue;
    }
    if (debug) {
      logger_->Log(log::Level::kDebug, "duration",
                   {{"service", name},
                    {"status", std::to_string(status->State)},
                    {"pid", std::to_string(status->Pid)},
                    {"duration_seconds", std::to_string(status->Duration)}});
    }
    // All four values come from one decoded record, so they describe the same moment even if the
    // service changes state meanwhile.
    state_.send(ch, status->State, {name});
    stateDesired_.send(ch, status->Want, {name});
    stateTimestamp_.send(ch, static_cast<double>(status->Timestamp), {name});
    stateNormal_.send(ch, status->NormallyUp ? 1 : 0, {name});
  }
  return kOk;
}

// ---- supervisord ----

std::shared_ptr<const XmlRpcClient> NewSupervisordClient(const std::string& url,
                                                         std::chrono::milliseconds timeout) {
  if (url.starts_with("unix://")) {
    std::string_view rest = std::string_view(url).substr(7);
    const size_t slash = rest.find('/');
    std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    // A query or fragment is not part of the socket's file name.
    if (const size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    // The socket path travels as a separate argument, so the URL is a fixed one that supplies the
    // /RPC2 request path.
    return std::make_shared<XmlRpcClient>("http://unix/RPC2", path, timeout);
  }
  return std::make_shared<XmlRpcClient>(url, "", timeout);
}

supervisordCollector::supervisordCollector(std::shared_ptr<const XmlRpcClient> client, LoggerPtr logger)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      upDesc_(NewNodeDesc("supervisord", "up", "Process Up", {"name", "group"})),
      stateDesc_(NewNodeDesc("supervisord", "state", "Process State", {"name", "group"})),
      exitStatusDesc_(NewNodeDesc("supervisord", "exit_status", "Process Exit Status", {"name", "group"})),
      startTimeDesc_(
          NewNodeDesc("supervisord", "start_time_seconds", "Process start time", {"name", "group"})) {}

// Makes one call per gather and sends metrics entry by entry as the reply is decoded. A reply or
// entry of the wrong type is an error and is not skipped.
Status supervisordCollector::Update(prom::MetricChannel& ch) {
  auto reply = client_->Call("supervisor.getAllProcessInfo");
  if (!reply) return Fail(reply.error().Wrap("unable to call supervisord"));
  const auto* list = std::get_if<XmlRpcValue::Array>(&reply->v);
  if (list == nullptr) return Fail("unable to decode supervisord reply: not an array");
  // One record serves the whole reply: a key missing from one struct keeps the previous struct's value.
  struct Info {
    std::string name, group, statename;
    int64_t start = 0, stop = 0, now = 0, state = 0, exitstatus = 0, pid = 0;
  } info;
  for (const auto& item : *list) {
    const auto* s = std::get_if<XmlRpcValue::Struct>(&item.v);
    if (s == nullptr) return Fail("unable to decode supervisord reply: an entry is not a struct");
    for (const auto& [key, value] : *s) {
      // At most one of the two pointers is set for a key. If both stay null the key is unknown and
      // is ignored, so additional members in a reply do no harm.
      std::string* text = key == "name"        ? &info.name
                          : key == "group"     ? &info.group
                          : key == "statename" ? &info.statename
                                               : nullptr;
      int64_t* number = key == "start"        ? &info.start
                        : key == "stop"       ? &info.stop
                        : key == "now"        ? &info.now
                        : key == "state"      ? &info.state
                        : key == "exitstatus" ? &info.exitstatus
                        : key == "pid"        ? &info.pid
                                              : nullptr;
      if (text != nullptr) {
        // Types are not converted: a number sent as text, or the reverse, ends the gather.
        const auto* v = std::get_if<std::string>(&value.v);
        if (v == nullptr)
          return Fail(fmt::format("unable to decode supervisord reply: {} is not a text", key));
        *text = *v;
      } else if (number != nullptr) {
        const auto* v = std::get_if<int64_t>(&value.v);
        if (v == nullptr)
          return Fail(fmt::format("unable to decode supervisord reply: {} is not an integer", key));
        *number = *v;
      }
    }
    const std::vector<std::string> labels{info.name, info.group};
    ch.SendConst(stateDesc_, prom::ValueType::kGauge, static_cast<double>(info.state), labels);
    ch.SendConst(exitStatusDesc_, prom::ValueType::kGauge, static_cast<double>(info.exitstatus), labels);
    // These three states count as up, and they alone get a start time. State 30, for example,
    // sends up as 0 and no start time.
    if (info.state == 10 || info.state == 20 || info.state == 40) {
      ch.SendConst(upDesc_, prom::ValueType::kGauge, 1, labels);
      ch.SendConst(startTimeDesc_, prom::ValueType::kCounter, static_cast<double>(info.start), labels);
    } else {
      ch.SendConst(upDesc_, prom::ValueType::kGauge, 0, labels);
    }
    if (logger_->Enabled(log::Level::kDebug)) {
      logger_->Log(log::Level::kDebug, "process info",
                   {{"group", info.group},
                    {"name", info.name},
                    {"state", info.statename},
                    {"pid", std::to_string(info.pid)}});
    }
  }
  return kOk;
}

namespace {

// The static registers the setting on the first call and binds a reference to it, so later calls
// do not register it again.
const std::string& ServiceDir() {
  static const std::string& s = Settings::Default().AddText("collector.runit.servicedir", "/etc/service",
                                                            "Path to the runit service directory.");
  return s;
}
// The environment is read once, on the first call. A variable that is set but empty still replaces
// the built-in address as the default.
const std::string& SupervisordURL() {
  static const std::string& s = [] -> const std::string& {
    const char* env = std::getenv("SUPERVISORD_URL");
    return Settings::Default().AddText("collector.supervisord.url",
                                       env != nullptr ? env : "http://localhost:9001/RPC2",
                                       "XML-RPC endpoint of supervisord (default from SUPERVISORD_URL).");
  }();
  return s;
}
// The comma expression exists for its side effects: both settings are registered during static
// initialisation, even if neither collector is ever built. Objects in one source file are
// initialised in order, so this happens before the registrations further down.
const bool kSupervisorSettingsMade = (ServiceDir(), SupervisordURL(), true);

// The deprecation warning is logged when the collector is built, so it does not repeat with each
// gather.
Result<std::shared_ptr<Collector>> NewRunitCollector(const CollectorEnv& env) {
  env.logger->Log(log::Level::kWarn, kDeprecated);
  return std::make_shared<runitCollector>(
      env.fs, ServiceDir(), [] { return std::chrono::system_clock::now(); }, env.logger);
}
Result<std::shared_ptr<Collector>> NewSupervisordCollector(const CollectorEnv& env) {
  // The client is created here and kept for the collector's lifetime, with a time-out of 10
  // seconds.
  auto client = NewSupervisordClient(SupervisordURL(), std::chrono::seconds(10));
  env.logger->Log(log::Level::kWarn, kDeprecated);
  return std::make_shared<supervisordCollector>(std::move(client), env.logger);
}
const bool kRunitRegistered = (registerCollector("runit", false, NewRunitCollector), true);
const bool kSupervisordRegistered = (registerCollector("supervisord", false, NewSupervisordCollector), true);

}  // namespace

}  // namespace zavo::collector
