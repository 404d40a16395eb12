// The edge manager against a real mosquitto broker, with a test client in the connector's place.
#include "agent/client/edge_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/test_programs.h"
#include "connector/config/cipher.h"
#include "testing/broker_clients.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/wait_logger.h"

namespace zavo::agent {
namespace {

using namespace std::chrono_literals;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;

// Records the calls of the edge manager, in order.
class RecordingFeature : public EdgeConnector {
 public:
  void Close() override { Record("Close", {}); }
  void Update(std::shared_ptr<mqtt::Connection> connection,
              std::shared_ptr<const EdgeConfiguration> config) override {
    EXPECT_TRUE(connection != nullptr && connection->IsConnected());
    Record("Update", *config);
  }
  bool Started() const override { return started_.load(); }
  // What Started tells from now on (true at first).
  void SetStarted(bool started) { started_ = started; }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<std::pair<std::string, EdgeConfiguration>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string what, EdgeConfiguration c) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(std::move(what), std::move(c));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, EdgeConfiguration>> calls_;
  std::atomic<bool> started_{true};
};

constexpr const char* kAnswer =
    R"({"deviceId":"zavo:SN1","deviceIdPattern":"p","tenantId":"zavo","policyId":"pol","clientId":"SN1",)"
    R"("authId":"a","token":"U2FsdGVkX1+SECRET","serverAddress":"https://ddi","logUploadUrl":"u",)"
    R"("prometheusAddress":"http://prom","enterprise":"ent"})";

class EdgeManagerTest : public zavo::testing::BrokerWithConnector {
 protected:
  void SetUp() override { StartBrokerAndConnector({"edge/thing/request", "marker"}); }

  Result<std::unique_ptr<EdgeManager>> Start(const ProgramInfo& program = kTestServerProgram) {
    BrokerConfig b;
    b.Broker = broker_->address();
    return EdgeManager::New(b, program, feature_, logger_);
  }

  // Publishes answers, then waits until the manager has handled them: a marker published on the
  // manager's own connection after them comes back only once its delivery thread has moved on.
  void Answer(EdgeManager& manager, const std::vector<std::string>& payloads) {
    for (const auto& p : payloads) ASSERT_THAT(connector_->Publish("edge/thing/response", p), IsOk());
    ASSERT_THAT(manager.connection()->Subscribe(
                    {{"sync", 1}}, [this](const mqtt::Message&) { Synced(); }, 10s),
                IsOk());
    ASSERT_THAT(connector_->Publish("sync", "s"), IsOk());
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return synced_ > 0; }));
    synced_ = 0;
  }
  void Synced() {
    std::lock_guard lock(mu_);
    ++synced_;
    cv_.notify_all();
  }

  std::shared_ptr<RecordingFeature> feature_ = std::make_shared<RecordingFeature>();
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  std::mutex mu_;
  std::condition_variable cv_;
  int synced_ = 0;
};

TEST_F(EdgeManagerTest, RequestsOnceAndAppliesANewConfigurationOnce) {
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  auto requests = connector_->WaitForMessages("edge/thing/request", 1, 10s);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload, "");
  EXPECT_EQ(requests[0].qos, 1);
  EXPECT_FALSE(requests[0].retained);

  Answer(**manager, {kAnswer, kAnswer});
  auto calls = feature_->calls();
  ASSERT_EQ(calls.size(), 1u) << "the identical answer changes nothing";
  EXPECT_EQ(calls[0].first, "Update");
  const EdgeConfiguration& c = calls[0].second;
  EXPECT_EQ(c.DeviceID, "zavo:SN1");
  EXPECT_EQ(c.TenantID, "zavo");
  EXPECT_EQ(c.PolicyID, "pol");
  EXPECT_EQ(c.ClientId, "SN1");
  EXPECT_EQ(c.Token, "U2FsdGVkX1+SECRET");
  EXPECT_EQ(c.ServerAddress, "https://ddi");
  EXPECT_EQ(c.PrometheusAddress, "") << "zavo-transaction reads the server address only";
  EXPECT_EQ(c.LogUploadUrl + c.AuthID + c.DeviceIDPattern, "") << "keys an agent does not keep stay empty";
  EXPECT_EQ(c.Enterprise, "ent");

  EXPECT_TRUE(logger_->Contains(
      "Subscribe [edge/thing/response]: msg:DeviceID:zavo:SN1 TenantID:zavo PolicyID:pol ClientId:SN1 "
      "ServerAddress:https://ddi Enterprise:ent"));
  for (const auto& e : logger_->entries())
    EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;
  EXPECT_EQ(logger_->entries().size(), 2u) << "the repeated answer is not logged";
}

