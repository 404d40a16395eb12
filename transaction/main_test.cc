// zavo-transaction as a whole: the real binary as a subprocess, a real broker, a test client in the
// connector's place, and stand-ins alone on PATH for the programs it runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "testing/broker_clients.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"
#include "transaction/testing/standins.h"

namespace zavo::transaction {
namespace {

using namespace std::chrono_literals;
using zavo::testing::ExitStatus;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;
using zavo::testing::ProcessUnderTest;
using zavo::testing::TempTree;

const std::string kBinary = zavo::testing::BinPath("zavo-transaction");
// The edge configuration the test client answers with. Its device ID "zavo:SN1" reappears as
// "zavo/SN1" in the Ditto topics, and the token carries the word TOPSECRET so that a test can
// search the log for it.
constexpr const char* kAnswer =
    R"({"deviceId":"zavo:SN1","tenantId":"zavo","policyId":"p","clientId":"SN1","token":"U2FsdGVkX1+TOPSECRET",)"
    R"("serverAddress":"https://ddi","prometheusAddress":"http://prom","enterprise":"ent"})";

// One run of the agent, started by the constructor and owned until the end of the test's scope.
class Program {
 public:
  Program(TempTree& tree, std::vector<std::string> args,
          const transaction::testing::StandinScripts& standins = {}) {
    ProcessUnderTest::Launch launch;
    launch.program = kBinary;
    launch.args = std::move(args);
    // The working directory is the temporary tree, so the default log path
    // "log/zavo-transaction.log" ends up there and tests read it back with tree.Read.
    launch.dir = tree.root();
    // Only the stand-ins can be found: whatever the agent is asked to run, nothing real runs.
    launch.env = std::vector<std::string>{"PATH=" + transaction::testing::WriteStandins(tree, standins)};
    auto p = ProcessUnderTest::Start(launch);
    // An EXPECT, because gtest's fatal ASSERT macros return a value expression and cannot be used
    // in a constructor.
    EXPECT_THAT(p, IsOk());
    if (p) process_ = std::move(*p);
  }
  ProcessUnderTest& operator*() { return *process_; }
  ProcessUnderTest* operator->() { return process_.get(); }
  // Waits at most 30 s. A process that is still running then fails the test, and the caller gets a
  // default ExitStatus instead of blocking for good.
  ExitStatus Exit() {
    auto s = process_->Wait(30s);
    EXPECT_TRUE(s.has_value());
    return s.value_or(ExitStatus{});
  }

