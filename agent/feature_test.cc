// The feature base on a real broker: the inbox messages that wait for a task are bounded.
#include "agent/feature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/broker_clients.h"
#include "testing/gate.h"
#include "testing/matchers.h"
#include "testing/wait_logger.h"

namespace zavo::agent {
namespace {

using namespace std::chrono_literals;

// A feature whose message tasks hold their worker until the test opens the gate.
class HeldFeature final : public Feature {
 public:
  HeldFeature(std::shared_ptr<log::Logger> logger, testing::Gate& gate)
      : Feature("held", "held", std::move(logger), {}), gate_(gate) {}
  ~HeldFeature() override { Shutdown(); }

 private:
  void OnConnect(ditto::Client&) override {}
  void OnMessage(const ditto::Request&) override { gate_.Enter(); }
  testing::Gate& gate_;
};

// A feature whose connect handler holds until the test opens `connecting`, and which notes the path of
// every message it is handed.
class ConnectingFeature final : public Feature {
 public:
  ConnectingFeature(std::shared_ptr<log::Logger> logger, testing::Gate& connecting, testing::Gate& handled)
      : Feature("held", "held", std::move(logger), {}), connecting_(connecting), handled_(handled) {}
  ~ConnectingFeature() override { Shutdown(); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  void OnConnect(ditto::Client&) override { connecting_.Enter(); }
  void OnMessage(const ditto::Request& request) override {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(request.envelope.path);
    }
    handled_.Enter();
  }
  testing::Gate& connecting_;
  testing::Gate& handled_;
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
};

// A feature whose own message tasks hold their worker until the test opens the gate; the tasks of other
// features' messages, which it only ignores, end at once. It counts the own ones it is handed.
class OwnHeldFeature final : public Feature {
 public:
  OwnHeldFeature(std::shared_ptr<log::Logger> logger, testing::Gate& gate)
      : Feature("held", "held", std::move(logger), {}), gate_(gate) {}
  ~OwnHeldFeature() override { Shutdown(); }

