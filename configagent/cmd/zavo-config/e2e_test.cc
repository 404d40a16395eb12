// zavo-config end to end: the real zavo-connector between a local broker and a TLS cloud hub, the real
// agent on the local broker in private views of /etc and /var/lib, and a played device-integration
// server on loopback that the connector's settings name as the server address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "testing/ddi_server.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/suite.h"
#include "testing/wait.h"

namespace zavo::configagent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zavo::testing::DdiServer;

constexpr auto kWait = 30s;

class ConfigE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(ddi_.Start(), IsOk());
    ddi_.RequireToken("TargetToken suite-terminal-token");
    zavo::testing::Suite::Options options;
    options.settings = {{"HttpAddress", ddi_.Url()}};
    options.enterprise = "acme";
    auto suite = zavo::testing::Suite::Start(options);
    ASSERT_THAT(suite, IsOk());
    suite_ = std::move(*suite);
    ASSERT_THAT(device_.WriteFile("etc/environment", "PATH=\"/usr/bin\"\n"), IsOk());
  }

  void StartAgent() {
    zavo::testing::ProcessUnderTest::Launch run;
    run.program = zavo::testing::SourcePath("configagent/tools/with-private-system");
    run.args = {device_.root(), zavo::testing::BinPath("zavo-config")};
    for (auto& arg : suite_->BrokerArgs("zavo-config")) run.args.push_back(arg);
    run.args.insert(run.args.end(), {"-logFile", "", "-logLevel", "DEBUG"});
    run.dir = device_.root();
    auto agent = zavo::testing::ProcessUnderTest::Start(run);
    ASSERT_THAT(agent, IsOk());
    agent_ = std::move(*agent);
  }
  void StopAgent() {
    agent_->Signal(SIGTERM);
    auto status = agent_->Wait(kWait);
    ASSERT_TRUE(status.has_value());
    agent_.reset();
  }

  size_t Downloads() {
    size_t n = 0;
    for (const auto& r : ddi_.http().Requests()) n += r.path.find("/softwaremodules/") != std::string::npos;
    return n;
  }

  DdiServer ddi_;
  std::unique_ptr<zavo::testing::Suite> suite_;
  zavo::testing::TempTree device_;
  std::unique_ptr<zavo::testing::ProcessUnderTest> agent_;
};

TEST_F(ConfigE2E, AppliesTasksPollsOnCloudCommandsAndRestartsWithItsStore) {
  ddi_.OfferDeployment("env", 1, R"({"name":"FOO","value":"bar","removed":false})");
  ddi_.SetArtifact(7, "app.conf", "hello\n");
  ddi_.OfferDeployment(
      "configfile", 2,
      R"({"name":"app.conf","value":"/etc/zavo-e2e","removed":false,"artifacts":[{"_links":{"download-http":{"href":")" +
          ddi_.Url() + R"(/acme/controller/v1/x/softwaremodules/7/artifacts/app.conf"}}}]})");
  StartAgent();
  ASSERT_TRUE(ddi_.WaitForFeedbacks(2, kWait)) << agent_->output();
  for (const auto& f : ddi_.Feedbacks()) {
    EXPECT_EQ(f.body,
              "{\"status\":{\"details\":[\"successfully\"],\"execution\":\"closed\",\"result\":{\"finished\":"
              "\"success\"}}}\n");
  }
  ASSERT_TRUE(agent_->WaitForOutput("'config' feature connect successfully", kWait));
  EXPECT_EQ(device_.Read("etc/environment"), "PATH=\"/usr/bin\"\nFOO=\"bar\"\n");
  EXPECT_EQ(device_.Read("etc/zavo-e2e/app.conf"), "hello\n");
  EXPECT_THAT(agent_->output(), ::testing::Not(HasSubstr("suite-terminal-token")));

  // A cloud record that the mapper sends to the config feature makes the agent poll again.
  ddi_.OfferDeployment("env", 3, R"({"name":"FOO","removed":true})");
  ASSERT_THAT(suite_->SendCommand({"RESPONSE", "RECONNECT", "{}", "m-2", 0, ""}), IsOk());
  ASSERT_TRUE(ddi_.WaitForFeedbacks(3, kWait)) << agent_->output();
  EXPECT_EQ(ddi_.Feedbacks()[2].action_id, 3);
  EXPECT_EQ(ddi_.Feedbacks()[2].finished, "success");
  EXPECT_EQ(device_.Read("etc/environment"), "PATH=\"/usr/bin\"\n");

  // After a restart the store brings the file configuration back; nothing is fetched or applied again.
  const size_t requests = ddi_.http().RequestCount();
  const size_t downloads = Downloads();
  StopAgent();
  StartAgent();
  ASSERT_TRUE(agent_->WaitForOutput("'config' feature connect successfully", kWait)) << agent_->output();
  EXPECT_THAT(agent_->output(), HasSubstr("file hash is same, no need to change file"));
  EXPECT_EQ(ddi_.Feedbacks().size(), 3u);
  EXPECT_EQ(Downloads(), downloads);
  EXPECT_GT(ddi_.http().RequestCount(), requests);
  EXPECT_EQ(device_.Read("etc/zavo-e2e/app.conf"), "hello\n");
  StopAgent();
}