// The connector never retains an answer: one that the broker keeps retained (published so by another
// user) is not taken when the manager subscribes; live answers are.
TEST_F(EdgeManagerTest, TakesNoRetainedAnswer) {
  ASSERT_THAT(connector_->Publish("edge/thing/response", kAnswer, 1, /*retain=*/true), IsOk());
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  Answer(**manager, {});
  EXPECT_TRUE(feature_->calls().empty()) << "the retained answer was applied";
  Answer(**manager, {kAnswer});
  EXPECT_EQ(feature_->calls().size(), 1u);
}

TEST_F(EdgeManagerTest, ChangedConfigurationClosesThenUpdates) {
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  std::string changed = kAnswer;
  changed.replace(changed.find("SECRET"), 6, "OTHER1");
  Answer(**manager, {kAnswer, changed});
  auto calls = feature_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "Update");
  EXPECT_EQ(calls[1].first, "Close");
  EXPECT_EQ(calls[2].first, "Update");
  EXPECT_EQ(calls[2].second.Token, "U2FsdGVkX1+OTHER1");
}

// kAnswer with `token` encrypted (under a new salt each call) and `policy` as its policy.
std::string AnswerWith(std::string_view passphrase, std::string_view token, std::string_view policy = "pol") {
  auto encrypted = connector::EncryptAES256CBC(token, passphrase);
  EXPECT_THAT(encrypted, IsOk());
  std::string a = kAnswer;
  const std::string_view placeholder = "U2FsdGVkX1+SECRET";
  a.replace(a.find(placeholder), placeholder.size(), encrypted.value_or(""));
  a.replace(a.find("\"pol\""), 5, "\"" + std::string(policy) + "\"");
  return a;
}

// The connector encrypts the token with a new salt for every answer, also for the one that another
// agent's request brought: such an answer is the configuration in use and leaves the feature alone
// (stopping and starting it would lose the commands that come meanwhile); another token is a change.
TEST_F(EdgeManagerTest, ATokenEncryptedAgainIsNoChange) {
  auto passphrase = connector::LoadCipherPassphrase();
  ASSERT_THAT(passphrase, IsOk());
  const auto answer = [&](std::string_view token) { return AnswerWith(*passphrase, token); };
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  Answer(**manager, {answer("terminal-token"), answer("terminal-token")});
  auto calls = feature_->calls();
  ASSERT_EQ(calls.size(), 1u) << "the same token under a new salt restarted the feature";
  const std::string first_token = calls[0].second.Token;
  Answer(**manager, {answer("new-terminal-token"), answer("new-terminal-token")});
  calls = feature_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].first, "Close");
  EXPECT_EQ(calls[2].first, "Update");
  EXPECT_NE(calls[2].second.Token, first_token);
  auto token = connector::DecryptAES256CBC(calls[2].second.Token, *passphrase);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, "new-terminal-token");
}