 private:
  void OnConnect(ditto::Client&) override {}
  void OnMessage(const ditto::Request& request) override {
    if (request.envelope.path.starts_with(feature_path())) gate_.Enter();
  }
  testing::Gate& gate_;
};

class FeatureTest : public zavo::testing::BrokerWithClients {};

// Every agent receives every command. While the connect handler runs, a flood for another feature, more
// than the hold keeps, takes none of its room: the feature's own command behind it is handed on once the
// handler has returned.
TEST_F(FeatureTest, AFloodForAnotherFeatureDuringTheConnectHandlerLeavesRoomForItsOwnCommand) {
  auto log = std::make_shared<zavo::testing::WaitLogger>();
  testing::Gate connecting, handled;
  handled.Open();
  auto feature = std::make_unique<ConnectingFeature>(log, connecting, handled);
  auto config = std::make_shared<EdgeConfiguration>();
  config->DeviceID = "zavo:SN1";
  feature->Update(AgentConnection(), config);
  ASSERT_TRUE(connecting.WaitInside(1));
  const auto envelope = [](const std::string& path) {
    return R"({"topic":"zavo/SN1/things/live/messages/x","path":")" + path + R"(","value":{}})";
  };
  constexpr int kOthers = 300;  // past the hold's 256 messages
  for (int i = 0; i < kOthers; ++i) {
    ASSERT_THAT(cloud_->Publish("command///req/O" + std::to_string(i) + "/x",
                                envelope("/features/other/inbox/messages/x")),
                IsOk());
  }
  ASSERT_THAT(cloud_->Publish("command///req/own/poll", envelope("/features/held/inbox/messages/poll")),
              IsOk());
  // A marker through the same connection: once it is in, so are the commands before it.
  ASSERT_THAT(agent_->Subscribe("marker"), IsOk());
  ASSERT_THAT(cloud_->Publish("marker", "m"), IsOk());
  ASSERT_EQ(agent_->WaitForMessages("marker", 1, 10s).size(), 1u);
  connecting.Open();
  ASSERT_TRUE(handled.WaitEntered(kOthers + 1));
  const auto paths = feature->paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/features/held/inbox/messages/poll"), 1);
  EXPECT_EQ(log->Count("dropped"), 0u);
}

// A flood while every worker is busy: the messages past the bound of waiting ones are dropped, the first
// with a line naming it, the number of them once the queue takes a message again.
TEST_F(FeatureTest, AFloodPastTheBoundOfWaitingMessagesIsDroppedAndLogged) {
  auto log = std::make_shared<zavo::testing::WaitLogger>();
  testing::Gate gate;
  auto feature = std::make_unique<HeldFeature>(log, gate);
  auto config = std::make_shared<EdgeConfiguration>();
  config->DeviceID = "zavo:SN1";
  feature->Update(AgentConnection(), config);
  const std::string envelope = R"({"topic":"zavo/SN1/things/live/messages/x","path":"/features/held"})";
  const int busy = static_cast<int>(TaskGroup::kDefaultWidth);
  const int waiting = static_cast<int>(TaskGroup::Bound{}.tasks);
  constexpr int kDropped = 20;
  for (int i = 0; i < busy; ++i)
    ASSERT_THAT(cloud_->Publish("command///req/B" + std::to_string(i) + "/x", envelope), IsOk());
  ASSERT_TRUE(gate.WaitInside(busy));
  for (int i = 0; i < waiting + kDropped; ++i)
    ASSERT_THAT(cloud_->Publish("command///req/W" + std::to_string(i) + "/x", envelope), IsOk());
  ASSERT_TRUE(log->WaitFor("queue of requests full (" + std::to_string(waiting) + " waiting, " +
                           std::to_string(waiting * envelope.size()) + " bytes): message W" +
                           std::to_string(waiting) + " on 'command///req/W" + std::to_string(waiting) +
                           "/x'"));
  // A marker through the same connection: once it is in, the whole flood was taken or dropped, and none
  // of it comes late, when the gate has opened, to find room (or to be dropped once more after the count
  // was told).
  ASSERT_THAT(agent_->Subscribe("marker"), IsOk());
  ASSERT_THAT(cloud_->Publish("marker", "m"), IsOk());
  ASSERT_EQ(agent_->WaitForMessages("marker", 1, 10s).size(), 1u);
  gate.Open();
  // The message after the flood is sent once the queue has room again: sent while it is still full, it
  // would be dropped too, and nothing after it would tell the count. Every message either ran or is
  // counted as dropped, and at least the one named above was.
  ASSERT_TRUE(gate.WaitEntered(busy + 1));
  ASSERT_THAT(cloud_->Publish("command///req/after/x", envelope), IsOk());
  ASSERT_TRUE(log->WaitFor(" inbox messages ("));
  int dropped = 0;
  for (const auto& e : log->entries()) {
    if (e.message.find(" inbox messages (") != std::string::npos) dropped = std::stoi(e.message);
  }
  ASSERT_GE(dropped, 1);
  ASSERT_LE(dropped, kDropped);
  const int total = busy + waiting + kDropped + 1;
  ASSERT_TRUE(gate.WaitEntered(total - dropped));
  EXPECT_EQ(log->Count("queue of requests full"), 1u);
  feature.reset();
  EXPECT_EQ(gate.entered(), total - dropped) << "the dropped messages never ran";
}

// Every agent receives every command. A flood for other features while every worker is busy with the
// feature's own work (a backlog of a hub stall, say) takes none of the room of its own commands: those
// behind it wait for a worker and run, and only the others past their own bound are dropped.
TEST_F(FeatureTest, AFloodForOtherFeaturesWhileEveryWorkerIsBusyLeavesRoomForItsOwnCommands) {
  auto log = std::make_shared<zavo::testing::WaitLogger>();
  testing::Gate gate;
  auto feature = std::make_unique<OwnHeldFeature>(log, gate);
  auto config = std::make_shared<EdgeConfiguration>();
  config->DeviceID = "zavo:SN1";
  feature->Update(AgentConnection(), config);
  const auto envelope = [](const std::string& path) {
    return R"({"topic":"zavo/SN1/things/live/messages/x","path":")" + path + R"(","value":{}})";
  };
  const int busy = static_cast<int>(TaskGroup::kDefaultWidth);
  const int others = static_cast<int>(TaskGroup::Bound{}.tasks) + 50;
  constexpr int kOwn = 10;
  for (int i = 0; i < busy; ++i) {
    ASSERT_THAT(cloud_->Publish("command///req/B" + std::to_string(i) + "/x",
                                envelope("/features/held/inbox/messages/x")),
                IsOk());
  }
  ASSERT_TRUE(gate.WaitInside(busy));
  for (int i = 0; i < others; ++i) {
    ASSERT_THAT(cloud_->Publish("command///req/O" + std::to_string(i) + "/x",
                                envelope("/features/other/inbox/messages/x")),
                IsOk());
  }
  for (int i = 0; i < kOwn; ++i) {
    ASSERT_THAT(cloud_->Publish("command///req/own" + std::to_string(i) + "/poll",
                                envelope("/features/held/inbox/messages/poll")),
                IsOk());
  }
  // A marker through the same connection: once it is in, so are the commands before it.
  ASSERT_THAT(agent_->Subscribe("marker"), IsOk());
  ASSERT_THAT(cloud_->Publish("marker", "m"), IsOk());
  ASSERT_EQ(agent_->WaitForMessages("marker", 1, 10s).size(), 1u);
  gate.Open();
  EXPECT_TRUE(gate.WaitEntered(busy + kOwn)) << gate.entered() << " of " << busy + kOwn;
  feature.reset();
  EXPECT_EQ(gate.entered(), busy + kOwn);
  EXPECT_EQ(log->Count("message own"), 0u) << "none of the feature's own commands was dropped";
}

}  // namespace
}  // namespace zavo::agent
