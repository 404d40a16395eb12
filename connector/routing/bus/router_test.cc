// The router over stand-in links that behave as a broker does: a message published while no
// subscription matches it is gone.
#include "connector/routing/bus/router.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "testing/matchers.h"
#include "testing/wait.h"

namespace zavo::connector {
namespace {

using namespace std::chrono_literals;

// Delivers a publish to the subscriptions in effect at that moment, on the publishing thread. The
// acknowledgement of a subscription to the held filter waits until Release: the SUBSCRIBE is on its
// way, and the subscription not yet in effect.
class BrokerLink final : public mqtt::Connection {
 public:
  const mqtt::Options& options() const override { return options_; }
  Status Connect() override { return kOk; }
  bool IsConnected() const override { return true; }
  void AddListener(std::shared_ptr<mqtt::ConnectionListener>) override {}
  void RemoveListener(const std::shared_ptr<mqtt::ConnectionListener>&) override {}
  using mqtt::Connection::Subscribe;
  Status Subscribe(const std::vector<mqtt::Filter>& filters, mqtt::MessageHandler handler,
                   std::chrono::milliseconds, mqtt::HandlerLimit) override {
    std::unique_lock lock(mu_);
    for (const auto& f : filters) {
      if (f.filter != held_) continue;
      pending_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      if (refuse_held_) return Fail(fmt::format("subscribe {}: refused by the broker", f.filter));
    }
    for (const auto& f : filters) subscriptions_.emplace_back(f.filter, handler);
    cv_.notify_all();
    return kOk;
  }
  Status Unsubscribe(const std::vector<std::string>& filters, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    for (const auto& f : filters) std::erase_if(subscriptions_, [&](const auto& s) { return s.first == f; });
    return kOk;
  }
  Status Publish(const std::string& topic, std::string_view payload, int qos, bool retain) override {
    std::vector<mqtt::MessageHandler> matching;
    {
      std::lock_guard lock(mu_);
      for (const auto& [filter, handler] : subscriptions_)
        if (mqtt::TopicMatches(filter, topic)) matching.push_back(handler);
    }
    mqtt::Message m{topic, std::string(payload), qos, retain};
    for (const auto& h : matching) h(m);
    return kOk;
  }
  Status PublishWait(const std::string& topic, std::string_view payload, int qos, bool retain,
                     std::chrono::milliseconds) override {
    return Publish(topic, payload, qos, retain);
  }
  void Disconnect(std::chrono::milliseconds) override {}

  void Hold(std::string filter, bool refuse) {
    std::lock_guard lock(mu_);
    held_ = std::move(filter);
    refuse_held_ = refuse;
  }
  // Wait until the held subscription was asked for, and until a filter is subscribed.
  bool WaitPending() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pending_; });
  }
  bool WaitSubscribed(const std::string& filter) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                         [&](const auto& s) { return s.first == filter; });
    });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mqtt::Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, mqtt::MessageHandler>> subscriptions_;  // guarded by mu_
  std::string held_;                                                         // guarded by mu_
  bool refuse_held_ = false;                                                 // guarded by mu_
  bool pending_ = false;                                                     // guarded by mu_
  bool released_ = false;                                                    // guarded by mu_
};

// A cloud record handled by one route is answered on the local link by another route of the same
// router, the second one subscribed after the first. A record that arrives as soon as the first route's
// subscription is in effect, while the second's is still on its way, must wait for it: handled at once,
// its answer would reach the broker before anyone subscribed it.
TEST(Router, NoRouteHandlesAMessageBeforeEveryRouteIsSubscribed) {
  const struct {
    const char* name;
    bool refuse;        // the broker refuses the second route's subscription
    int want_commands;  // calls of the first route's handler
    int want_requests;  // calls of the second route's handler
  } cases[] = {
      {"second subscription granted", false, 1, 1},
      {"second subscription refused: the waiting record is dropped", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cloud = std::make_shared<BrokerLink>();
    auto local = std::make_shared<BrokerLink>();
    local->Hold("edge/thing/request", c.refuse);
    auto log = std::make_shared<log::MemoryLogger>();
    auto router = std::make_shared<Router>(log, 2s);
    std::atomic<int> commands{0}, requests{0};
    ASSERT_THAT(router->AddRoute("command", "terminal/SN1", std::make_shared<Subscriber>(cloud, 0, log),
                                 "edge/thing/response", std::make_shared<Publisher>(local, 1),
                                 [&](RouterMessage&&) -> Result<std::vector<RouterMessage>> {
                                   ++commands;
                                   RouterMessage m = NewMessage("token stored");
                                   m.Topic = "edge/thing/request";
                                   return std::vector<RouterMessage>{std::move(m)};
                                 }),
                IsOk());
    ASSERT_THAT(router->AddRoute("request", "edge/thing/request", std::make_shared<Subscriber>(local, 1, log),
                                 "edge/thing/response", std::make_shared<Publisher>(local, 1),
                                 [&](RouterMessage&&) -> Result<std::vector<RouterMessage>> {
                                   ++requests;
                                   return std::vector<RouterMessage>{};
                                 }),
                IsOk());
    auto started = std::async(std::launch::async, [&] { return router->Start(); });
    // Not ASSERT: the held subscription has to be let go whatever happens, or Start never returns.
    EXPECT_TRUE(cloud->WaitSubscribed("terminal/SN1"));
    EXPECT_TRUE(local->WaitPending());
    // The cloud's delivery thread hands the record on now. Handled at once, it is done within a moment;
    // the router is to keep it until the second subscription is in effect, however long that takes.
    auto delivered =
        std::async(std::launch::async, [&] { return cloud->Publish("terminal/SN1", "token", 0, false); });
    EXPECT_FALSE(zavo::testing::WaitUntil([&] { return commands.load() > 0; }, 300ms));
    local->Release();
    EXPECT_EQ(started.get().has_value(), !c.refuse);
    ASSERT_EQ(delivered.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(delivered.get(), IsOk());
    if (c.want_requests > 0) {
      EXPECT_TRUE(zavo::testing::WaitUntil([&] { return requests.load() == c.want_requests; }, 5s));
    }
    router->Close();
    EXPECT_EQ(commands.load(), c.want_commands);
    EXPECT_EQ(requests.load(), c.want_requests);
  }
}

}  // namespace
}  // namespace zavo::connector
