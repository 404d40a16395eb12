// zavo-connector's start-up as a whole program: flags, settings file, identity on its real fixed paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "testing/fake_mqtt.h"
#include "testing/matchers.h"
#include "testing/suite.h"
#include "testing/wait.h"

namespace zavo::connector::e2e {
namespace {

using namespace std::chrono_literals;
using zavo::testing::ConnectorRun;
using Device = zavo::testing::DeviceFiles;

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ConnectorStartup, VersionHelpAndMalformedFlags) {
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> output;
  };
  const std::vector<Case> cases = {
      {"version even with an invalid settings file", "{not json", {"-version"}, 0, {"1morva.0.3.3.i0"}},
      {"help",
       "",
       {"-h"},
       0,
       {"Usage of zavo-connector:", "Local broker url", "with no effect: -alpn -caCert -cert"}},
      {"long help", "", {"--help"}, 0, {"Usage of zavo-connector:"}},
      {"bare word as the hub address",
       "",
       {"-address", "hub"},
       2,
       {"invalid value \"hub\" for flag -address: invalid URL", "Usage of zavo-connector:"}},
      {"unknown flag", "", {"-nope"}, 2, {"flag provided but not defined: -nope"}},
      {"settings file not JSON", "{not json", {}, 1, {"cannot parse config: provided configuration file '"}},
      {"log level of the wrong kind", R"({"logLevel":4})", {}, 1, {"unrecognized log level: \"4\""}},
  };
  for (const auto& c : cases) {
    ConnectorRun run;
    if (!c.settings.empty()) run.WriteSettings(c.settings);
    ASSERT_THAT(run.Start(c.args), IsOk()) << c.name;
    EXPECT_EQ(run.ExitCode(), c.code) << c.name << "\n" << run.process().output();
    for (const auto& text : c.output) EXPECT_THAT(run.process().output(), HasSubstr(text)) << c.name;
  }
}

