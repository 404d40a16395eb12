// The systemd and login-session collectors against a private dbus-daemon with a fake systemd and logind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/internal/collector/hardware/fake_bus.h"
#include "metrics/internal/collector/hardware/logind.h"
#include "metrics/internal/collector/hardware/systemd.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::Bool;
using testing::FakeBus;
using testing::Text;
using testing::U32;
using testing::U64;

constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

SystemdUnit Unit(std::string name, std::string active, std::string load = "loaded") {
  SystemdUnit u;
  u.name = std::move(name);
  u.activeState = std::move(active);
  u.loadState = std::move(load);
  u.path = SystemdUnitPath(u.name);
  return u;
}

void FillSystemd(FakeBus& bus) {
  bus.SetProp("/org/freedesktop/systemd1", kManager, "Version", Text("\"252.22-1\""));
  bus.SetProp("/org/freedesktop/systemd1", kManager, "SystemState", Text("running"));
  bus.SetUnits({Unit("nginx.service", "active"), Unit("cron.service", "failed"), Unit("backup.timer", "active"),
                Unit("ssh.socket", "active"), Unit("boot.mount", "active"), Unit("dev-sda.device", "active"),
                Unit("ghost.service", "inactive", "not-found"), Unit("odd.service", "reloading"),
                Unit("user-1000.slice", "active")});
  const std::string nginx = SystemdUnitPath("nginx.service");
  bus.SetProp(nginx, "org.freedesktop.systemd1.Service", "Type", Text("forking"));
  bus.SetProp(nginx, "org.freedesktop.systemd1.Service", "NRestarts", U32(3));
  bus.SetProp(nginx, "org.freedesktop.systemd1.Service", "TasksCurrent", U64(7));
  bus.SetProp(nginx, "org.freedesktop.systemd1.Service", "TasksMax", U64(UINT64_MAX));
  bus.SetProp(nginx, "org.freedesktop.systemd1.Unit", "ActiveEnterTimestamp", U64(1700000000500000));
  const std::string cron = SystemdUnitPath("cron.service");
  bus.SetProp(cron, "org.freedesktop.systemd1.Service", "Type", U32(1));  // the wrong type: no type label
  bus.SetProp(SystemdUnitPath("backup.timer"), "org.freedesktop.systemd1.Timer", "LastTriggerUSec", U64(1690000000000000));
  const std::string ssh = SystemdUnitPath("ssh.socket");
  bus.SetProp(ssh, "org.freedesktop.systemd1.Socket", "NAccepted", U32(12));
  bus.SetProp(ssh, "org.freedesktop.systemd1.Socket", "NConnections", U32(2));  // NRefused unreadable
}

std::shared_ptr<Collector> Systemd(FakeBus& bus, SystemdOptions o = {}) {
  o.connect = [&bus] { return bus.Connect(); };
  auto c = NewSystemdCollectorWith({std::make_shared<log::NullLogger>(), nullptr}, std::move(o));
  EXPECT_THAT(c, IsOk());
  return *c;
}

TEST(SystemdCollector, UnitPathEscaping) {
  EXPECT_EQ(SystemdUnitPath("nginx.service"), "/org/freedesktop/systemd1/unit/nginx_2eservice");
  EXPECT_EQ(SystemdUnitPath("1a-b@c"), "/org/freedesktop/systemd1/unit/_31a_2db_40c");
}

TEST(SystemdCollector, UnitsStatesAndProperties) {
  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  FillSystemd(bus);
  SystemdOptions o;
  o.enableTaskMetrics = o.enableRestartsMetrics = o.enableStartTimeMetrics = true;
  auto c = Systemd(bus, o);
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_systemd_version", {"252.22-1"}), 252.22);
  EXPECT_EQ(ch.Value("node_systemd_units", {"active"}), 6);
  EXPECT_EQ(ch.Value("node_systemd_units", {"failed"}), 1);
  EXPECT_EQ(ch.Value("node_systemd_units", {"inactive"}), 1);
  EXPECT_EQ(ch.Value("node_systemd_units", {"deactivating"}), 0);
  EXPECT_EQ(ch.Value("node_systemd_units", {"reloading"}), 1);
  EXPECT_EQ(ch.Value("node_systemd_unit_state", {"nginx.service", "active", "forking"}), 1);
  EXPECT_EQ(ch.Value("node_systemd_unit_state", {"nginx.service", "failed", "forking"}), 0);
  EXPECT_EQ(ch.Value("node_systemd_unit_state", {"cron.service", "failed", ""}), 1);
  for (auto state : {"active", "activating", "deactivating", "inactive", "failed"}) {
    EXPECT_EQ(ch.Value("node_systemd_unit_state", {"odd.service", state, ""}), 0) << state;
  }
  for (const auto& m : ch.Named("node_systemd_unit_state")) {
    for (auto left_out : {"boot.mount", "dev-sda.device", "ghost.service", "user-1000.slice"}) {
      EXPECT_NE(m.label_values[0], left_out);
    }
  }
  EXPECT_EQ(ch.Value("node_systemd_service_restart_total", {"nginx.service"}), 3);
  EXPECT_EQ(ch.Value("node_systemd_unit_tasks_current", {"nginx.service"}), 7);
  EXPECT_FALSE(ch.Value("node_systemd_unit_tasks_max", {"nginx.service"}).has_value());
  EXPECT_EQ(ch.Value("node_systemd_unit_start_time_seconds", {"nginx.service"}), 1700000000.5);
  EXPECT_EQ(ch.Value("node_systemd_unit_start_time_seconds", {"cron.service"}), 0);
  EXPECT_EQ(ch.Value("node_systemd_timer_last_trigger_seconds", {"backup.timer"}), 1690000000);
  EXPECT_EQ(ch.Value("node_systemd_socket_accepted_connections_total", {"ssh.socket"}), 12);
  EXPECT_EQ(ch.Value("node_systemd_socket_current_connections", {"ssh.socket"}), 2);
  EXPECT_FALSE(ch.Value("node_systemd_socket_refused_connections_total", {"ssh.socket"}).has_value());
  EXPECT_EQ(ch.Value("node_systemd_system_running"), 1);
  testing::ExpectPromtoolAccepts(testing::GatherText("systemd", c).text, /*lint_ok=*/true);
}

