// The task loop end to end inside the process: a real mosquitto broker in the connector's place, the
// played device-integration server, the artifact server and recording stand-ins for the package
// managers in a test bin directory (the runner refuses anything outside it).
#include "software/internal/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <algorithm>

#include "connector/config/cipher.h"
#include "platform/process/runner.h"
#include "testing/artifact_server.h"
#include "testing/ddi_server.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/temp_tree.h"
#include "testing/wait.h"

namespace zavo::software {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zavo::testing::DdiServer;
using zavo::testing::TempTree;

constexpr const char* kPassphrase = "test pass phrase";
// The inbox message that starts a query.
const std::string kApply = R"({"topic":"zavo/SN1/things/live/messages/apply","headers":{},)"
                           R"("path":"/features/SoftwareUpdatable/inbox/messages/apply","value":{}})";

// A stand-in that appends its name and arguments to calls.log and prints what its table says.
std::string StandIn(const std::string& log, const std::string& extra = "") {
  return "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " + log + "\n" + extra + "exit 0\n";
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = zavo::testing::MosquittoBroker::Start();
    ASSERT_THAT(broker, IsOk());
    broker_ = std::move(*broker);
    ASSERT_THAT(ddi_.Start(), IsOk());
    ddi_.RequireToken("TargetToken device-token");
    auto connector = zavo::testing::MqttTestClient::Connect(broker_->address(), "connector");
    ASSERT_THAT(connector, IsOk());
    connector_ = std::move(*connector);
    ASSERT_THAT(connector_->Subscribe("e"), IsOk());
    for (const char* tool : {"apt", "apt-get", "dpkg"}) AddTool(tool);
    AddTool("dpkg-deb", "echo foo\n");
  }
  void TearDown() override {
    if (running_.link) running_.link->Close();
  }

  void AddTool(const std::string& name, const std::string& extra = "") {
    ASSERT_THAT(dir_.WriteFile("bin/" + name, StandIn(dir_.Path("calls.log"), extra), 0755), IsOk());
  }
  std::string Calls() const { return dir_.Read("calls.log"); }

  // server: the device-integration server's address as the edge configuration gives it.
  // encrypt: the token as the connector sends it, else as it stands.
  void Start(std::string server = "", bool encrypt = true) {
    if (server.empty()) server = ddi_.Url();
    BasicConfig config = NewDefaultConfig();
    config.su.Broker.Broker = broker_->address();
    config.su.StorageLocation = dir_.Path("store");
    config.su.QueryRetryCount = 1;
    config.su.QueryRetryInterval = 100ms;
    config.su.DownloadRetryInterval = 0s;
    AgentOptions options;
    const std::string bin = dir_.Path("bin");
    options.system.runner = std::make_shared<process::ConfinedRunner>(bin);
    options.system.on_path = [bin](const std::string& name) {
      return name.find('/') == std::string::npos && ::access((bin + "/" + name).c_str(), X_OK) == 0;
    };
    options.passphrase = kPassphrase;
    options.ditto_logger = ditto_log_;
    auto running = ScriptBasedSoftwareUpdatable::Init(config, logger_, std::move(options));
    ASSERT_THAT(running, IsOk());
    running_ = std::move(*running);
    auto token = encrypt ? connector::EncryptAES256CBC("device-token", kPassphrase)
                         : Result<std::string>("device-token");
    ASSERT_THAT(token, IsOk());
    const std::string answer =
        R"({"deviceId":"zavo:SN1","tenantId":"zavo","policyId":"p","clientId":"SN1","token":")" + *token +
        R"(","serverAddress":")" + server + R"(","enterprise":"ent"})";
    ASSERT_THAT(connector_->Publish("edge/thing/response", answer), IsOk());
  }

  // The feedback of one action as "execution/finished: details".
  std::vector<std::string> FeedbackOf(int64_t action) const {
    std::vector<std::string> out;
    for (const auto& f : ddi_.Feedbacks()) {
      if (f.action_id != action) continue;
      std::string line = f.execution + "/" + f.finished + ":";
      for (const auto& d : f.details) line += " " + d;
      out.push_back(line);
    }
    return out;
  }
  size_t Closings(int64_t action) const {
    size_t n = 0;
    for (const auto& f : ddi_.Feedbacks()) n += f.action_id == action && f.execution == "closed";
    return n;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // Log entries that contain the text.
  size_t Count(const std::string& part) const {
    size_t n = 0;
    for (const auto& e : logger_->entries()) n += e.message.find(part) != std::string::npos;
    return n;
  }
  bool WaitClosed(int64_t action, std::chrono::milliseconds timeout = 20s) const {
    return zavo::testing::WaitUntil(
        [&] {
          for (const auto& f : ddi_.Feedbacks())
            if (f.action_id == action && f.execution == "closed") return true;
          return false;
        },
        timeout);
  }

  TempTree dir_;
  std::unique_ptr<zavo::testing::MosquittoBroker> broker_;
  std::unique_ptr<zavo::testing::MqttTestClient> connector_;
  DdiServer ddi_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<log::MemoryLogger> ditto_log_ = std::make_shared<log::MemoryLogger>();
  ScriptBasedSoftwareUpdatable::Running running_;
};

