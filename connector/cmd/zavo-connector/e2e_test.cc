// zavo-connector end to end: the device's local broker (its settings and ACL, the set-up step's users),
// a TLS cloud hub, the real binary between them. The test's own local client plays the agents and
// watches: a user of its own that may read and publish everything.
#include <algorithm>
#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/config/cipher.h"
#include "connector/tools/zavo-cloud-sim/records.h"
#include "testing/matchers.h"
#include "testing/suite.h"
#include "testing/wait.h"

namespace zavo::connector::e2e {
namespace {

using namespace std::chrono_literals;
using zavo::testing::ConnectorRun;
using Device = zavo::testing::DeviceFiles;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

constexpr auto kWait = 20s;
constexpr char kTestUser[] = "zavo-test-agents";
constexpr char kTestPassword[] = "test-agents-password";

class ConnectorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connector acknowledges a message only once it hands it on, so the backlog of a burst waits at
    // the brokers: they keep all of it instead of dropping what is beyond their default 1000 messages.
    auto logins = testing::SetUpDeviceBroker(device_.root());
    ASSERT_THAT(logins, IsOk());
    testing::MosquittoBroker::Config plain;
    plain.extra = "max_queued_messages 0\n";
    testing::MosquittoBroker::Config device = plain;
    device.mode = testing::MosquittoBroker::Mode::kDevice;
    device.device_root = device_.root();
    device.users = {{kTestUser, kTestPassword}};
    device.acl = std::string("user ") + kTestUser + "\ntopic readwrite #\n";
    device.extra += local_extra_;
    auto local = testing::MosquittoBroker::Start(device);
    ASSERT_THAT(local, IsOk());
    local_ = std::move(*local);
    testing::MosquittoBroker::Config tls;
    tls.mode = testing::MosquittoBroker::Mode::kTls;
    tls.extra = plain.extra;
    auto cloud = testing::MosquittoBroker::Start(tls);
    ASSERT_THAT(cloud, IsOk());
    cloud_ = std::move(*cloud);
    auto certs = testing::GetTestCertificates();
    ASSERT_THAT(certs, IsOk());
    ca_file_ = certs->ca_file;
    run_.WriteSettings(Json{{"TLS", true},
                            {"CaCert", ca_file_},
                            {"HttpAddress", "https://ddi.example"},
                            {"LogUploadUrl", "https://upload.example"},
                            {"PrometheusAddress", "https://gateway.example"},
                            {"authId", "auth-1"},
                            {"localUsername", (*logins)["zavo-connector"].username},
                            {"localPassword", (*logins)["zavo-connector"].password}}
                           .dump());
    login_ = (*logins)["zavo-connector"];
  }

  std::string HubAddress() const { return "mqtts://localhost:" + std::to_string(cloud_->port()); }