 private:
  std::unique_ptr<ProcessUnderTest> process_;
};

TEST(TransactionProgram, StartFailuresAndTheirExitStatuses) {
  TempTree tree;
  ASSERT_THAT(tree.WriteFile("array.json", "[1]"), IsOk());
  ASSERT_THAT(tree.WriteFile("broken.json", "{nope"), IsOk());
  ASSERT_THAT(tree.WriteFile("size0.json", R"({"logFileSize":0})"), IsOk());
  ASSERT_EQ(::mkfifo(tree.Path("fifo.json").c_str(), 0600), 0);
  // The link itself is harmless; only a check that follows it to the device can refuse this file
  // as "not a regular file".
  ASSERT_THAT(tree.Symlink("zero.json", "/dev/zero"), IsOk());
  ASSERT_THAT(tree.MakeDir("dir.json"), IsOk());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // standard output, exactly
    std::string err;  // a regular expression for standard error
  };
  // Messages on standard error are stamped to the second and followed by one blank, unlike log
  // lines, which carry microseconds and two blanks.
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // In the first row -version wins over a settings file that is not JSON: the run prints the
  // version and exits with 0. In the patterns, (?s:.*) may span lines while [^\n]+ stays within
  // one.
  const Case cases[] = {
      {{"-version", "-configFile", tree.Path("broken.json")}, 0, "1morva.0.3.3.i0\n", ""},
      {{"--version=true"}, 0, "1morva.0.3.3.i0\n", ""},
      {{"-h"},
       0,
       "",
       R"(Usage of zavo-transaction:\n(?s:.*)-password string\n\s+Password for authorized local client\n(?s:.*))"},
      {{"-help"}, 0, "", "Usage of zavo-transaction:\n(?s:.*)"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of zavo-transaction:\n(?s:.*)"},
      {{"-logFileSize", "big"}, 2, "", R"(invalid value "big" for flag -logFileSize: (?s:.*))"},
      {{"-broker="}, 1, "", stamp + "Could not parse arguments: broker is missing\n"},
      {{"-clientKey", "k"},
       1,
       "",
       stamp + "Could not parse arguments: either both client MQTT certificate and key must be set or none "
               "of them\n"},
      {{"-configFile", tree.Path("size0.json")},
       1,
       "",
       stamp + "Could not parse arguments: logFileSize <= 0\n"},
      {{"-configFile", tree.Path("array.json")},
       1,
       "",
       stamp + "Could not parse arguments: provided configuration file '" +
           RE2::QuoteMeta(tree.Path("array.json")) + "' is not a valid JSON: [^\n]+\n"},
      // Neither blocks on a FIFO without a writer nor reads /dev/zero without end; a directory is no
      // settings file either.
      {{"-configFile", tree.Path("fifo.json")},
       1,
       "",
       stamp + "Could not parse arguments: error reading configuration file: " +
           RE2::QuoteMeta(tree.Path("fifo.json")) + ": open " + RE2::QuoteMeta(tree.Path("fifo.json")) +
           ": not a regular file\n"},
      {{"-configFile", tree.Path("dir.json")},
       1,
       "",
       stamp + "Could not parse arguments: error reading configuration file: " +
           RE2::QuoteMeta(tree.Path("dir.json")) + ": open " + RE2::QuoteMeta(tree.Path("dir.json")) +
           ": not a regular file\n"},
      {{"-configFile", tree.Path("zero.json")},
       1,
       "",
       stamp + "Could not parse arguments: error reading configuration file: " +
           RE2::QuoteMeta(tree.Path("zero.json")) + ": open " + RE2::QuoteMeta(tree.Path("zero.json")) +
           ": not a regular file\n"},
  };
  // The runs share one tree, so the check after the loop that no log file exists covers them all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Program p(tree, c.args);
    EXPECT_EQ(p.Exit().exit_code, c.code);
    EXPECT_EQ(p->out(), c.out);
    // FullMatch covers the whole of standard error, so an additional line fails the case as much
    // as a missing one. An empty pattern demands silence.
    EXPECT_TRUE(RE2::FullMatch(p->err(), c.err)) << p->err();
    EXPECT_EQ(p->err().find("qtvbrxhz"), std::string::npos) << "the password default is never shown";
  }
  EXPECT_FALSE(FileExists(tree.Path("log/zavo-transaction.log")))
      << "nothing is logged before the log is open";
}

TEST(TransactionProgram, UnreachableBrokerEndsWithStatusOne) {
  TempTree tree;
  const zavo::testing::ClosedPort closed;
  const std::string broker = closed.tcp_address();
  Program p(tree, {"-broker", broker});
  EXPECT_EQ(p.Exit().exit_code, 1);
  const std::string log = tree.Read("log/zavo-transaction.log");
  // The prefix of a log line: microseconds, then the tag set off by two blanks on each side. The
  // level word follows, padded so that the messages line up.
  const std::string line = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}  \[zavo-transaction\]  )";
  // The whole log is matched, which pins the four lines and their order: start, request for the
  // configuration, error, exit. QuoteMeta keeps the dots of the address from matching any
  // character.
  EXPECT_TRUE(RE2::FullMatch(log, line + "INFO   Starting zavo transaction 1morva\\.0\\.3\\.3\\.i0\n" + line +
                                      "INFO   Retrieve edge configuration from '" + RE2::QuoteMeta(broker) +
                                      "'\n" + line + "ERROR  Error creating edge connector: [^\n]+\n" + line +
                                      "INFO   Exiting\\.\\.\\.\n"))
      << log;
}

// A start that fails says why on standard error too, where a service manager's journal sees it, and so
// does a settings file that does not exist (the start goes on without it).
TEST(TransactionProgram, AFailedStartAndAMissingSettingsFileReachStandardError) {
  TempTree tree;
  const zavo::testing::ClosedPort closed;
  const std::string missing = tree.Path("none.json");
  // Two things go wrong in this run, but only the second ends it: the missing file is reported,
  // the start goes on, and the closed port then leads to status 1.
  Program p(tree, {"-broker", closed.tcp_address(), "-configFile", missing});
  EXPECT_EQ(p.Exit().exit_code, 1);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(RE2::FullMatch(p->err(), stamp + "Provided configuration file \"" + RE2::QuoteMeta(missing) +
                                           "\" does not exist\n" + stamp +
                                           "Error creating edge connector: [^\n]+\n"))
      << p->err();
  const std::string log = tree.Read("log/zavo-transaction.log");
  // The same message is in the log at level WARN, so it is written twice: to standard error and to
  // the log file.
  EXPECT_NE(log.find("WARN   Provided configuration file \"" + missing + "\" does not exist"),
            std::string::npos)
      << log;
}