TEST_F(AgentTest, InstallByNameFeedbackRecordAndFeature) {
  ddi_.OfferDeployment("application", 7, R"({"name":"foo","version":"2.0"})");
  Start("http://ddi-user:s3cret@" + ddi_.Url().substr(std::string_view("http://").size()));
  ASSERT_TRUE(WaitClosed(7));
  EXPECT_EQ(FeedbackOf(7),
            (std::vector<std::string>{
                "proceeding/none: Starting task processing", "proceeding/none: Installing package: foo",
                "closed/success: Package installation completed successfully pkg-name-foo"}));
  EXPECT_EQ(Calls(), "apt update\napt install -y foo\n");
  EXPECT_EQ(
      dir_.Read("store/download/7/updatable.json"),
      R"({"operation":"install","correlationId":"7","softwareModules":[{"name":"foo","version":"2.0"}]})");
  auto twin = connector_->WaitForMessages("e", 1, 10s);
  ASSERT_FALSE(twin.empty());
  const auto env = nlohmann::json::parse(twin[0].payload);
  EXPECT_EQ(env["topic"], "zavo/SN1/things/twin/commands/modify");
  EXPECT_EQ(env["path"], "/features/SoftwareUpdatable");
  EXPECT_EQ(env["value"]["definition"][0], "zavo.swupdatable:SoftwareUpdatable:2.0.0");
  EXPECT_EQ(env["value"]["properties"]["status"]["softwareModuleType"], "application");
  EXPECT_TRUE(env["value"]["properties"]["status"]["lastOperation"].is_null());
  // The connect handler, which sent the feature, told of the connection first.
  EXPECT_EQ(Count("Connected to MQTT broker: " + broker_->address()), 1u);
  EXPECT_EQ(Count("Successfully subscribed to SoftwareUpdatable feature messages"), 1u);
  EXPECT_FALSE(logger_->Contains("device-token"));
  // The server address's password is masked wherever the configuration is logged.
  EXPECT_TRUE(logger_->Contains("ServerAddress:http://xxxxx@127.0.0.1:"));
  for (const auto& e : logger_->entries())
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

TEST_F(AgentTest, ATokenThatDoesNotDecryptIsSentAsItStandsWithAWarning) {
  const std::string warning = "The edge configuration's token does not decrypt, sending it as received";
  ddi_.OfferDeployment("application", 8, R"({"name":"foo","version":"2.0"})");
  Start("", false);
  ASSERT_TRUE(WaitClosed(8));  // the server requires "TargetToken device-token"
  EXPECT_EQ(FeedbackOf(8).back(), "closed/success: Package installation completed successfully pkg-name-foo");
  size_t warnings = 0;
  for (const auto& e : logger_->entries()) {
    if (e.message.find(warning) == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(e.level, log::Level::kWarn);
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_FALSE(logger_->Contains("device-token"));
}

TEST_F(AgentTest, InstallFromArtifactsAndARemoval) {
  zavo::testing::ArtifactServer files;
  ASSERT_THAT(files.Start(), IsOk());
  const std::string deb(5000, 'd');
  files.Put("/foo_1.deb", deb);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(deb.data(), deb.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  ddi_.OfferDeployment(
      "application", 8,
      R"({"name":"foo","artifacts":[{"filename":"foo_1.deb","size":5000,"hashes":{"sha256":")" + hex +
          R"("},"_links":{"download-http":{"href":")" + files.Url("/foo_1.deb") +
          R"("}}},)"
          R"({"filename":"../evil"}]})");
  ddi_.OfferDeployment("application", 9, R"({"removed":true,"pkgName":"bar","name":"-rf"})");
  Start();
  ASSERT_TRUE(WaitClosed(9));
  EXPECT_EQ(FeedbackOf(8),
            (std::vector<std::string>{
                "proceeding/none: Starting task processing",
                "proceeding/none: Downloading artifacts using storage system",
                "proceeding/none: Download progress: 100%", "proceeding/none: Installing artifact: foo_1.deb",
                "closed/success: Artifact installation completed successfully pkg-name-foo"}));
  EXPECT_EQ(FeedbackOf(9), (std::vector<std::string>{"proceeding/none: Starting task processing",
                                                     "proceeding/none: Starting package removal",
                                                     "proceeding/none: Removing package: bar",
                                                     "closed/success: Package bar removed successfully"}));
  EXPECT_EQ(dir_.Read("store/download/8/0/foo_1.deb"), deb);
  const std::string calls = Calls();
  EXPECT_NE(calls.find("dpkg -i " + dir_.Path("store/download/8/0/foo_1.deb")), std::string::npos) << calls;
  EXPECT_NE(calls.find("apt remove -y bar"), std::string::npos) << calls;
  EXPECT_EQ(files.http().Requests()[0].Header("Token"), "");  // another origin than the server's
}

