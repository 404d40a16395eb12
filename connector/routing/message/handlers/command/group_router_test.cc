// Terminal-group routers on a real broker: records sent to a group reach the agents, a group deleted
// on its own topic stops without waiting for itself, and a stopped router no longer takes its topic.
// g++ 12 reports a false -Wrestrict inside std::string concatenation at -O2 (GCC bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/proto/mqtt/message.pb.h"
#include "connector/routing/message/handlers/command/command_handler.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"

namespace zavo::connector::message {
namespace {

using namespace std::chrono_literals;

std::string Download(int event, const std::string& text, const std::string& msgId) {
  ::proto::Download d;
  d.set_event_type(static_cast<::proto::EventType>(event));
  d.set_json_str(text);
  ::proto::MessageInfo info;
  info.set_type(::proto::DOWNLOAD);
  info.mutable_data()->PackFrom(d);
  info.set_msg_id(msgId);
  return info.SerializeAsString();
}

std::string Group(const std::string& id) { return nlohmann::json{{"group", {{"group_id", id}}}}.dump(); }

Result<std::shared_ptr<mqtt::Connection>> Link(const std::string& address, const std::string& id) {
  mqtt::Options o;
  o.address = address;
  o.client_id = id;
  auto c = mqtt::NewConnection(o, nullptr);
  if (!c) return c;
  if (auto st = (*c)->Connect(); !st) return Fail(st.error());
  return c;
}

TEST(GroupRouters, OnABroker) {
  auto broker = testing::MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto local = Link((*broker)->address(), "group-test-local");
  auto cloud = Link((*broker)->address(), "group-test-cloud");
  ASSERT_THAT(local, IsOk());
  ASSERT_THAT(cloud, IsOk());
  auto agents = testing::MqttTestClient::Connect((*broker)->address());
  auto hub = testing::MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(agents, IsOk());
  ASSERT_THAT(hub, IsOk());
  ASSERT_THAT((*agents)->Subscribe("command///req/#"), IsOk());

  auto config = ParseMessageMapperConfig(
      R"({"messageMappings":{"command":{"DOWNLOAD":{"MODULE_OS":{"dittoMapping":{"action":"install","path":"/p"}}}}}})");
  ASSERT_THAT(config, IsOk());
  thingsCommandHandler handler(std::make_shared<const MessageMapperConfig>(std::move(*config)),
                               std::make_shared<TokenStore>());
  handler.SetInfo(*local, *cloud, std::make_shared<log::MemoryLogger>());
  CloudSettings settings;
  settings.hub.clientId = "S";
  ASSERT_THAT(handler.Init(settings), IsOk());

  RouterMessage add;
  add.Payload = Download(::proto::ADD_GROUP, Group("g1"), "a");
  ASSERT_THAT(handler.HandleMessage(add), IsOk());

  // The router subscribes on its own thread: send until a record comes through.
  auto sendUntilSeen = [&](const std::string& topic, const std::string& id) {
    const std::string seen = fmt::format("command///req/{}/install", id);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      EXPECT_THAT((*hub)->Publish(topic, Download(::proto::MODULE_OS, "{}", id)), IsOk());
      if (!(*agents)->WaitForMessages(seen, 1, 200ms).empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(sendUntilSeen("group/g1", "one"));

  // Deleted on its own topic: the router stops although the record that stops it is still in hand.
  ASSERT_THAT((*hub)->Publish("group/g1", Download(::proto::DELETE_GROUP, Group("g1"), "d")), IsOk());
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !handler.Groups().empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(handler.Groups().empty());

  // A record for the deleted group is no longer taken; one for a live group is.
  RouterMessage add2;
  add2.Payload = Download(::proto::ADD_GROUP, Group("g2"), "b");
  ASSERT_THAT(handler.HandleMessage(add2), IsOk());
  ASSERT_THAT((*hub)->Publish("group/g1", Download(::proto::MODULE_OS, "{}", "stale")), IsOk());
  ASSERT_TRUE(sendUntilSeen("group/g2", "fresh"));
  EXPECT_TRUE((*agents)->WaitForMessages("command///req/stale/#", 1, 0ms).empty());

  handler.Close();
  EXPECT_TRUE(handler.Groups().empty());
}

// Many groups share the factory's workers: the process gains no thread per group, and every group's
// subscription is in place and taken.
TEST(GroupRouters, ManyGroupsCostNoThreads) {
  auto broker = testing::MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto local = Link((*broker)->address(), "groups-local");
  auto cloud = Link((*broker)->address(), "groups-cloud");
  ASSERT_THAT(local, IsOk());
  ASSERT_THAT(cloud, IsOk());
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  auto factory = MqttGroupRouterFactory(*local, *cloud, std::make_shared<log::MemoryLogger>());
  const size_t before = threads();
  std::atomic<int> handled{0};
  std::vector<std::unique_ptr<GroupRouter>> routers;
  constexpr int kGroups = 300;
  for (int i = 0; i < kGroups; ++i) {
    GroupRoute route;
    route.handlerName = "commandHandlerGroup" + std::to_string(i);
    route.topic = "group/" + std::to_string(i);
    route.handler = [&](const RouterMessage&) -> Result<std::vector<RouterMessage>> {
      ++handled;
      return std::vector<RouterMessage>{};
    };
    auto r = factory(std::move(route));
    ASSERT_THAT(r, IsOk());
    routers.push_back(std::move(*r));
  }
  for (int i = 0; i < kGroups; ++i)
    ASSERT_TRUE((*broker)->WaitForSubscription("group/" + std::to_string(i), 20s)) << i;
  // Every subscription made, the process holds the factory's two workers (started on demand, they end
  // once idle) and one thread more of the cloud link: the watchdog that its first subscription with a
  // hold limit started, as every router's has. A thread per group would leave hundreds.
  constexpr size_t kWorkers = 2;
  constexpr size_t kWatchdog = 1;
  EXPECT_LE(threads(), before + kWorkers + kWatchdog);
  // The workers end once idle for a while; only the link's watchdog stays.
  size_t now = threads();
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       now > before + kWatchdog && std::chrono::steady_clock::now() < deadline; now = threads())
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(now, before + kWatchdog);
  auto hub = testing::MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(hub, IsOk());
  for (int i = 0; i < kGroups; ++i)
    ASSERT_THAT((*hub)->Publish("group/" + std::to_string(i), "x", 0), IsOk());
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       handled < kGroups && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handled.load(), kGroups);
  routers.clear();
}

}  // namespace
}  // namespace zavo::connector::message
