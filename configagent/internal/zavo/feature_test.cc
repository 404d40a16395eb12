// The config feature on a real broker and a played device-integration server, on a temporary root.
#include "configagent/internal/zavo/feature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "connector/config/cipher.h"
#include "platform/process/runner.h"
#include "testing/broker_clients.h"
#include "testing/ddi_server.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"
#include "testing/wait.h"
#include "testing/wait_logger.h"

namespace zavo::configagent {
namespace {

using namespace std::chrono_literals;
using zavo::testing::DdiServer;
using zavo::testing::WaitLogger;

std::string Trigger(const std::string& path) {
  return R"({"topic":"zavo/SN1/things/live/messages/x","headers":{"correlation-id":"c1"},"path":")" + path +
         "\"}";
}

class ConfigFeatureTest : public zavo::testing::BrokerWithClients {
 protected:
  void SetUp() override {
    BrokerWithClients::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_THAT(ddi_.Start(), IsOk());
    ASSERT_THAT(tree_.WriteFile("root/etc/environment", "PATH=/usr/bin\n"), IsOk());
    ASSERT_THAT(tree_.MakeDir("bin"), IsOk());
    Make();
  }
  void Make(const std::function<void(ZavoOptions&)>& adjust = {}) {
    zavo_.reset();
    ZavoOptions o;
    o.appliers.paths.root = tree_.Path("root");
    o.appliers.runner = std::make_shared<process::ConfinedRunner>(tree_.Path("bin"));
    o.appliers.search_path = tree_.Path("bin");
    o.appliers.set_process_env = false;
    o.servers.passphrase = "p";
    o.servers.request_timeout = 5s;
    o.requery_wait = 200ms;
    if (adjust) adjust(o);
    zavo_ = std::make_unique<Zavo>(logger_, o);
  }
  // Hands the feature a configuration; its connect handler then runs on the Ditto client's thread.
  void Configure(const std::string& token = "tok") {
    agent::EdgeConfiguration c;
    c.DeviceID = "zavo:SN1";
    c.ClientId = "dev1";
    c.Enterprise = "acme";
    c.Token = token;
    c.ServerAddress = ddi_.Url();
    zavo_->Update(AgentConnection(), std::make_shared<const agent::EdgeConfiguration>(c));
  }
  void Update(const std::string& token = "tok") {
    Configure(token);
    // Generous: draining a long queue at connect takes most of 20 s in a sanitizer build on a busy machine.
    ASSERT_TRUE(logger_->WaitFor("'config' feature connect successfully", ++connects_, 60s));
  }
  void Send(const std::string& path) {
    ASSERT_THAT(cloud_->Publish("command///req/C1/x", Trigger(path)), IsOk());
  }
  // Waits until n artifact requests have reached the server.
  [[nodiscard]] bool WaitForArtifactRequests(size_t n) {
    return zavo::testing::WaitUntil(
        [&] {
          size_t seen = 0;
          for (const auto& r : ddi_.http().Requests())
            seen += r.path.find("/artifacts/") != std::string::npos;
          return seen >= n;
        },
        20s);
  }
  std::string Root(const std::string& p) { return tree_.Read("root" + p); }