  // Starts the connector and waits until its router runs; then the test has 5 seconds to deliver a
  // token before the watchdog stops the connector.
  void StartConnector(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-localAddress",
                                     local_->address(),
                                     "-address",
                                     HubAddress(),
                                     "-logFile",
                                     "",
                                     "-logLevel",
                                     "DEBUG",
                                     "-messageMapperConfig",
                                     testing::ExampleMapperConfig()};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_THAT(run_.Start(args), IsOk());
    ASSERT_TRUE(run_.process().WaitForOutput("Message bus router started.", kWait))
        << run_.process().output();
    serial_ = run_.Serial();
    ASSERT_EQ(serial_.size(), 32u);
    // The hub drops a token sent before the connector's subscription is in place.
    ASSERT_TRUE(cloud_->WaitForSubscription("terminal/" + serial_, kWait)) << run_.process().output();
  }

  std::unique_ptr<testing::MqttTestClient> Agent() {
    auto c = testing::MqttTestClient::Connect(local_->address(), "", [](mqtt::Options& o) {
      o.username = kTestUser;
      o.password = kTestPassword;
    });
    EXPECT_THAT(c, IsOk());
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<testing::MqttTestClient> Hub() {
    auto c = testing::MqttTestClient::Connect(
        cloud_->address(), "", [this](mqtt::Options& o) { o.tls = mqtt::TlsOptions{ca_file_}; });
    EXPECT_THAT(c, IsOk());
    return c ? std::move(*c) : nullptr;
  }

  void SendToken(testing::MqttTestClient& hub, const std::string& token, const std::string& enterprise) {
    auto record = cloudsim::EncodeTerminalToken(token, enterprise);
    ASSERT_THAT(record, IsOk());
    ASSERT_THAT(hub.Publish("terminal/" + serial_, *record, 1), IsOk());
  }
  void SendCommand(testing::MqttTestClient& hub, const std::string& topic, cloudsim::CommandSpec command) {
    auto record = cloudsim::EncodeCommand(command);
    ASSERT_THAT(record, IsOk());
    ASSERT_THAT(hub.Publish(topic, *record, 1), IsOk());
  }

  // Stops the connector with SIGTERM and expects the clean end.
  void StopConnector() {
    run_.process().Signal(SIGTERM);
    EXPECT_EQ(run_.ExitCode(), 0) << run_.process().output();
    EXPECT_THAT(run_.process().output(), HasSubstr("Application finished cleanly."));
    // The cloud link's listener reports our own disconnect as the loss line too, after the cleanup began.
    const std::string out = run_.process().output();
    const size_t disconnecting = out.find("Disconnecting cloud MQTT client");
    ASSERT_NE(disconnecting, std::string::npos) << out;
    EXPECT_NE(out.find("MQTT connection lost, exit!", disconnecting), std::string::npos) << out;
  }

  std::string local_extra_;     // more of the local broker's configuration, set before SetUp
  testing::TempTree device_;    // where the set-up step wrote the broker's password file
  testing::BrokerLogin login_;  // the connector's user on the local broker
  std::unique_ptr<testing::MosquittoBroker> local_;
  std::unique_ptr<testing::MosquittoBroker> cloud_;
  std::string ca_file_;
  ConnectorRun run_;
  std::string serial_;
};

TEST_F(ConnectorE2E, EdgeConfigurationOnlyAfterATerminalToken) {
  StartConnector();
  auto agent = Agent();
  auto hub = Hub();
  ASSERT_THAT(agent->Subscribe("edge/thing/response"), IsOk());

  // Before any token the request stays unanswered.
  ASSERT_THAT(agent->Publish("edge/thing/request", ""), IsOk());
  ASSERT_TRUE(run_.process().WaitForOutput("HandleRequest received message", kWait));

  // The token makes the connector ask on every agent's behalf: one answer without a request of ours.
  SendToken(*hub, "terminal-token-1", "acme<&>");
  auto answers = agent->WaitForMessages("edge/thing/response", 1, kWait);
  ASSERT_EQ(answers.size(), 1u) << run_.process().output();
  ASSERT_THAT(agent->Publish("edge/thing/request", ""), IsOk());
  answers = agent->WaitForMessages("edge/thing/response", 2, kWait);
  ASSERT_EQ(answers.size(), 2u);

  std::vector<std::string> tokens;
  for (const auto& m : answers) {
    EXPECT_FALSE(m.retained);
    auto j = Json::parse(m.payload);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys,
                ElementsAre("deviceId", "deviceIdPattern", "tenantId", "policyId", "clientId", "authId",
                            "token", "serverAddress", "logUploadUrl", "prometheusAddress", "enterprise"));
    EXPECT_EQ(j["deviceId"], "zavo:" + serial_);
    EXPECT_EQ(j["clientId"], serial_);
    EXPECT_EQ(j["authId"], "auth-1");
    EXPECT_EQ(j["serverAddress"], "https://ddi.example");
    EXPECT_EQ(j["enterprise"], "acme<&>");
    EXPECT_THAT(m.payload, HasSubstr(R"("enterprise":"acme\u003c\u0026\u003e")"));
    auto plain = DecryptAES256CBC(j["token"].get<std::string>(), kDefaultCipherPassphrase);
    EXPECT_THAT(plain, ::testing::Optional(std::string("terminal-token-1")));
    tokens.push_back(j["token"]);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_THAT(run_.process().output(), ::testing::Not(HasSubstr("terminal-token-1")));

  // The watchdog found the token and leaves the connector running.
  ASSERT_TRUE(run_.process().WaitForOutput("Terminal token available, not sending SIGTERM.", kWait));
  EXPECT_TRUE(run_.process().Running());
  StopConnector();
}

