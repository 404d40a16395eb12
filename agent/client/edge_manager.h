// The edge manager: a template agent's side of the edge-configuration exchange with the connector (the
// exchange itself is agent/client/exchange.h), handing every new configuration with a device ID to the
// program's feature object through EdgeConnector: Close of the configuration applied before (if any),
// then Update with the connection and the new record. An answer equal to the one applied last changes
// nothing; one without a device ID is logged and not applied.
//
// Threads: the feature's calls come from the connection's message handler, which may wait for broker
// acknowledgements (the connection reads on meanwhile), so Update and Close may wait for them. Close of
// the manager is serialised with them, so a configuration arriving during shutdown is not applied to a
// feature being closed.
//
// Secrets: the token of a configuration is never logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/client/exchange.h"
#include "agent/config/config.h"
#include "agent/program.h"
#include "platform/base/error.h"
#include "platform/edge/configuration.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::agent {

// The agents' record of the edge configuration: the suite's one record. Of its fields only the keys
// the program keeps (ProgramInfo::edge_keys) are filled; the others stay empty.
using EdgeConfiguration = edge::Configuration;

// The interface between the edge manager and a program's feature object. The edge manager calls it
// from one thread at a time, always Close of the old configuration before Update with a new one.
class EdgeConnector {
 public:
  virtual ~EdgeConnector() = default;
  // Stops using the configuration given last: drops the Ditto subscriptions and handlers and stops
  // the feature's own work. Must not disconnect the connection, which belongs to the edge manager.
  virtual void Close() = 0;
  // Starts (again) with this configuration on this connection. The record is never null and never
  // changes; the feature may keep it as long as it likes.
  virtual void Update(std::shared_ptr<mqtt::Connection> connection,
                      std::shared_ptr<const EdgeConfiguration> config) = 0;
  // Whether the last Update started the feature on the connection. One that did not (the link broke
  // while it subscribed, say) is updated again with the same configuration once the link is back.
  [[nodiscard]] virtual bool Started() const { return true; }
};

struct EdgeManagerOptions {
  // Makes the connection; mqtt::NewConnection when unset (tests may wrap it).
  std::function<Result<std::shared_ptr<mqtt::Connection>>(mqtt::Options)> new_connection;
  // Waits for the subscription's and the request's acknowledgements.
  std::chrono::milliseconds ack_timeout{std::chrono::seconds(30)};
  // Logs of the MQTT connection itself; nullptr logs nothing.
  std::shared_ptr<log::Logger> connection_logger;
};

class EdgeManager {
 public:
  // NewEdgeManager: connects, subscribes and requests; returns the first failure of the three. A broker
  // address of a TLS scheme is reached with the CA, certificate and key files of the broker settings
  // (agent/client/broker_tls.h, the CA file optional); a file that cannot be used fails the creation.
  [[nodiscard]] static Result<std::unique_ptr<EdgeManager>> New(const BrokerConfig& broker,
                                                                const ProgramInfo& program,
                                                                std::shared_ptr<EdgeConnector> feature,
                                                                std::shared_ptr<log::Logger> logger,
                                                                EdgeManagerOptions options = {});
  ~EdgeManager();
  EdgeManager(const EdgeManager&) = delete;
  EdgeManager& operator=(const EdgeManager&) = delete;

  // Closes the feature (when a configuration was applied), unsubscribes without waiting, disconnects
  // with a 200 ms quiesce and logs "Disconnected from MQTT broker". Idempotent.
  void Close();

  [[nodiscard]] const std::shared_ptr<mqtt::Connection>& connection() const;

 private:
  explicit EdgeManager(std::unique_ptr<EdgeExchange> exchange) : exchange_(std::move(exchange)) {}

  const std::unique_ptr<EdgeExchange> exchange_;
};

}  // namespace zavo::agent