// An agent that may not read the pass phrase (on a device zavo-metrics and zavo-upload may not) cannot tell
// two encrypted tokens apart but by their salt and can use neither: the same answer under a new salt is no
// change to it either. What it can read still is.
TEST_F(EdgeManagerTest, ATokenEncryptedAgainIsNoChangeWithoutThePassPhrase) {
  auto passphrase = connector::LoadCipherPassphrase();
  ASSERT_THAT(passphrase, IsOk());
  const auto answer = [&](std::string_view token, std::string_view policy) {
    return AnswerWith(*passphrase, token, policy);
  };
  // A directory where the pass-phrase file should be: it cannot be read.
  const zavo::testing::ScopedEnv unreadable(connector::kCipherPassphraseFileEnv, ::testing::TempDir());
  ASSERT_FALSE(connector::LoadCipherPassphrase().has_value());
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  Answer(**manager, {answer("terminal-token", "pol"), answer("terminal-token", "pol")});
  auto calls = feature_->calls();
  ASSERT_EQ(calls.size(), 1u) << "the same answer under a new salt restarted the feature";
  Answer(**manager, {answer("terminal-token", "pol2")});
  calls = feature_->calls();
  ASSERT_EQ(calls.size(), 3u) << "a changed policy is a change";
  EXPECT_EQ(calls[1].first, "Close");
  EXPECT_EQ(calls[2].first, "Update");
  EXPECT_EQ(calls[2].second.PolicyID, "pol2");
}

TEST_F(EdgeManagerTest, BadAnswersChangeNothing) {
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  Answer(**manager,
         {"", "[]", R"({"deviceId":5})", R"({"deviceId":"","tenantId":"t"})", R"({"tenantId":"t"})"});
  EXPECT_TRUE(feature_->calls().empty());
  size_t decode_failures = 0, empty_ids = 0;
  for (const auto& e : logger_->entries()) {
    if (e.message.starts_with("Could not unmarshal edge transaction")) {
      EXPECT_EQ(e.level, log::Level::kError);
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].key, "err");
      ++decode_failures;
    }
    if (e.message == "Received empty device ID") {
      EXPECT_EQ(e.level, log::Level::kError);
      ++empty_ids;
    }
  }
  EXPECT_EQ(decode_failures, 3u);
  EXPECT_EQ(empty_ids, 2u) << "the same answer without device ID is logged again";

  // Keys in other letter cases and extra keys decode.
  Answer(**manager, {R"({"DEVICEID":"zavo:X","TenantId":"t","logUploadUrl":"u","Token":"k"})"});
  auto calls = feature_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second.DeviceID, "zavo:X");
  EXPECT_EQ(calls[0].second.Token, "k");
}

TEST_F(EdgeManagerTest, MetricsReadsThePrometheusAddressAndTheDecodeTextOfItsTable) {
  auto manager = Start(kTestGatewayProgram);
  ASSERT_THAT(manager, IsOk());
  Answer(**manager, {"not json", kAnswer});
  auto calls = feature_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second.PrometheusAddress, "http://prom");
  EXPECT_EQ(calls[0].second.ServerAddress, "");
  EXPECT_TRUE(logger_->Contains("Could not unmarshal edge configuration"));
  EXPECT_TRUE(logger_->Contains("PrometheusAddress:http://prom Enterprise:ent"));
}

TEST_F(EdgeManagerTest, CloseClosesTheFeatureOnlyWhenOneWasApplied) {
  {
    auto manager = Start();
    ASSERT_THAT(manager, IsOk());
    auto connection = (*manager)->connection();
    (*manager)->Close();
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_TRUE(feature_->calls().empty());
    EXPECT_TRUE(logger_->Contains("Disconnected from MQTT broker"));
  }
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  Answer(**manager, {kAnswer});
  (*manager)->Close();
  (*manager)->Close();
  auto calls = feature_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, "Close");
}

