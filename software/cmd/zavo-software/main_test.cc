// zavo-software as a whole: settings, flags, validation, the log and the signal rules, on the real
// binary against a real broker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/unique_fd.h"
#include "software/internal/config.h"
#include "testing/ddi_server.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"
#include "testing/wait.h"

namespace zavo::software {
namespace {

using namespace std::chrono_literals;
using zavo::testing::ProcessUnderTest;
using zavo::testing::TempTree;

// The code stays at -1 when the program could not be started or did not end in time. No row of the
// table below expects -1, so either case shows up as a wrong exit code.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the program once in dir and waits up to 20 seconds for it to end. A failed start is not
// reported here: it returns the default Outcome, and the caller's check of the code fails. After a
// timed-out wait the output gathered so far is still copied, so the failure message has something
// to show.
Outcome RunToEnd(std::vector<std::string> args, const std::string& dir) {
  ProcessUnderTest::Launch launch;
  launch.program = zavo::testing::BinPath("zavo-software");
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
  // The strings out and err are pieces that must occur in the stream, not its whole text. An empty
  // one leaves that stream unchecked; it does not demand silence. The codes tell the stages apart:
  // main itself returns 1 for bad settings, while the 2 for a bad flag and the 0 for -version and
  // -h come from an exit inside the calls main makes. The broken.json row expects 1 despite
  // -version, so the settings file must be read before the version is printed.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-version"}, 0, "1morva.0.3.3.i0\n", ""},
      {{"-configFile", dir.Path("broken.json"), "-version"},
       1,
       dir.Path("broken.json") + ": [json.exception",
       ""},
      {{"-configFile", dir.root()}, 1, "incorrect config file " + dir.root() + "\n", ""},
      {{"-configFile=" + dir.Path("bad-interval.json")},
       1,
       dir.Path("bad-interval.json") + ": invalid duration\n",
       ""},
      {{"-configFile"}, 2, "", "flag needs an argument: -configFile"},
      {{"-installDirs="}, 2, "", "value cannot be empty"},
      {{"-nosuch"}, 2, "", "flag provided but not defined: -nosuch"},
      {{"-h"}, 0, "", "Artifact access mode. Restricts where local file system artifacts can be located."},
      {{"-configFile", dir.Path("bad-mode.json")},
       1,
       "",
       "failed to validate script-based software updatable configuration: "
       "invalid artifact type - (Archive), must be either archive or plain\n"},
      {{"-logFile=", "-downloadRetryCount=-1"}, 1, "", "negative download retry count value - -1"},
      {{"-logFile=", "-broker=ssl://127.0.0.1:1", "-caCert="},
       1,
       "",
       "failed to create script-based software updatable: failed to load CA: "},
      // With the log in a file, a failed start says why on standard error too.
      {{"-logFile=" + dir.Path("log/su.log"), "-downloadRetryCount=-1"},
       1,
       "",
       "failed to validate script-based software updatable configuration: negative download retry count "
       "value - -1\n"},
      {{"-logFile=" + dir.Path("log/su.log"), "-broker=ssl://127.0.0.1:1", "-caCert="},
       1,
       "",
       "failed to create script-based software updatable: failed to load CA: "},
  };
  for (const auto& c : cases) {
    // Several rows begin with the same argument, such as -configFile, so the trace narrows a
    // failure down and the streamed output identifies the row.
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

// Calls LoadConfig directly, without a process, to fix how the settings file and the flags
// combine.
TEST(SoftwareConfigTest, InstallCommandAndDurations) {
  TempTree dir(std::map<std::string, std::string>{
      {"s.json", R"({"install": ["run", "y"], "downloadRetryInterval": "1m", "queryRetryCount": 0})"}});
  // The file gives the command run with y, and the single flag value is added behind it, giving
  // run y /opt/b. The text 1m in the file becomes one minute.
  auto a = LoadConfig({"zs", "-configFile", dir.Path("s.json"), "-install", "/opt/b"}, kVersion);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->su.Install, (Command{"run", {"y", "/opt/b"}}));
  EXPECT_EQ(a->su.DownloadRetryInterval, std::chrono::minutes(1));
  // Here nothing of the file's command remains: the two -install values become the arguments of
  // /bin/sh, in the order given. The one -installDirs value is split at the space into /a and /b.
  auto b = LoadConfig(
      {"zs", "-configFile", dir.Path("s.json"), "-install=/opt/a.sh", "-install=x", "-installDirs=/a /b"},
      kVersion);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->su.Install, (Command{"/bin/sh", {"/opt/a.sh", "x"}}));
  EXPECT_EQ(b->su.InstallDirs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(ParseConfigFilePath({"zs", "-configFile="}), "");
  // The argument after the flag is taken as its value even when it starts with a dash, and two
  // dashes work like one.
  EXPECT_EQ(ParseConfigFilePath({"zs", "--configFile", "-x"}), "-x");
}

TEST(SoftwareProgramTest, SigintEndsCleanlySigtermKeepsItsDefault) {
  auto broker = zavo::testing::MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A new directory for each signal, so the second agent does not start on the store of the
    // first.
    TempTree dir;
    ProcessUnderTest::Launch launch;
    launch.program = zavo::testing::BinPath("zavo-software");
    launch.args = {"-broker", (*broker)->address(), "-logFile=", "-storageLocation", dir.Path("store")};
    auto p = ProcessUnderTest::Start(launch);
    ASSERT_THAT(p, IsOk());
    // The signal must wait for this line, so that it meets an agent that is up and connected and
    // not one still starting.
    ASSERT_TRUE((*p)->WaitForOutput("ditto client subscribed", 20s)) << (*p)->output();
    EXPECT_TRUE((*p)->output().find(" [SU]      INFO    creating edge connector with configuration: ") !=
                std::string::npos);
    (*p)->Signal(sig);
    auto status = (*p)->Wait(20s);
    ASSERT_TRUE(status.has_value());
    // SIGINT wakes main from hub.Wait, which then closes the link and returns 0. SIGTERM is
    // neither blocked nor given to the hub, so the system kills the process: there is a
    // terminating signal instead of an exit code, and the disconnect line is never written.
    if (sig == SIGINT) {
      EXPECT_EQ(status->exit_code, 0);
      EXPECT_NE((*p)->output().find("disconnected from MQTT broker"), std::string::npos);
    } else {
      EXPECT_EQ(status->term_signal, SIGTERM);
      EXPECT_EQ((*p)->output().find("disconnected from MQTT broker"), std::string::npos);
    }
  }
}

// The agent against a broker and the played device-integration server, with stand-ins alone on its
// PATH.
class SoftwareStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = zavo::testing::MosquittoBroker::Start();
    ASSERT_THAT(broker, IsOk());
    broker_ = std::move(*broker);
    ASSERT_THAT(ddi_.Start(), IsOk());
    ASSERT_EQ(::mkfifo(dir_.Path("gate").c_str(), 0600), 0);
  }
  void TearDown() override {
    // A stand-in still waiting at the gate goes on to its end.
    const zavo::UniqueFd fd(::open(dir_.Path("gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) (void)!::write(fd.get(), "teardown\n", 9);
  }
  // An apt that waits at the gate while it installs, then writes on both streams.
  void AddSlowApt() {
    // The call is logged before the gate, so a test can see that an install has begun, and
    // "finished" comes after both writes, so that line also proves that writing did not end the
    // script. Other calls, such as an update, skip the gate and exit 0.
    const std::string calls = dir_.Path("calls.log");
    ASSERT_THAT(dir_.WriteFile("bin/apt",
                               "#!/bin/sh\necho \"apt $*\" >> " + calls +
                                   "\nif [ \"$1\" = install ]; then\n  read line < " + dir_.Path("gate") +
                                   "\n  echo \"apt writes on\"\n  echo \"apt writes on\" >&2\n"
                                   "  echo \"finished $line\" >> " +
                                   calls + "\nfi\nexit 0\n",
                               0755),
                IsOk());
  }
  void StartAgent() {
    ProcessUnderTest::Launch launch;
    launch.program = zavo::testing::BinPath("zavo-software");
    launch.args = {"-broker", broker_->address(), "-logFile=", "-storageLocation", dir_.Path("store")};
    launch.env = std::vector<std::string>{"PATH=" + dir_.Path("bin")};
    auto p = ProcessUnderTest::Start(launch);
    ASSERT_THAT(p, IsOk());
    agent_ = std::move(*p);
    ASSERT_TRUE(agent_->WaitForOutput("ditto client subscribed", 20s)) << agent_->output();
    auto connector = zavo::testing::MqttTestClient::Connect(broker_->address(), "connector");
    ASSERT_THAT(connector, IsOk());
    ASSERT_THAT((*connector)
                    ->Publish("edge/thing/response",
                              R"({"deviceId":"zavo:SN1","tenantId":"t","policyId":"p","clientId":"SN1",)"
                              R"("token":"tok","serverAddress":")" +
                                  ddi_.Url() + R"(","enterprise":"e"})"),
                IsOk());
  }
  // True once some feedback for the action is closed; an action without feedback counts as open.
  bool Closed(int64_t action) const {
    for (const auto& f : ddi_.Feedbacks())
      if (f.action_id == action && f.execution == "closed") return true;
    return false;
  }

  // Members are destroyed in reverse order, so the agent goes first, before the server, the broker
  // and the directory it uses.
  TempTree dir_;
  std::unique_ptr<zavo::testing::MosquittoBroker> broker_;
  zavo::testing::DdiServer ddi_;
  std::unique_ptr<ProcessUnderTest> agent_;
};