TEST(SystemdCollector, OldOrUnreadableVersionSkipsTimersAndState) {
  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  FillSystemd(bus);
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

  bus.SetProp("/org/freedesktop/systemd1", kManager, "Version", Text("252"));
  bus.SetProp("/org/freedesktop/systemd1", kManager, "SystemState", U32(1));
  testing::RecordingChannel state;
  EXPECT_THAT(Systemd(bus)->Update(state), HasErrorContaining("couldn't get system state: property SystemState"));
  EXPECT_FALSE(state.Named("node_systemd_unit_state").empty());  // the tasks' samples still arrive
}

TEST(SystemdCollector, SettingsAndConnectionFailures) {
  auto env = CollectorEnv{std::make_shared<log::MemoryLogger>(), nullptr};
  SystemdOptions both;
  both.unitBlacklist = "x";
  both.unitExcludeSet = true;
  EXPECT_THAT(NewSystemdCollectorWith(env, both),
              HasError("--collector.systemd.unit-blacklist and --collector.systemd.unit-exclude are mutually exclusive"));
  SystemdOptions white;
  white.unitWhitelist = "x";
  white.unitIncludeSet = true;
  EXPECT_THAT(NewSystemdCollectorWith(env, white),
              HasError("--collector.systemd.unit-whitelist and --collector.systemd.unit-include are mutually exclusive"));
  SystemdOptions bad;
  bad.unitInclude = "(";
  EXPECT_THAT(NewSystemdCollectorWith(env, bad), HasErrorContaining("error parsing regexp"));

  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  FillSystemd(bus);
  SystemdOptions alias;
  alias.unitBlacklist = "nginx\\.service";
  auto log = std::make_shared<log::MemoryLogger>();
  alias.connect = [&bus] { return bus.Connect(); };
  auto c = NewSystemdCollectorWith({log, nullptr}, alias);
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(log->Contains("--collector.systemd.unit-blacklist is DEPRECATED and will be removed in 2.0.0, use "
                            "--collector.systemd.unit-exclude"));
  testing::RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_FALSE(ch.Value("node_systemd_unit_state", {"nginx.service", "active", "forking"}).has_value());
  EXPECT_TRUE(ch.Value("node_systemd_unit_state", {"boot.mount", "active", ""}).has_value());  // default exclude replaced

  SystemdOptions nowhere;
  nowhere.connect = [] { return Bus::OpenAddress("unix:path=/nonexistent/bus", true, std::chrono::seconds(1)); };
  EXPECT_THAT((*NewSystemdCollectorWith(env, nowhere))->Update(ch), HasErrorContaining("couldn't get dbus connection: "));
}

void FillLogind(FakeBus& bus) {
  bus.SetSeats({{"seat0", "/org/freedesktop/login1/seat/seat0"}});
  const auto session = [](std::string id, std::string seat) {
    logindSessionEntry e;
    e.SessionID = id;
    e.UserID = 1000;
    e.UserName = "op";
    e.SeatID = std::move(seat);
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
  auto c = std::make_shared<logindCollector>([&bus] { return bus.Connect(); }, std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  ASSERT_EQ(ch.metrics().size(), 140u);  // 2 x 7 x 5 for seat0 and for the empty seat
  EXPECT_EQ(ch.Value("node_logind_sessions", {"seat0", "false", "wayland", "user"}), 1);
  EXPECT_EQ(ch.Value("node_logind_sessions", {"", "true", "tty", "user"}), 1);
  EXPECT_EQ(ch.Value("node_logind_sessions", {"", "true", "other", "other"}), 1);
  double total = 0;
  for (const auto& m : ch.metrics()) total += m.value;
  EXPECT_EQ(total, 3);
  testing::ExpectPromtoolAccepts(testing::GatherText("logind", c).text);
}

TEST(LogindCollector, FailuresOfTheManager) {
  FakeBus bus;
  ASSERT_TRUE(bus.ok());
  // No ListSeats answer of the fake's kind: an empty seat list works, but a bus without the service fails.
  logindCollector nowhere([] { return Bus::OpenAddress("unix:path=/nonexistent/bus", true, std::chrono::seconds(1)); },
                          std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  EXPECT_THAT(nowhere.Update(ch), HasErrorContaining("unable to connect to dbus: "));
  testing::RecordingChannel empty;
  logindCollector none([&bus] { return bus.Connect(); }, std::make_shared<log::NullLogger>());
  ASSERT_THAT(none.Update(empty), IsOk());
  EXPECT_EQ(empty.metrics().size(), 70u);  // the empty seat only
}

}  // namespace
}  // namespace zavo::collector
