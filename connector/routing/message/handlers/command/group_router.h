// Routers of terminal groups: one per group the device belongs to, subscribed on the cloud link to
// "group/<group ID>" and publishing what the command handler makes of each record on the local broker.
//
// The command handler creates them through a GroupRouterFactory, so that tests can record what would
// be subscribed and drive the handler function by hand; MqttGroupRouterFactory builds the real ones on
// the connector's two links.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/routing/bus/message.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::connector::message {

using GroupHandlerFunc = std::function<Result<std::vector<RouterMessage>>(const RouterMessage&)>;

// What one group router runs: its one route.
struct GroupRoute {
  std::string handlerName;  // "commandHandlerGroup" + group ID
  std::string topic;        // "group/" + group ID, subscribed at QoS 0 on the cloud link
  GroupHandlerFunc handler;
};

// A started group router. Stop takes no further records, unsubscribes the group's topic and waits at
// most the close time-out for the records in progress; called from the router's own handler it does not
// wait for that handler. Stop is idempotent; the destructor stops too. Thread-safe.
class GroupRouter {
 public:
  virtual ~GroupRouter() = default;
  virtual void Stop() = 0;
};

// Creates and starts the router of a route; fails when the router cannot be created.
using GroupRouterFactory = std::function<Result<std::unique_ptr<GroupRouter>>(GroupRoute route)>;

// Real group routers: each a message router with one route subscribed on `cloud` at QoS 0 and
// publishing on `local` at QoS 1 (default topic "edge/thing/response"). All routers of one factory share
// two worker threads that make their subscriptions, however many groups there are; records are handled
// on the cloud link's delivery thread. The factory (and its workers) must outlive them.
[[nodiscard]] GroupRouterFactory MqttGroupRouterFactory(std::shared_ptr<mqtt::Connection> local,
                                                        std::shared_ptr<mqtt::Connection> cloud,
                                                        std::shared_ptr<log::Logger> logger);

}  // namespace zavo::connector::message
