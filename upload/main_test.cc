// zavo-upload as a whole: settings, flags and start-up checks, the log, and the orderly stop on SIGINT
// and SIGTERM, on the real binary against a real broker and a loopback upload endpoint. The test's own
// client plays the connector (the edge configuration) and the twin.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/fs.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"
#include "testing/upload_fake.h"
#include "testing/wait.h"

namespace zavo::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zavo::testing::ProcessUnderTest;
using zavo::testing::TempTree;

// Upper limit of each wait, which ends sooner when its event comes. It is shorter than the 30s
// stopTimeout used below, so an agent that sat out that timeout would fail the test.
constexpr auto kWait = 20s;

// TMPDIR points into the test's own tree, so the temporary files of one test stay apart from those
// of another.
ProcessUnderTest::Launch Program(std::vector<std::string> args, const std::string& dir) {
  ProcessUnderTest::Launch launch;
  launch.program = zavo::testing::BinPath("zavo-upload");
  launch.args = std::move(args);
  launch.dir = dir;
  launch.extra_env = {"TMPDIR=" + dir};
  return launch;
}

// Each case runs the real program to its end. The status tells the stage: 2 when the flag parser
// refuses, 1 when the file, a time, Validate or a later start step does, 0 for -version and -h.
TEST(UploadProgramTest, RefusedSettingsEndItWithTheirMessageAndStatus) {
  // The files fail at different depths: one is not complete JSON, others hold a value of the wrong
  // kind or spelling. "a-file" is a regular file that a later case uses as if it were a directory,
  // so that the log cannot be created below it.
  TempTree dir({{"broken.json", "{"},
                {"strict-capital.json", R"({"files": "/var/log/*", "mode": "Strict"})"},
                {"empty-mode.json", R"({"mode": ""})"},
                {"number-period.json", R"({"mode": "lax", "period": 5})"},
                {"bad-period.json", R"({"mode": "lax", "period": "5 minutes"})"},
                {"number-time.json", R"({"mode": "lax", "activeFrom": 5})"},
                {"a-file", "x"}});
  // Lets Validate pass without a glob, so that a case reaches the check it is named for instead of
  // stopping at the missing 'files'.
  const std::string lax = "-mode=lax";
  // Cases that get as far as connecting name port 1 on the loopback address, where no broker is
  // expected, so the connection fails without leaving the machine.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string out, err;  // texts the stream must hold
  } cases[] = {
      {"defaults",
       {},
       1,
       "",
       "Files glob not specified. To permit unrestricted file upload set 'mode' property to 'lax'.\n"},
      {"empty mode in the file is none",
       {"-configFile", dir.Path("empty-mode.json")},
       1,
       "",
       "Files glob not specified."},
      {"version before the file",
       {"-configFile", dir.Path("broken.json"), "-version"},
       0,
       "1morva.0.3.3.i0\n",
       ""},
      {"broken file", {"-configFile", dir.Path("broken.json")}, 1, "", "Error reading config file: "},
      {"directory for the file",
       {lax, "-configFile", dir.root()},
       1,
       "",
       "Error reading config file: open " + dir.root() + ": not a regular file\n"},
      {"mode letter case in the file",
       {"-configFile", dir.Path("strict-capital.json")},
       1,
       "",
       "Error reading config file: invalid value 'Strict' for property 'mode' - accepted values are "
       "'strict', 'lax' and "
       "'scoped'\n"},
      {"mode letter case as a flag",
       {"-files=/var/log/*", "-mode=Strict"},
       2,
       "",
       "accepted values are 'strict', 'lax' and 'scoped'"},
      {"duration of another kind",
       {"-configFile", dir.Path("number-period.json")},
       1,
       "",
       "Error reading config file: invalid duration\n"},
      {"duration that does not parse",
       {"-configFile", dir.Path("bad-period.json")},
       1,
       "",
       "Error reading config file: time: invalid duration \"5 minutes\"\n"},
      {"duration flag", {lax, "-stopTimeout=soon"}, 2, "", "parse error"},
      {"period zero", {lax, "-period=0s"}, 1, "", "Period should be larger than zero!\n"},
      {"time flag", {lax, "-activeFrom=yesterday"}, 1, "", "Failed to parse time flag: "},
      {"time of another kind in the file",
       {"-configFile", dir.Path("number-time.json")},
       1,
       "",
       "Failed to parse time flag: "},
      {"time beyond the clock",
       {lax, "-activeTill=2999-01-01T00:00:00Z"},
       1,
       "",
       "Failed to parse time flag: "},
      {"window backwards",
       {lax, "-activeFrom=2026-01-02T15:04:05Z", "-activeTill=2026-01-02T15:04:04Z"},
       1,
       "",
       "'activeFrom' time should be before 'activeTill' time\n"},
      {"certificate without key",
       {lax, "-cert=/x/cert.pem"},
       1,
       "",
       "Either both client MQTT certificate and key must be set or none of them.\n"},
      {"malformed pattern", {"-files=/var/log/[", "-mode=strict"}, 1, "", "syntax error in pattern\n"},
      {"unknown flag", {"-nosuch"}, 2, "", "flag provided but not defined: -nosuch"},
      {"help", {"-h"}, 0, "", "  'scoped' - allows upload of any files that match the 'files' glob filter"},
      {"log directory",
       {lax, "-logFile=" + dir.Path("a-file/log/zavo-upload.log")},
       1,
       "",
       "Failed to initialize logger:  "},
      {"no broker", {lax, "-logFile=", "-broker=tcp://127.0.0.1:1"}, 1, "", " [UPLOAD] ERROR   "},
      // With the log in a file, standard error still says why the start failed and which settings file
      // does not exist.
      {"no broker, log in a file",
       {lax, "-logFile=" + dir.Path("log/u.log"), "-broker=tcp://127.0.0.1:1"},
       1,
       "",
       "cannot connect to the local broker: "},
      {"missing settings file, log in a file",
       {lax, "-configFile", dir.Path("none.json"), "-logFile=" + dir.Path("log/u.log"),
        "-broker=tcp://127.0.0.1:1"},
       1,
       "",
       "open " + dir.Path("none.json") + ": "},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message below, since the loop shares the same lines between
    // all cases.
    SCOPED_TRACE(c.name);
    auto p = ProcessUnderTest::Start(Program(c.args, dir.root()));
    ASSERT_THAT(p, IsOk());
    auto status = (*p)->Wait(kWait);
    // A program that is still running after the wait stops the whole test here; a wrong status or
    // text below is only recorded, and the next case still runs.
    ASSERT_TRUE(status.has_value()) << (*p)->output();
    EXPECT_EQ(status->exit_code, c.code) << (*p)->output();
    // The two streams are compared apart and by substring, so a case needs to name only the
    // telling part of a message and the time stamp in front does not matter.
    EXPECT_THAT((*p)->out(), ::testing::HasSubstr(c.out));
    EXPECT_THAT((*p)->err(), ::testing::HasSubstr(c.err));
  }
  // Failed checks go out through the default log: date and time in front, no level word.
  auto p = ProcessUnderTest::Start(Program({"-mode=lax", "-period=0s"}, dir.root()));
  // The period of zero parses as a flag and is refused by Validate, which runs before the
  // configured log is set up; that is why the message takes the default log's form.
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE((*p)->Wait(kWait).has_value());
  // MatchesRegex must match the whole text, unlike the substring checks above, so this also shows
  // that the message is the one and only line on standard error.
  EXPECT_THAT(
      (*p)->err(),
      ::testing::MatchesRegex(
          "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Period should be larger than zero!\n"));
}

// The client certificate, its key and the CA file are read when the broker connection is made, whatever
// the broker's scheme: a missing or broken file ends the start with its reason and status 1.
TEST(UploadProgramTest, BrokerCertificateFilesAreCheckedWhateverTheScheme) {
  // Two pairs are made so that a sound key which belongs to another certificate is at hand;
  // junk.pem can be read but holds no PEM block.
  TempTree dir;
  ASSERT_THAT(dir.WriteFile("junk.pem", "not a certificate\n"), IsOk());
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "client"), IsOk());
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "other"), IsOk());
  const std::string cert = dir.Path("client.crt"), key = dir.Path("client.key");
  // The prefix TlsSettings puts before the reason of a bad pair, with both paths in it. A change
  // of that format string must be repeated here.
  const auto pair = [](const std::string& c, const std::string& k) {
    return "error reading x509 key pair files(\"" + c + ", " + k + "\") - ";
  };
  // The schemes vary between plain and TLS on purpose, as the files are to be checked under each.
  // The two CA cases carry a sound pair, because TlsSettings checks the pair first and would
  // otherwise report that.
  struct Case {
    std::string name;
    std::string broker;
    std::vector<std::string> files;  // -cert, -key and -caCert flags
    std::string err;
  } cases[] = {
      {"certificate missing",
       "tcp",
       {"-cert=" + dir.Path("none.crt"), "-key=" + key},
       pair(dir.Path("none.crt"), key) + "open " + dir.Path("none.crt") + ": No such file or directory"},
      {"certificate not PEM",
       "tcp",
       {"-cert=" + dir.Path("junk.pem"), "-key=" + key},
       pair(dir.Path("junk.pem"), key) + "failed to find any PEM data in certificate input"},
      {"key missing",
       "mqtt",
       {"-cert=" + cert, "-key=" + dir.Path("none.key")},
       pair(cert, dir.Path("none.key")) + "open " + dir.Path("none.key") + ": No such file or directory"},
      {"key of another certificate",
       "tcp",
       {"-cert=" + cert, "-key=" + dir.Path("other.key")},
       pair(cert, dir.Path("other.key")) + "private key does not match public key"},
      {"certificate missing under TLS",
       "ssl",
       {"-cert=" + dir.Path("none.crt"), "-key=" + key},
       pair(dir.Path("none.crt"), key) + "open " + dir.Path("none.crt") + ": No such file or directory"},
      {"CA file missing",
       "tcp",
       {"-cert=" + cert, "-key=" + key, "-caCert=" + dir.Path("none.pem")},
       "error reading CA certificate file \"" + dir.Path("none.pem") + "\" - open " + dir.Path("none.pem") +
           ": No such file or directory"},
      {"CA file without certificates",
       "tcp",
       {"-cert=" + cert, "-key=" + key, "-caCert=" + dir.Path("junk.pem")},
       "cannot append CA certificate loaded from \"" + dir.Path("junk.pem") + "\" to pool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No broker listens at this address and none is needed: the expected text is about the files,
    // not about a failed connection. The empty -logFile sends the log to standard error, where the
    // lines below look for it.
    std::vector<std::string> args = {"-mode=lax", "-logFile=", "-broker=" + c.broker + "://127.0.0.1:1"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    auto p = ProcessUnderTest::Start(Program(args, dir.root()));
    ASSERT_THAT(p, IsOk());
    auto status = (*p)->Wait(kWait);
    ASSERT_TRUE(status.has_value()) << (*p)->output();
    EXPECT_EQ(status->exit_code, 1) << (*p)->output();
    // The tag and level show that the reason went through the configured logger, so the start had
    // passed Validate and the log set-up.
    EXPECT_THAT((*p)->err(), ::testing::HasSubstr(" [UPLOAD] ERROR   "));
    EXPECT_THAT((*p)->err(), ::testing::HasSubstr(c.err));
  }
}

// A broker, a loopback endpoint and the test's client on "edge/thing/request" (the connector's side)
// and "e" (the twin's side).
class UploadProgramRun : public ::testing::Test {
 protected:
  // The order matters: the client needs the broker's address, and it subscribes before an agent
  // runs, so that the agent's first request is not missed. A fatal failure here makes googletest
  // skip the test body.
  void SetUp() override {
    auto b = zavo::testing::MosquittoBroker::Start();
    ASSERT_THAT(b, IsOk());
    broker_ = std::move(*b);
    auto c = zavo::testing::MqttTestClient::Connect(broker_->address());
    ASSERT_THAT(c, IsOk());
    client_ = std::move(*c);
    ASSERT_THAT(client_->Subscribe("edge/thing/request"), IsOk());
    ASSERT_THAT(client_->Subscribe("e"), IsOk());
    ASSERT_THAT(endpoint_.Start(), IsOk());
  }

  // Starts the agent (through the wrapper's command line when one is given, the agent's after it) and
  // answers its edge-configuration request; returns once it created its feature.
  std::unique_ptr<ProcessUnderTest> StartAgent(std::vector<std::string> args,
                                               std::vector<std::string> wrapper = {}) {
    // Added here so that no test has to repeat it; the broker's address is known only once SetUp
    // has run.
    args.insert(args.begin(), {"-broker", broker_->address()});
    ProcessUnderTest::Launch launch = Program(std::move(args), dir_.root());
    // The program goes to the front first and the wrapper's words before it, so a wrapper {W, x}
    // and an agent P with argument a give the command W x P a. Swapping the two inserts would put
    // P ahead of the wrapper's own words.
    if (!wrapper.empty()) {
      launch.args.insert(launch.args.begin(), launch.program);
      launch.args.insert(launch.args.begin(), wrapper.begin() + 1, wrapper.end());
      launch.program = wrapper[0];
    }
    auto p = ProcessUnderTest::Start(launch);
    // The ASSERT macros need a function returning void, so a failed start is recorded here and
    // reported as a null pointer, which each caller checks.
    EXPECT_THAT(p, IsOk());
    if (!p) return nullptr;
    // The client keeps the messages of earlier agents, so the count to wait for grows with each
    // start: the second agent in a test is answered only after the second request.
    const size_t requests = client_->WaitForMessages("edge/thing/request", ++agents_, kWait).size();
    EXPECT_EQ(requests, agents_) << (*p)->output();
    // The upload address reaches the agent this way: 'logUploadUrl' is the loopback endpoint, and
    // no test has to pass -uploadUrl.
    const json edge = {{"deviceId", "zavo:SN1"},
                       {"tenantId", "t1"},
                       {"policyId", "p1"},
                       {"logUploadUrl", endpoint_.Url()},
                       {"prometheusAddress", "ignored"}};
    EXPECT_THAT(client_->Publish("edge/thing/response", edge.dump()), IsOk());
    // The readiness signal is a log line in the captured output, so callers pass an empty
    // -logFile; with the log in a file this wait would run out.
    EXPECT_TRUE((*p)->WaitForOutput("ditto client connected", kWait)) << (*p)->output();
    return std::move(*p);
  }

  // What a wrapper said when it could not run /bin/true; empty when it could.
  static std::string WrapperFails(const std::vector<std::string>& wrapper) {
    // Tries the wrapper with /bin/true in the agent's place, so that a machine without the needed
    // rights skips the test instead of failing it.
    ProcessUnderTest::Launch probe;
    probe.program = wrapper[0];
    probe.args.assign(wrapper.begin() + 1, wrapper.end());
    probe.args.push_back("/bin/true");
    auto p = ProcessUnderTest::Start(probe);
    // Not startable, not ended in time and ended with another status each give a text that is not
    // empty, and the caller prints it as the reason for skipping. A wrapper script whose mount
    // fails shows up here as status 77.
    if (!p) return p.error().message();
    auto done = (*p)->Wait(kWait);
    if (!done.has_value()) return "no exit within the wait";
    return done->exit_code == 0 ? "" : fmt::format("status {}: {}", done->exit_code, (*p)->output());
  }

  // The twin commands the agent sent for a path.
  std::vector<json> Twin(const std::string& path, size_t n) {
    // Returns what was found even when the wait ran out, so callers check the size. It may also
    // return more than n messages; a caller that expects exactly one notices a second that had
    // already come.
    std::vector<json> out;
    (void)zavo::testing::WaitUntil(
        [&] {
          // Each poll scans all messages from the start again, so what the last poll collected
          // must go or it would be counted twice.
          out.clear();
          for (const auto& m : client_->messages()) {
            if (m.topic != "e") continue;
            // With exceptions off, a payload that is not JSON gives a discarded value, which is no
            // object and is skipped below.
            const json env = json::parse(m.payload, nullptr, false);
            if (env.is_object() && env.value("path", "") == path) out.push_back(env);
          }
          return out.size() >= n;
        },
        kWait);
    return out;
  }

  // A cloud command to the feature's inbox, as the connector delivers it (no reply wanted).
  void Operation(const std::string& feature, const std::string& op, const json& value) {
    // For the feature "AutoUploadable" and the operation "start" the path is
    // /features/AutoUploadable/inbox/messages/start, the correlation id m-start and the MQTT topic
    // command///req/m-start/start. The id repeats for each call of one operation; tests tell
    // uploads apart by req_id.
    const json env = {{"topic", "zavo/SN1/things/live/messages/" + op},
                      {"headers", {{"correlation-id", "m-" + op}, {"content-type", "application/json"}}},
                      {"path", "/features/" + feature + "/inbox/messages/" + op},
                      {"value", value}};
    // In this helper a fatal failure leaves only the helper, and the calling test goes on.
    ASSERT_THAT(client_->Publish("command///req/m-" + op + "/" + op, env.dump()), IsOk());
  }

  // Members are destroyed in reverse order, so the endpoint and the client go before the broker,
  // and the directory goes last. The agents are locals of the test bodies and are gone before all
  // of these.
  TempTree dir_;
  std::unique_ptr<zavo::testing::MosquittoBroker> broker_;
  std::unique_ptr<zavo::testing::MqttTestClient> client_;
  zavo::testing::UploadEndpoint endpoint_;
  // Agents started so far in this test, which is also the number of configuration requests
  // StartAgent expects to have seen.
  size_t agents_ = 0;
};

TEST_F(UploadProgramRun, FlagsGivenWinOverTheFileAndTheFileOverTheDefaults) {
  // featureId and type stand in both the file and the flags, context only in the file, and period
  // in neither, so that each source can be told from the result.
  ASSERT_THAT(dir_.WriteFile("settings.json", R"({"featureId": "FromFile", "context": "file-context",
      "type": "from-file", "activeTill": "2200-01-01T00:00:00Z", "files": "/nowhere/*"})"),
              IsOk());
  auto agent = StartAgent({"-configFile", dir_.Path("settings.json"), "-featureId", "FromFlag",
                           "-logFile=", "-logLevel=debug", "-type", "from-flag"});
  ASSERT_NE(agent, nullptr);
  // Finding the feature under this path is already part of the check: with the file's value it
  // would be /features/FromFile.
  const auto feature = Twin("/features/FromFlag", 1);
  ASSERT_EQ(feature.size(), 1u) << agent->output();
  const json& props = feature[0]["value"]["properties"];
  EXPECT_EQ(props["context"], "file-context") << "a flag not given keeps the file's value";
  EXPECT_EQ(props["type"], "from-flag");
  // Neither source sets 'active' here; Validate does because of the end bound. The start bound is
  // unset and shows as null.
  EXPECT_EQ(props["autoUpload"],
            json({{"active", true}, {"startTime", nullptr}, {"endTime", "2200-01-01T00:00:00Z"}}))
      << "a window bound alone switches the periodic uploads on";
  const std::string out = agent->output();
  // Period is the built-in ten hours in its printed form, and nothing follows "ActiveFrom:"
  // because that bound is unset.
  EXPECT_THAT(out, ::testing::HasSubstr(
                       " [UPLOAD] INFO    uploadable config: {FeatureID:FromFlag Context:file-context "
                       "Type:from-flag Period:10h0m0s Active:true ActiveFrom: "
                       "ActiveTill:2200-01-01T00:00:00Z "));
  EXPECT_THAT(out, ::testing::HasSubstr("files glob: '/nowhere/*', mode: 'strict'"));
  // This line is written at debug level only, hence the -logLevel above. The pattern matches no
  // file, so the list is empty.
  EXPECT_THAT(out, ::testing::HasSubstr("DEBUG   Files matching glob filter '/nowhere/*': []"));
  EXPECT_THAT(out, ::testing::HasSubstr("new edge configuration received: "));
  EXPECT_THAT(out, ::testing::HasSubstr("updated upload URL from edge configuration: " + endpoint_.Url()));
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(kWait).has_value());

  // A settings file that does not exist: one warning once the log is open, defaults and flags apply. A
  // sound certificate pair on the plain broker is read and passes.
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir_, "client"), IsOk());
  // A second agent in the same test. It goes by the default feature name, so its messages do not
  // mix with those the client still holds from the first one under FromFlag.
  auto missing = StartAgent({"-configFile", dir_.Path("none.json"), "-mode=lax",
                             "-logFile=", "-password=hidden-pw", "-cert", dir_.Path("client.crt"), "-key",
                             dir_.Path("client.key"), "-caCert", certs->ca_file});
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(Twin("/features/AutoUploadable", 1).size(), 1u);
  missing->Signal(SIGINT);
  ASSERT_TRUE(missing->Wait(kWait).has_value());
  // The warning carries the logger's tag, which shows that it was held back until the log was
  // open.
  EXPECT_THAT(missing->output(),
              ::testing::HasSubstr(" [UPLOAD] WARN    open " + dir_.Path("none.json") + ": "));
  EXPECT_THAT(missing->output(), ::testing::Not(::testing::HasSubstr("hidden-pw")))
      << "no broker settings in the log";
}

// The sample settings a device installs start the agent, with uploads confined to the suite's logs.
TEST_F(UploadProgramRun, TheInstalledSampleSettingsStart) {
  // Flags win over the file, so these blank ones clear any broker login the sample holds, and the
  // log goes to the captured output.
  auto agent = StartAgent({"-configFile", zavo::testing::SourcePath("device/settings/zavo-upload.json"),
                           "-logFile=", "-username=", "-password="});
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(Twin("/features/AutoUploadable", 1).size(), 1u) << agent->output();
  // Both values come from the installed sample; a change there has to be made here as well.
  EXPECT_THAT(agent->output(), ::testing::HasSubstr("files glob: '/var/log/zavo/*', mode: 'scoped'"));
  agent->Signal(SIGTERM);
  auto status = agent->Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0) << agent->output();
}

// Both signals end the agent with status 0 after the running uploads were waited for: up to stopTimeout,
// then what still runs is cancelled.
TEST_F(UploadProgramRun, SignalsWaitForRunningUploadsUpToTheStopTimeout) {
  ASSERT_THAT(dir_.WriteFile("logs/app.log", std::string(64 * 1024, 'l')), IsOk());
  // Both signals are tried with an upload that ends in time and with one that does not, since
  // either signal must give the same orderly stop.
  struct Case {
    int signal;
    std::string stop_timeout;
    bool answer;          // the endpoint answers after a while; else it holds the request
    std::string outcome;  // the log line of the upload's end
  } cases[] = {
      {SIGINT, "30s", true, "] finished'"},
      {SIGTERM, "30s", true, "] finished'"},
      {SIGTERM, "1s", false, "] failed: "},
      {SIGINT, "1s", false, "] failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.signal << " " << c.stop_timeout);
    // Queued before the agent starts, so the answer is ready when the request comes. The delay of
    // 1.5s leaves the upload running when the signal is sent, yet ends it far inside the 30s
    // allowed.
    endpoint_.fake().Enqueue(c.answer ? zavo::testing::ScriptedResponse::Code(200).WithDelay(1500ms)
                                      : zavo::testing::ScriptedResponse::Hold());
    // The endpoint is shared by the four cases and goes on counting, so the wait below is for one
    // request more than before.
    const size_t before = endpoint_.fake().RequestCount();
    auto agent = StartAgent({"-files", dir_.Path("logs/*"), "-logFile=", "-stopTimeout", c.stop_timeout});
    ASSERT_NE(agent, nullptr);
    // The start's parameters are a JSON object dumped to text inside the value, hence the inner
    // dump().
    Operation("AutoUploadable", "start",
              {{"json_str", json({{"req_id", "r1"}, {"file", dir_.Path("logs/app.log")}}).dump()}});
    // The signal may go out only once the request has arrived; sent earlier, it could find no
    // running upload to wait for.
    ASSERT_TRUE(endpoint_.WaitForUploads(before + 1, kWait)) << agent->output();
    agent->Signal(c.signal);
    auto status = agent->Wait(kWait);
    ASSERT_TRUE(status.has_value()) << agent->output();
    EXPECT_EQ(status->exit_code, 0) << agent->output();
    const std::string out = agent->output();
    // The stop is judged by the order of its log lines, not by time. The cancelling line appears
    // in both outcomes, so what tells them apart is whether the upload ended before or after it.
    const size_t waiting = out.find("waiting for pending uploads...");
    const size_t ended = out.find(c.outcome);
    const size_t cancelling = out.find("cancelling pending uploads...");
    // All three must be found before they are compared: npos is the largest size_t, so a missing
    // line would count as the last one and could let a comparison pass.
    ASSERT_NE(waiting, std::string::npos) << out;
    ASSERT_NE(ended, std::string::npos) << out;
    ASSERT_NE(cancelling, std::string::npos) << out;
    if (c.answer) {
      EXPECT_LT(ended, cancelling) << "the upload ended within the stop timeout: " << out;
    } else {
      EXPECT_LT(cancelling, ended) << "the held upload is cancelled once the stop timeout passed: " << out;
    }
    EXPECT_THAT(out, ::testing::EndsWith("disconnected from MQTT broker\n")) << "the last log line";
    // Lets go of a request the endpoint still holds, so that it does not reach into the next case.
    endpoint_.fake().ReleaseHeld();
  }
}

// A FIFO named for a start never holds the agent: the start is refused, and a stop ends the agent at
// once.
TEST_F(UploadProgramRun, FifoNamedForAStartIsRefusedAndTheStopEndsTheAgent) {
  ASSERT_THAT(dir_.MakeDir("logs"), IsOk());
  // Opening a FIFO for reading normally blocks until a writer opens it, and none ever does here;
  // an agent that did so would hang on this start. The name matches the files glob.
  ASSERT_EQ(::mkfifo(dir_.Path("logs/pipe").c_str(), 0644), 0);
  auto agent = StartAgent({"-files", dir_.Path("logs/*"), "-logFile=", "-stopTimeout", "3s"});
  ASSERT_NE(agent, nullptr);
  Operation("AutoUploadable", "start",
            {{"json_str", json({{"req_id", "p"}, {"file", dir_.Path("logs/pipe")}}).dump()}});
  // Waits for the reported state before the stop, so that the refusal is seen to come from the
  // start itself and not from the shutdown.
  const auto states = Twin("/features/AutoUploadable/properties/lastUpload", 1);
  ASSERT_EQ(states.size(), 1u) << agent->output();
  EXPECT_EQ(states[0]["value"]["state"], "FAILED");
  agent->Signal(SIGTERM);
  auto status = agent->Wait(kWait);
  ASSERT_TRUE(status.has_value()) << agent->output();
  EXPECT_EQ(status->exit_code, 0);
}

// A line feed in outside text, such as a req_id, never starts a line of its own in the log.
TEST_F(UploadProgramRun, LineFeedInAReqIdForgesNoLogLine) {
  auto agent = StartAgent({"-mode=lax", "-logFile="});
  ASSERT_NE(agent, nullptr);
  // Has the full shape of a log line, with date, time, tag and level, so that after an unescaped
  // line feed it would pass for a real entry.
  const std::string forged = "2026/12/16 08:00:00.000000 [UPLOAD] ERROR   forged line";
  Operation("AutoUploadable", "start",
            {{"json_str", json({{"req_id", "r1\n" + forged}, {"file", dir_.Path("none.log")}}).dump()}});
  // The named file is never created, so the start ends quickly with a state; waiting for that
  // makes sure the req_id was handled before the stop.
  ASSERT_EQ(Twin("/features/AutoUploadable/properties/lastUpload", 1).size(), 1u) << agent->output();
  agent->Signal(SIGTERM);
  ASSERT_TRUE(agent->Wait(kWait).has_value());
  const std::string out = agent->output();
  // Guards the next check, which would also pass if the req_id were not logged at all.
  EXPECT_THAT(out, ::testing::HasSubstr("forged line")) << "the req_id is logged";
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("\n" + forged))) << out;
}

// The temporary directory on a small tmpfs of the agent's own mount namespace: an archive that would not
// fit is refused before it is written, the twin learns why, and the files stay as they were.
TEST_F(UploadProgramRun, ArchivesNeedRoomInTheTemporaryDirectory) {
  // The mounts need root and two system tools; where either lacks, the test is skipped and not
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace with a tmpfs";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/mount"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  // 300 * 1024 = 307200 bytes, the size the expected message names.
  ASSERT_THAT(dir_.WriteFile("logs/app.log", std::string(300 * 1024, 'a')), IsOk());
  // The mount point, handed to the shell below twice. sh -c takes the first word after the script
  // as $0 and the second as $1: $1 is mounted on and shifted away, $0 is untouched by the shift
  // and becomes TMPDIR, and "$@" is then just the agent's command line.
  ASSERT_THAT(dir_.MakeDir("small-tmp"), IsOk());
  // TMPDIR of the agent is dir_ itself; point it at the tmpfs instead.
  const std::vector<std::string> wrapper = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "--",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=4m zavo-small-tmp \"$1\" || exit 77; shift; TMPDIR=$0 exec \"$@\"",
      dir_.Path("small-tmp"),
      dir_.Path("small-tmp")};
  if (std::string why = WrapperFails(wrapper); !why.empty())
    GTEST_SKIP() << "this machine cannot mount a tmpfs in a mount namespace: " << why;
  // The glob is the directory itself, which the start below names.
  auto agent = StartAgent({"-files", dir_.Path("logs"), "-logFile=", "-logLevel=DEBUG"}, wrapper);
  ASSERT_NE(agent, nullptr);
  // A directory under 'files' has to be packed, unlike a single 'file', so this start needs room
  // for an archive.
  Operation("AutoUploadable", "start",
            {{"json_str", json({{"req_id", "big"}, {"files", {dir_.Path("logs")}}}).dump()}});
  const auto states = Twin("/features/AutoUploadable/properties/lastUpload", 1);
  ASSERT_EQ(states.size(), 1u) << agent->output();
  const json& status = states[0]["value"];
  EXPECT_EQ(status["correlationId"], "big");
  EXPECT_EQ(status["state"], "FAILED");
  EXPECT_EQ(status["statusCode"], "NO_TEMP_SPACE");
  // size=4m is 4 * 1024 * 1024 = 4194304 bytes, all of them still available. The file alone would
  // fit; the 10MB added on top make the need larger than the room.
  EXPECT_EQ(status["message"],
            "insufficient temporary space: need ~307200 bytes (+10MB), available 4194304 bytes");
  // The refusal comes before any contact with the endpoint.
  EXPECT_EQ(endpoint_.fake().RequestCount(), 0u);
  EXPECT_EQ(dir_.Read("logs/app.log").size(), 300u * 1024) << "the source stays";
  agent->Signal(SIGTERM);
  auto end = agent->Wait(kWait);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exit_code, 0);
  // Looks from the test's own namespace. Private propagation kept the mount out of it, so anything
  // found here would have been written beside the tmpfs.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("small-tmp"))) << "the tmpfs went with the namespace";
}

// libarchive masked in the agent's own mount namespace (/dev/null laid over its file): the agent starts and
// uploads single files; a start that must pack files fails with the loader's reason, and the agent runs on.
TEST_F(UploadProgramRun, WithoutLibarchiveOnlyStartsThatPackFilesFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/mount"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  // The test loads the library only to learn which file the loader picks on this machine; the
  // mount has to cover that very file.
  void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  link_map* map = nullptr;
  ASSERT_EQ(::dlinfo(handle, RTLD_DI_LINKMAP, &map), 0) << ::dlerror();
  // The link map's l_name is the path under which the loader found the library.
  const std::string library = map->l_name;
  const std::vector<std::string> wrapper = {"/usr/bin/unshare",
                                            "--mount",
                                            "--propagation",
                                            "private",
                                            "--",
                                            "/bin/sh",
                                            "-c",
                                            "mount --bind /dev/null \"$0\" || exit 77; exec \"$@\"",
                                            library};
  // Here the script takes the library's path from $0 and needs no shift, as "$@" already holds
  // only the command. With /dev/null bound over it the file has no content to load, though its
  // path still exists.
  if (std::string why = WrapperFails(wrapper); !why.empty())
    GTEST_SKIP() << "this machine cannot mount over a file in a mount namespace: " << why;
  ASSERT_THAT(dir_.WriteFile("logs/app.log", "one line\n"), IsOk());
  auto agent = StartAgent({"-mode=lax", "-logFile="}, wrapper);
  ASSERT_NE(agent, nullptr);

  // Names a directory, so the agent must pack it and needs the library now.
  Operation("AutoUploadable", "start",
            {{"json_str", json({{"req_id", "packed"}, {"files", {dir_.Path("logs")}}}).dump()}});
  const auto failed = Twin("/features/AutoUploadable/properties/lastUpload", 1);
  ASSERT_EQ(failed.size(), 1u) << agent->output();
  EXPECT_EQ(failed[0]["value"]["correlationId"], "packed");
  EXPECT_EQ(failed[0]["value"]["state"], "FAILED");
  EXPECT_EQ(failed[0]["value"]["statusCode"], "ARCHIVE_CREATE_FAILED");
  // Only the start is compared, because the rest is the loader's own wording.
  EXPECT_THAT(failed[0]["value"]["message"].get<std::string>(),
              ::testing::StartsWith("failed to create archive: cannot load libarchive: "));
  EXPECT_EQ(endpoint_.fake().RequestCount(), 0u);

  // The same agent takes a single file next, which shows that the failed load neither ended it nor
  // blocked later starts.
  Operation("AutoUploadable", "start",
            {{"json_str", json({{"req_id", "single"}, {"file", dir_.Path("logs/app.log")}}).dump()}});
  // No request has arrived so far, so the first one counted is this upload.
  ASSERT_TRUE(endpoint_.WaitForUploads(1, kWait)) << agent->output();
  EXPECT_EQ(endpoint_.Uploads()[0].content, "one line\n");
  agent->Signal(SIGTERM);
  auto end = agent->Wait(kWait);
  ASSERT_TRUE(end.has_value()) << agent->output();
  EXPECT_EQ(end->exit_code, 0) << agent->output();
}

// An agent waiting for its first upload holds no OpenSSL (it costs the process its own copy of its
// relocated data), and its HTTP client is its own: no upload ever loads libcurl, and one to a plain http
// endpoint loads no TLS library either (libssl comes with the first https request only).
TEST_F(UploadProgramRun, LoadsNoTlsForAPlainUploadAndNeverLibcurl) {
  ASSERT_THAT(dir_.WriteFile("logs/app.log", "one line\n"), IsOk());
  auto agent = StartAgent({"-mode=lax", "-logFile="});
  ASSERT_NE(agent, nullptr);
  // /proc/<pid>/maps lists the files mapped into the process, shared libraries among them, whether
  // linked in or loaded later.
  const std::string maps_path = "/proc/" + std::to_string(agent->pid()) + "/maps";
  // StartAgent has returned, so the agent is connected and has its feature, but no upload was
  // asked for yet.
  auto idle = zavo::ReadFile(maps_path);
  ASSERT_THAT(idle, IsOk());
  // The name without ".so" also catches variants such as libcurl-gnutls; the leading slash ties
  // the match to the start of a file name.
  for (const char* library : {"/libcurl", "/libcrypto.so", "/libssl.so"})
    EXPECT_EQ(idle->find(library), std::string::npos) << library << " is loaded:\n" << *idle;

  Operation("AutoUploadable", "start",
            {{"json_str", json({{"req_id", "single"}, {"file", dir_.Path("logs/app.log")}}).dump()}});
  ASSERT_TRUE(endpoint_.WaitForUploads(1, kWait)) << agent->output();
  EXPECT_EQ(endpoint_.Uploads()[0].content, "one line\n");
  // Read before the signal, while the process is still there to have a map.
  auto busy = zavo::ReadFile(maps_path);
  ASSERT_THAT(busy, IsOk());
  // libcrypto is left out of this second list: its absence is claimed for the idle agent only.
  for (const char* library : {"/libcurl", "/libssl.so"})
    EXPECT_EQ(busy->find(library), std::string::npos) << library << " is loaded:\n" << *busy;
  agent->Signal(SIGTERM);
  auto end = agent->Wait(kWait);
  ASSERT_TRUE(end.has_value()) << agent->output();
  EXPECT_EQ(end->exit_code, 0) << agent->output();
}

}  // namespace
}  // namespace zavo::upload
