// The systemd and login-session collectors against a private dbus-daemon with a fake systemd and logind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/text.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

#include "metrics/internal/collector/hardware/logind.h"
#include "metrics/internal/collector/hardware/systemd.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace testing {

// A private dbus-daemon started for the test (never the machine's system bus) and a small
// fake systemd and logind service on it that owns their well-known names and answers ListUnits, ListSeats,
// ListSessions and property reads from tables the test fills.

// A property value with its D-Bus type: 's' text, 't' u64, 'u' u32, 'b' boolean.
struct FakeProp {
  // Chooses the member that Dispatch sends: text for 's', number for the other types.
  char type = 's';
  std::string text;
  // Sent whole for 't', cut to 32 bits for 'u', and as number != 0 for 'b'.
  uint64_t number = 0;
};
// These helpers fix the D-Bus type along with the value, so a test can give a property a type its
// reader does not expect, such as U32(1) for a unit's Type.
inline FakeProp Text(std::string s) { return {'s', std::move(s), 0}; }
inline FakeProp U64(uint64_t v) { return {'t', "", v}; }
inline FakeProp U32(uint32_t v) { return {'u', "", v}; }
inline FakeProp Bool(bool v) { return {'b', "", v ? 1u : 0u}; }

// One (so) record of the ListSeats reply: the seat's id and its object path.
struct FakeSeat {
  std::string id, path;
};

// Joins three parts: the daemon process, a service connection that owns both names, and a thread
// that answers on it. The test thread fills the tables through the setters, under mu_, and the
// service thread reads them for each call, so a value set between two updates shows in the next
// one. Tests must check ok() first, as a constructor cannot return an error.
class FakeBus {
 public:
  FakeBus();
  ~FakeBus();
  // True only when the constructor got through its last step, the start of the service thread.
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  // A client connection to the private daemon.
  [[nodiscard]] Result<std::shared_ptr<Bus>> Connect() const;

  // Replaces a value set earlier under the same path, interface and name. A property that was
  // never set is answered with an unknown-property error.
  void SetProp(const std::string& path, const std::string& iface, const std::string& name, FakeProp value);
  // This and the two setters below replace the whole list; nothing is appended.
  void SetUnits(std::vector<SystemdUnit> units);
  void SetSeats(std::vector<FakeSeat> seats);
  void SetSessions(std::vector<logindSessionEntry> sessions);
  int calls() const { return calls_; }

 private:
  static int Handle(sd_bus_message* m, void* self, sd_bus_error* err);
  int Dispatch(sd_bus_message* m, sd_bus_error* err);
  void Loop();

  // Declared before daemon_ so that it is destroyed after it: the daemon's configuration and
  // socket are in this directory.
  zavo::testing::TempTree dir_;
  std::unique_ptr<zavo::testing::ProcessUnderTest> daemon_;
  std::string address_;
  bool ok_ = false;
  // The service's own connection; clients get separate ones from Connect. Once thread_ runs, only
  // that thread uses it until the destructor has joined it.
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  // Atomic because the destructor sets it while the service thread reads it.
  std::atomic<bool> stop_{false};
  // Atomic because Dispatch counts before it takes mu_, and calls() reads without the lock.
  std::atomic<int> calls_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, FakeProp> props_;  // guarded by mu_
  std::vector<SystemdUnit> units_;                                               // guarded by mu_
  std::vector<FakeSeat> seats_;                                                  // guarded by mu_
  std::vector<logindSessionEntry> sessions_;                                     // guarded by mu_
};

using namespace std::chrono_literals;