TEST_F(AgentTest, FailuresBecomeFailureFeedback) {
  ddi_.OfferDeployment("application", 11, R"({"name":"foo","artifacts":[{"filename":"x.deb","_links":{}}]})");
  ddi_.OfferDeployment("application", 12, R"({"value":"--option"})");
  // A size below 0 or beyond int64 is a malformed answer: nothing is fetched. A fraction is cut off.
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"-1", "-1"},
      {"-0.5", "-0.5"},
      {"1e300", "1e+300"},
      {"9223372036854775808", "9223372036854775808"},
      {"9.3e18", "9.3e+18"}};
  int64_t action = 13;
  for (const auto& [size, shown] : sizes) {
    ddi_.OfferDeployment("application", action++,
                         R"({"name":"foo","artifacts":[{"filename":"x.deb","size":)" + size +
                             R"(,"_links":{"download":{"href":"http://127.0.0.1:1/x.deb"}}}]})");
  }
  const int64_t fraction = action;
  ddi_.OfferDeployment("application", fraction,
                       R"({"name":"foo","artifacts":[{"filename":"y.deb","size":50000.9,)"
                       R"("_links":{"download":{"href":"http://127.0.0.1:1/y.deb"}}}]})");
  Start();
  ASSERT_TRUE(WaitClosed(12));
  ASSERT_TRUE(WaitClosed(fraction));
  EXPECT_EQ(FeedbackOf(11).back(),
            "closed/failure: Artifact installation failed: no valid artifacts found for download");
  EXPECT_EQ(FeedbackOf(12).back(),
            "closed/failure: Package installation failed: unable to determine package name from task");
  action = 13;
  for (const auto& [size, shown] : sizes) {
    EXPECT_EQ(FeedbackOf(action++).back(),
              "closed/failure: Artifact installation failed: malformed artifact x.deb: size " + shown +
                  " is not a whole number of bytes from 0 to 9223372036854775807");
  }
  EXPECT_TRUE(logger_->Contains("Added artifact to module: y.deb (size: 50000, hash: )"));
  EXPECT_THAT(FeedbackOf(fraction).back(), Not(HasSubstr("malformed artifact")));
  EXPECT_EQ(Calls(), "");
}

// A burst of "apply" messages while a query goes on: they make one more query after it, not one each,
// and the action runs once.
TEST_F(AgentTest, ApplyMessagesStartMergedQueriesAndOneActionRunsOnce) {
  AddTool("apt", "sleep 1\n");  // a slow installation: the burst comes while the first query runs it
  Start();
  ASSERT_TRUE(ddi_.WaitForPolls("application", 2, 20s));  // the initial query and its retry
  ASSERT_TRUE(
      zavo::testing::WaitUntil([&] { return logger_->Contains("All 2 query attempts completed"); }, 20s));
  ddi_.OfferDeployment("application", 21, R"({"name":"slow"})");
  // Neither a message without a request ID nor one that is no envelope starts a query; what the Ditto
  // client drops is told in its own log.
  ASSERT_THAT(connector_->Publish("command///req//apply", kApply), IsOk());
  ASSERT_THAT(connector_->Publish("command///req/r0/apply", "not an envelope"), IsOk());
  constexpr size_t kBurst = 20;
  for (size_t i = 1; i <= kBurst; ++i)
    ASSERT_THAT(connector_->Publish("command///req/r" + std::to_string(i) + "/apply", kApply), IsOk());
  ASSERT_TRUE(WaitClosed(21));
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return Count("Received MQTT message") == kBurst; }, 20s));
  // The query that ran the action, then the one the rest of the burst merged into.
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return Count("All 2 query attempts completed") == 2; }, 30s));
  EXPECT_EQ(Count("All tasks processed, total: 1"), 1u);
  EXPECT_EQ(Count("Starting task query with retry mechanism"), 3u);
  int starts = 0;
  for (const auto& f : FeedbackOf(21)) starts += f == "proceeding/none: Starting task processing";
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(logger_->Contains("already being processed"));
  EXPECT_TRUE(ditto_log_->Contains("Ditto message on 'command///req/r0/apply' dropped"));
  EXPECT_FALSE(logger_->Contains("dropped"));
}

