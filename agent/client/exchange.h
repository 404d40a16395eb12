// The edge-configuration exchange with the connector: an agent's one connection to the local broker and
// the request and answers that carry the edge configuration over it. Every agent of the suite runs it;
// the edge manager (template agents) and the edge link (software and upload agents) adapt it to the
// interface their programs hand configurations to, and say through an ExchangeReceiver what they log.
//
// Start connects (waiting for the outcome), subscribes "edge/thing/response" (QoS 1) and asks once on
// "edge/thing/request" (an empty message, QoS 1, not retained). A retained answer is dropped: the
// connector retains none, so one was left by someone else. An answer that does not decode goes to
// the receiver's Undecodable; one that decodes and differs from the configuration handed over last goes
// to Admit, which logs it and may refuse it (a refused answer is not recorded, so the same one is looked
// at again); an admitted one ends the old configuration (Stop, when there was one) and then starts with
// the new one (Begin). A token that decrypts is compared by its text: the connector encrypts it with a
// new salt for every answer, and an answer that another agent's request brought, the same but for that
// salt, must not stop and start the feature (commands that come meanwhile would be lost to it); to an
// agent that may not read the pass phrase, two tokens in the cipher's salted form are the same. The
// connection renews its subscriptions after an automatic reconnection, so the agent keeps hearing the
// connector after a broker restart, and keeps its configuration through it.
//
// Coming back from a broker restart. A configuration whose start failed (an answer handled while the
// link was down, say) is started again (Stop, Begin with the same record) each time the link is back,
// until it starts. While no answer has come at all (the connector was away from the broker when the
// agent asked), the request is sent again every kRequestAgain; the connector answers the first one it
// hears, and its answer goes to every agent, as the answer to any agent's first request does.
//
// The service manager (ExchangeOptions::notifier) is told READY=1 once Start has succeeded, and then in
// its STATUS= line whether the link to the broker is up and which configuration is in use, so that
// `systemctl status` tells an agent that works from one that waits.
//
// Threads: the answers are handled on the connection's message handler, one at a time in arrival order;
// the receiver's calls may wait for broker acknowledgements, as the connection reads on meanwhile. One
// lock serialises the handler with Close, so a configuration arriving during shutdown is never handed to
// a receiver being closed; the receiver is called from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/config/config.h"
#include "platform/base/error.h"
#include "platform/base/notification.h"
#include "platform/edge/configuration.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"
#include "platform/process/service_notify.h"

namespace zavo::agent {

// The guard of the state that an exchange shares with the message handler of its connection, so that the
// state never ends on one of the connection's threads while the exchange goes on. The handler reaches the
// state through a weak pointer and holds it while it runs; the exchange lets go of it with Release, which
// waits until no handler holds it any more: the state, with the connection and the receiver it keeps,
// ends on the exchange's thread, and no handler runs on once the exchange has gone. Released from within
// one of its own handlers (a feature that ends the agent from its callback, say), Release does not wait
// for that handler: the state then ends when the handler returns, and the connection, let go on its own
// thread, ends on a thread of its library.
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

  // Drops the exchange's reference to the state and waits until the state has ended (see above). The
  // connection goes last, here, also when a handler let go of the state after the exchange.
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

// The side of an exchange that receives configurations: an adapter to a program's interface.
class ExchangeReceiver {
 public:
  virtual ~ExchangeReceiver() = default;
  // An answer that does not decode.
  virtual void Undecodable(const Error& error) = 0;
  // An answer that differs from the configuration handed over last: logs it and tells whether to take it.
  [[nodiscard]] virtual bool Admit(const edge::Configuration& config) = 0;
  // Stops using the configuration handed over last. closing is true when the exchange itself is being
  // closed (the program ends), false when a new configuration follows.
  virtual void Stop(bool closing) = 0;
  // Starts with this configuration on this connection; the record never changes. Tells whether it
  // started (a start that failed is tried again once the link is back).
  [[nodiscard]] virtual bool Begin(const std::shared_ptr<mqtt::Connection>& connection,
                                   edge::Snapshot config) = 0;
};

// How often an agent that has had no answer asks again.
inline constexpr std::chrono::seconds kRequestAgain{5};

// The exchange's own log lines; an empty text is not logged.
struct ExchangeLog {
  std::string_view subscribed;        // INFO once the answers are subscribed
  std::string_view subscribe_failed;  // ERROR, fmt format: the topic, the error
  std::string_view request_failed;    // ERROR, fmt format: the topic, the error
  std::string_view disconnected;      // INFO, the last line of Close
};

struct ExchangeOptions {
  mqtt::Options mqtt;  // the connection's options (AgentConnectionOptions and what a program adds)
  edge::Keys keys;     // the configuration keys kept and compared
  ExchangeLog log;
  // Makes the connection; mqtt::NewConnection with connection_logger when unset (tests may wrap it).
  std::function<Result<std::shared_ptr<mqtt::Connection>>(mqtt::Options)> new_connection;
  // Logs of the MQTT connection itself; nullptr logs nothing.
  std::shared_ptr<log::Logger> connection_logger;
  // Waits for the subscription's and the request's acknowledgements.
  std::chrono::milliseconds ack_timeout{std::chrono::seconds(30)};
  // How often the request is sent again while no answer has come.
  std::chrono::milliseconds request_again{kRequestAgain};
  // The service manager to tell (see above); none when null.
  std::shared_ptr<process::ServiceNotifier> notifier;
};

class EdgeExchange {
 public:
  // Connects, subscribes and requests; returns the first failure of the three, the connection then
  // disconnected and nothing handed over.
  [[nodiscard]] static Result<std::unique_ptr<EdgeExchange>> Start(ExchangeOptions options,
                                                                   std::shared_ptr<ExchangeReceiver> receiver,
                                                                   std::shared_ptr<log::Logger> logger);
  // Closes, then lets go of the state shared with the handler (HandlerTie::Release).
  ~EdgeExchange();
  EdgeExchange(const EdgeExchange&) = delete;
  EdgeExchange& operator=(const EdgeExchange&) = delete;

  // Stop(true) of the receiver when a configuration was ever handed over, unsubscribes without waiting,
  // disconnects with a 200 ms quiesce and logs the disconnected line; the requests sent again end first.
  // Idempotent.
  void Close();

  [[nodiscard]] const std::shared_ptr<mqtt::Connection>& connection() const;

 private:
  struct State;
  explicit EdgeExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Ends a Start that failed: no configuration is handed over from here on, and the connection is down.
  static void Abandon(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // let go of through HandlerTie::Release
};

// The MQTT options of an agent's local broker connection: a new random UUID as client ID, keep-alive
// 30 s, clean session, connect time-out 30 s, automatic reconnection (only after a first success) every
// second and renewal of the subscriptions; user name and password only when the user
// name is not empty.
[[nodiscard]] mqtt::Options AgentConnectionOptions(const BrokerConfig& broker);
// The largest packet an agent takes from the local broker (mqtt::Options::max_incoming_packet).
inline constexpr size_t kAgentMaxIncomingPacket = size_t{64} << 20;

}  // namespace zavo::agent