// SIGTERM while an HTTP exchange never finishes (the server holds the first poll unanswered, or an
// artifact's transfer stalls after its headers for longer than the idle limit): the agent ends at once,
// with status 0, and sends nothing after the signal.
class ConfigE2EStop : public ConfigE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(ConfigE2EStop, DuringAnExchangeTheServerNeverFinishes) {
  const bool artifact = GetParam();
  if (artifact) {
    ddi_.SetArtifactAnswer(7, "app.conf", zavo::testing::ScriptedResponse::StallAfterHead());
    ddi_.OfferDeployment(
        "configfile", 2,
        R"({"name":"app.conf","value":"/etc/zavo-e2e","removed":false,"artifacts":[{"_links":{"download-http":{"href":")" +
            ddi_.Url() + R"(/acme/controller/v1/x/softwaremodules/7/artifacts/app.conf"}}}]})");
  } else {
    ddi_.http().Enqueue(zavo::testing::ScriptedResponse::Hold());
  }
  StartAgent();
  ASSERT_TRUE(zavo::testing::WaitUntil(
      [&] { return artifact ? Downloads() == 1 : ddi_.http().RequestCount() == 1; }, kWait))
      << agent_->output();
  const size_t sent = ddi_.http().RequestCount();
  agent_->Signal(SIGTERM);
  const auto status = agent_->Wait(kWait);
  ddi_.http().ReleaseHeld();
  ASSERT_TRUE(status.has_value()) << "the agent waited for the server: " << agent_->output();
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_EQ(ddi_.http().RequestCount(), sent) << agent_->output();
  EXPECT_THAT(agent_->output(), HasSubstr("Exiting..."));
  agent_.reset();
}