  DdiServer ddi_;
  zavo::testing::TempTree tree_;
  std::shared_ptr<WaitLogger> logger_ = std::make_shared<WaitLogger>();
  std::unique_ptr<Zavo> zavo_;
  size_t connects_ = 0;
};

TEST_F(ConfigFeatureTest, ConnectDrainsModulesAndAnswersEveryTask) {
  ddi_.OfferDeployment("env", 1, R"({"name":"FOO","value":"bar","removed":false})");
  ddi_.OfferDeployment("env", 2, R"({"name":"NOVALUE","removed":false})");
  ddi_.OfferDeployment("customenv", 3, R"({"value":"x","removed":false})");
  ddi_.OfferDeployment("configfile", 4,
                       R"({"name":"f.conf","value":"/etc/app","removed":false,"artifacts":[1]})");
  Update();
  ASSERT_TRUE(ddi_.WaitForFeedbacks(4, 10s));
  std::map<int64_t, DdiServer::Feedback> by_id;
  for (const auto& f : ddi_.Feedbacks()) by_id[f.action_id] = f;
  EXPECT_EQ(by_id[1].finished, "success");
  EXPECT_EQ(by_id[1].details, std::vector<std::string>{"successfully"});
  EXPECT_EQ(by_id[2].finished, "failure");
  EXPECT_THAT(by_id[2].details[0],
              ::testing::HasSubstr("Process: task.Data.Value is nil, cannot process task: "));
  EXPECT_THAT(by_id[3].details[0], ::testing::HasSubstr("Process: task.Data.Name is nil"));
  EXPECT_EQ(
      by_id[4].details[0],
      "could not process edit operation: error updating config: config with key 'f.conf' effect, delete it");
  EXPECT_EQ(Root("/etc/environment"), "PATH=\"/usr/bin\"\nFOO=\"bar\"\n");
}

TEST_F(ConfigFeatureTest, ATokenThatDoesNotDecryptIsSentAsItStandsWithAWarning) {
  ddi_.RequireToken("TargetToken tok");
  const std::string warning = "The edge configuration's token does not decrypt, sending it as received";
  Update("tok");  // not a text of the cipher
  size_t warnings = 0;
  for (const auto& e : logger_->entries()) {
    if (e.message.find(warning) == std::string::npos) continue;
    ++warnings;
    EXPECT_EQ(e.level, log::Level::kWarn);
  }
  EXPECT_EQ(warnings, 1u);
  // The connector's form of the same token decrypts with the pass phrase: no warning.
  auto encrypted = connector::EncryptAES256CBC("tok", "p");
  ASSERT_THAT(encrypted, IsOk());
  Update(*encrypted);
  EXPECT_EQ(logger_->Count(warning), 1u);
  EXPECT_TRUE(ddi_.http().Requests().size() > 0);
  for (const auto& r : ddi_.http().Requests()) EXPECT_EQ(r.Header("Token"), "TargetToken tok") << r.path;
}

TEST_F(ConfigFeatureTest, MessagesForTheFeatureTriggerAPollAndOthersAreIgnored) {
  Update();
  const size_t before = ddi_.Polls("env");
  Send("/features/Metrics");
  ASSERT_TRUE(logger_->WaitFor(
      "messageHandler: ignoring message with path '/features/Metrics', not for feature 'config'"));
  EXPECT_EQ(ddi_.Polls("env"), before);
  // No task anywhere: poll, wait, poll once more.
  Send("/features/configfoo");
  ASSERT_TRUE(ddi_.WaitForPolls("env", before + 2, 10s));
  ddi_.OfferDeployment("env", 9, R"({"name":"A","value":"1","removed":false})");
  Send("/features/config/inbox/messages/anything");
  ASSERT_TRUE(ddi_.WaitForFeedbacks(1, 10s));
  EXPECT_EQ(ddi_.Feedbacks()[0].action_id, 9);
}

// A flood of triggers: a module's poll already going on takes every trigger that comes meanwhile into one
// more poll of that module after it, so the server sees two polls of each module, not one per message.
TEST_F(ConfigFeatureTest, AFloodOfTriggersMergesPendingPolls) {
  Make([](ZavoOptions& o) { o.requery_wait = 3s; });  // longer than the flood takes to arrive
  Update();
  const size_t polls = ddi_.Polls("env");
  const size_t requests = ddi_.http().RequestCount();
  constexpr size_t kBurst = 200;  // within the bound of waiting messages
  for (size_t i = 0; i < kBurst; ++i) Send("/features/config");
  ASSERT_TRUE(logger_->WaitFor("messageHandler: requestID:C1", kBurst, 30s));
  // The poll going on and the one waiting, of each module: each asks twice (no task, a pause, again).
  ASSERT_TRUE(ddi_.WaitForPolls("env", polls + 4, 20s));
  ASSERT_TRUE(logger_->WaitFor("no task found, sleep 5 seconds and query again", 6, 10s));
  EXPECT_LE(ddi_.Polls("env") - polls, 4u);
  EXPECT_LE(ddi_.http().RequestCount() - requests, 12u);
  // Triggers after the flood poll again.
  Send("/features/config");
  EXPECT_TRUE(ddi_.WaitForPolls("env", polls + 5, 20s));
}

// A command for another feature, with a long request ID and path from the cloud: its log lines carry
// excerpts with the sizes, not the texts whole.
TEST_F(ConfigFeatureTest, CommandsForOthersAreLoggedAsExcerpts) {
  Update();
  const std::string id(5000, 'i');
  const std::string path = "/features/Metrics/" + std::string(5000, 'p');
  ASSERT_THAT(cloud_->Publish("command///req/" + id + "/x", Trigger(path)), IsOk());
  ASSERT_TRUE(logger_->WaitFor("messageHandler: ignoring message with path '/features/Metrics/ppp"));
  EXPECT_EQ(logger_->Count("messageHandler: requestID:iii"), 1u);
  for (const auto& e : logger_->entries()) EXPECT_LT(e.message.size(), 800u) << e.message.substr(0, 60);
  EXPECT_EQ(logger_->Count("... (5000 bytes), msg:"), 1u);
  EXPECT_EQ(logger_->Count("... (" + std::to_string(path.size()) + " bytes)', not for feature 'config'"), 1u);
}

// Large envelopes (1 MB: a long json_str and a list of 5,000 texts, for another feature and for this one):
// each is logged as an excerpt that names the length of its whole text, which is not written for it, and
// the large trigger polls like a small one.
TEST_F(ConfigFeatureTest, LargeEnvelopesAreLoggedAsExcerptsOfTheirWholeText) {
  Update();
  std::string value = R"({"event_type":202,"json_str":")" + std::string(500000, 'j') + R"(","extra":[)";
  for (int i = 0; i < 5000; ++i) value += (i ? ",\"" : "\"") + std::string(98, 'e') + "\"";
  value += "]}";
  const size_t before = ddi_.Polls("env");
  for (const std::string path : {"/features/transaction", "/features/config"}) {
    const std::string text =
        R"({"topic":"zavo/SN1/things/live/messages/x","path":")" + path + R"(","value":)" + value + "}";
    ASSERT_THAT(cloud_->Publish("command///req/L1/x", text), IsOk());
    ASSERT_TRUE(logger_->WaitFor("... (" + std::to_string(text.size()) + " bytes)", 1, 30s)) << path;
  }
  EXPECT_TRUE(logger_->WaitFor("messageHandler: ignoring message with path '/features/transaction'"));
  EXPECT_TRUE(ddi_.WaitForPolls("env", before + 1, 20s));
  for (const auto& e : logger_->entries()) EXPECT_LT(e.message.size(), 800u) << e.message.substr(0, 60);
  EXPECT_EQ(logger_->Count("dropped"), 0u);
}

// Hostile envelopes (a value that is a list of 500,000 numbers, one nested 100,000 deep), for this feature
// and for another: each is refused before its value is built, with the ERROR line of an envelope that does
// not decode, and reaches no handler; the command after them polls as ever.
TEST_F(ConfigFeatureTest, HostileEnvelopesAreRefusedAsUndecodable) {
  Update();
  std::string numbers = "[0";
  for (int i = 1; i < 500000; ++i) numbers += ",0";
  numbers += "]";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const size_t before = ddi_.Polls("env");
  int n = 0;
  for (const std::string* value : {&std::as_const(numbers), &deep}) {
    for (const std::string path : {"/features/config", "/features/transaction"}) {
      const std::string text =
          R"({"topic":"zavo/SN1/things/live/messages/x","path":")" + path + R"(","value":)" + *value + "}";
      ASSERT_THAT(cloud_->Publish("command///req/H" + std::to_string(++n) + "/x", text), IsOk());
    }
  }
  Send("/features/config");
  ASSERT_TRUE(logger_->WaitFor("messageHandler: requestID:C1", 1, 30s));
  EXPECT_TRUE(ddi_.WaitForPolls("env", before + 1, 20s));
  for (int i = 1; i <= n; ++i) {
    const std::string id = "H" + std::to_string(i);
    EXPECT_EQ(logger_->Count("Ditto message on 'command///req/" + id + "/x' dropped: json: "), 1u) << id;
    EXPECT_EQ(logger_->Count("requestID:" + id + ","), 0u) << id;
  }
  EXPECT_EQ(logger_->Count("dropped: json: more than 10000 values"), 2u);
  EXPECT_EQ(logger_->Count("dropped: json: nesting too deep"), 2u);
  for (const auto& e : logger_->entries()) {
    if (e.message.find(" dropped: ") != std::string::npos) {
      EXPECT_EQ(e.level, log::Level::kError) << e.message;
    }
  }
  // Not an envelope at all: the same line.
  ASSERT_THAT(cloud_->Publish("command///req/N1/x", "not an envelope"), IsOk());
  EXPECT_TRUE(logger_->WaitFor("Ditto message on 'command///req/N1/x' dropped: json: "));
}

TEST_F(ConfigFeatureTest, RestartKeepsStateAndResyncsWithComponents) {
  ddi_.OfferDeployment("env", 1, R"({"name":"A","value":"1","removed":false})");
  ddi_.OfferDeployment("env", 2, R"({"name":"B","value":"2","removed":false})");
  Update();
  ASSERT_TRUE(ddi_.WaitForFeedbacks(2, 10s));
  zavo_->Close();
  EXPECT_EQ(Root("/etc/environment"), "PATH=\"/usr/bin\"\nA=\"1\"\nB=\"2\"\n");

  // The server now lists A with another value and no longer lists B.
  ddi_.AddDeployment(5, {R"({"name":"A","value":"5","removed":false})"});
  ddi_.SetComponents("env", R"([{"name":"A","value":"5","actionId":5}])");
  connects_ = 0;
  logger_ = std::make_shared<WaitLogger>();
  Make();
  Update();
  ASSERT_TRUE(ddi_.WaitForFeedbacks(3, 10s));
  EXPECT_EQ(ddi_.Feedbacks()[2].action_id, 5);
  ASSERT_TRUE(logger_->WaitFor("config 'B' not found in components, delete it"));
  EXPECT_EQ(Root("/etc/environment"), "PATH=\"/usr/bin\"\nA=\"5\"\n");
  const auto configs = zavo_->monitor()->Configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].Value, "5");
}

