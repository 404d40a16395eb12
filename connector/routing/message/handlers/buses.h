// The two buses that put the connector's handlers on a router: CommandBus (cloud commands to the local
// broker) and TelemetryBus (local telemetry to the cloud).
//
// Both only register routes; the work per message is done by the handlers and the router. A handler
// whose Init fails is logged and left out; the bus goes on with the others.
#pragma once

#include <memory>
#include <vector>

#include "connector/config/settings.h"
#include "connector/routing/bus/pubsub.h"
#include "connector/routing/bus/router.h"
#include "connector/routing/message/handlers/handlers.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace zavo::connector {

inline constexpr const char* kCommandRouteName = "command_handler";

// Offers each cloud record to the command handlers in order until one takes it. Holds no state beyond
// its fixed list; thread-safe as far as the handlers are.
class commandBusHandler {
 public:
  commandBusHandler(std::shared_ptr<log::Logger> logger,
                    std::vector<std::shared_ptr<CommandHandler>> handlers);
  // The first handler that returns no error ends the dispatch with its list (possibly empty); each error
  // is logged ("error handling command message", field handler_name). When every handler failed (or
  // there is none): no messages and "cannot handle command message '<payload>'", the payload as an
  // excerpt (Excerpt: its first 256 bytes and its size when longer).
  [[nodiscard]] Result<std::vector<RouterMessage>> HandleMessage(const RouterMessage& message) const;
  // The same for a message taken over: each handler gets it through HandleTaking, so the one that takes
  // it may release its payload early.
  [[nodiscard]] Result<std::vector<RouterMessage>> HandleMessage(RouterMessage&& message) const;

  // The failure for a message that every handler refused.
  [[nodiscard]] Result<std::vector<RouterMessage>> Refused(const RouterMessage& message) const;

  const std::shared_ptr<log::Logger> logger;
  const std::vector<std::shared_ptr<CommandHandler>> commandHandlers;
};

// Initialises the command handlers (leaving out those that fail, ERROR "skipping command handler that
// cannot be initialized") and adds the route "command_handler": cloud subscription of
// "$exclusive/terminal/<clientId>,terminal/<clientId>", default publish topic "edge/thing/response" on
// the local publisher. Fails only when the router refuses the route.
[[nodiscard]] Status CommandBus(Router& router, std::shared_ptr<Publisher> local_publisher,
                                std::shared_ptr<Subscriber> cloud_subscriber, const CloudSettings& settings,
                                const std::vector<std::shared_ptr<CommandHandler>>& handlers);

// For each telemetry handler that initialises and has topics, adds a route named after it: local
// subscription of its topics, default publish topic "edge/thing/response" on the cloud publisher, its
// HandleMessage as handler. Handlers that fail Init or have no topics are logged and left out. Fails
// only when the router refuses a route.
[[nodiscard]] Status TelemetryBus(Router& router, std::shared_ptr<Publisher> cloud_publisher,
                                  std::shared_ptr<Subscriber> local_subscriber, const CloudSettings& settings,
                                  const std::vector<std::shared_ptr<TelemetryHandler>>& handlers);

}  // namespace zavo::connector