TEST_F(ConnectorE2E, CloudCommandReachesTheAgentsAsDittoEnvelope) {
  StartConnector();
  auto agent = Agent();
  auto hub = Hub();
  ASSERT_THAT(agent->Subscribe("command///req/#"), IsOk());
  SendToken(*hub, "t", "e");
  SendCommand(*hub, "terminal/" + serial_,
              {"DOWNLOAD", "TERMINAL_DIAGNOSTICS", R"({"req_id":"r-1","intelligent_diagnosis":true})",
               "corr-1", 0, serial_});
  auto got = agent->WaitForMessages("command///req/#", 1, kWait);
  ASSERT_EQ(got.size(), 1u) << run_.process().output();
  EXPECT_EQ(got[0].topic, "command///req/corr-1/diagnosis");
  EXPECT_EQ(got[0].qos, 1);
  EXPECT_FALSE(got[0].retained);
  EXPECT_EQ(
      got[0].payload,
      R"({"topic":"zavo/)" + serial_ +
          R"(/things/live/messages/diagnosis",)"
          R"("headers":{"content-type":"application/json","correlation-id":"corr-1"},)"
          R"("path":"/features/transaction/inbox/messages/diagnosis",)"
          R"("value":{"event_type":303,"json_str":"{\"req_id\":\"r-1\",\"intelligent_diagnosis\":true}"}})");

  // A mapping that names a thing goes out on the thing form, which no agent subscribes to.
  const std::string thing_topic = "command//zavo:" + serial_ + ":os/req/corr-2/install";
  ASSERT_THAT(agent->Subscribe(thing_topic), IsOk());
  SendCommand(*hub, "terminal/" + serial_, {"DOWNLOAD", "MODULE_OS", "{}", "corr-2", 0, serial_});
  EXPECT_EQ(agent->WaitForMessages(thing_topic, 1, kWait).size(), 1u);
  EXPECT_EQ(agent->WaitForMessages("command///req/#", 1, 1s).size(), 1u);  // nothing more on the agents' form
  StopConnector();
}