// The level word decides which lines are written; any unknown word means ERROR only.
TEST(TransactionProgram, LevelWords) {
  const zavo::testing::ClosedPort closed;
  const std::string broker = closed.tcp_address();
  struct Case {
    const char* level;
    bool info;
  };
  // "Trace" with a capital letter must still let INFO lines through, which shows that case does
  // not matter. The failed connection supplies an ERROR line at every level, and the start message
  // serves as the INFO probe.
  for (const Case& c : {Case{"warn", false}, Case{"WARNING", false}, Case{"bogus", false}, Case{"info", true},
                        Case{"Trace", true}}) {
    // A tree for each round, so that the search never finds lines an earlier level left behind.
    TempTree tree;
    Program p(tree, {"-broker", broker, "-logLevel", c.level});
    EXPECT_EQ(p.Exit().exit_code, 1);
    const std::string log = tree.Read("log/zavo-transaction.log");
    EXPECT_NE(log.find("ERROR  Error creating edge connector"), std::string::npos) << c.level;
    EXPECT_EQ(log.find("INFO   Starting zavo transaction") != std::string::npos, c.info) << c.level << log;
  }
}

TEST(TransactionProgram, LogGoesToStandardErrorWhenItsDirectoryCannotBeMade) {
  TempTree tree;
  // A regular file in the place of a parent directory makes creating the log directory fail even
  // for root, which missing permissions would not.
  ASSERT_THAT(tree.WriteFile("plain-file", "x"), IsOk());
  const zavo::testing::ClosedPort closed;
  const std::string broker = closed.tcp_address();
  Program p(tree, {"-broker", broker, "-logFile", tree.Path("plain-file/sub/x.log")});
  EXPECT_EQ(p.Exit().exit_code, 1);
  // A partial match, since the later lines of the failed start go to standard error as well.
  EXPECT_TRUE(RE2::PartialMatch(
      p->err(), R"(\d\d:\d\d:\d\d\.\d{6}  \[zavo-transaction\]  INFO   Starting zavo transaction )"))
      << p->err();
}

// Whether a process of the group still runs (zombies waiting for their parent do not count).
bool GroupRuns(pid_t group) {
  bool runs = false;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      // Entries of /proc that are not processes have no readable stat file, and a process may end
      // between the listing and the open; both are passed over here.
      if (!std::getline(in, stat)) continue;
      // "pid (comm) state ppid pgrp ...": comm may hold blanks, so read from its closing parenthesis.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      long ppid = 0, pgrp = 0;
      // For "7 (a) b) S 1 7 ..." the last parenthesis is the one before S, so this reads state S,
      // parent 1 and group 7. Searching for the first one would have read "b)" as the state.
      if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') runs = true;
    }
    closedir(d);
  }
  return runs;
}

class TransactionWithBroker : public zavo::testing::BrokerWithConnector {
 protected:
  void SetUp() override { StartBrokerAndConnector({"edge/thing/request", "e"}); }
  // The log goes to log/t.log here, not to the default path; Log() and the rotation test rely on
  // that name.
  std::vector<std::string> Args(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-broker", broker_->address(), "-logFile", tree_.Path("log/t.log")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Plays the connector: waits for the agent's request and answers it.
  void AnswerRequest(const std::string& answer = kAnswer) {
    // A fatal assertion in a helper leaves only the helper. The calling test goes on and then
    // fails at its next wait.
    ASSERT_EQ(connector_->WaitForMessages("edge/thing/request", 1, 20s).size(), 1u);
    ASSERT_THAT(connector_->Publish("edge/thing/response", answer), IsOk());
  }
  std::string Log() { return tree_.Read("log/t.log"); }
  // Waits until the feature is connected, then asks for a diagnosis.
  void AskForDiagnosis() {
    // Polls for up to 10 s (200 times 50 ms). A broker drops a message nobody has subscribed to,
    // so a command published before the feature is connected would be lost and the test would wait
    // in vain.
    for (int i = 0; i < 200 && Log().find("'transaction' feature connect successfully") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(Log().find("'transaction' feature connect successfully"), std::string::npos) << Log();
    // json_str is a text that itself holds JSON, hence the escaped quotes inside the raw string.
    // Its req_id "r-42" is what the result message must bring back.
    const std::string command =
        R"({"topic":"zavo/SN1/things/live/messages/diagnosis","headers":{"content-type":"application/json",)"
        R"("correlation-id":"m-1"},"path":"/features/transaction/inbox/messages/diagnosis",)"
        R"("value":{"event_type":202,"json_str":"{\"req_id\":\"r-42\",\"intelligent_diagnosis\":\"1\"}"}})";
    ASSERT_THAT(connector_->Publish("command///req/m-1/diagnosis", command), IsOk());
  }