// A package manager never breaks off in the middle of a transaction: the stop leaves it to finish on
// its own, outside the agent's life, and the action stays open on the server.
TEST_F(SoftwareStopTest, AStopLeavesARunningPackageManagerToFinish) {
  AddSlowApt();
  ddi_.OfferDeployment("application", 51, R"({"name":"slow"})");
  StartAgent();
  ASSERT_TRUE(zavo::testing::WaitUntil(
      [&] { return dir_.Read("calls.log").find("apt install -y slow\n") != std::string::npos; }, 20s))
      << agent_->output();
  agent_->Signal(SIGINT);
  auto status = agent_->Wait(20s);
  ASSERT_TRUE(status.has_value()) << "the stop waits for the package manager";
  EXPECT_EQ(status->exit_code, 0);
  const std::string out = agent_->output();
  EXPECT_NE(out.find("apt install -y slow is still running and is left to finish on its own"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("disconnected from MQTT broker"), std::string::npos) << out;
  // This line would mean the agent's own task was still held up, as in the next test. Here the
  // task lets go of the package manager and ends in time.
  EXPECT_EQ(out.find("still running after the stop"), std::string::npos) << out;
  EXPECT_FALSE(Closed(51));
  // The package manager runs on: through the gate it writes on both streams, then ends as usual.
  const zavo::UniqueFd fd(::open(dir_.Path("gate").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "go\n", 3), 3);
  EXPECT_TRUE(zavo::testing::WaitUntil(
      [&] { return dir_.Read("calls.log").find("finished go\n") != std::string::npos; }, 20s))
      << dir_.Read("calls.log");
}

// Work held up in a network exchange keeps the stop a few seconds at most, and a second interrupt
// ends the agent at once, before its orderly end.
TEST_F(SoftwareStopTest, AStopHeldUpByTheServerEndsAfterItsWaitOrAtASecondInterrupt) {
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "second interrupt" : "one interrupt");
    // The server is shared by both passes, so requests are counted from here and those of the
    // first pass do not satisfy the wait.
    const size_t before = ddi_.http().RequestCount();
    // Queued before the agent starts, so that its first request is the one left without an answer.
    ddi_.http().Enqueue(zavo::testing::ScriptedResponse::Hold());
    StartAgent();
    ASSERT_TRUE(ddi_.http().WaitForRequests(before + 1, 20s));
    agent_->Signal(SIGINT);
    // Shows that the stop is under way before the second interrupt is sent. Two SIGINTs sent back
    // to back could merge into one while the first is pending.
    ASSERT_TRUE(agent_->WaitForOutput("ditto client disconnected", 20s)) << agent_->output();
    if (second) agent_->Signal(SIGINT);
    auto status = agent_->Wait(20s);
    ASSERT_TRUE(status.has_value()) << agent_->output();
    // Both ways out give 0: main's exit with tasks left, and the handler's exit when its counter
    // was already 1. Only the output tells them apart.
    EXPECT_EQ(status->exit_code, 0);
    const std::string out = agent_->output();
    if (second) {
      EXPECT_EQ(out.find("disconnected from MQTT broker"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("1 task(s) still running after the stop, ending without them"), std::string::npos)
          << out;
      EXPECT_NE(out.find("disconnected from MQTT broker"), std::string::npos) << out;
    }
    // Lets the held request go before the next pass queues its own.
    ddi_.http().ReleaseHeld();
  }
}

}  // namespace
}  // namespace zavo::software
