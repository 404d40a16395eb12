// The message router: named routes, each taking the messages of one subscription, passing each to a
// handler function and publishing what the handler returns.
//
// Each route handles its messages one at a time, in arrival order, on the delivery thread of its
// subscription's connection, so a route costs no thread of its own and a message no hand-off between
// threads. A handler that outlasts the subscriber's wait goes on while the connection hands on later
// messages; those of its own route wait in the route's queue and follow in order on the same thread once
// it returns. An error returned by the handler, or an exception it throws, is logged and the message
// dropped; the route goes on. Otherwise every returned message is published through the route's
// publisher (to its own topic when it has one, else to the route's default topic) and the incoming
// message acknowledged. Nothing is retried or delivered again. No handler runs before every route is
// subscribed: a message that arrives sooner waits on its delivery thread until Start has made the last
// subscription, so what one route publishes for another never reaches the broker before the other's
// subscription; if the router closes instead, the message is dropped.
//
// Lifecycle: add routes, then Start (subscribes and returns) or Run (Start, then blocks until Close).
// Close stops taking messages, unsubscribes the routes and waits at most the close time-out for
// messages in progress. Close may be called from a handler of the same router: it then does not wait for
// that handler's own message.
//
// Thread-safety: every operation is thread-safe. The router may be destroyed from one of its own
// handlers (the call then ends on its own right after the handler returns); a handler still running
// after the close time-out is waited for by the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/routing/bus/message.h"
#include "connector/routing/bus/pubsub.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace zavo::connector {

// Takes the message over: a handler may release its payload (megabytes, at times) once it has read it.
using HandlerFunc = std::function<Result<std::vector<RouterMessage>>(RouterMessage&&)>;

class Router {
 public:
  explicit Router(std::shared_ptr<log::Logger> logger,
                  std::chrono::milliseconds close_timeout = std::chrono::seconds(30));
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route before Run. The subscribe topic text may hold several filters separated by commas;
  // they form one subscription. Fails for a name already used, an empty topic text, missing ends, or
  // once the router runs or was closed.
  [[nodiscard]] Status AddRoute(const std::string& name, const std::string& subscribe_topic,
                                std::shared_ptr<Subscriber> subscriber, const std::string& publish_topic,
                                std::shared_ptr<Publisher> publisher, HandlerFunc handler);

  // Subscribes every route and returns. Fails (after undoing the subscriptions made, and closing the
  // router) when a subscription fails, or when called twice (Run included).
  [[nodiscard]] Status Start();
  // Start, then runs until Close.
  [[nodiscard]] Status Run();
  [[nodiscard]] bool IsRunning() const;
  // Waits until Run has subscribed every route; false after the time-out or when Run ended.
  [[nodiscard]] bool WaitRunning(std::chrono::milliseconds timeout) const;
  // Idempotent. Returns once the routes are idle (or after the close time-out).
  void Close();
  [[nodiscard]] bool IsClosed() const;

  [[nodiscard]] const std::shared_ptr<log::Logger>& logger() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace zavo::connector