// Each step needs the one before: configuration, daemon, address, connection, names, thread. A
// failing step returns early and leaves ok_ false; the destructor copes with whatever was not made
// yet.
FakeBus::FakeBus() {
  // Listens on a socket inside the temporary directory and lets any client own any name, so the
  // fake may claim those of systemd and logind.
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>custom</type><listen>unix:path=" +
      dir_.Path("bus") +
      "</listen><auth>EXTERNAL</auth>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
      "eavesdrop=\"true\"/>"
      "<allow own=\"*\"/></policy></busconfig>\n";
  if (!dir_.WriteFile("bus.conf", config)) return;
  zavo::testing::ProcessUnderTest::Launch run;
  run.program = "/usr/bin/dbus-daemon";
  // --nofork keeps the daemon in the started process, so daemon_ stays tied to it.
  // --print-address=1 writes the address to descriptor 1, standard output, from where it is read
  // below.
  run.args = {"--config-file=" + dir_.Path("bus.conf"), "--nofork", "--nopidfile", "--print-address=1"};
  auto d = zavo::testing::ProcessUnderTest::Start(run);
  if (!d) {
    ADD_FAILURE() << d.error().message();
    return;
  }
  daemon_ = std::move(*d);
  // The daemon prints the address once it has its socket, so this wait also keeps the connection
  // below from coming too early.
  if (!daemon_->WaitForOutput("unix:path=", 10s)) {
    ADD_FAILURE() << "dbus-daemon did not start: " << daemon_->output();
    return;
  }
  // The printed line ends in a newline, which must not become part of the address.
  address_ = std::string(TrimSpace(daemon_->out()));
  // Client mode sends the greeting that gives the connection its unique name; the daemon wants
  // that before any request for a well-known name.
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 ||
      sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
    ADD_FAILURE() << "cannot connect the fake service to " << address_;
    return;
  }
  // Names and handler are in place before the constructor returns, so a client that connects later
  // finds both services. The fallback on "/" covers the object paths below it too, so one handler
  // serves managers, units and sessions.
  if (sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) < 0 ||
      sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
      sd_bus_add_fallback(bus_, &slot_, "/", &FakeBus::Handle, this) < 0) {
    ADD_FAILURE() << "cannot own the service names";
    return;
  }
  // Started last: an sd-bus connection is not thread-safe, and the set-up above used bus_ on the
  // constructing thread.
  thread_ = std::thread([this] { Loop(); });
  ok_ = true;
}