// A settings or identity file that is no regular file ends the start at once with status 1: a FIFO
// nobody writes to must not block the program, a link to /dev/zero must not make it grow.
TEST(ConnectorStartup, FilesThatAreNoRegularFilesEndTheStart) {
  struct Case {
    const char* name;
    std::function<Status(ConnectorRun&)> make;  // makes the odd file, returns its settings path or ""
    bool settings;                              // the odd file is the settings file
    std::string error;
  };
  const auto fifo = [](const std::string& path) -> Status {
    if (::mkfifo(path.c_str(), 0600) != 0) return FailErrno(errno, "mkfifo", path);
    return kOk;
  };
  const Case cases[] = {
      {"FIFO as settings file", [&](ConnectorRun& r) { return fifo(r.root().Path("odd.json")); }, true,
       "cannot parse config: error reading configuration file: {p}: open {p}: not a regular file"},
      {"link to /dev/zero as settings file",
       [](ConnectorRun& r) { return r.root().Symlink("odd.json", "/dev/zero"); }, true,
       "cannot parse config: error reading configuration file: {p}: open {p}: not a regular file"},
      {"FIFO as the service key file",
       [&](ConnectorRun& r) -> Status {
         ::unlink(r.root().Path("etc/.moinfo").c_str());
         return fifo(r.root().Path("etc/.moinfo"));
       },
       false, "cannot get device ID: no service key: open /etc/.moinfo: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorRun run;
    ASSERT_THAT(c.make(run), IsOk());
    const std::string path = run.root().Path("odd.json");
    std::vector<std::string> args = {"-localAddress", "tcp://127.0.0.1:1", "-logFile", ""};
    if (c.settings) args.insert(args.end(), {"-configFile", path});
    ASSERT_THAT(run.Start(args), IsOk());
    EXPECT_EQ(run.ExitCode(), 1) << run.process().output();
    std::string want = c.error;
    for (size_t at; (at = want.find("{p}")) != std::string::npos;) want.replace(at, 3, path);
    EXPECT_THAT(run.process().err(), HasSubstr(want));
  }
}

TEST(ConnectorStartup, VersionGoesToStandardOutput) {
  ConnectorRun run;
  ASSERT_THAT(run.Start({"-version"}), IsOk());
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(run.process().out(), "1morva.0.3.3.i0\n");
}

// A settings file that does not exist: a warning once the log is open, and the start goes on with the
// defaults and the flags.
TEST(ConnectorStartup, ASettingsFileThatDoesNotExistIsNamed) {
  ConnectorRun run;
  const std::string missing = run.root().Path("none.json");
  ASSERT_THAT(run.Start({"-configFile", missing, "-localAddress", "tcp://127.0.0.1:1", "-logFile", ""}),
              IsOk());
  ASSERT_TRUE(run.process().WaitForOutput("Cannot connect to local broker", 20s)) << run.process().output();
  run.process().Signal(SIGTERM);
  EXPECT_EQ(run.ExitCode(), 1) << run.process().output();
  EXPECT_THAT(run.process().output(), ::testing::ContainsRegex(" WARN +Provided configuration file \"" +
                                                               missing + "\" does not exist\n"));
}

// With the log in a file, standard error still names the missing settings file and says why the start
// ended, where a service manager's journal sees them.
TEST(ConnectorStartup, AFailedStartReachesStandardErrorBesideTheLogFile) {
  ConnectorRun run;
  const std::string missing = run.root().Path("none.json");
  const std::string log = run.root().Path("log/connector.log");
  ASSERT_THAT(run.Start({"-configFile", missing, "-localAddress", "tcp://127.0.0.1:1", "-logFile", log}),
              IsOk());
  ASSERT_TRUE(zavo::testing::WaitUntil(
      [&] {
        return run.root().Read("log/connector.log").find("Cannot connect to local broker") !=
               std::string::npos;
      },
      20s))
      << run.process().output();
  run.process().Signal(SIGTERM);
  EXPECT_EQ(run.ExitCode(), 1) << run.process().output();
  EXPECT_THAT(run.process().err(),
              HasSubstr(" Provided configuration file \"" + missing + "\" does not exist\n"));
  EXPECT_THAT(run.process().err(), HasSubstr(" Application main loop exited with failure: "));
}

TEST(ConnectorStartup, NoIdentityWithoutServiceKey) {
  ConnectorRun run(Device{.service_key = ""});
  ASSERT_TRUE(run.root().WriteFile("etc/.moinfo", "[other]\nkey=x\n").has_value());
  ASSERT_THAT(run.Start({"-localAddress", "tcp://127.0.0.1:1", "-logFile", ""}), IsOk());
  EXPECT_EQ(run.ExitCode(), 1);
  // One line with date and time on standard error.
  EXPECT_THAT(run.process().err(),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                                      "cannot get device ID: no service key \\(the key of the "
                                      "\\[servicekey\\] section of /etc/\\.moinfo\\)\n"));
}

// A password inside a broker address never reaches the log, whichever link fails to connect.
TEST(ConnectorStartup, AddressPasswordsNeverReachTheLog) {
  auto local = zavo::testing::MosquittoBroker::Start();
  ASSERT_THAT(local, IsOk());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* wait_for;
  };
  const Case cases[] = {
      {"local link", {"-localAddress", "tcp://user:secret@127.0.0.1:1"}, "Cannot connect to local broker"},
      // The local broker takes any user; the hub is unreachable.
      {"cloud link",
       {"-localAddress", "tcp://user:secret@127.0.0.1:" + std::to_string((*local)->port()), "-address",
        "tcp://user:secret@127.0.0.1:1"},
       "Cannot connect to Hub"},
  };
  for (const auto& c : cases) {
    ConnectorRun run;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-logFile", "", "-logLevel", "TRACE"});
    ASSERT_THAT(run.Start(args), IsOk()) << c.name;
    ASSERT_TRUE(run.process().WaitForOutput(c.wait_for, 20s)) << c.name << "\n" << run.process().output();
    run.process().Signal(SIGTERM);
    (void)run.ExitCode();
    const std::string output = run.process().output();
    EXPECT_THAT(output, HasSubstr("//xxxxx@127.0.0.1:1")) << c.name;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("secret"))) << c.name << "\n" << output;
  }
}