INSTANTIATE_TEST_SUITE_P(, ConfigE2EStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StalledArtifact" : "HeldPoll"; });

TEST_F(ConfigE2E, AStoreThatIsNoDatabaseEndsTheAgentWithTheErrorTwice) {
  ASSERT_THAT(device_.WriteFile("var/lib/zavo-config/data.db", std::string(4096, 'x'), 0600), IsOk());
  StartAgent();
  const auto status = agent_->Wait(kWait);
  ASSERT_TRUE(status.has_value()) << agent_->output();
  EXPECT_EQ(status->exit_code, 1);
  // The ERROR line of the agent's log, then the same text alone after the date and time.
  const std::string output = agent_->output();
  const size_t error = output.find("ERROR  Init db error: ");
  ASSERT_NE(error, std::string::npos) << output;
  const size_t start = error + 7;
  const std::string text = output.substr(start, output.find('\n', start) - start);
  EXPECT_THAT(text, HasSubstr("file is not a database"));
  EXPECT_THAT(output.substr(start),
              ::testing::ContainsRegex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:.]+ Init db error: "))
      << output;
  EXPECT_NE(output.find(" " + text + "\n", start + text.size()), std::string::npos) << output;
  agent_.reset();
}

// The program on a plain broker, a test client in the connector's place: hostile envelopes (values that
// are lists of 500,000 numbers, for the feature and for another) are refused with the line of an envelope
// that does not decode, before their values are built, and the next command polls as ever.
TEST(ConfigProgram, RefusesHostileEnvelopesAndHandlesTheNextCommand) {
  auto broker = zavo::testing::MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto peer = zavo::testing::MqttTestClient::Connect((*broker)->address(), "connector");
  ASSERT_THAT(peer, IsOk());
  ASSERT_THAT((*peer)->Subscribe("edge/thing/request"), IsOk());
  DdiServer ddi;
  ASSERT_THAT(ddi.Start(), IsOk());
  zavo::testing::TempTree device;
  ASSERT_THAT(device.WriteFile("etc/environment", "PATH=\"/usr/bin\"\n"), IsOk());
  zavo::testing::ProcessUnderTest::Launch run;
  run.program = zavo::testing::SourcePath("configagent/tools/with-private-system");
  run.args = {device.root(), zavo::testing::BinPath("zavo-config"),
              "-broker",     (*broker)->address(),
              "-logFile",    "",
              "-logLevel",   "INFO"};
  run.dir = device.root();
  auto agent = zavo::testing::ProcessUnderTest::Start(run);
  ASSERT_THAT(agent, IsOk());
  ASSERT_EQ((*peer)->WaitForMessages("edge/thing/request", 1, kWait).size(), 1u) << (*agent)->output();
  ASSERT_THAT((*peer)->Publish("edge/thing/response",
                               R"({"deviceId":"zavo:SN1","tenantId":"t","policyId":"p","clientId":"c",)"
                               R"("token":"tok","serverAddress":")" +
                                   ddi.Url() + R"(","enterprise":"t"})"),
              IsOk());
  ASSERT_TRUE((*agent)->WaitForOutput("'config' feature connect successfully", kWait)) << (*agent)->output();

  std::string numbers = "[0";
  for (int i = 1; i < 500000; ++i) numbers += ",0";
  numbers += "]";
  const auto envelope = [](const std::string& path, const std::string& value) {
    return R"({"topic":"zavo/SN1/things/live/messages/x","headers":{},"path":")" + path + R"(","value":)" +
           value + "}";
  };
  ASSERT_THAT((*peer)->Publish("command///req/H1/x", envelope("/features/config", numbers)), IsOk());
  ASSERT_THAT((*peer)->Publish("command///req/H2/x", envelope("/features/transaction", numbers)), IsOk());
  const size_t polls = ddi.Polls("env");
  ASSERT_THAT((*peer)->Publish("command///req/C1/x", envelope("/features/config", R"({"status":2})")),
              IsOk());
  ASSERT_TRUE(ddi.WaitForPolls("env", polls + 1, kWait)) << (*agent)->output();
  ASSERT_TRUE((*agent)->WaitForOutput("messageHandler: requestID:C1", kWait));
  const std::string output = (*agent)->output();
  for (const char* id : {"H1", "H2"}) {
    EXPECT_THAT(output, HasSubstr(std::string("ERROR  Ditto message on 'command///req/") + id +
                                  "/x' dropped: json: more than 10000 values\n"));
    EXPECT_THAT(output, ::testing::Not(HasSubstr(std::string("messageHandler: requestID:") + id)));
  }
  (*agent)->Signal(SIGTERM);
  const auto status = (*agent)->Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
}

}  // namespace
}  // namespace zavo::configagent
