/*
 * Counts login sessions by asking the login manager over D-Bus for its seats and sessions, then
 * reading three properties of each session. Update opens a connection for the gather and passes a
 * source built on it to collectMetrics, which works with any implementation of the interface.
 * Sessions with equal labels are added up, and a gauge goes out for each combination of seat and
 * known label values, zeros included. A failed list ends the gather before anything is sent, while
 * a session whose properties cannot be read is left out.
 */
#include "metrics/internal/collector/hardware/logind.h"

#include <systemd/sd-bus.h>

#include <map>

namespace zavo::collector {

namespace {

constexpr const char* kDest = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr auto kBusTimeout = std::chrono::seconds(10);

// These texts must match what getSession writes for the flag, or the lookup in collectMetrics
// finds nothing.
constexpr std::string_view kRemotes[] = {"true", "false"};
// "other" must stay in this table and the next: knownStringOrOther falls back to it, and a label
// missing from the tables is counted but not sent.
constexpr std::string_view kTypes[] = {"other", "unspecified", "tty", "x11", "wayland", "mir", "web"};
constexpr std::string_view kClasses[] = {"other", "user", "greeter", "lock-screen", "background"};

// Keeps the label set bounded: "tty" comes back unchanged, while a type not in the table becomes
// "other".
template <size_t N>
std::string knownStringOrOther(const std::string& s, const std::string_view (&known)[N]) {
  for (auto k : known)
    if (k == s) return s;
  return "other";
}

}  // namespace

Result<std::vector<std::string>> logindDbus::listSeats() {
  std::vector<std::string> seats;
  auto st = conn_->Call(kDest, kPath, kManager, "ListSeats", [&](sd_bus_message* m) -> Status {
    int r = EnterContainer(m, SD_BUS_TYPE_ARRAY, "(so)");
    if (r <= 0) return Fail("seats reply is not an array of (so)");
    // Zero marks the end of the array and a negative result an error, so r is looked at again
    // after the loop to tell the two apart.
    while ((r = EnterContainer(m, SD_BUS_TYPE_STRUCT, "so")) > 0) {
      std::string id, path;
      if (auto s = ReadText(m, 's', id); !s) return s;
      // The path is not kept, but it has to be read to get past it before leaving the struct.
      if (auto s = ReadText(m, 'o', path); !s) return s;
      ExitContainer(m);
      seats.push_back(std::move(id));
    }
    if (r < 0) return Fail(BusError(r, "read seats"));
    return kOk;
  });
  if (!st) return Fail(st.error());
  // Added even when the reply lists no seats, so the output has at least 2 * 7 * 5 = 70 series,
  // and 70 more for each listed seat.
  seats.emplace_back();  // the seat of sessions without one
  return seats;
}

Result<std::vector<logindSessionEntry>> logindDbus::listSessions() {
  std::vector<logindSessionEntry> out;
  auto st = conn_->Call(kDest, kPath, kManager, "ListSessions", [&](sd_bus_message* m) -> Status {
    int r = EnterContainer(m, SD_BUS_TYPE_ARRAY, "(susso)");
    if (r <= 0) return Fail("sessions reply is not an array of (susso)");
    while ((r = EnterContainer(m, SD_BUS_TYPE_STRUCT, "susso")) > 0) {
      logindSessionEntry e;
      if (auto s = ReadText(m, 's', e.SessionID); !s) return s;
      // Zero means no value was left and a negative result a read error; both abandon the whole
      // list.
      if (ReadBasic(m, 'u', &e.UserID) <= 0) return Fail("session entry ends early");
      if (auto s = ReadText(m, 's', e.UserName); !s) return s;
      if (auto s = ReadText(m, 's', e.SeatID); !s) return s;
      if (auto s = ReadText(m, 'o', e.SessionObjectPath); !s) return s;
      ExitContainer(m);
      out.push_back(std::move(e));
    }
    if (r < 0) return Fail(BusError(r, "read sessions"));
    return kOk;
  });
  if (!st) return Fail(st.error());
  return out;
}

// A session can end between the listing and these reads, so a failed property yields no value
// instead of an error.
std::optional<logindSession> logindDbus::getSession(const logindSessionEntry& e) {
  auto remote = conn_->GetBool(kDest, e.SessionObjectPath, kSession, "Remote");
  if (!remote) return std::nullopt;
  auto type = conn_->GetString(kDest, e.SessionObjectPath, kSession, "Type");
  if (!type) return std::nullopt;
  auto cls = conn_->GetString(kDest, e.SessionObjectPath, kSession, "Class");
  if (!cls) return std::nullopt;
  // All four fields are strings, so a swapped order would still compile; it must follow the
  // declaration of logindSession.
  return logindSession{e.SeatID, *remote ? "true" : "false", knownStringOrOther(*type, kTypes),
                       knownStringOrOther(*cls, kClasses)};
}

logindCollector::logindCollector(std::function<Result<std::shared_ptr<Bus>>()> connect, LoggerPtr logger)
    : connect_(std::move(connect)),
      logger_(std::move(logger)),
      sessions_(NewNodeDesc("logind", "sessions", "Number of sessions registered in logind.",
                            {"seat", "remote", "type", "class"})) {}

Status logindCollector::collectMetrics(prom::MetricChannel& ch, logindInterface& source) {
  auto seats = source.listSeats();
  if (!seats) return Fail(seats.error().Wrap("unable to get seats"));
  auto sessions = source.listSessions();
  if (!sessions) return Fail(sessions.error().Wrap("unable to get sessions"));
  std::map<logindSession, int> counts;
  for (const auto& e : *sessions) {
    // A new key starts at zero: two local "tty" sessions of class "user" on seat0 share one key
    // and end at 2.
    if (auto key = source.getSession(e)) ++counts[*key];
  }
  for (auto remote : kRemotes) {
    for (auto type : kTypes) {
      for (auto cls : kClasses) {
        for (const auto& seat : *seats) {
          logindSession key{seat, std::string(remote), std::string(type), std::string(cls)};
          auto it = counts.find(key);
          // The label values must stand in the order given to NewNodeDesc in the constructor.
          ch.SendConst(sessions_, prom::ValueType::kGauge, it == counts.end() ? 0 : it->second,
                       {seat, key.remote, key.sessionType, key.sessionClass});
        }
      }
    }
  }
  return kOk;
}

Status logindCollector::Update(prom::MetricChannel& ch) {
  auto conn = connect_();
  if (!conn) return Fail(conn.error().Wrap("unable to connect to dbus"));
  logindDbus source(*conn);
  return collectMetrics(ch, source);
}

namespace {
Result<std::shared_ptr<Collector>> NewLogindCollector(const CollectorEnv& env) {
  return std::make_shared<logindCollector>([] { return Bus::OpenSystem(kBusTimeout); }, env.logger);
}
// The comma expression runs the registration during static initialisation; the constant itself
// carries no information.
const bool kLogindRegistered = (registerCollector("logind", false, NewLogindCollector), true);
}  // namespace

}  // namespace zavo::collector