TEST_F(ConnectorE2E, AgentMessageReachesTheCloudAsMessageInfo) {
  StartConnector();
  auto agent = Agent();
  auto hub = Hub();
  ASSERT_THAT(hub->Subscribe("terminal/"), IsOk());
  SendToken(*hub, "t", "e");
  ASSERT_TRUE(run_.process().WaitForOutput("Terminal token available", kWait));

  Json envelope = {{"topic", "zavo/" + serial_ + "/things/live/messages/diagnosis"},
                   {"headers", {{"content-type", "application/json"}, {"response-required", false}}},
                   {"path", "/features/transaction/outbox/messages/diagnosis"},
                   {"value", {{"req_id", "r-9"}, {"result", "all good"}}}};
  ASSERT_THAT(agent->Publish("e", envelope.dump()), IsOk());
  auto got = hub->WaitForMessages("terminal/", 1, kWait);
  ASSERT_EQ(got.size(), 1u) << run_.process().output();
  auto described = cloudsim::DescribeRecord(got[0].payload);
  ASSERT_THAT(described, IsOk());
  auto record = Json::parse(*described);
  EXPECT_EQ(record["type"], "UPLOAD");
  EXPECT_EQ(record["devsn"], serial_);
  EXPECT_EQ(record["msg_id"].get<std::string>().size(), 36u);
  EXPECT_GT(record["msg_time"].get<int64_t>(), 1600000000000);
  EXPECT_EQ(record["type_url"], "type.googleapis.com/zavo.example.Report");
  EXPECT_EQ(record["payload"]["1"], 303);
  auto value = Json::parse(record["payload"]["2"].get<std::string>());
  EXPECT_EQ(value["req_id"], "r-9");
  EXPECT_EQ(value["result"], "all good");
  EXPECT_EQ(value["seq"], 1);
  EXPECT_TRUE(value["time"].is_number_integer());

  // A message that no mapping takes stays on the device (and is logged).
  Json other = envelope;
  other["topic"] = "zavo/" + serial_ + "/things/twin/commands/modify";
  other["path"] = "/features/Nothing";
  ASSERT_THAT(agent->Publish("e", other.dump()), IsOk());
  ASSERT_TRUE(run_.process().WaitForOutput("cannot map Ditto topic", kWait));
  ASSERT_THAT(agent->Publish("e", envelope.dump()), IsOk());
  got = hub->WaitForMessages("terminal/", 2, kWait);
  ASSERT_EQ(got.size(), 2u);
  auto second = Json::parse(*cloudsim::DescribeRecord(got[1].payload));
  EXPECT_EQ(Json::parse(second["payload"]["2"].get<std::string>())["seq"], 2);
  StopConnector();
}

TEST_F(ConnectorE2E, TerminalGroupsAddAndRemoveSubscriptions) {
  StartConnector();
  auto agent = Agent();
  auto hub = Hub();
  ASSERT_THAT(agent->Subscribe("command///req/#"), IsOk());
  SendToken(*hub, "t", "e");
  Json group = {
      {"devsn", serial_},
      {"group",
       {{"group_id", "g1"}, {"group_name", "north"}, {"group_permission", "rw"}, {"create_time", "x"}}}};
  SendCommand(*hub, "terminal/" + serial_, {"DOWNLOAD", "ADD_GROUP", group.dump(), "add-1", 0, serial_});

  // The group's router subscribes on its own task: send until a record on the group topic arrives.
  bool arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    SendCommand(*hub, "group/g1",
                {"DOWNLOAD", "CONTROL", R"({"reboot":1})", "grp-" + std::to_string(i), 0, ""});
    arrived = !agent->WaitForMessages("command///req/#", 1, 200ms).empty();
  }
  ASSERT_TRUE(arrived) << run_.process().output();
  auto first = agent->messages().front();
  EXPECT_THAT(first.topic, ::testing::MatchesRegex("command///req/grp-[0-9]+/reboot"));

  SendCommand(*hub, "terminal/" + serial_, {"DOWNLOAD", "DELETE_GROUP", group.dump(), "del-1", 0, serial_});
  // After the delete, a group record is no longer taken; a record to the device itself still is. Both
  // come from one hub client, so they reach the connector in this order, after the delete.
  SendCommand(*hub, "group/g1", {"DOWNLOAD", "CONTROL", "{}", "after-delete", 0, ""});
  SendCommand(*hub, "terminal/" + serial_, {"DOWNLOAD", "CONTROL", "{}", "sentinel", 0, serial_});
  bool sentinel = false;
  for (int i = 0; i < 100 && !sentinel; ++i) {
    for (const auto& m : agent->WaitForMessages("command///req/#", agent->messages().size() + 1, 200ms)) {
      if (m.topic == "command///req/sentinel/reboot") sentinel = true;
    }
  }
  EXPECT_TRUE(sentinel) << run_.process().output();
  for (const auto& m : agent->messages()) EXPECT_NE(m.topic, "command///req/after-delete/reboot");
  StopConnector();
}

