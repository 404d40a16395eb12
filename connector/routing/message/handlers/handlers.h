// The two kinds of handlers the connector puts on its routers: CommandHandler (cloud commands to the
// local broker) and TelemetryHandler (local telemetry to the cloud).
//
// The router calls HandleMessage on a worker of the route, one message at a time per route; routes on
// different connections (and the terminal-group routers) run side by side, so a handler shared by
// several routes must guard its own state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/routing/bus/message.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::connector {

struct CloudSettings;  // connector/config/settings.h

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Releases what the handler started; called once when the routers stop.
  virtual void Close() = 0;
  // The messages to publish for one cloud record, or an error when this handler cannot handle it.
  [[nodiscard]] virtual Result<std::vector<RouterMessage>> HandleMessage(const RouterMessage& message) = 0;
  // The same for a message that its caller no longer needs once it was handled: the handler may release
  // the payload as soon as nothing can fail any more; after a failure the message is as it was. This
  // default handles it as HandleMessage does.
  [[nodiscard]] virtual Result<std::vector<RouterMessage>> HandleTaking(RouterMessage& message) {
    return HandleMessage(message);
  }
  // Called once before the route is added; a failure leaves the handler out.
  [[nodiscard]] virtual Status Init(const CloudSettings& settings) = 0;
  // The handler's name for the log.
  [[nodiscard]] virtual std::string Name() const = 0;
  // Called once before Init with both links and the connector's log.
  virtual void SetInfo(std::shared_ptr<mqtt::Connection> local, std::shared_ptr<mqtt::Connection> cloud,
                       std::shared_ptr<log::Logger> logger) = 0;
};

class TelemetryHandler {
 public:
  virtual ~TelemetryHandler() = default;
  // Takes the message over, so that its payload can be released as soon as it has been read.
  [[nodiscard]] virtual Result<std::vector<RouterMessage>> HandleMessage(RouterMessage message) = 0;
  [[nodiscard]] virtual Status Init(const CloudSettings& settings) = 0;
  // Also the route's name.
  [[nodiscard]] virtual std::string Name() const = 0;
  // The MQTT topic filters to subscribe, separated by commas.
  [[nodiscard]] virtual std::string Topics() const = 0;
};

}  // namespace zavo::connector
