#include "connector/routing/message/handlers/command/group_router.h"

#include <mutex>
#include <thread>

#include "connector/routing/bus/pubsub.h"
#include "connector/routing/bus/router.h"

namespace zavo::connector::message {
namespace {

class MqttGroupRouter final : public GroupRouter {
 public:
  MqttGroupRouter(std::shared_ptr<Router> router, std::shared_ptr<log::Logger> logger)
      : router_(std::move(router)), logger_(std::move(logger)) {
    runner_ = std::thread([router = router_, logger = logger_] {
      try {
        if (auto st = router->Run(); !st)
          logger->Log(log::Level::kError, "Group router run failed", {{"err", st.error().message()}});
      } catch (const std::exception& e) {
        logger->Log(log::Level::kError, "Group router run failed", {{"err", e.what()}});
      }
    });
  }
  ~MqttGroupRouter() override { Stop(); }

  void Stop() override {
    std::lock_guard lock(mu_);
    router_->Close();                        // does not wait for a handler of its own that calls it
    if (runner_.joinable()) runner_.join();  // Run returns once closed
  }

 private:
  const std::shared_ptr<Router> router_;
  const std::shared_ptr<log::Logger> logger_;
  std::mutex mu_;
  std::thread runner_;  // guarded by mu_
};

}  // namespace

GroupRouterFactory MqttGroupRouterFactory(std::shared_ptr<mqtt::Connection> local,
                                          std::shared_ptr<mqtt::Connection> cloud,
                                          std::shared_ptr<log::Logger> logger) {
  return [local, cloud, logger](GroupRoute route) -> Result<std::unique_ptr<GroupRouter>> {
    if (!local || !cloud) return Fail("group routers need both links");
    auto router = std::make_shared<Router>(logger);
    auto subscriber = std::make_shared<Subscriber>(cloud, 0, logger);
    auto publisher = std::make_shared<Publisher>(local, 1);
    if (auto st = router->AddRoute(route.handlerName, route.topic, subscriber, "edge/thing/response",
                                   publisher, std::move(route.handler));
        !st)
      return Fail(st.error());
    return std::unique_ptr<GroupRouter>(std::make_unique<MqttGroupRouter>(std::move(router), logger));
  };
}

}  // namespace zavo::connector::message