// Bursts as fast as one client can publish: every message reaches the other side, none is dropped by
// the local broker's queue for a slow subscriber or by the connector's own client buffers.
TEST_F(ConnectorE2E, BurstsArriveWhole) {
  constexpr int kBurst = 2000;
  StartConnector({"-logLevel", "INFO"});
  auto agent = Agent();
  auto hub = Hub();
  ASSERT_THAT(hub->Subscribe("terminal/"), IsOk());
  ASSERT_THAT(agent->Subscribe("command///req/#"), IsOk());
  SendToken(*hub, "t", "e");
  ASSERT_TRUE(run_.process().WaitForOutput("Terminal token available", kWait));

  Json envelope = {{"topic", "zavo/" + serial_ + "/things/live/messages/diagnosis"},
                   {"headers", {{"content-type", "application/json"}}},
                   {"path", "/features/transaction/outbox/messages/diagnosis"},
                   {"value", {{"req_id", "r"}, {"result", "ok"}}}};
  const std::string telemetry = envelope.dump();
  for (int i = 0; i < kBurst; ++i) ASSERT_THAT(agent->Publish("e", telemetry), IsOk()) << i;
  auto up = hub->WaitForMessages("terminal/", kBurst, 60s);
  EXPECT_EQ(up.size(), size_t{kBurst}) << run_.process().output().substr(0, 4000);

  std::vector<std::string> records;
  for (int i = 0; i < kBurst; ++i) {
    auto record = cloudsim::EncodeCommand(
        {"DOWNLOAD", "CONTROL", R"({"reboot":1})", "b-" + std::to_string(i), 0, serial_});
    ASSERT_THAT(record, IsOk());
    records.push_back(std::move(*record));
  }
  for (const auto& r : records) ASSERT_THAT(hub->Publish("terminal/" + serial_, r, 1), IsOk());
  auto down = agent->WaitForMessages("command///req/#", kBurst, 60s);
  ASSERT_EQ(down.size(), size_t{kBurst}) << run_.process().output().substr(0, 4000);
  // One cloud client publishes them in order, and the connector keeps that order.
  for (int i = 0; i < kBurst; ++i)
    EXPECT_EQ(down[i].topic, "command///req/b-" + std::to_string(i) + "/reboot");
  StopConnector();
}

TEST_F(ConnectorE2E, WatchdogStopsWithoutAToken) {
  auto watcher = Agent();
  ASSERT_THAT(watcher->Subscribe("edge/connection/remote/status"), IsOk());
  StartConnector();
  ASSERT_TRUE(run_.process().WaitForOutput("No terminal token available, sending SIGTERM.", kWait));
  EXPECT_EQ(run_.ExitCode(), 0) << run_.process().output();
  auto status = watcher->WaitForMessages("edge/connection/remote/status", 1, kWait);
  ASSERT_FALSE(status.empty());
  auto last = Json::parse(status.back().payload);
  EXPECT_EQ(last["connected"], false);
  EXPECT_EQ(last["cause"], "CONNECTION_CLOSED");
  EXPECT_TRUE(last["timestamp"].is_number_integer());

  // The record stays retained for whoever looks later.
  auto late = Agent();
  ASSERT_THAT(late->Subscribe("edge/connection/remote/status"), IsOk());
  auto retained = late->WaitForMessages("edge/connection/remote/status", 1, kWait);
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_TRUE(retained[0].retained);
  EXPECT_THAT(retained[0].payload, HasSubstr("CONNECTION_CLOSED"));
}