FakeBus::~FakeBus() {
  // The thread must be gone before the slot and the bus are released, as Loop may be inside sd-bus
  // with both. The checks below cover a constructor that returned early.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (slot_ != nullptr) sd_bus_slot_unref(slot_);
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

// Goes through Bus::OpenAddress, so the tests run the collectors' real connection code. Client
// mode is on because a daemon is at the other end; a call left unanswered fails after 2 s.
Result<std::shared_ptr<Bus>> FakeBus::Connect() const { return Bus::OpenAddress(address_, true, 2s); }

void FakeBus::SetProp(const std::string& path, const std::string& iface, const std::string& name,
                      FakeProp value) {
  std::lock_guard lock(mu_);
  props_[{path, iface, name}] = std::move(value);
}
void FakeBus::SetUnits(std::vector<SystemdUnit> units) {
  std::lock_guard lock(mu_);
  units_ = std::move(units);
}
void FakeBus::SetSeats(std::vector<FakeSeat> seats) {
  std::lock_guard lock(mu_);
  seats_ = std::move(seats);
}
void FakeBus::SetSessions(std::vector<logindSessionEntry> sessions) {
  std::lock_guard lock(mu_);
  sessions_ = std::move(sessions);
}

// The service loop: serve until told to stop (the wait wakes at least every 50 ms to look at the flag).
void FakeBus::Loop() {
  while (!stop_) {
    const int r = sd_bus_process(bus_, nullptr);
    // A positive result means work was done and more may be queued, so it processes again before
    // waiting. A negative one, such as a lost connection, ends the thread.
    if (r > 0) continue;
    if (r < 0) return;
    sd_bus_wait(bus_, 50000);
  }
}

// sd-bus calls a plain function pointer; self is the `this` given to sd_bus_add_fallback.
int FakeBus::Handle(sd_bus_message* m, void* self, sd_bus_error* err) {
  return static_cast<FakeBus*>(self)->Dispatch(m, err);
}

// Runs on the service thread and holds mu_ until the reply is sent, so one reply never mixes old
// and new table contents. To sd-bus a positive result means handled, a negative one an error
// reply, and 0 passes the message on.
int FakeBus::Dispatch(sd_bus_message* m, sd_bus_error* err) {
  ++calls_;
  std::lock_guard lock(mu_);
  sd_bus_message* reply = nullptr;
  auto send = [&] {
    // With a null bus, sd-bus uses the one the message belongs to. The reference is dropped
    // whether or not the send worked, and success becomes 1 because 0 would count as not handled.
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  };
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
    const char* iface = nullptr;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "ss", &iface, &name) < 0)
      return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad");
    // Path, interface and name must all match. A miss is how the tests make a property unreadable:
    // NRefused of ssh.socket is never set, so reading it gives an error.
    auto it = props_.find({sd_bus_message_get_path(m), iface, name});
    if (it == props_.end())
      return sd_bus_error_setf(err, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    const FakeProp& p = it->second;
    sd_bus_message_new_method_return(m, &reply);
    // The variant's signature as a terminated string: 't' becomes "t".
    const char sig[2] = {p.type, 0};
    sd_bus_message_open_container(reply, 'v', sig);
    // sd-bus takes the string itself for 's' but a pointer to the value for the other types. The
    // value must have the exact width of its type, hence the local copies.
    switch (p.type) {
      case 's':
        sd_bus_message_append_basic(reply, 's', p.text.c_str());
        break;
      case 't': {
        const uint64_t v = p.number;
        sd_bus_message_append_basic(reply, 't', &v);
        break;
      }
      case 'u': {
        const uint32_t v = static_cast<uint32_t>(p.number);
        sd_bus_message_append_basic(reply, 'u', &v);
        break;
      }
      // 'b': sd-bus reads a boolean through a pointer to int, not to bool.
      default: {
        const int v = p.number != 0;
        sd_bus_message_append_basic(reply, 'b', &v);
      }
    }
    // sd-bus does not send a message that still has an open container.
    sd_bus_message_close_container(reply);
    return send();
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Manager", "ListUnits")) {
    sd_bus_message_new_method_return(m, &reply);
    // Opened even without units, so an empty table gives an empty array and not a reply without
    // one.
    sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const auto& u : units_) {
      // A D-Bus object path may not be empty, so "/" takes its place; units made by Unit() have no
      // jobPath and depend on this.
      sd_bus_message_append(reply, "(ssssssouso)", u.name.c_str(), u.description.c_str(), u.loadState.c_str(),
                            u.activeState.c_str(), u.subState.c_str(), u.followed.c_str(),
                            u.path.empty() ? "/" : u.path.c_str(), u.jobId, u.jobType.c_str(),
                            u.jobPath.empty() ? "/" : u.jobPath.c_str());
    }
    sd_bus_message_close_container(reply);
    return send();
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "ListSeats")) {
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(so)");
    for (const auto& s : seats_) sd_bus_message_append(reply, "(so)", s.id.c_str(), s.path.c_str());
    sd_bus_message_close_container(reply);
    return send();
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "ListSessions")) {
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(susso)");
    // The order is session id, user id, user name, seat id, object path. An empty SeatID is a
    // valid text and stands for a session without a seat.
    for (const auto& s : sessions_) {
      sd_bus_message_append(reply, "(susso)", s.SessionID.c_str(), s.UserID, s.UserName.c_str(),
                            s.SeatID.c_str(), s.SessionObjectPath.c_str());
    }
    sd_bus_message_close_container(reply);
    return send();
  }
  return 0;  // not ours: the bus answers with an unknown-method error
}

}  // namespace testing