// A configuration whose Ditto client cannot be built is reported to the link in the agent's words and
// starts nothing; the template agents' lines of the feature base stay out of the agent's log.
TEST_F(AgentTest, AClientThatCannotBeBuiltIsReportedAndStartsNothing) {
  Start();
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return logger_->Contains("Service started"); }, 20s));
  mqtt::Options o;
  o.address = broker_->address();
  o.client_id = "never-connected";
  auto idle = mqtt::NewConnection(o, nullptr);
  ASSERT_THAT(idle, IsOk());
  edge::Configuration c;
  c.DeviceID = "zavo:SN2";
  c.ServerAddress = ddi_.Url();
  running_.agent->Disconnect(false);
  auto connected = running_.agent->Connect(*idle, std::make_shared<const edge::Configuration>(c));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().message(), "failed to create Ditto client: MQTT connection is not connected");
  EXPECT_EQ(Count("Service started"), 1u) << "only the first configuration's";
  EXPECT_FALSE(logger_->Contains("Connect to device"));
  EXPECT_FALSE(logger_->Contains("Disconnect to device"));
}

// An action whose closing feedback went out is not carried out again, however often the server offers
// it to later queries.
TEST_F(AgentTest, AClosedActionIsNotCarriedOutAgainByLaterQueries) {
  ddi_.KeepOffering(true);
  ddi_.OfferDeployment("application", 41, R"({"name":"once"})");
  Start();
  ASSERT_TRUE(WaitClosed(41));
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return Count("All tasks processed") == 1; }, 30s));
  // One message at a time, each after the query before has ended, so none merges into another's query.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_THAT(connector_->Publish("command///req/r" + std::to_string(i) + "/apply", kApply), IsOk());
    ASSERT_TRUE(zavo::testing::WaitUntil([&] { return Count("All tasks processed") == i + 2; }, 30s));
  }
  EXPECT_EQ(Count(Calls(), "apt install -y once\n"), 1u);
  EXPECT_EQ(Closings(41), 1u);
  EXPECT_TRUE(logger_->Contains("Task 41 was closed already, not running it again"));
}

// An installation from the application sync holds its action from the moment it is handed over, also
// while its task still waits for a worker of a busy group, so the task loop never runs the same action
// beside or after it.
TEST_F(AgentTest, AppSyncInstallationClaimsItsActionWhenHandedOver) {
  AddTool("apt", "sleep 2\n");
  Start();
  ASSERT_TRUE(
      zavo::testing::WaitUntil([&] { return logger_->Contains("All 2 query attempts completed"); }, 20s));
  // Every worker of the agent's task group busy with a slow removal.
  const size_t width = agent::TaskGroup::kDefaultWidth;
  for (size_t i = 0; i < width; ++i) {
    ddi::TaskInfo busy;
    busy.Data.name = "busy" + std::to_string(i);
    busy.Data.removed = true;
    running_.agent->StartRemovalTask(busy, "busy");
  }
  ASSERT_TRUE(zavo::testing::WaitUntil(
      [&] {
        const std::string calls = Calls();
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n')) >= width;
      },
      20s));
  ddi::TaskInfo task;
  task.ActionId = 31;
  task.Data.name = "slow";
  running_.agent->StartInstallationTask(task, "slow");
  EXPECT_FALSE(running_.agent->MarkTaskAsProcessing(31)) << "claimed while its task waits for a worker";
  ASSERT_TRUE(WaitClosed(31, 30s));
  EXPECT_EQ(FeedbackOf(31).back(),
            "closed/success: Package installation completed successfully pkg-name-slow");
  EXPECT_TRUE(
      zavo::testing::WaitUntil([&] { return logger_->Contains("App sync task processing completed"); }, 20s));
  EXPECT_FALSE(running_.agent->MarkTaskAsProcessing(31))
      << "closed when its task ended: not carried out again";
  // A hand-over of an action another holds is skipped and leaves the holder's claim alone.
  ASSERT_TRUE(running_.agent->MarkTaskAsProcessing(32));
  task.ActionId = 32;
  running_.agent->StartInstallationTask(task, "other");
  EXPECT_TRUE(
      zavo::testing::WaitUntil([&] { return logger_->Contains("Task 32 is already being processed"); }, 20s));
  EXPECT_FALSE(running_.agent->MarkTaskAsProcessing(32)) << "the holder's claim stays";
}