// The connector's stop does not wait for a connect attempt of either link, whatever the broker does:
// one that accepts and stays silent holds neither the start nor the stop. Both brokers are fakes that
// grant every subscription. The cloud link's loss stops the connector by itself.
TEST(ConnectorStartup, StopEndsAConnectAttemptOfEitherLinkAtOnce) {
  using zavo::testing::FakeMqttServer;
  enum class When { kConnectingLocal, kConnectingTheHub, kLocalReconnecting, kHubLost };
  struct Case {
    const char* name;
    When when;
    int code;
  };
  const Case cases[] = {
      {"the local broker silent at the start", When::kConnectingLocal, 1},
      {"the hub silent at the start", When::kConnectingTheHub, 1},
      {"the local link reconnecting to a silent broker", When::kLocalReconnecting, 0},
      {"the hub gone and silent", When::kHubLost, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMqttServer local(c.when == When::kConnectingLocal ? std::nullopt : std::optional<int>(0));
    FakeMqttServer hub(c.when == When::kConnectingTheHub ? std::nullopt : std::optional<int>(0));
    ConnectorRun run;
    ASSERT_THAT(run.Start({"-localAddress", local.address(), "-address", hub.address(), "-logFile", ""}),
                IsOk());
    switch (c.when) {
      case When::kConnectingLocal:
        ASSERT_TRUE(local.WaitForConnects(1, 20s)) << run.process().output();
        break;
      case When::kConnectingTheHub:
        ASSERT_TRUE(hub.WaitForConnects(1, 20s)) << run.process().output();
        break;
      case When::kLocalReconnecting:
      case When::kHubLost: {
        ASSERT_TRUE(run.process().WaitForOutput("Message bus router started.", 20s))
            << run.process().output();
        FakeMqttServer& dropped = c.when == When::kLocalReconnecting ? local : hub;
        dropped.set_return_code(std::nullopt);
        dropped.DropConnections();
        if (c.when == When::kLocalReconnecting) {
          ASSERT_TRUE(dropped.WaitForConnects(2, 20s)) << run.process().output();
        }
        break;
      }
    }
    std::this_thread::sleep_for(100ms);  // well inside the attempt
    run.process().Signal(SIGTERM);
    // Well short of the links' connect time-out (30 s), with room for a loaded machine.
    EXPECT_EQ(run.ExitCode(5s), c.code) << run.process().output();
  }
}

TEST(ConnectorStartup, SerialIsStoredOnTheFixedPathAndKeptAcrossHardwareChanges) {
  ConnectorRun run;
  // No local broker: the connector keeps retrying until stopped, which ends the start with code 1.
  ASSERT_THAT(run.Start({"-localAddress", "tcp://127.0.0.1:1", "-logFile", ""}), IsOk());
  ASSERT_TRUE(run.process().WaitForOutput("Cannot connect to local broker", 20s)) << run.process().output();
  run.process().Signal(SIGTERM);
  EXPECT_EQ(run.ExitCode(), 1) << run.process().output();
  EXPECT_THAT(run.process().output(), HasSubstr("cannot connect to local MQTT broker"));

  std::string serial = run.Serial();
  ASSERT_EQ(serial.size(), 32u) << run.DevSnFile();
  EXPECT_EQ(run.DevSnMode(), 0600u);
  EXPECT_THAT(run.DevSnFile(), StartsWith("{\n  \"DevSn\": \"" + serial +
                                          "\",\n  \"Device\": \"57 06 05 00 FF FB EB BF"
                                          "DISK-A, DISK-B, "));
  EXPECT_THAT(run.DevSnFile(), HasSubstr("\n  \"Servicekey\": \"svc-key-1\"\n}"));

  // New disks, same service key: the stored serial stays.
  run.SetDevice(Device{.disk_serials = "OTHER\n"});
  ASSERT_THAT(run.Start({"-localAddress", "tcp://127.0.0.1:1", "-logFile", ""}), IsOk());
  ASSERT_TRUE(run.process().WaitForOutput("Cannot connect to local broker", 20s));
  run.process().Signal(SIGINT);
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_EQ(run.Serial(), serial);

  // A new service key: a new serial.
  run.SetDevice(Device{.service_key = "svc-key-2"});
  ASSERT_THAT(run.Start({"-localAddress", "tcp://127.0.0.1:1", "-logFile", ""}), IsOk());
  ASSERT_TRUE(run.process().WaitForOutput("Cannot connect to local broker", 20s));
  run.process().Signal(SIGTERM);
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_NE(run.Serial(), serial);
  EXPECT_EQ(run.Serial().size(), 32u);
}

}  // namespace
}  // namespace zavo::connector::e2e