TEST_F(EdgeManagerTest, KeepsHearingTheConnectorAfterABrokerRestart) {
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  Answer(**manager, {kAnswer});
  broker_->Stop();
  ASSERT_THAT(broker_->Restart(), IsOk());
  auto connector = MqttTestClient::Connect(broker_->address(), "connector2");
  ASSERT_THAT(connector, IsOk());
  connector_ = std::move(*connector);
  // Wait until the manager's connection is back and has renewed its subscription: answer until the
  // feature sees the changed configuration.
  std::string changed = kAnswer;
  changed.replace(changed.find("SECRET"), 6, "AFTER1");
  bool updated = false;
  for (int i = 0; i < 100 && !updated; ++i) {
    ASSERT_THAT(connector_->Publish("edge/thing/response", changed), IsOk());
    updated = feature_->WaitFor(3, 200ms);
  }
  ASSERT_TRUE(updated);
  EXPECT_EQ(feature_->calls()[2].second.Token, "U2FsdGVkX1+AFTER1");
}

// An agent that has had no answer (the connector was away from the broker when it asked) asks again.
TEST_F(EdgeManagerTest, AsksAgainWhileNoAnswerHasCome) {
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  auto requests = connector_->WaitForMessages("edge/thing/request", 2, kRequestAgain * 3);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].payload, "");
  EXPECT_EQ(requests[1].qos, 1);
  Answer(**manager, {kAnswer});
  EXPECT_EQ(feature_->calls().size(), 1u);
}

// A configuration whose start failed (the link broke under it) is started again once the link is back.
TEST_F(EdgeManagerTest, AFailedStartIsTriedAgainOnceTheLinkIsBack) {
  auto manager = Start();
  ASSERT_THAT(manager, IsOk());
  feature_->SetStarted(false);
  Answer(**manager, {kAnswer});
  feature_->SetStarted(true);
  broker_->Stop();
  ASSERT_THAT(broker_->Restart(), IsOk());
  ASSERT_TRUE(feature_->WaitFor(3, 20s));
  auto calls = feature_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].first, "Close");
  EXPECT_EQ(calls[2].first, "Update");
  EXPECT_EQ(calls[2].second, calls[0].second) << "the same configuration";
}

// An agent may end while it handles an answer: the manager let go of from its own handler, whose hold on
// the state is then the last one, ends with its connection once the handler has returned.
TEST_F(EdgeManagerTest, MayBeReleasedFromItsOwnHandler) {
  zavo::testing::LastOwner<EdgeManager> owner;
  // The handler logs a configuration it cannot decode while it holds the manager's state.
  auto logger = std::make_shared<zavo::testing::HookLogger>(
      std::string(kTestServerProgram.edge_decode_failure), [&] { owner.Release(); });
  auto gone = std::make_shared<Notification>();
  BrokerConfig b;
  b.Broker = broker_->address();
  EdgeManagerOptions options;
  options.connection_logger = std::make_shared<zavo::testing::HookLogger>(gone);
  auto made = EdgeManager::New(b, kTestServerProgram, feature_, logger, std::move(options));
  ASSERT_THAT(made, IsOk());
  owner.Hold(std::move(*made));
  ASSERT_THAT(connector_->Publish("edge/thing/response", "not json"), IsOk());
  EXPECT_TRUE(gone->WaitFor(10s)) << "the manager's connection has ended";
}

TEST_F(EdgeManagerTest, FailsWhenTheBrokerIsUnreachable) {
  BrokerConfig b;
  const zavo::testing::ClosedPort closed;
  b.Broker = closed.tcp_address();
  auto manager = EdgeManager::New(b, kTestServerProgram, feature_, logger_);
  EXPECT_FALSE(manager.has_value());
  EXPECT_TRUE(logger_->Contains("Retrieve edge configuration from '" + b.Broker + "'"));
}