// Every task pending at connect is applied in that one poll, however many there are.
TEST_F(ConfigFeatureTest, ConnectAppliesEveryPendingTask) {
  constexpr int kTasks = 150;
  for (int i = 1; i <= kTasks; ++i) {
    ddi_.OfferDeployment("env", i, fmt::format(R"({{"name":"V{}","value":"{}","removed":false}})", i, i));
  }
  Update();
  EXPECT_EQ(ddi_.Feedbacks().size(), size_t{kTasks});
  EXPECT_THAT(Root("/etc/environment"), ::testing::HasSubstr(fmt::format("V{}=\"{}\"\n", kTasks, kTasks)));
}

// The program's stop (Close, then the feature goes away) ends a poll whose server never answers at
// once, and no request goes out after it.
TEST_F(ConfigFeatureTest, StopEndsAPollTheServerNeverAnswers) {
  for (const bool at_connect : {true, false}) {
    SCOPED_TRACE(at_connect ? "the poll at connect" : "the poll of a message");
    logger_ = std::make_shared<WaitLogger>();
    connects_ = 0;
    Make([](ZavoOptions& o) { o.servers.request_timeout = std::chrono::hours(1); });
    if (!at_connect) Update();
    // The poll at connect asks the modules one after another; a message's polls ask them side by side.
    const size_t polls = at_connect ? 1 : 3;
    for (size_t i = 0; i < polls; ++i) ddi_.http().Enqueue(zavo::testing::ScriptedResponse::Hold());
    const size_t held = ddi_.http().RequestCount() + polls;
    if (at_connect) {
      Configure();
    } else {
      Send("/features/config");
    }
    ASSERT_TRUE(ddi_.http().WaitForRequests(held, 10s));
    auto stopped = std::async(std::launch::async, [&] {
      zavo_->Close();
      zavo_.reset();
    });
    const bool ended = stopped.wait_for(30s) == std::future_status::ready;
    ddi_.http().ReleaseHeld();
    stopped.wait();
    EXPECT_TRUE(ended) << "the stop waited for the server";
    if (ended) {
      EXPECT_EQ(ddi_.http().RequestCount(), held) << "a request went out after the stop";
    }
  }
}

