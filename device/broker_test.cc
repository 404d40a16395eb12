// The device's local broker as the suite runs it (device/broker with the set-up step's users, real
// mosquitto, the real programs), reached on its Unix socket as on a device: nobody gets in without a
// user of the suite, and only zavo-connector's user speaks for the cloud. An agent's user, or anyone
// holding one, can neither answer the edge configuration request, nor send the agents a command, nor
// set the cloud link's status, nor take the connector's place on the broker under its client ID.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/matchers.h"
#include "testing/suite.h"
#include "testing/wait.h"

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

// The suite with every client on the broker's socket.
Result<std::unique_ptr<testing::Suite>> StartOnSocket() {
  testing::Suite::Options options;
  options.over_socket = true;
  return testing::Suite::Start(options);
}

TEST(DeviceBroker, OnlyTheConnectorSpeaksForTheCloud) {
  auto started = StartOnSocket();
  ASSERT_THAT(started, IsOk());
  auto& suite = **started;
  const std::string address = suite.local_address();

  // Without a user of the suite, or with the connector's user and another password, nobody gets in.
  EXPECT_THAT(ConnectWith(address, "", ""), HasSentinel(mqtt::kRefusedNotAuthorized));
  EXPECT_THAT(ConnectWith(address, "zavo-connector", "not-its-password"),
              HasSentinel(mqtt::kRefusedNotAuthorized));
  EXPECT_THAT(ConnectWith(address, "myuser", "qtvbrxhz"), HasSentinel(mqtt::kRefusedNotAuthorized));

  // What each agent receives: a client under the agent's user, subscribed as the agents are. (One
  // client per user: a second one would take the first one's place.)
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
  // publication (MQTT 3.1.1 has no refusal for it) and hands it to nobody, not even to the client that
  // sent it.
  const std::string rogue_answer =
      R"({"deviceId":"zavo:rogue","tenantId":"zavo","token":"rogue","serverAddress":"https://rogue.example",)"
      R"("logUploadUrl":"https://rogue.example/upload","prometheusAddress":"https://rogue.example"})";
  const std::string rogue_command =
      R"({"topic":"zavo/rogue/things/live/messages/reboot","headers":{"correlation-id":"rogue-1"},)"
      R"("path":"/features/transaction/inbox/messages/reboot","value":{"json_str":"rogue"}})";
  std::vector<testing::MqttTestClient*> rogues;
  for (auto& [program, client] : agents) rogues.push_back(client.get());
  auto watcher = suite.ConnectLocal();
  ASSERT_THAT(watcher, IsOk());
  rogues.push_back(watcher->get());
  for (auto* rogue : rogues) {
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

// A client under an agent's user that names itself "zavo-connector" (the connector's fixed client ID)
// gets the ID of its own user instead: the connector stays on the broker and cloud commands keep
// reaching the agents.
TEST(DeviceBroker, ClientIdsBelongToTheirUsers) {
  auto started = StartOnSocket();
  ASSERT_THAT(started, IsOk());
  auto& suite = **started;
  auto agent = suite.ConnectLocal();
  ASSERT_THAT(agent, IsOk());
  ASSERT_THAT((*agent)->Subscribe("command///req/#"), IsOk());

  for (const auto& program : kAgents) {
    const auto login = suite.CredentialsOf(program);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto intruder =
          testing::MqttTestClient::Connect(suite.local_address(), "zavo-connector", [&](mqtt::Options& o) {
            o.username = login.username;
            o.password = login.password;
          });
      ASSERT_THAT(intruder, IsOk()) << program;
    }
  }
  ASSERT_THAT(
      suite.SendCommand({"DOWNLOAD", "CONTROL", R"({"reboot_device_timeout":"0"})", "m-after", 0, ""}),
      IsOk());
  EXPECT_FALSE((*agent)->WaitForMessages("command///req/m-after/#", 1, kWait).empty());
  EXPECT_THAT(suite.local().log(), Not(HasSubstr("Client zavo-connector already connected")));
  EXPECT_TRUE(suite.connector().process().Running());
  EXPECT_THAT(suite.connector().process().output(), Not(HasSubstr("Disconnected")));
  EXPECT_THAT(suite.StopConnector(), IsOk());
}

// Every agent, with the settings file the set-up step wrote, connects on the broker's socket under its
// own user, which is also its client ID there, and asks for its edge configuration.
TEST(DeviceBroker, EveryAgentConnectsOnTheSocketUnderItsUser) {
  testing::TempTree work;
  ASSERT_THAT(testing::SetUpDeviceBroker(work.Path("device")), IsOk());
  testing::MosquittoBroker::Config config;
  config.mode = testing::MosquittoBroker::Mode::kDevice;
  config.device_root = work.Path("device");
  auto broker = testing::MosquittoBroker::Start(config);
  ASSERT_THAT(broker, IsOk());
  for (const char* dir : {"bin", "store", "tmp", "system"}) ASSERT_THAT(work.MakeDir(dir), IsOk());
  const std::string address = "unix://" + (*broker)->unix_socket();

  std::vector<std::unique_ptr<testing::ProcessUnderTest>> agents;
  for (const auto& program : kAgents) {
    testing::ProcessUnderTest::Launch launch;
    launch.program = testing::BinPath(program);
    launch.args = {"-configFile", work.Path("device/etc/" + program + "/settings.json"),
                   "-broker",     address,
                   "-logFile",    ""};
    // No system program is run before a task comes: an empty search path shows it.
    launch.env = std::vector<std::string>{"PATH=" + work.Path("bin"), "TMPDIR=" + work.Path("tmp")};
    if (program == "zavo-software") {
      launch.args.insert(launch.args.end(), {"-storageLocation", work.Path("store")});
    }
    if (program == "zavo-upload") launch.args.insert(launch.args.end(), {"-files", work.Path("tmp") + "/*"});
    if (program == "zavo-config") {
      // Its store lies below /var/lib: a private view of it.
      launch.args.insert(launch.args.begin(), {work.Path("system"), launch.program});
      launch.program = testing::SourcePath("configagent/tools/with-private-system");
      launch.env.reset();
    }
    auto agent = testing::ProcessUnderTest::Start(launch);
    ASSERT_THAT(agent, IsOk()) << program;
    agents.push_back(std::move(*agent));
  }
  EXPECT_TRUE((*broker)->WaitForSubscription("edge/thing/response", kWait, kAgents.size()))
      << (*broker)->log();
  for (size_t i = 0; i < kAgents.size(); ++i) {
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return (*broker)->log().find(" as " + kAgents[i] + " (") != std::string::npos; }, kWait))
        << kAgents[i] << ":\n"
        << agents[i]->output();
  }
}

