// zavo-software as a whole: settings, flags, validation, the log and the signal rules, on the real
// binary against a real broker.
#include <gtest/gtest.h>
#include <signal.h>

#include "software/internal/config.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::software {
namespace {

using namespace std::chrono_literals;
using zavo::testing::ProcessUnderTest;
using zavo::testing::TempTree;

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome RunToEnd(std::vector<std::string> args, const std::string& dir) {
  ProcessUnderTest::Launch launch;
  launch.program = std::string(ZAVO_BIN_DIR) + "/zavo-software";
  launch.args = std::move(args);
  launch.dir = dir;
  auto p = ProcessUnderTest::Start(launch);
  if (!p) return {};
  auto status = (*p)->Wait(20s);
  Outcome o;
  if (status) o.code = status->exit_code;
  o.out = (*p)->out();
  o.err = (*p)->err();
  return o;
}

TEST(SoftwareProgramTest, SettingsFileFlagsAndChecks) {
  TempTree dir({{"bad-interval.json", R"({"downloadRetryInterval": 5})"},
                {"bad-mode.json", R"({"mode": "LAX", "artifactType": "Archive", "logFile": ""})"},
                {"broken.json", "{"}});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-version"}, 0, "1morva.0.3.3.i0\n", ""},
      {{"-configFile", dir.Path("broken.json"), "-version"}, 1, "unexpected end of input", ""},
      {{"-configFile", dir.root()}, 1, "incorrect config file " + dir.root() + "\n", ""},
      {{"-configFile=" + dir.Path("bad-interval.json")}, 1, "invalid duration\n", ""},
      {{"-configFile"}, 2, "", "flag needs an argument: -configFile"},
      {{"-installDirs="}, 2, "", "value cannot be empty"},
      {{"-nosuch"}, 2, "", "flag provided but not defined: -nosuch"},
      {{"-h"}, 0, "", "Artifact access mode. Restricts where local file system artifacts can be located."},
      {{"-configFile", dir.Path("bad-mode.json")}, 1, "", "failed to validate script-based software updatable configuration: "
                                                         "invalid artifact type - (Archive), must be either archive or plain\n"},
      {{"-logFile=", "-downloadRetryCount=-1"}, 1, "", "negative download retry count value - -1"},
      {{"-logFile=", "-broker=ssl://127.0.0.1:1", "-caCert="}, 1, "", "failed to create script-based software updatable: failed to load CA: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome o = RunToEnd(c.args, dir.root());
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    if (!c.out.empty()) {
      EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    }
    if (!c.err.empty()) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
  }
}

TEST(SoftwareConfigTest, InstallCommandAndDurations) {
  TempTree dir(std::map<std::string, std::string>{
      {"s.json", R"({"install": ["run", "y"], "downloadRetryInterval": "1m", "queryRetryCount": 0})"}});
  auto a = LoadConfig({"zs", "-configFile", dir.Path("s.json"), "-install", "/opt/b"}, kVersion);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->su.Install, (Command{"run", {"y", "/opt/b"}}));
  EXPECT_EQ(a->su.DownloadRetryInterval, std::chrono::minutes(1));
  auto b = LoadConfig({"zs", "-configFile", dir.Path("s.json"), "-install=/opt/a.sh", "-install=x", "-installDirs=/a /b"},
                      kVersion);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->su.Install, (Command{"/bin/sh", {"/opt/a.sh", "x"}}));
  EXPECT_EQ(b->su.InstallDirs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(ParseConfigFilePath({"zs", "-configFile="}), "");
  EXPECT_EQ(ParseConfigFilePath({"zs", "--configFile", "-x"}), "-x");
}

TEST(SoftwareProgramTest, SigintEndsCleanlySigtermKeepsItsDefault) {
  auto broker = zavo::testing::MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempTree dir;
    ProcessUnderTest::Launch launch;
    launch.program = std::string(ZAVO_BIN_DIR) + "/zavo-software";
    launch.args = {"-broker", (*broker)->address(), "-logFile=", "-storageLocation", dir.Path("store")};
    auto p = ProcessUnderTest::Start(launch);
    ASSERT_THAT(p, IsOk());
    ASSERT_TRUE((*p)->WaitForOutput("ditto client subscribed", 20s)) << (*p)->output();
    EXPECT_TRUE((*p)->output().find(" [SU]      INFO    creating edge connector with configuration: ") !=
                std::string::npos);
    (*p)->Signal(sig);
    auto status = (*p)->Wait(20s);
    ASSERT_TRUE(status.has_value());
    if (sig == SIGINT) {
      EXPECT_EQ(status->exit_code, 0);
      EXPECT_NE((*p)->output().find("disconnected from MQTT broker"), std::string::npos);
    } else {
      EXPECT_EQ(status->term_signal, SIGTERM);
      EXPECT_EQ((*p)->output().find("disconnected from MQTT broker"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zavo::software