// An artifact whose transfer goes silent fails its task after the idle limit, and a task that a
// message brings meanwhile is applied.
TEST_F(ConfigFeatureTest, AStalledArtifactFailsItsTaskAndTheOthersGoOn) {
  Make([](ZavoOptions& o) { o.servers.download_idle_timeout = 1s; });
  ddi_.SetArtifactAnswer(3, "app.conf", zavo::testing::ScriptedResponse::StallAfterHead());
  ddi_.OfferDeployment(
      "configfile", 4,
      R"({"name":"app.conf","value":"/etc/app","removed":false,"artifacts":[{"_links":{"download-http":{"href":"http://x/acme/controller/v1/dev1/softwaremodules/3/artifacts/app.conf"}}}]})");
  Configure();
  ASSERT_TRUE(WaitForArtifactRequests(1));
  ddi_.OfferDeployment("env", 5, R"({"name":"A","value":"1","removed":false})");
  Send("/features/config");
  ASSERT_TRUE(ddi_.WaitForFeedbacks(2, 30s));
  std::map<int64_t, DdiServer::Feedback> by_id;
  for (const auto& f : ddi_.Feedbacks()) by_id[f.action_id] = f;
  EXPECT_EQ(by_id[4].finished, "failure");
  EXPECT_EQ(by_id[5].finished, "success");
  EXPECT_TRUE(logger_->WaitFor(
      "download file error: Get \"" + ddi_.Url() +
      "/acme/controller/v1/dev1/softwaremodules/3/artifacts/app.conf\": nothing received for 1s"));
  EXPECT_EQ(Root("/etc/environment"), "PATH=\"/usr/bin\"\nA=\"1\"\n");
}

// While the artifact of a message's file task stalls for longer than any test waits, the next message's
// poll applies another module's task, and the stop still ends both transfers at once and leaves no
// file behind.
TEST_F(ConfigFeatureTest, AnArtifactThatStallsHoldsNoOtherModuleBack) {
  Make([](ZavoOptions& o) { o.servers.download_idle_timeout = std::chrono::hours(1); });
  Update();
  ddi_.SetArtifactAnswer(3, "app.conf", zavo::testing::ScriptedResponse::StallAfterHead());
  ddi_.OfferDeployment(
      "configfile", 4,
      R"({"name":"app.conf","value":"/etc/app","removed":false,"artifacts":[{"_links":{"download-http":{"href":"http://x/acme/controller/v1/dev1/softwaremodules/3/artifacts/app.conf"}}}]})");
  Send("/features/config");
  ASSERT_TRUE(WaitForArtifactRequests(1));
  ddi_.OfferDeployment("env", 5, R"({"name":"A","value":"1","removed":false})");
  Send("/features/config");
  const bool answered = ddi_.WaitForFeedbacks(1, 20s);
  EXPECT_TRUE(answered) << "the env task waited for the stalled artifact";
  if (answered) {
    EXPECT_EQ(ddi_.Feedbacks()[0].action_id, 5);
    EXPECT_EQ(ddi_.Feedbacks()[0].finished, "success");
    EXPECT_EQ(Root("/etc/environment"), "PATH=\"/usr/bin\"\nA=\"1\"\n");
  }

  // The second message's poll of the file module waits behind the stalled one; the stop ends the
  // transfer.
  auto stopped = std::async(std::launch::async, [&] {
    zavo_->Close();
    zavo_.reset();
  });
  const bool ended = stopped.wait_for(30s) == std::future_status::ready;
  ddi_.Stop();
  stopped.wait();
  EXPECT_TRUE(ended) << "the stop waited for the stalled transfer";
  EXPECT_EQ(Root("/etc/app/app.conf"), "");
  std::error_code ec;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(tree_.Path("root/etc/zavo-config/download"), ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path() << " was left behind";
}

TEST_F(ConfigFeatureTest, SecretsStayOutOfLogsAndFeedback) {
  ASSERT_THAT(tree_.WriteFile("root/etc/containerd/config.toml", "version = 2\n"), IsOk());
  ASSERT_THAT(tree_.MakeDir("root/etc/apt"), IsOk());
  // Registry passwords as a plain member, as a member whose name is written with an escape, and in the
  // user part of an address; a proxy address and a package source with a user part.
  ddi_.OfferDeployment(
      "env", 1,
      R"({"name":"IMAGE_REGISTRY","removed":false,"value":"[{\"url\":\"https://reg.example.com\",\"username\":\"u\",\"password\":\"pw-plain\"},{\"url\":\"https://r2.example.com\",\"username\":\"u\",\"passw\\u006frd\":\"pw-escaped\"}]"})");
  ddi_.OfferDeployment(
      "customenv", 4,
      R"({"name":"IMAGE_REGISTRY","removed":false,"value":"[{\"url\":\"https://u:pw-url@10.0.0.1:5000\"}]"})");
  ddi_.OfferDeployment(
      "env", 2, R"({"name":"http_proxy","value":"http://u:pw-proxy@proxy.example:3128","removed":false})");
  ddi_.OfferDeployment(
      "env", 3,
      R"({"name":"DEB_SOURCE","removed":false,"value":"[{\"url\":\"deb http://u:pw-deb@repo.example/ubuntu focal main\",\"pref\":\"500\"}]"})");
  Update();
  ASSERT_TRUE(ddi_.WaitForFeedbacks(4, 10s));
  for (const auto& f : ddi_.Feedbacks()) EXPECT_EQ(f.finished, "success") << f.body;
  EXPECT_EQ(Root("/etc/apt/preferences.d/zavo.pref"),
            "Package: *\nPin: origin repo.example\nPin: release a=focal\nPin-Priority: 500\n\n");
  EXPECT_THAT(Root("/etc/containerd/config.toml"), ::testing::HasSubstr("password = 'pw-escaped'"));
  EXPECT_THAT(Root("/etc/containerd/config.toml"), ::testing::HasSubstr("mirrors.'10.0.0.1:5000'"));

  // The server no longer lists them: each stored record is undone and its deletion logged.
  zavo_->Close();
  ddi_.SetComponents("env", "[]");
  ddi_.SetComponents("customenv", "[]");
  Make();
  Update();
  ASSERT_TRUE(logger_->WaitFor("config delete successfully", 4));
  for (const char* secret : {"pw-plain", "pw-escaped", "pw-url", "pw-proxy", "pw-deb"}) {
    for (const auto& e : logger_->entries())
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    for (const auto& f : ddi_.Feedbacks()) EXPECT_EQ(f.body.find(secret), std::string::npos) << f.body;
  }
}

}  // namespace
}  // namespace zavo::configagent
