#include "connector/routing/message/handlers/command/group_router.h"

#include <chrono>
#include <latch>

#include "connector/routing/bus/pubsub.h"
#include "connector/routing/bus/router.h"
#include "platform/exec/executor.h"

namespace zavo::connector::message {
namespace {

// Terminal groups share these workers for making their subscriptions; their records are handled on the
// cloud link's delivery thread. A group costs a route and a subscription, not threads. Subscriptions are
// made when a list of groups arrives, rarely: the workers start with such a list and end once idle for
// kGroupIdleEnd, so an idle connector holds no thread (nor its stack) for them.
constexpr size_t kGroupWorkers = 2;
constexpr std::chrono::milliseconds kGroupIdleEnd{2000};

class MqttGroupRouter final : public GroupRouter {
 public:
  MqttGroupRouter(std::shared_ptr<Router> router, exec::Executor& executor,
                  std::shared_ptr<log::Logger> logger)
      : router_(std::move(router)), started_(std::make_shared<std::latch>(1)) {
    // Subscribing waits for the hub's acknowledgement: do it on the shared workers, so a list of many
    // groups does not hold up the record that brought it. The task lets go of the router before it
    // reports, so the router never ends on a worker of the executor it uses.
    bool queued =
        executor.Submit([router = router_, started = started_, logger = std::move(logger)]() mutable {
          if (auto st = router->Start(); !st)
            logger->Log(log::Level::kError, "Group router run failed", {{"err", st.error().message()}});
          router.reset();
          started->count_down();
        });
    if (!queued) {
      router_->Close();
      started_->count_down();
    }
  }
  ~MqttGroupRouter() override { Stop(); }

  // Close does not wait for a handler of its own that calls it; a subscription still being made ends
  // first (Start sees the close and undoes it).
  void Stop() override {
    router_->Close();
    started_->wait();
  }

 private:
  const std::shared_ptr<Router> router_;
  const std::shared_ptr<std::latch> started_;
};

}  // namespace

GroupRouterFactory MqttGroupRouterFactory(std::shared_ptr<mqtt::Connection> local,
                                          std::shared_ptr<mqtt::Connection> cloud,
                                          std::shared_ptr<log::Logger> logger) {
  auto executor = std::make_shared<exec::Executor>(
      kGroupWorkers, "groups",
      [logger](std::string_view what) {
        if (logger) logger->Log(log::Level::kError, "Group router failed", {{"err", std::string(what)}});
      },
      exec::Executor::Start::kOnDemand, kGroupIdleEnd);
  return [local, cloud, logger, executor](GroupRoute route) -> Result<std::unique_ptr<GroupRouter>> {
    if (!local || !cloud) return Fail("group routers need both links");
    auto router = std::make_shared<Router>(logger, std::chrono::seconds(30));
    auto subscriber = std::make_shared<Subscriber>(cloud, 0, logger);
    auto publisher = std::make_shared<Publisher>(local, 1);
    if (auto st = router->AddRoute(route.handlerName, route.topic, subscriber, "edge/thing/response",
                                   publisher, std::move(route.handler));
        !st)
      return Fail(st.error());
    return std::unique_ptr<GroupRouter>(
        std::make_unique<MqttGroupRouter>(std::move(router), *executor, logger));
  };
}

}  // namespace zavo::connector::message
