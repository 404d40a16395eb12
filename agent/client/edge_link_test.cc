// The edge link against a real mosquitto broker, with a test client in the connector's place.
#include "agent/client/edge_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "testing/broker_clients.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/wait_logger.h"

namespace zavo::agent::link {
namespace {

using namespace std::chrono_literals;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;

// Records the link's calls in order; Connect fails while fail_connect is set.
class RecordingClient : public EdgeClient {
 public:
  Status Connect(std::shared_ptr<mqtt::Connection> connection, edge::Snapshot config) override {
    EXPECT_TRUE(connection != nullptr && connection->IsConnected());
    Record("Connect " + config->DeviceID);
    if (fail_connect) return Fail("no ditto");
    return kOk;
  }
  void Disconnect(bool closing) override { Record(closing ? "Disconnect closing" : "Disconnect"); }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::atomic<bool> fail_connect{false};

 private:
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

std::string AnswerText(const std::string& device, const std::string& prometheus = "http://prom") {
  return R"({"deviceId":")" + device +
         R"(","tenantId":"zavo","policyId":"pol","clientId":"SN1",)"
         R"("token":"U2FsdGVkX1+SECRET","serverAddress":"https://ddi","logUploadUrl":"u",)"
         R"("prometheusAddress":")" +
         prometheus + R"(","enterprise":"ent"})";
}

class EdgeLinkTest : public zavo::testing::BrokerWithConnector {
 protected:
  void SetUp() override { StartBrokerAndConnector({std::string(edge::kRequestTopic)}); }

  BrokerConfig Broker() const {
    BrokerConfig b;
    b.Broker = broker_->address();
    b.Username.clear();
    b.Password.clear();
    return b;
  }

  std::unique_ptr<EdgeLink> Start(const LinkTable& table) {
    auto link = EdgeLink::New(Broker(), table, client_, logger_);
    EXPECT_THAT(link, IsOk());
    if (!link) return nullptr;
    EXPECT_EQ(connector_->WaitForMessages(std::string(edge::kRequestTopic), 1, 10s).size(), 1u);
    return std::move(*link);
  }

  void Answer(const std::string& payload) {
    ASSERT_THAT(connector_->Publish(std::string(edge::kResponseTopic), payload), IsOk());
  }

  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
};

TEST_F(EdgeLinkTest, SoftwareLinkHandsOverEachNewConfigurationOnce) {
  auto link = Start(kSoftwareLink);
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(logger_->Contains("ditto client subscribed"));
  Answer(AnswerText("zavo:A"));
  Answer(AnswerText("zavo:A"));                  // equal: nothing
  Answer(AnswerText("zavo:A", "http://other"));  // differs only in a key not kept: nothing
  Answer("not json");
  Answer(AnswerText("zavo:B"));
  ASSERT_TRUE(client_->WaitFor(3));
  link->Close();
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{"Connect zavo:A", "Disconnect", "Connect zavo:B",
                                                        "Disconnect closing"}));
  EXPECT_TRUE(logger_->Contains("could not unmarshal edge configuration: "));
  EXPECT_TRUE(logger_->Contains("edge [TenantID: zavo, DeviceID: zavo:B, PolicyID: pol]"));
  EXPECT_TRUE(logger_->Contains("apply edge configuration: "));
  EXPECT_FALSE(logger_->Contains("SECRET"));
  EXPECT_TRUE(logger_->Contains("disconnected from MQTT broker"));
}

TEST_F(EdgeLinkTest, FailedConnectIsLoggedAndNotRetriedForTheSameConfiguration) {
  client_->fail_connect = true;
  auto link = Start(kSoftwareLink);
  ASSERT_NE(link, nullptr);
  Answer(AnswerText("zavo:A"));
  Answer(AnswerText("zavo:A"));
  Answer(AnswerText("zavo:C"));
  ASSERT_TRUE(client_->WaitFor(3));
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{"Connect zavo:A", "Disconnect", "Connect zavo:C"}));
  EXPECT_TRUE(logger_->Contains("error connecting to broker: no ditto"));
}