// A template agent reaches a TLS broker with the certificate files of its broker settings: the CA
// verifies the broker, the client certificate satisfies a broker that asks for one, and a file that
// cannot be used ends the creation before any connection.
TEST(EdgeManagerTls, UsesTheCertificateFilesOfTheBrokerSettings) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  zavo::testing::TempTree dir;
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "client"), IsOk());
  ASSERT_THAT(dir.WriteFile("junk.pem", "not a certificate\n"), IsOk());
  MosquittoBroker::Config config;
  config.mode = MosquittoBroker::Mode::kTls;
  config.require_certificate = true;
  auto broker = MosquittoBroker::Start(config);
  ASSERT_THAT(broker, IsOk());

  struct Case {
    const char* name;
    std::string ca, cert, key;
    const char* error;  // nullptr: the manager starts
  };
  const Case cases[] = {
      {"the CA and a client certificate", certs->ca_file, dir.Path("client.crt"), dir.Path("client.key"),
       nullptr},
      {"another CA", certs->wrong_ca_file, dir.Path("client.crt"), dir.Path("client.key"),
       "server certificate refused"},
      {"the system's roots", "", dir.Path("client.crt"), dir.Path("client.key"),
       "server certificate refused"},
      {"no client certificate", certs->ca_file, "", "", ""},
      {"a CA file that is missing", dir.Path("missing.pem"), "", "", "failed to load CA: "},
      {"a CA file without certificates", dir.Path("junk.pem"), "", "", "failed to parse CA "},
      {"a key of another certificate", certs->ca_file, dir.Path("client.crt"), certs->server_key,
       "failed to load X509 key pair: "},
  };
  for (const auto& c : cases) {
    BrokerConfig b;
    b.Broker = (*broker)->address();
    b.CaCert = c.ca;
    b.ClientCert = c.cert;
    b.ClientKey = c.key;
    auto logger = std::make_shared<log::MemoryLogger>();
    auto manager = EdgeManager::New(b, kTestServerProgram, std::make_shared<RecordingFeature>(), logger);
    if (c.error == nullptr) {
      ASSERT_THAT(manager, IsOk()) << c.name;
      EXPECT_TRUE((*manager)->connection()->IsConnected()) << c.name;
      (*manager)->Close();
    } else {
      EXPECT_THAT(manager, HasErrorContaining(c.error)) << c.name;
    }
  }
}

TEST(EdgeManagerCredentials, SentOnlyWithAUserName) {
  MosquittoBroker::Config config;
  config.mode = MosquittoBroker::Mode::kPassword;
  config.users = {{"agent", "pw"}};
  auto broker = MosquittoBroker::Start(config);
  ASSERT_THAT(broker, IsOk());
  auto feature = std::make_shared<RecordingFeature>();
  auto logger = std::make_shared<log::MemoryLogger>();
  BrokerConfig b;
  b.Broker = (*broker)->address();
  b.Username = "agent";
  b.Password = "pw";
  EXPECT_THAT(EdgeManager::New(b, kTestServerProgram, feature, logger), IsOk());
  b.Username = "";  // the password alone is not sent, so the broker sees an anonymous client
  EXPECT_FALSE(EdgeManager::New(b, kTestServerProgram, feature, logger).has_value());
  for (const auto& e : logger->entries()) EXPECT_EQ(e.message.find("pw"), std::string::npos) << e.message;
}

TEST(EdgeConfigurationOptions, AgentConnection) {
  BrokerConfig b;
  b.Broker = "tcp://localhost:1883";
  const mqtt::Options o = AgentConnectionOptions(b);
  EXPECT_EQ(o.client_id.size(), 36u);
  EXPECT_EQ(o.client_id[14], '4') << "a version 4 UUID";
  EXPECT_NE(AgentConnectionOptions(b).client_id, o.client_id);
  EXPECT_EQ(o.keep_alive, std::chrono::seconds(30));
  EXPECT_TRUE(o.clean_session);
  EXPECT_TRUE(o.auto_reconnect);
  EXPECT_TRUE(o.resubscribe_on_reconnect);
  EXPECT_EQ(o.username, "myuser");
  b.Username = "";
  EXPECT_FALSE(AgentConnectionOptions(b).username.has_value());
}

}  // namespace
}  // namespace zavo::agent
