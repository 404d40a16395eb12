// zavo-connector's start-up as a whole program: flags, settings file, identity on its real fixed paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/suite.h"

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
      {"help", "", {"-h"}, 0, {"Usage of zavo-connector:", "Local broker url"}},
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

TEST(ConnectorStartup, VersionGoesToStandardOutput) {
  ConnectorRun run;
  ASSERT_THAT(run.Start({"-version"}), IsOk());
  EXPECT_EQ(run.ExitCode(), 0);
  EXPECT_EQ(run.process().out(), "1morva.0.3.3.i0\n");
}

TEST(ConnectorStartup, NoIdentityWithoutServiceKey) {
  ConnectorRun run(Device{.service_key = ""});
  ASSERT_TRUE(run.root().WriteFile("etc/.moinfo", "[other]\nkey=x\n").has_value());
  ASSERT_THAT(run.Start({"-localAddress", "tcp://127.0.0.1:1", "-logFile", ""}), IsOk());
  EXPECT_EQ(run.ExitCode(), 1);
  // One line with date and time on standard error.
  EXPECT_THAT(run.process().err(), ::testing::MatchesRegex(
                                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                                       "cannot get device ID\n"));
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
    EXPECT_THAT(output, HasSubstr("user:xxxxx@127.0.0.1:1")) << c.name;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("secret"))) << c.name << "\n" << output;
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
  EXPECT_THAT(run.DevSnFile(), StartsWith("{\n  \"DevSn\": \"" + serial + "\",\n  \"Device\": \"57 06 05 00 FF FB EB BF"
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
