// The edge manager: a template agent's connection to the local broker and its side of the
// edge-configuration exchange with the connector.
//
// It connects, subscribes "edge/thing/response", asks once on "edge/thing/request", and hands every new
// configuration with a device ID to the program's feature object through EdgeConnector: Close of the
// configuration applied before (if any), then Update with the connection and the new record. An answer
// equal to the one applied last changes nothing. The connection renews its subscriptions after an
// automatic reconnection, so the agent keeps hearing the connector after a broker restart.
//
// Threads: the configuration handler runs as the connection's message handler, which may wait for
// broker acknowledgements (the connection reads on meanwhile), so Update and Close may wait for them. One lock guards
// the applied configuration and the calls into the feature; Close of the manager takes it too, so a
// configuration arriving during shutdown is not applied to a feature being closed.
//
// Secrets: the token of a configuration is never logged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "agent/program.h"
#include "platform/base/error.h"
#include "platform/base/notification.h"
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
};

// The guard of the state that an edge-configuration client (the edge manager, the edge link) shares
// with the message handler of its connection, so that the state never ends on one of the connection's
// threads while the client goes on. The handler reaches the state through a weak pointer and holds it
// while it runs; the client lets go of it with Release, which waits until no handler holds it any more:
// the state, with the connection and the feature it keeps, ends on the client's thread, and no handler
// runs on once the client has gone. Released from within one of its own handlers (a feature that ends
// the agent from its callback, say), Release does not wait for that handler: the state then ends when
// the handler returns, and the connection, let go on its own thread, ends on a thread of its library.
//
// The state is a struct with a public member `tie` of this type, declared first so that it goes last,
// and its `connection`.
class HandlerTie {
 public:
  HandlerTie() = default;
  ~HandlerTie() { gone_->Notify(); }
  HandlerTie(const HandlerTie&) = delete;
  HandlerTie& operator=(const HandlerTie&) = delete;

  // A message handler that calls (state.*on)(message) while it holds the state, once the state still
  // exists.
  template <class State>
  [[nodiscard]] static mqtt::MessageHandler Handler(std::weak_ptr<State> weak,
                                                    void (State::*on)(const mqtt::Message&)) {
    return [weak = std::move(weak), on](const mqtt::Message& message) {
      const std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      const Holding holding(state->tie);
      ((*state).*on)(message);
    };
  }

  // Drops the client's reference to the state and waits until the state has ended (see above). The
  // connection goes last, here, also when a handler let go of the state after the client.
  template <class State>
  static void Release(std::shared_ptr<State> state) {
    const std::shared_ptr<Notification> gone = state->tie.gone_;
    const bool own_handler = state->tie.HeldHere();
    std::shared_ptr<mqtt::Connection> connection = state->connection;
    state.reset();
    if (!own_handler) gone->Wait();
  }

 private:
  // Marks the tie as held by this thread's handler while it lives.
  class Holding {
   public:
    explicit Holding(const HandlerTie& tie);
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
  };
  [[nodiscard]] bool HeldHere() const;

  const std::shared_ptr<Notification> gone_ = std::make_shared<Notification>();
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
  // NewEdgeManager: connects, subscribes and requests; returns the first failure of the three.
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
  // Shared with the subscription's handler, which may still run while the manager goes away.
  struct State;
  explicit EdgeManager(std::shared_ptr<State> state) : state_(std::move(state)) {}
  [[nodiscard]] Status InitEdgeConfigurationHandler(std::chrono::milliseconds ack_timeout);

  std::shared_ptr<State> state_;  // let go of through HandlerTie::Release
};

// The MQTT options of the agents' local broker connection: a new random UUID as client ID, keep-alive
// 30 s, clean session, automatic reconnection with a back-off up to 10 minutes and renewal of the
// subscriptions; user name and password only when the user name is not empty.
[[nodiscard]] mqtt::Options AgentConnectionOptions(const BrokerConfig& broker);

}  // namespace zavo::agent