TEST_F(EdgeLinkTest, UploadLinkKeepsItsFourKeysAndStaysQuiet) {
  auto link = Start(kUploadLink);
  ASSERT_NE(link, nullptr);
  Answer(AnswerText("zavo:A"));
  ASSERT_TRUE(client_->WaitFor(1));
  link->Close();
  EXPECT_FALSE(logger_->Contains("ditto client subscribed"));
  EXPECT_TRUE(logger_->Contains("new edge configuration received: "));
  EXPECT_FALSE(logger_->Contains("Token"));
}

TEST_F(EdgeLinkTest, CloseBeforeAnyAnswerOnlyDisconnects) {
  auto link = Start(kSoftwareLink);
  ASSERT_NE(link, nullptr);
  link->Close();
  link->Close();
  EXPECT_TRUE(client_->calls().empty());
  EXPECT_TRUE(logger_->Contains("disconnected from MQTT broker"));
}

TEST_F(EdgeLinkTest, ConfigurationsArriveAgainAfterABrokerRestart) {
  auto link = Start(kSoftwareLink);
  ASSERT_NE(link, nullptr);
  broker_->Stop();
  ASSERT_THAT(broker_->Restart(), IsOk());
  ASSERT_TRUE(broker_->WaitForSubscription(std::string(edge::kResponseTopic), 30s, 2));
  auto connector = MqttTestClient::Connect(broker_->address(), "connector2");
  ASSERT_THAT(connector, IsOk());
  ASSERT_THAT((*connector)->Publish(std::string(edge::kResponseTopic), AnswerText("zavo:R")), IsOk());
  ASSERT_TRUE(client_->WaitFor(1, 20s));
  EXPECT_EQ(client_->calls()[0], "Connect zavo:R");
}

// The line of a new configuration shows each address without the password of its user part, for both
// programs' tables.
TEST(MaskedConfigurationTest, AddressesLoseThePasswordOfTheirUserPart) {
  edge::Configuration c;
  c.DeviceID = "zavo:A";
  c.Token = "U2FsdGVkX1+SECRET";
  c.ServerAddress = "https://ddi-user:ddi-pa55@ddi.example:443/api";
  c.LogUploadUrl = "https://log-user:log-pa55@logs.example:30443/up?x=1";
  struct Case {
    const char* name;
    const LinkTable& table;
    std::string shown;
  } cases[] = {
      {"software", kSoftwareLink, "ServerAddress:https://xxxxx@ddi.example:443/api"},
      {"upload", kUploadLink, "LogUploadUrl:https://xxxxx@logs.example:30443/up?x=1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string line = MaskedConfiguration(c, k.table.keys);
    EXPECT_NE(line.find(k.shown), std::string::npos) << line;
    EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

// An agent may end while it handles an answer: the link let go of from its own handler neither waits for
// that handler nor outlives it; it ends with its connection once the handler has returned.
TEST_F(EdgeLinkTest, MayBeReleasedFromItsOwnHandler) {
  zavo::testing::LastOwner<EdgeLink> owner;
  // The handler logs a configuration it cannot decode while it holds the link's state.
  auto logger = std::make_shared<zavo::testing::HookLogger>("could not unmarshal edge configuration",
                                                            [&] { owner.Release(); });
  auto gone = std::make_shared<Notification>();
  LinkOptions options;
  options.connection_logger = std::make_shared<zavo::testing::HookLogger>(gone);
  auto made = EdgeLink::New(Broker(), kUploadLink, client_, logger, std::move(options));
  ASSERT_THAT(made, IsOk());
  owner.Hold(std::move(*made));
  Answer("not json");
  EXPECT_TRUE(gone->WaitFor(10s)) << "the link's connection has ended";
}

TEST(EdgeLinkCreateTest, UnreachableBrokerFailsCreation) {
  BrokerConfig b;
  b.Broker = "tcp://127.0.0.1:1";
  b.Username.clear();
  auto logger = std::make_shared<log::MemoryLogger>();
  EXPECT_FALSE(EdgeLink::New(b, kSoftwareLink, std::make_shared<RecordingClient>(), logger).has_value());
  b.Broker = "::bad";
  EXPECT_FALSE(EdgeLink::New(b, kSoftwareLink, std::make_shared<RecordingClient>(), logger).has_value());
}

}  // namespace
}  // namespace zavo::agent::link
