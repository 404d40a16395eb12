// The running connector between start-up and exit.
//
// MainLoop connects the local broker link, creates the link-status publisher, connects the cloud link
// and starts the main message router (cloud commands → local broker, local telemetry → cloud, and the
// edge configuration answer), then waits for a stop and tears everything down in a fixed order:
// command handlers closed, router closed, cloud link disconnected, CONNECTION_CLOSED published, status
// publisher closed, local link disconnected last.
//
// A stop is SIGINT or SIGTERM from outside, or one the connector hands itself through the same signal
// wait: the terminal-token watchdog (no token 5 seconds after the router started), the loss of the cloud
// link, or an edge configuration answer that found the settings wanting. The connector never works on
// with a lost cloud link; whatever runs it starts it again.
//
// The service manager (MainLoopEnv::notifier) is told READY=1 as the main loop begins, and in its
// STATUS= line how the local link and the cloud link stand and whether a terminal token is held.
//
// Threads: the calling thread runs MainLoop from start to stop, the watchdog's one look included; the
// main router handles its messages on its own workers, and the links call their listeners (the link
// status, the cloud link's stop) on theirs. MainLoop starts no thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "connector/app/edge_response.h"
#include "connector/config/settings.h"
#include "connector/routing/bus/router.h"
#include "connector/routing/message/handlers/handlers.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"
#include "platform/process/service_notify.h"
#include "platform/process/signals.h"

namespace zavo::connector {

using ConnectionPtr = std::shared_ptr<mqtt::Connection>;

// What MainLoop uses of the world; the program passes the real links, tests may pass others.
struct MainLoopEnv {
  // The main loop's signal wait (SIGINT, SIGTERM; a queue of one slot). Must outlive MainLoop.
  process::SignalHub* signals = nullptr;
  // The terminal-token record (read lock, one copy) and the credential cipher's encryption.
  TokenReader token;
  Encryptor encrypt;

  // The two links. create_*: the connection, not yet connected. connect_local retries until it
  // succeeds or a stop is requested; connect_cloud reports each failed attempt's cause
  // (CONNECTION_ERROR, CONNECTION_NOT_AUTHENTICATED) and retries only what may succeed later. Both fail
  // with "context canceled" on a stop; MainLoop requests it on SIGINT and SIGTERM.
  std::function<Result<ConnectionPtr>(const CloudSettings&, std::shared_ptr<log::Logger>)> create_local;
  std::function<Result<ConnectionPtr>(const CloudSettings&, std::shared_ptr<log::Logger>)> create_cloud;
  std::function<Status(mqtt::Connection&, std::stop_token, log::Logger&)> connect_local;
  std::function<Status(mqtt::Connection&, std::stop_token, const std::function<void(const std::string&)>&,
                       log::Logger&)>
      connect_cloud;
  // Put the handlers on the main router (the command and telemetry buses).
  std::function<Status(Router&, std::shared_ptr<Publisher> local_pub, std::shared_ptr<Subscriber> cloud_sub,
                       const CloudSettings&, const std::vector<std::shared_ptr<CommandHandler>>&)>
      command_bus;
  std::function<Status(Router&, std::shared_ptr<Publisher> cloud_pub, std::shared_ptr<Subscriber> local_sub,
                       const CloudSettings&, const std::vector<std::shared_ptr<TelemetryHandler>>&)>
      telemetry_bus;

  // The service manager to tell how the connector stands; none when null.
  std::shared_ptr<process::ServiceNotifier> notifier;

  // How long after the router started a terminal token must be there.
  std::chrono::milliseconds watchdog_delay{std::chrono::seconds(5)};
  // The router's close time-out.
  std::chrono::milliseconds router_close_timeout{std::chrono::seconds(30)};
};

// Runs until a stop. No error after a stop; an error when a link or the router cannot be started:
//   "cannot create local MQTT connection client: ...", "cannot connect to local MQTT broker: ...",
//   "failed to create message bus router: ..." (with "cannot create mosquitto connection: ...",
//   "cannot connect to remote MQTT broker: ..." or "failed to create router: ..." behind it).
[[nodiscard]] Status MainLoop(const CloudSettings& settings, std::shared_ptr<log::Logger> logger,
                              const std::vector<std::shared_ptr<TelemetryHandler>>& telemetry_handlers,
                              const std::vector<std::shared_ptr<CommandHandler>>& command_handlers,
                              const MainLoopEnv& env);

}  // namespace zavo::connector