namespace {

using testing::Bool;
using testing::FakeBus;
using testing::Text;
using testing::U32;
using testing::U64;

constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// Fields not set here keep their defaults. The path is the escaped one, so properties stored under
// SystemdUnitPath(name) belong to this unit.
SystemdUnit Unit(std::string name, std::string active, std::string load = "loaded") {
  SystemdUnit u;
  u.name = std::move(name);
  u.activeState = std::move(active);
  u.loadState = std::move(load);
  u.path = SystemdUnitPath(u.name);
  return u;
}

void FillSystemd(FakeBus& bus) {
  // The quotes are part of the value; the tests expect them to be gone from the version label.
  bus.SetProp("/org/freedesktop/systemd1", kManager, "Version", Text("\"252.22-1\""));
  bus.SetProp("/org/freedesktop/systemd1", kManager, "SystemState", Text("running"));
  // Nine units: six active, one failed, one inactive and one reloading. The mount, device and
  // slice units and the not-found one are there to be counted by state yet left out of the
  // per-unit samples.
  bus.SetUnits({Unit("nginx.service", "active"), Unit("cron.service", "failed"),
                Unit("backup.timer", "active"), Unit("ssh.socket", "active"), Unit("boot.mount", "active"),
                Unit("dev-sda.device", "active"), Unit("ghost.service", "inactive", "not-found"),
                Unit("odd.service", "reloading"), Unit("user-1000.slice", "active")});
  const std::string nginx = SystemdUnitPath("nginx.service");
  bus.SetProp(nginx, "org.freedesktop.systemd1.Service", "Type", Text("forking"));
  bus.SetProp(nginx, "org.freedesktop.systemd1.Service", "NRestarts", U32(3));
  bus.SetProp(nginx, "org.freedesktop.systemd1.Service", "TasksCurrent", U64(7));
  // The largest u64 is systemd's "no limit"; the test expects no tasks_max sample for it.
  bus.SetProp(nginx, "org.freedesktop.systemd1.Service", "TasksMax", U64(UINT64_MAX));
  // In microseconds: 1700000000500000 is expected as 1700000000.5 seconds, so the fraction has to
  // survive the conversion.
  bus.SetProp(nginx, "org.freedesktop.systemd1.Unit", "ActiveEnterTimestamp", U64(1700000000500000));
  const std::string cron = SystemdUnitPath("cron.service");
  bus.SetProp(cron, "org.freedesktop.systemd1.Service", "Type", U32(1));  // the wrong type: no type label
  bus.SetProp(SystemdUnitPath("backup.timer"), "org.freedesktop.systemd1.Timer", "LastTriggerUSec",
              U64(1690000000000000));
  const std::string ssh = SystemdUnitPath("ssh.socket");
  bus.SetProp(ssh, "org.freedesktop.systemd1.Socket", "NAccepted", U32(12));
  bus.SetProp(ssh, "org.freedesktop.systemd1.Socket", "NConnections", U32(2));  // NRefused unreadable
}

// The connect function holds bus by reference, so the FakeBus must outlive the collector. It
// replaces any connect already in the options.
std::shared_ptr<Collector> Systemd(FakeBus& bus, SystemdOptions o = {}) {
  o.connect = [&bus] { return bus.Connect(); };
  auto c = NewSystemdCollectorWith({std::make_shared<log::NullLogger>(), nullptr}, std::move(o));
  EXPECT_THAT(c, IsOk());
  return *c;
}

TEST(SystemdCollector, UnitPathEscaping) {
  EXPECT_EQ(SystemdUnitPath("nginx.service"), "/org/freedesktop/systemd1/unit/nginx_2eservice");
  // Letters stay, other characters become "_" and two hex digits: '-' is 0x2d and '@' is 0x40. The
  // digit 1 is escaped too, as 0x31, because it comes first.
  EXPECT_EQ(SystemdUnitPath("1a-b@c"), "/org/freedesktop/systemd1/unit/_31a_2db_40c");
}

TEST(SystemdCollector, UnitsStatesAndProperties) {
  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  FillSystemd(bus);
  SystemdOptions o;
  // Switches on the samples for tasks, restarts and start times; the other tests leave these
  // options at their defaults.
  o.enableTaskMetrics = o.enableRestartsMetrics = o.enableStartTimeMetrics = true;
  auto c = Systemd(bus, o);
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_systemd_version", {"252.22-1"}), 252.22);
  // Counts cover all nine units, also those without a unit_state sample: the six are
  // nginx.service, backup.timer, ssh.socket, boot.mount, dev-sda.device and user-1000.slice.
  EXPECT_EQ(ch.Value("node_systemd_units", {"active"}), 6);
  EXPECT_EQ(ch.Value("node_systemd_units", {"failed"}), 1);
  EXPECT_EQ(ch.Value("node_systemd_units", {"inactive"}), 1);
  // A state that no unit is in is reported as 0, not left out.
  EXPECT_EQ(ch.Value("node_systemd_units", {"deactivating"}), 0);
  EXPECT_EQ(ch.Value("node_systemd_units", {"reloading"}), 1);
  EXPECT_EQ(ch.Value("node_systemd_unit_state", {"nginx.service", "active", "forking"}), 1);
  EXPECT_EQ(ch.Value("node_systemd_unit_state", {"nginx.service", "failed", "forking"}), 0);
  // The type label is empty because cron.service's Type is stored as a u32, which GetString
  // rejects; the unit itself must still be reported.
  EXPECT_EQ(ch.Value("node_systemd_unit_state", {"cron.service", "failed", ""}), 1);
  // reloading is none of these five states, so odd.service has a sample for each of them and all
  // are 0.
  for (auto state : {"active", "activating", "deactivating", "inactive", "failed"}) {
    EXPECT_EQ(ch.Value("node_systemd_unit_state", {"odd.service", state, ""}), 0) << state;
  }
  for (const auto& m : ch.Named("node_systemd_unit_state")) {
    // ghost.service drops out for its load state, not-found; the other three match the default
    // exclude pattern.
    for (auto left_out : {"boot.mount", "dev-sda.device", "ghost.service", "user-1000.slice"}) {
      EXPECT_NE(m.label_values[0], left_out);
    }
  }
  EXPECT_EQ(ch.Value("node_systemd_service_restart_total", {"nginx.service"}), 3);
  EXPECT_EQ(ch.Value("node_systemd_unit_tasks_current", {"nginx.service"}), 7);
  EXPECT_FALSE(ch.Value("node_systemd_unit_tasks_max", {"nginx.service"}).has_value());
  EXPECT_EQ(ch.Value("node_systemd_unit_start_time_seconds", {"nginx.service"}), 1700000000.5);
  // cron.service is failed and has no ActiveEnterTimestamp in the table, yet a sample of 0 is
  // expected and not a missing one.
  EXPECT_EQ(ch.Value("node_systemd_unit_start_time_seconds", {"cron.service"}), 0);
  EXPECT_EQ(ch.Value("node_systemd_timer_last_trigger_seconds", {"backup.timer"}), 1690000000);
  EXPECT_EQ(ch.Value("node_systemd_socket_accepted_connections_total", {"ssh.socket"}), 12);
  EXPECT_EQ(ch.Value("node_systemd_socket_current_connections", {"ssh.socket"}), 2);
  // One unreadable property costs only its own sample: the two other socket values above still
  // arrive.
  EXPECT_FALSE(ch.Value("node_systemd_socket_refused_connections_total", {"ssh.socket"}).has_value());
  EXPECT_EQ(ch.Value("node_systemd_system_running"), 1);
  testing::ExpectPromtoolAccepts(testing::GatherText("systemd", c).text, /*lint_ok=*/true);
}

TEST(SystemdCollector, OldOrUnreadableVersionSkipsTimersAndState) {
  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  FillSystemd(bus);
  // Overwrites the version from FillSystemd. With "99" the test expects an empty label, the value
  // 0, and neither timer nor system-state samples.
  bus.SetProp("/org/freedesktop/systemd1", kManager, "Version", Text("99"));
  testing::RecordingChannel ch;
  ASSERT_THAT(Systemd(bus)->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_systemd_version", {""}), 0);
  EXPECT_TRUE(ch.Named("node_systemd_timer_last_trigger_seconds").empty());
  EXPECT_TRUE(ch.Named("node_systemd_system_running").empty());
  EXPECT_TRUE(ch.Named("node_systemd_unit_start_time_seconds").empty());  // not switched on

  bus.SetProp("/org/freedesktop/systemd1", kManager, "Version", U32(252));  // a reply of the wrong type
  testing::RecordingChannel wrong;
  ASSERT_THAT(Systemd(bus)->Update(wrong), IsOk());
  EXPECT_EQ(wrong.Value("node_systemd_version", {""}), 0);

  // A usable version again, so that the system state is asked for. Its u32 value then fails in
  // GetProperty, which reports "property SystemState is not of type s".
  bus.SetProp("/org/freedesktop/systemd1", kManager, "Version", Text("252"));
  bus.SetProp("/org/freedesktop/systemd1", kManager, "SystemState", U32(1));
  testing::RecordingChannel state;
  EXPECT_THAT(Systemd(bus)->Update(state),
              HasErrorContaining("couldn't get system state: property SystemState"));
  EXPECT_FALSE(state.Named("node_systemd_unit_state").empty());  // the tasks' samples still arrive
}

TEST(SystemdCollector, SettingsAndConnectionFailures) {
  auto env = CollectorEnv{std::make_shared<log::MemoryLogger>(), nullptr};
  SystemdOptions both;
  both.unitBlacklist = "x";
  // The Set flag alone marks the new option as given; its pattern is not touched here, and the
  // conflict must still be reported.
  both.unitExcludeSet = true;
  EXPECT_THAT(
      NewSystemdCollectorWith(env, both),
      HasError(
          "--collector.systemd.unit-blacklist and --collector.systemd.unit-exclude are mutually exclusive"));
  SystemdOptions white;
  white.unitWhitelist = "x";
  white.unitIncludeSet = true;
  EXPECT_THAT(
      NewSystemdCollectorWith(env, white),
      HasError(
          "--collector.systemd.unit-whitelist and --collector.systemd.unit-include are mutually exclusive"));
  SystemdOptions bad;
  // An unclosed group, so the pattern fails when the collector is made and not at the first
  // update.
  bad.unitInclude = "(";
  EXPECT_THAT(NewSystemdCollectorWith(env, bad), HasErrorContaining("error parsing regexp"));

  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  FillSystemd(bus);
  SystemdOptions alias;
  // The old option alone is accepted with a warning. Its pattern takes the place of the default
  // one, so nginx.service disappears and boot.mount, left out by default, shows up.
  alias.unitBlacklist = "nginx\\.service";
  auto log = std::make_shared<log::MemoryLogger>();
  alias.connect = [&bus] { return bus.Connect(); };
  auto c = NewSystemdCollectorWith({log, nullptr}, alias);
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(
      log->Contains("--collector.systemd.unit-blacklist is DEPRECATED and will be removed in 2.0.0, use "
                    "--collector.systemd.unit-exclude"));
  testing::RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_FALSE(ch.Value("node_systemd_unit_state", {"nginx.service", "active", "forking"}).has_value());
  EXPECT_TRUE(ch.Value("node_systemd_unit_state", {"boot.mount", "active", ""})
                  .has_value());  // default exclude replaced

  SystemdOptions nowhere;
  // No socket exists at this path, so the open fails; the collector can still be made, and the
  // error comes from Update.
  nowhere.connect = [] {
    return Bus::OpenAddress("unix:path=/nonexistent/bus", true, std::chrono::seconds(1));
  };
  EXPECT_THAT((*NewSystemdCollectorWith(env, nowhere))->Update(ch),
              HasErrorContaining("couldn't get dbus connection: "));
}

// Session 1 is local and on seat0; 2, 3 and 4 are remote and have no seat. Each session's
// properties are stored under the object path that its list entry names.
void FillLogind(FakeBus& bus) {
  bus.SetSeats({{"seat0", "/org/freedesktop/login1/seat/seat0"}});
  const auto session = [](std::string id, std::string seat) {
    logindSessionEntry e;
    e.SessionID = id;
    e.UserID = 1000;
    e.UserName = "op";
    e.SeatID = std::move(seat);
    // The first digit of the id is escaped as its hex code, so id "1" (0x31) gives "_31". This
    // shortcut holds for ids of one digit.
    e.SessionObjectPath = "/org/freedesktop/login1/session/_3" + id;
    return e;
  };
  bus.SetSessions({session("1", "seat0"), session("2", ""), session("3", ""), session("4", "")});
  constexpr const char* kSession = "org.freedesktop.login1.Session";
  bus.SetProp("/org/freedesktop/login1/session/_31", kSession, "Remote", Bool(false));
  bus.SetProp("/org/freedesktop/login1/session/_31", kSession, "Type", Text("wayland"));
  bus.SetProp("/org/freedesktop/login1/session/_31", kSession, "Class", Text("user"));
  bus.SetProp("/org/freedesktop/login1/session/_32", kSession, "Remote", Bool(true));
  bus.SetProp("/org/freedesktop/login1/session/_32", kSession, "Type", Text("tty"));
  bus.SetProp("/org/freedesktop/login1/session/_32", kSession, "Class", Text("user"));
  // Neither "foo" nor "bar" is a known value; the test expects this session under "other" for both
  // type and class.
  bus.SetProp("/org/freedesktop/login1/session/_33", kSession, "Remote", Bool(true));
  bus.SetProp("/org/freedesktop/login1/session/_33", kSession, "Type", Text("foo"));
  bus.SetProp("/org/freedesktop/login1/session/_33", kSession, "Class", Text("bar"));
  bus.SetProp("/org/freedesktop/login1/session/_34", kSession, "Remote", Bool(true));  // no Type: left out
  bus.SetProp("/org/freedesktop/login1/session/_34", kSession, "Class", Text("user"));
}

TEST(LogindCollector, EveryCombinationPerSeat) {
  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  FillLogind(bus);
  auto c = std::make_shared<logindCollector>([&bus] { return bus.Connect(); },
                                             std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  ASSERT_EQ(ch.metrics().size(), 140u);  // 2 x 7 x 5 for seat0 and for the empty seat
  EXPECT_EQ(ch.Value("node_logind_sessions", {"seat0", "false", "wayland", "user"}), 1);
  EXPECT_EQ(ch.Value("node_logind_sessions", {"", "true", "tty", "user"}), 1);
  EXPECT_EQ(ch.Value("node_logind_sessions", {"", "true", "other", "other"}), 1);
  double total = 0;
  // Adds up the combinations: sessions 1, 2 and 3 count once each, and session 4 nowhere because
  // its Type cannot be read.
  for (const auto& m : ch.metrics()) total += m.value;
  EXPECT_EQ(total, 3);
  testing::ExpectPromtoolAccepts(testing::GatherText("logind", c).text);
}

TEST(LogindCollector, FailuresOfTheManager) {
  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  // No ListSeats answer of the fake's kind: an empty seat list works, but a bus without the service fails.
  logindCollector nowhere(
      [] { return Bus::OpenAddress("unix:path=/nonexistent/bus", true, std::chrono::seconds(1)); },
      std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  EXPECT_THAT(nowhere.Update(ch), HasErrorContaining("unable to connect to dbus: "));
  testing::RecordingChannel empty;
  // Nothing was filled in, so the fake answers with empty arrays. The update must succeed and
  // still report each combination for the empty seat: 2 x 7 x 5 = 70.
  logindCollector none([&bus] { return bus.Connect(); }, std::make_shared<log::NullLogger>());
  ASSERT_THAT(none.Update(empty), IsOk());
  EXPECT_EQ(empty.metrics().size(), 70u);  // the empty seat only
}

}  // namespace
}  // namespace zavo::collector
