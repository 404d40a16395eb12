/*
 * Puts handlers on a router: commands from the cloud share one route whose bus tries handler after
 * handler, while telemetry gets one route per handler. Both set-up functions run Init first and
 * keep a failing handler out, so no message is routed to one that did not initialise. When a
 * command arrives, the route moves it into commandBusHandler, Dispatch offers it in list order,
 * and Refused words the error when none takes it.
 */
#include "connector/routing/message/handlers/buses.h"

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/edge/configuration.h"

namespace zavo::connector {

// A null logger is replaced by a NullLogger, so Dispatch can log without checking the pointer.
commandBusHandler::commandBusHandler(std::shared_ptr<log::Logger> logger_in,
                                     std::vector<std::shared_ptr<CommandHandler>> handlers)
    : logger(logger_in ? std::move(logger_in) : std::make_shared<log::NullLogger>()),
      commandHandlers(std::move(handlers)) {}

namespace {

// Offers the message to each handler in order until one takes it; `handle` calls one handler.
template <class Handle>
Result<std::vector<RouterMessage>> Dispatch(const commandBusHandler& bus, const RouterMessage& message,
                                            const Handle& handle) {
  for (const auto& h : bus.commandHandlers) {
    auto out = handle(*h);
    // Success ends the loop even with an empty list: the handler has consumed the message and
    // there is nothing to publish.
    if (out) return out;
    bus.logger->Log(log::Level::kError, "error handling command message",
                    {{"err", out.error().message()}, {"handler_name", h->Name()}});
  }
  return bus.Refused(message);
}

}  // namespace

Result<std::vector<RouterMessage>> commandBusHandler::HandleMessage(const RouterMessage& message) const {
  return Dispatch(*this, message, [&](CommandHandler& h) { return h.HandleMessage(message); });
}

// The handlers share this one object: message is a named reference, so nothing is moved here. A
// handler that refuses must leave the payload whole, because the next handler and Refused still
// read it.
Result<std::vector<RouterMessage>> commandBusHandler::HandleMessage(RouterMessage&& message) const {
  return Dispatch(*this, message, [&](CommandHandler& h) { return h.HandleTaking(message); });
}

Result<std::vector<RouterMessage>> commandBusHandler::Refused(const RouterMessage& message) const {
  // A terminal-token record the handlers refused (no valid JSON, an empty token) may still hold the
  // cloud's security token, and the router logs this text: such a record is named by its size only.
  if (message.Payload.find("security_token") != std::string::npos) {
    return Fail(fmt::format("cannot handle command message '({} bytes holding a security token, withheld)'",
                            message.Payload.size()));
  }
  // The record as an excerpt: a command may be megabytes, and the router logs this text.
  return Fail(fmt::format("cannot handle command message '{}'", Excerpt(message.Payload)));
}

Status CommandBus(Router& router, std::shared_ptr<Publisher> local_publisher,
                  std::shared_ptr<Subscriber> cloud_subscriber, const CloudSettings& settings,
                  const std::vector<std::shared_ptr<CommandHandler>>& handlers) {
  const auto& logger = router.logger();
  std::vector<std::shared_ptr<CommandHandler>> kept;
  for (const auto& h : handlers) {
    auto st = h->Init(settings);
    if (!st) {
      logger->Log(log::Level::kError, "skipping command handler that cannot be initialized",
                  {{"err", st.error().message()}, {"handler_name", h->Name()}});
      continue;
    }
    kept.push_back(h);
  }
  auto bus = std::make_shared<const commandBusHandler>(logger, std::move(kept));
  const std::string& id = settings.hub.clientId;
  // For client ID SN1 the topics are $exclusive/terminal/SN1 and terminal/SN1, joined by a comma.
  // The route's function holds bus by shared_ptr, which keeps the handler list alive after this
  // function returns.
  return router.AddRoute(kCommandRouteName, fmt::format("$exclusive/terminal/{},terminal/{}", id, id),
                         std::move(cloud_subscriber), std::string(edge::kResponseTopic),
                         std::move(local_publisher),
                         [bus](RouterMessage&& m) { return bus->HandleMessage(std::move(m)); });
}

Status TelemetryBus(Router& router, std::shared_ptr<Publisher> cloud_publisher,
                    std::shared_ptr<Subscriber> local_subscriber, const CloudSettings& settings,
                    const std::vector<std::shared_ptr<TelemetryHandler>>& handlers) {
  const auto& logger = router.logger();
  for (const auto& h : handlers) {
    auto st = h->Init(settings);
    if (!st) {
      logger->Log(log::Level::kError, "skipping telemetry handler that cannot be initialized",
                  {{"err", st.error().message()}, {"handler_name", h->Name()}});
      continue;
    }
    std::string name = h->Name();
    std::string topics = h->Topics();
    if (topics.empty()) {
      logger->Log(log::Level::kError, "skipping telemetry handler without any topics",
                  {{"handler_name", name}});
      continue;
    }
    // The publisher and subscriber are copied, not moved, since the routes of later handlers use
    // them too.
    auto added =
        router.AddRoute(name, topics, local_subscriber, std::string(edge::kResponseTopic), cloud_publisher,
                        [h](RouterMessage&& m) { return h->HandleMessage(std::move(m)); });
    // A refused route, for example for a second handler of the same name, ends the set-up at once;
    // routes added before it stay on the router.
    if (!added) return added;
  }
  return kOk;
}

}  // namespace zavo::connector