  TempTree tree_;
};

TEST_F(TransactionWithBroker, SigtermBeforeAnyConfigurationEndsCleanlyWithZero) {
  Program p(tree_, Args());
  // The request proves that the agent is connected and waiting. It is left unanswered, so the
  // signal arrives while no feature has a configuration.
  ASSERT_EQ(connector_->WaitForMessages("edge/thing/request", 1, 20s).size(), 1u);
  p->Signal(SIGTERM);
  EXPECT_EQ(p.Exit().exit_code, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("INFO   Disconnected from MQTT broker\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("INFO   Exiting...\n")) << log;
}

TEST_F(TransactionWithBroker, CloudDiagnosisComesBackAsALiveMessage) {
  // The connect and disconnect lines checked below are written at TRACE, so the test needs that
  // level.
  Program p(tree_, Args({"-logLevel", "trace"}));
  AnswerRequest();
  AskForDiagnosis();
  auto sent = connector_->WaitForMessages("e", 1, 20s);
  ASSERT_EQ(sent.size(), 1u) << Log();
  EXPECT_EQ(
      sent[0].payload,
      R"({"topic":"zavo/SN1/things/live/messages/diagnosis","headers":{"content-type":"application/json",)"
      R"("response-required":false},"path":"/features/transaction/outbox/messages/diagnosis",)"
      R"("value":{"req_id":"r-42","result":"diag-out"}})");
  EXPECT_EQ(tree_.Read("calls.log"), "sys-diagnostic -q\n");

  p->Signal(SIGTERM);
  EXPECT_EQ(p.Exit().exit_code, 0);
  const std::string log = Log();
  EXPECT_NE(log.find("TRACE  Connect to device 'zavo:SN1'"), std::string::npos) << log;
  EXPECT_NE(log.find("TRACE  Disconnect to device 'zavo:SN1'"), std::string::npos) << log;
  EXPECT_NE(log.find("Subscribe [edge/thing/response]: msg:DeviceID:zavo:SN1 "), std::string::npos);
  // This means something only because the answer that contains the token was itself logged, as the
  // line checked just before shows.
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos) << "the token is never logged";
  EXPECT_TRUE(log.ends_with("INFO   Exiting...\n"));
}

// Over a plain connection to its broker the agent does its work without TLS, digests or HTTP, so it never
// loads OpenSSL, which would cost the process its own copy of its relocated data; no program of the suite
// loads libcurl.
TEST_F(TransactionWithBroker, WorksWithoutLoadingOpenSslOrLibcurl) {
  Program p(tree_, Args());
  AnswerRequest();
  AskForDiagnosis();
  // The result must have arrived before the mappings are read: by then the connection, the command
  // and the tool's run have all had their chance to load a library.
  ASSERT_EQ(connector_->WaitForMessages("e", 1, 20s).size(), 1u) << Log();
  // Read while the agent still runs, since the mappings are gone once it has exited.
  auto maps = zavo::ReadFile("/proc/" + std::to_string(p->pid()) + "/maps");
  ASSERT_THAT(maps, IsOk());
  // These are beginnings of file names, so a version suffix such as "/libcrypto.so.3" is found as
  // well.
  for (const char* library : {"/libcrypto.so", "/libssl.so", "/libcurl"})
    EXPECT_EQ(maps->find(library), std::string::npos) << library << " is loaded:\n" << *maps;
  p->Signal(SIGTERM);
  EXPECT_EQ(p.Exit().exit_code, 0);
}

// A diagnosis tool that never ends holds up the stop for a bounded time only: at SIGTERM its process
// group is asked to end, and killed when it is still there 5 s later; the agent then exits as usual.
struct HangingTool {
  const char* name;
  const char* script;  // "{pid}" stands for the file the tool writes its process ID to
  // How the agent's error line names the signal that ended the tool, which tells the polite end
  // from the kill.
  const char* ended;
};

// gtest finds this overload by its name and prints the case by it; otherwise it would dump the
// bytes of the struct.
void PrintTo(const HangingTool& tool, std::ostream* os) { *os << tool.name; }

class TransactionStop : public TransactionWithBroker, public ::testing::WithParamInterface<HangingTool> {};

TEST_P(TransactionStop, SigtermEndsADiagnosisToolThatHangs) {
  const std::string pid_file = tree_.Path("tool.pid");
  transaction::testing::StandinScripts standins;
  standins.diagnostic = GetParam().script;
  // The 5 is the length of "{pid}". Every script must contain the placeholder, because replace
  // throws when find returns npos.
  standins.diagnostic.replace(standins.diagnostic.find("{pid}"), 5, "'" + pid_file + "'");
  Program p(tree_, Args(), standins);
  AnswerRequest();
  AskForDiagnosis();
  // Waits up to 20 s for the tool to write its process ID. Without that proof SIGTERM could reach
  // the agent before the tool runs, and the test would say nothing about a hanging one.
  for (int i = 0; i < 400 && tree_.Read("tool.pid").empty(); ++i) std::this_thread::sleep_for(50ms);
  const std::string pid_text(TrimSpace(tree_.Read("tool.pid")));
  ASSERT_FALSE(pid_text.empty()) << Log();
  p->Signal(SIGTERM);
  EXPECT_EQ(p.Exit().exit_code, 0);
  // Used below as a process group ID as well, which fits only while the agent starts the tool as
  // the leader of a group of its own.
  const pid_t tool = std::stoi(pid_text);
  // Whatever happened, nothing of the tool is left behind.
  const bool tool_left = GroupRuns(tool);
  // The negative number signals the whole group, so children of the script go too. This comes
  // before the expectation, so that a failing run leaves no endless process on the machine.
  if (tool_left) ::kill(-tool, SIGKILL);
  EXPECT_FALSE(tool_left);
  const std::string log = Log();
  EXPECT_NE(log.find(std::string("ERROR  Error running command: sys-diagnostic, args: [-q], err: ") +
                     GetParam().ended),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("INFO   Exiting...\n")) << log;
}

// With exec, sleep takes over the shell's process ID and dies of SIGTERM itself. In the second
// script the ignored signal is inherited by each sleep as well, so only SIGKILL ends the group.
// The names become part of the test names and must therefore be alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Tools, TransactionStop,
    ::testing::Values(HangingTool{"EndsOnSigterm", "echo $$ > {pid}; exec sleep 1000", "signal: terminated"},
                      HangingTool{"IgnoresSigterm",
                                  "trap '' TERM; echo $$ > {pid}; while :; do sleep 1; done",
                                  "signal: killed"}),
    [](const ::testing::TestParamInfo<HangingTool>& info) { return std::string(info.param.name); });