// No program takes a packet over 64 MB: the broker acknowledges a larger message and drops it, instead
// of holding it for the connector (an agent's user could otherwise have it hold hundreds of megabytes);
// the messages after it go through. The connector's side here reads packets of any size, so that what the
// broker sends shows.
TEST(DeviceBroker, DropsMessagesLargerThanAnyProgramTakes) {
  testing::TempTree work;
  auto logins = testing::SetUpDeviceBroker(work.Path("device"));
  ASSERT_THAT(logins, IsOk());
  testing::MosquittoBroker::Config config;
  config.mode = testing::MosquittoBroker::Mode::kDevice;
  config.device_root = work.Path("device");
  auto broker = testing::MosquittoBroker::Start(config);
  ASSERT_THAT(broker, IsOk());
  const std::string address = "unix://" + (*broker)->unix_socket();
  auto connect = [&](const std::string& program) {
    return testing::MqttTestClient::Connect(address, "", [&](mqtt::Options& o) {
      o.username = program;
      o.password = (*logins)[program].password;
      o.max_incoming_packet = size_t{256} << 20;
    });
  };
  auto connector = connect("zavo-connector");
  ASSERT_THAT(connector, IsOk());
  ASSERT_THAT((*connector)->Subscribe("e/#"), IsOk());
  auto metrics = connect("zavo-metrics");
  ASSERT_THAT(metrics, IsOk());
  for (const size_t size : {(size_t{64} << 20) + 1, size_t{100} << 20}) {
    ASSERT_THAT((*metrics)->Publish("e", std::string(size, 'x')), IsOk()) << size;
  }
  ASSERT_THAT((*metrics)->Publish("e", "after"), IsOk());
  std::vector<size_t> sizes;  // not the payloads: they would flood the test's output
  for (const auto& m : (*connector)->WaitForMessages("e", 1, kWait)) sizes.push_back(m.payload.size());
  EXPECT_EQ(sizes, std::vector<size_t>{5}) << "only \"after\" arrives";
}

}  // namespace
}  // namespace zavo::device