TEST_F(ConnectorE2E, LocalBrokerRestartPublishesConnectedAgain) {
  StartConnector();
  auto hub = Hub();
  SendToken(*hub, "t", "e");
  ASSERT_TRUE(run_.process().WaitForOutput("Terminal token available", kWait));
  local_->Stop();
  ASSERT_THAT(local_->Restart(), IsOk());

  // The restarted broker has no retained record until the connector reconnects and publishes one.
  bool connected = false;
  for (int i = 0; i < 60 && !connected; ++i) {
    auto watcher = Agent();
    ASSERT_THAT(watcher->Subscribe("edge/connection/remote/status"), IsOk());
    auto got = watcher->WaitForMessages("edge/connection/remote/status", 1, 500ms);
    // A record published while this watcher is subscribed arrives live (retain flag clear); only the
    // copy the broker hands a new subscriber shows what it keeps retained.
    if (!got.empty() && got[0].retained) {
      auto j = Json::parse(got[0].payload);
      connected = j["connected"] == true && !j.contains("cause") && j["timestamp"].is_number_integer();
    }
  }
  EXPECT_TRUE(connected) << run_.process().output();

  // Routing still works over the reconnected local link.
  auto agent = Agent();
  ASSERT_THAT(agent->Subscribe("edge/thing/response"), IsOk());
  ASSERT_THAT(agent->Publish("edge/thing/request", ""), IsOk());
  EXPECT_EQ(agent->WaitForMessages("edge/thing/response", 1, kWait).size(), 1u);
  StopConnector();
}

// Cloud commands that come while the local broker restarts are held and published once the local link
// is back, in their order: the local broker receives every command the hub delivered.
TEST_F(ConnectorE2E, CommandsDuringALocalBrokerRestartAreHeldUntilTheLinkIsBack) {
  constexpr int kCommands = 300;
  StartConnector({"-logLevel", "INFO"});
  auto hub = Hub();
  SendToken(*hub, "t", "e");
  ASSERT_TRUE(run_.process().WaitForOutput("Terminal token available", kWait));
  std::vector<std::string> records;
  for (int i = 0; i < kCommands; ++i) {
    auto record = cloudsim::EncodeCommand(
        {"DOWNLOAD", "CONTROL", R"({"reboot":1})", "r-" + std::to_string(i), 0, serial_});
    ASSERT_THAT(record, IsOk());
    records.push_back(std::move(*record));
  }
  // A steady stream, with the local broker down for a third of it.
  for (int i = 0; i < kCommands; ++i) {
    if (i == kCommands / 3) local_->Stop();
    if (i == 2 * kCommands / 3) {
      ASSERT_THAT(local_->Restart(), IsOk());
    }
    ASSERT_THAT(hub->Publish("terminal/" + serial_, records[i], 1), IsOk());
    std::this_thread::sleep_for(5ms);
  }
  // The local broker's log shows what it received, also while nobody was subscribed.
  std::vector<std::string> commands;
  size_t not_qos1 = 0;
  const auto all_in = [&] {
    commands.clear();
    not_qos1 = 0;
    for (const auto& p : local_->PublishesFrom("zavo-connector")) {
      // A publish in flight at the break may come twice, one right after the other.
      if (p.topic.starts_with("command///req/") && (commands.empty() || commands.back() != p.topic)) {
        not_qos1 += p.qos != 1;
        commands.push_back(p.topic);
      }
    }
    return commands.size() >= size_t{kCommands};
  };
  EXPECT_TRUE(testing::WaitUntil(all_in, 60s)) << run_.process().output().substr(0, 4000);
  EXPECT_EQ(not_qos1, 0u);
  ASSERT_EQ(commands.size(), size_t{kCommands});
  for (int i = 0; i < kCommands; ++i)
    EXPECT_EQ(commands[i], "command///req/r-" + std::to_string(i) + "/reboot");
  EXPECT_THAT(run_.process().output(), Not(HasSubstr("Cannot publish")));
  StopConnector();
}

// A local broker that keeps its retained messages across a restart, as a device's broker does.
class ConnectorE2EPersistentBroker : public ConnectorE2E {
 protected:
  ConnectorE2EPersistentBroker() {
    local_extra_ = "persistence true\npersistence_location " + store_.root() + "/\n";
  }
  testing::TempTree store_;
};