TEST_F(TransactionWithBroker, LogRotatesAndCompressesBySize) {
  // Rotate at 1 MiB and keep two old files. No level is given, so the test relies on the default
  // one writing DEBUG lines.
  Program p(tree_, Args({"-logFileSize", "1", "-logFileCount", "2"}));
  AnswerRequest();
  // Every command for another feature is logged at DEBUG with an excerpt of its envelope (some 300 bytes).
  const std::string filler(1000, 'x');
  // The path names another feature, so the agent logs the command and runs no operation.
  const std::string command =
      R"({"topic":"zavo/SN1/things/live/messages/x","path":"/features/Metrics/inbox/messages/x",)"
      R"("value":")" +
      filler + R"("})";
  auto rotated = [&] {
    std::vector<std::string> gz;
    if (DIR* d = opendir(tree_.Path("log").c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Only finished archives count: a file that has been renamed but not yet compressed lacks
        // the .gz ending.
        if (RE2::FullMatch(n, R"(t-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")) gz.push_back(n);
      }
      closedir(d);
    }
    return gz;
  };
  // At some 300 bytes a line, 1 MiB takes about 3,500 messages, so two rotations need about 7,000,
  // or 70 rounds of 100. The limit of 300 rounds leaves room for commands published before the
  // feature has subscribed, which are lost.
  for (int i = 0; i < 300 && rotated().size() < 2; ++i) {
    for (int k = 0; k < 100; ++k) ASSERT_THAT(connector_->Publish("command///req/f/x", command), IsOk());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rotated().size(), 2u);
  struct stat st{};
  ASSERT_EQ(::stat(tree_.Path("log/t.log").c_str(), &st), 0);
  // The file still being written must keep to the limit too: 1 << 20 is 1,048,576 bytes.
  EXPECT_LE(st.st_size, 1 << 20);
  p->Signal(SIGTERM);
  EXPECT_EQ(p.Exit().exit_code, 0);
}

}  // namespace
}  // namespace zavo::transaction
