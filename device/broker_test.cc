// The device's local broker as the suite runs it (device/broker with the set-up step's users, real
// mosquitto, the real zavo-connector): nobody gets in without a user of the suite, and only
// zavo-connector's user speaks for the cloud. An agent's user, or anyone holding one, can neither answer
// the edge configuration request, nor send the agents a command, nor set the cloud link's status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/matchers.h"
#include "testing/suite.h"

namespace zavo::device {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
constexpr auto kWait = 20s;

const std::vector<std::string> kAgents = {"zavo-metrics", "zavo-config", "zavo-transaction", "zavo-software",
                                          "zavo-upload"};

Result<std::unique_ptr<testing::MqttTestClient>> ConnectWith(const std::string& address,
                                                             const std::string& user,
                                                             const std::string& password) {
  return testing::MqttTestClient::Connect(address, "", [&](mqtt::Options& o) {
    if (!user.empty()) o.username = user;
    o.password = password;
  });
}

TEST(DeviceBroker, OnlyTheConnectorSpeaksForTheCloud) {
  auto started = testing::Suite::Start();
  ASSERT_THAT(started, IsOk());
  auto& suite = **started;
  const std::string address = suite.local().address();

  // Without a user of the suite, or with the connector's user and another password, nobody gets in.
  EXPECT_THAT(ConnectWith(address, "", ""), HasSentinel(mqtt::kRefusedNotAuthorized));
  EXPECT_THAT(ConnectWith(address, "zavo-connector", "not-its-password"),
              HasSentinel(mqtt::kRefusedNotAuthorized));
  EXPECT_THAT(ConnectWith(address, "myuser", "qtvbrxhz"), HasSentinel(mqtt::kRefusedNotAuthorized));

  // What each agent receives: a client under the agent's user, subscribed as the agents are.
  std::vector<std::pair<std::string, std::unique_ptr<testing::MqttTestClient>>> agents;
  for (const auto& program : kAgents) {
    auto client = suite.ConnectLocalAs(program);
    ASSERT_THAT(client, IsOk()) << program;
    ASSERT_THAT((*client)->Subscribe("edge/thing/response"), IsOk()) << program;
    ASSERT_THAT((*client)->Subscribe("command///req/#"), IsOk()) << program;
    agents.emplace_back(program, std::move(*client));
  }

  // Every agent's user, and the test's watcher, tries to speak for the connector: an answer that would
  // send the agents to a rogue server, a reboot command, a status record. The broker takes each
  // publication (MQTT 3.1.1 has no refusal for it) and hands it to nobody.
  const std::string rogue_answer =
      R"({"deviceId":"zavo:rogue","tenantId":"zavo","token":"rogue","serverAddress":"https://rogue.example",)"
      R"("logUploadUrl":"https://rogue.example/upload","prometheusAddress":"https://rogue.example"})";
  const std::string rogue_command =
      R"({"topic":"zavo/rogue/things/live/messages/reboot","headers":{"correlation-id":"rogue-1"},)"
      R"("path":"/features/transaction/inbox/messages/reboot","value":{"json_str":"rogue"}})";
  std::vector<std::unique_ptr<testing::MqttTestClient>> rogues;
  for (const auto& program : kAgents) {
    auto rogue = suite.ConnectLocalAs(program);
    ASSERT_THAT(rogue, IsOk()) << program;
    rogues.push_back(std::move(*rogue));
  }
  auto watcher = suite.ConnectLocal();
  ASSERT_THAT(watcher, IsOk());
  rogues.push_back(std::move(*watcher));
  for (auto& rogue : rogues) {
    EXPECT_THAT(rogue->Publish("edge/thing/response", rogue_answer), IsOk());
    EXPECT_THAT(rogue->Publish("command///req/rogue-1/reboot", rogue_command), IsOk());
    EXPECT_THAT(
        rogue->Publish("edge/connection/remote/status", R"({"connected":true,"cause":"rogue"})", 1, true),
        IsOk());
  }

  // Then the connector speaks: an agent's request is answered, and a cloud command reaches every agent.
  ASSERT_THAT(rogues.front()->Publish("edge/thing/request", ""), IsOk());
  ASSERT_THAT(suite.SendCommand({"DOWNLOAD", "CONTROL", R"({"reboot_device_timeout":"0"})", "m-real", 0, ""}),
              IsOk());
  for (auto& [program, client] : agents) {
    ASSERT_FALSE(client->WaitForMessages("edge/thing/response", 1, kWait).empty()) << program;
    ASSERT_FALSE(client->WaitForMessages("command///req/#", 1, kWait).empty()) << program;
    for (const auto& m : client->messages()) {
      EXPECT_THAT(m.payload, Not(HasSubstr("rogue"))) << program << " received " << m.topic;
      if (m.topic == "edge/thing/response") {
        EXPECT_EQ(nlohmann::json::parse(m.payload, nullptr, false).value("deviceId", ""), suite.thing_id());
      } else {
        EXPECT_EQ(m.topic, "command///req/m-real/reboot");
      }
    }
  }

  // No rogue status was kept: a new subscriber receives what is retained before the answer that its
  // request causes.
  auto late = suite.ConnectLocal();
  ASSERT_THAT(late, IsOk());
  ASSERT_THAT((*late)->Subscribe("edge/connection/remote/status"), IsOk());
  ASSERT_THAT((*late)->Subscribe("edge/thing/response"), IsOk());
  ASSERT_THAT(rogues.front()->Publish("edge/thing/request", ""), IsOk());
  ASSERT_FALSE((*late)->WaitForMessages("edge/thing/response", 1, kWait).empty());
  for (const auto& m : (*late)->messages()) EXPECT_THAT(m.payload, Not(HasSubstr("rogue"))) << m.topic;

  EXPECT_THAT(suite.StopConnector(), IsOk());
}

}  // namespace
}  // namespace zavo::device