// Nothing the connector reads on the local broker is retained by any program of the suite: a message an
// agent's user published retained there (a twin command on "e", an edge configuration request) is taken
// once, as it arrives, and not again from the broker's store when the connector subscribes anew after a
// reconnect.
TEST_F(ConnectorE2EPersistentBroker, RetainedMessagesAreNotTakenAgainAtAReconnect) {
  StartConnector();
  auto hub = Hub();
  ASSERT_THAT(hub->Subscribe("terminal/"), IsOk());
  SendToken(*hub, "t", "e");
  ASSERT_TRUE(run_.process().WaitForOutput("Terminal token available", kWait));
  auto envelope = [&](const std::string& req_id) {
    return Json{{"topic", "zavo/" + serial_ + "/things/live/messages/diagnosis"},
                {"headers", {{"content-type", "application/json"}, {"response-required", false}}},
                {"path", "/features/transaction/outbox/messages/diagnosis"},
                {"value", {{"req_id", req_id}, {"result", "r"}}}}
        .dump();
  };
  auto answers = [&] {
    size_t n = 0;
    for (const auto& p : local_->PublishesFrom("zavo-connector")) n += p.topic == "edge/thing/response";
    return n;
  };
  // The connector's own request at the token was answered by now.
  const size_t answered = answers();
  {
    auto agent = Agent();
    ASSERT_THAT(agent->Publish("e", envelope("retained"), 1, true), IsOk());
    ASSERT_THAT(agent->Publish("edge/thing/request", "again", 1, true), IsOk());
  }
  ASSERT_EQ(hub->WaitForMessages("terminal/", 1, kWait).size(), 1u) << run_.process().output();
  ASSERT_TRUE(testing::WaitUntil([&] { return answers() == answered + 1; }, kWait))
      << run_.process().output();

  local_->Stop();
  ASSERT_THAT(local_->Restart(), IsOk());
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& p : local_->PublishesFrom("zavo-connector"))
          if (p.topic == "edge/connection/remote/status") return true;
        return false;
      },
      kWait))
      << run_.process().output();
  // Messages after the reconnect are taken as before, and arrive after anything the new subscriptions
  // brought along.
  auto agent = Agent();
  ASSERT_THAT(agent->Publish("edge/thing/request", ""), IsOk());
  ASSERT_THAT(agent->Publish("e", envelope("after")), IsOk());
  ASSERT_TRUE(testing::WaitUntil([&] { return answers() >= answered + 2; }, kWait))
      << run_.process().output();
  const auto got = hub->WaitForMessages("terminal/", 2, kWait);
  ASSERT_GE(got.size(), 2u);
  std::vector<std::string> req_ids;
  for (const auto& m : got) {
    auto described = cloudsim::DescribeRecord(m.payload);
    ASSERT_THAT(described, IsOk());
    req_ids.push_back(Json::parse(Json::parse(*described)["payload"]["2"].get<std::string>())["req_id"]);
  }
  EXPECT_THAT(req_ids, ElementsAre("retained", "after"));
  EXPECT_EQ(answers(), answered + 2) << "the retained request was answered again\n"
                                     << run_.process().output();
  StopConnector();
}

TEST_F(ConnectorE2E, CloudLossStopsTheConnector) {
  StartConnector();
  auto hub = Hub();
  SendToken(*hub, "t", "e");
  ASSERT_TRUE(run_.process().WaitForOutput("Terminal token available", kWait));
  hub.reset();
  cloud_->Stop();
  ASSERT_TRUE(run_.process().WaitForOutput("MQTT connection lost, exit!", kWait));
  EXPECT_EQ(run_.ExitCode(), 0) << run_.process().output();
}

