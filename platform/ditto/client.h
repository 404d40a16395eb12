// The Ditto protocol client of an agent, on an MQTT connection the agent already holds.
//
// Connect subscribes "command///req/#" (QoS 1) on the connection, then runs the connect handler on a
// thread of its own and holds incoming messages back until the handler has returned, or at most
// connect_handler_wait; held messages are then handed on in arrival order. What is held is bounded
// (max_held_messages, max_held_bytes): a message past the bound is dropped, the first one with a WARN
// line naming it, and the number dropped is logged when the held messages are handed on. Only the
// messages the hold is for (held_paths: those of the feature) take its room; the others are handed on
// at once, as they arrive, since their handlers only ignore them. A message the broker hands on from its
// store of retained messages is dropped: the connector retains no command. Every message
// received on the subscription is decoded into an Envelope and handed to every registered handler together
// with the request ID and the subject taken from the MQTT topic; a message that is not an envelope (or
// is one past the decoding limits) is logged and dropped. A raw handler (SubscribeRaw) gets the message
// undecoded, its payload moved in. Disconnect unsubscribes and leaves the connection open: it belongs to the
// agent.
//
// Send publishes live messages and twin commands on "e", Reply publishes on
// "command///res/<request ID>/<status>", both QoS 1, not retained, waiting for the acknowledgement.
//
// Threads: handlers run on the connection's delivery thread (or, for held messages, on the client's
// release thread), one message at a time and in order; a handler that has long work to do starts a
// task of its own. Every operation is thread-safe and may be called from a handler, except that
// Disconnect must not be called from the connect handler or a message handler. Disconnect (and the
// destructor) joins the client's threads, so the connect handler must return for it to complete.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/error.h"
#include "platform/ditto/envelope.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::ditto {

class Client;

// One request as a handler receives it.
struct Request {
  std::string request_id;  // first level after "command///req/", empty when the topic has another shape
  std::string subject;     // second level, empty likewise
  std::string mqtt_topic;
  Envelope envelope;
  size_t payload_bytes = 0;  // the size of the MQTT payload the envelope came in
};

using MessageHandler = std::function<void(const Request& request)>;
// A handler that keeps the request past its call (for a task of its own) takes it shared, so that a
// large envelope is not copied.
using SharedMessageHandler = std::function<void(const std::shared_ptr<const Request>& request)>;
// One request as it came, not decoded yet: for a handler that decodes it on a task of its own, so that
// the connection's thread is free at once and the decoded envelope can take over the payload's bytes.
struct RawRequest {
  std::string request_id;  // as in Request
  std::string subject;
  std::string mqtt_topic;
  std::string payload;
};
using RawMessageHandler = std::function<void(std::shared_ptr<RawRequest> request)>;
// Decodes a raw request, taking its payload over (the envelope's largest text may keep its bytes);
// nullopt when it is no envelope or passes the limits (ClientOptions::limits), which is logged to
// `logger` (when set) as the client logs it.
[[nodiscard]] std::optional<Request> DecodeRequest(RawRequest&& raw, log::Logger* logger,
                                                   const JsonLimits& limits = {});
using ConnectHandler = std::function<void(Client& client)>;

struct ClientOptions {
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Wait for the acknowledgement of a publication (Send, Reply).
  std::chrono::milliseconds ack_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds subscribe_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds unsubscribe_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds disconnect_timeout{std::chrono::milliseconds(250)};
  // How long messages are held back while the connect handler runs.
  std::chrono::milliseconds connect_handler_wait{std::chrono::seconds(60)};
  // How many messages, and how many payload bytes, are held back at most; messages past either bound
  // are dropped and logged (a first message is always held, whatever its size).
  size_t max_held_messages = 256;
  size_t max_held_bytes = 4 * 1024 * 1024;
  // Whether a message whose envelope has this path is one the hold is for. While the connect handler
  // runs, each arriving message is decoded to ask; one it refuses (and one that is no envelope) goes to
  // the handlers at once and takes no room of the bound. Unset: every message is held.
  std::function<bool(std::string_view path)> held_paths;
  // What decoding one message may build (none by default): a message past the limits is no envelope
  // for the client, dropped with the line of a message that does not decode, before its value is built.
  // For an agent whose messages are small by their nature, so that a hostile one costs no more than its
  // payload.
  JsonLimits limits;
  ConnectHandler connect_handler;
  // Decoding failures and held-back time-outs; nullptr logs nothing.
  std::shared_ptr<log::Logger> logger;
};

class Client {
 public:
  // Fails with "MQTT connection is not connected" when the connection is not connected now.
  [[nodiscard]] static Result<std::shared_ptr<Client>> New(std::shared_ptr<mqtt::Connection> connection,
                                                           ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Registers a handler under an ID (replacing one with the same ID).
  void Subscribe(std::string id, MessageHandler handler);
  void SubscribeShared(std::string id, SharedMessageHandler handler);
  // A handler that decodes each message itself (DecodeRequest), off the connection's thread. A message
  // that is not an envelope reaches it too.
  void SubscribeRaw(std::string id, RawMessageHandler handler);
  void Unsubscribe(const std::string& id);
  // Removes every handler; later messages reach none.
  void UnsubscribeAll();

  // Subscribes "command///req/#" and starts the connect handler. Fails when the subscription is refused
  // or not acknowledged within subscribe_timeout; the subscription is then given up again.
  [[nodiscard]] Status Connect();
  // Unsubscribes (waiting at most unsubscribe_timeout) and joins the client's threads. Idempotent.
  [[nodiscard]] Status Disconnect();

  // Publishes on "e" and waits for the acknowledgement (ack_timeout).
  [[nodiscard]] Status Send(const Envelope& envelope);
  // Publishes on "command///res/<request ID>/<envelope status>" and waits for the acknowledgement.
  [[nodiscard]] Status Reply(const std::string& request_id, const Envelope& envelope);

  [[nodiscard]] bool IsConnected() const;
  // One line describing the client for log messages.
  [[nodiscard]] std::string String() const;

 private:
  struct State;
  Client(std::shared_ptr<mqtt::Connection> connection, ClientOptions options);
  [[nodiscard]] Status Publish(const std::string& topic, const Envelope& envelope);
  void JoinThreads();

  const std::shared_ptr<mqtt::Connection> connection_;
  const ClientOptions options_;
  const std::shared_ptr<State> state_;  // shared with the subscription's handler
  std::mutex threads_mu_;               // serialises Connect and Disconnect
  std::thread connect_thread_;          // guarded by threads_mu_
  std::thread release_thread_;          // guarded by threads_mu_
  std::atomic<bool> connected_{false};  // written under threads_mu_
};

}  // namespace zavo::ditto