// A task names a package by its name alone or in apt's version and release forms; what could become
// an option, a path or a second argument is never taken.
TEST(PackageNameTest, TheFormsATaskMayName) {
  struct Case {
    std::string name;
    bool taken;
  } cases[] = {
      {"foo", true},
      {"libstdc++6", true},
      {"foo=1.2", true},
      {"foo=1:2.36-9+deb12u4", true},
      {"foo=2.0~rc1", true},
      {"foo/bookworm", true},
      {"foo/bookworm-backports", true},
      {"-rf", false},
      {"foo=", false},
      {"foo=-1", false},
      {"foo=1.2=3", false},
      {"foo=1/2", false},
      {"foo/", false},
      {"foo/-x", false},
      {"foo/bookworm/x", false},
      {"foo/../bar", false},
      {"foo/bar.deb", false},
      {"/etc/passwd", false},
      {"./foo.deb", false},
      {"foo bar", false},
      {"foo\nbar", false},
      {"", false},
  };
  log::MemoryLogger logger;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ddi::TaskInfo task;
    task.Data.name = c.name;
    EXPECT_EQ(ExtractPackageName(task, logger), c.taken ? c.name : "");
    task.Data.removed = true;
    task.Data.pkgName = c.name;
    task.Data.name = "fallback";
    EXPECT_EQ(ExtractPackageName(task, logger), c.taken ? c.name : "fallback");
  }
}

TEST(AgentSyncTest, ComparisonAndLocalApplications) {
  TempTree dir(
      {{"store/installed-deps/tool-2.3.prs", "noise\n"},
       {"store/installed-deps/sub/named.prs", "name=A\nversion=1.0\n"},
       {"store/installed-deps/B.prs", "name=B\n"},
       {"store/download/5/updatable.json",
        R"({"operation":"install","softwareModules":[{"name":"gone","version":"1"}]})"},
       {"store/download/6/updatable.json",
        R"({"operation":"install","softwareModules":[{"name":"libfoo","version":"3"}]})"},
       {"store/download/7/updatable.json", R"({"softwareModules":[{"name":"download"}]})"},
       {"bin/dpkg", "#!/bin/sh\necho 'ii  libfoo2  1.0  amd64  x'\necho 'rc  gone  1  amd64  y'\n"}});
  ::chmod(dir.Path("bin/dpkg").c_str(), 0755);
  auto logger = std::make_shared<log::MemoryLogger>();
  auto store = storage::Storage::New(dir.Path("store"), logger);
  ASSERT_THAT(store, IsOk());
  System system;
  const std::string bin = dir.Path("bin");
  system.runner = std::make_shared<process::ConfinedRunner>(bin);
  system.on_path = [bin](const std::string& n) { return ::access((bin + "/" + n).c_str(), X_OK) == 0; };
  AppSyncService sync(*store, nullptr, {}, system, logger);
  auto local = sync.GetLocalApplications();
  ASSERT_THAT(local, IsOk());
  EXPECT_EQ(*local, (std::vector<LocalApp>{{"B", ""}, {"A", "1.0"}, {"tool", "2.3"}, {"libfoo", "3"}}));
  std::vector<ddi::ComponentInfo> server(3);
  server[0].name = "A", server[0].version = "2.0", server[0].actionId = 7;
  server[1].name = "B", server[1].version = "9";
  server[2].name = "new", server[2].version = "1";
  auto [install, remove] = sync.CompareApplications(*local, server);
  ASSERT_EQ(install.size(), 2u);
  EXPECT_EQ(install[0].name, "A");
  EXPECT_EQ(install[1].name, "new");
  EXPECT_EQ(remove, (std::vector<LocalApp>{{"tool", "2.3"}, {"libfoo", "3"}}));
  EXPECT_FALSE(sync.IsPackageInstalled("-l"));
}

}  // namespace
}  // namespace zavo::software