TEST_F(ConnectorE2E, BadInputNeverStopsTheRouting) {
  StartConnector();
  auto agent = Agent();
  auto hub = Hub();
  ASSERT_THAT(agent->Subscribe("command///req/#"), IsOk());
  SendToken(*hub, "t", "e");
  const std::string device = "terminal/" + serial_;
  // Records that decode to nothing, types without payload, broken JSON in connector events.
  ASSERT_THAT(hub->Publish(device, std::string("\xff\xff\xff\xff\x0f", 5)), IsOk());
  ASSERT_THAT(hub->Publish(device, ""), IsOk());
  ASSERT_THAT(hub->Publish(device, std::string("\x08\x08", 2)), IsOk());              // TERMINAL_GROUP
  ASSERT_THAT(hub->Publish(device, std::string("\x08\x09", 2)), IsOk());              // type 9
  ASSERT_THAT(hub->Publish(device, std::string("\x08\x01\x1a\x01\xff", 5)), IsOk());  // msg_id not UTF-8
  SendCommand(*hub, device, {"DOWNLOAD", "ADD_GROUP", "{not json", "x", 0, ""});
  SendCommand(*hub, device, {"DOWNLOAD", "TERMINAL_TOKEN", R"({"security_token":""})", "x", 0, ""});
  SendCommand(*hub, device, {"DOWNLOAD", "GROUP_LIST", R"({"groups":[1,2]})", "x", 0, ""});
  // Local garbage on every telemetry filter and on the request topic.
  for (const char* topic : {"e", "event/x", "telemetry", "t/a/b", "edge/thing/request"}) {
    ASSERT_THAT(agent->Publish(topic, "\x01{\"topic\":"), IsOk());
    ASSERT_THAT(agent->Publish(topic, R"({"topic":"not/a/ditto/topic","value":[1,2]})"), IsOk());
    ASSERT_THAT(agent->Publish(topic, std::string(256 * 1024, '[')), IsOk());
  }
  SendCommand(*hub, device, {"DOWNLOAD", "CONTROL", "{}", "still-alive", 0, serial_});
  auto got = agent->WaitForMessages("command///req/#", 1, kWait);
  ASSERT_EQ(got.size(), 1u) << run_.process().output();
  EXPECT_EQ(got[0].topic, "command///req/still-alive/reboot");
  EXPECT_TRUE(run_.process().Running());
  // The Protocol Buffers library's complaint about the record is a line of our log, not its own.
  EXPECT_THAT(run_.process().output(),
              HasSubstr("protobuf: String field 'proto.MessageInfo.msg_id' contains invalid UTF-8"));
  EXPECT_THAT(run_.process().output(), ::testing::Not(HasSubstr("[libprotobuf")));
  StopConnector();
}

TEST_F(ConnectorE2E, WithoutMapperConfigurationOnlyTheAnswerWorks) {
  StartConnector({"-messageMapperConfig", run_.root().Path("missing.json")});
  EXPECT_TRUE(run_.process().WaitForOutput("cannot load message mapper config", kWait));
  auto agent = Agent();
  auto hub = Hub();
  ASSERT_THAT(agent->Subscribe("edge/thing/response"), IsOk());
  SendToken(*hub, "t", "e");
  EXPECT_EQ(agent->WaitForMessages("edge/thing/response", 1, kWait).size(), 1u) << run_.process().output();
  StopConnector();
}

TEST_F(ConnectorE2E, MissingUploadAddressAnswersThenStops) {
  run_.WriteSettings(Json{
      {"TLS", true},
      {"CaCert", ca_file_},
      {"PrometheusAddress", "https://g"},
      {"localUsername", login_.username},
      {"localPassword",
       login_.password}}.dump());
  StartConnector();
  auto agent = Agent();
  auto hub = Hub();
  ASSERT_THAT(agent->Subscribe("edge/thing/response"), IsOk());
  SendToken(*hub, "t", "e");
  auto got = agent->WaitForMessages("edge/thing/response", 1, kWait);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].payload, HasSubstr(R"("logUploadUrl":"")"));
  EXPECT_EQ(run_.ExitCode(), 0) << run_.process().output();
  EXPECT_THAT(run_.process().output(), HasSubstr("LogUploadUrl is empty"));
}

}  // namespace
}  // namespace zavo::connector::e2e
