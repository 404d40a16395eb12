// Publishers and subscribers: the routers' ends on an MQTT connection, one of each per connection and
// QoS.
//
// Thread-safety: both are thread-safe. They share the connection with its other users and do not own
// it beyond keeping it alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/routing/bus/message.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::connector {

inline const ErrorSentinel kPublisherClosed{"publisher is closed"};

// Publishes router messages: each payload goes to the message's own topic when it has one, else to the
// given topic, at the message's QoS or else the publisher's, retained only when the message says so,
// without waiting for the broker's acknowledgement.
class Publisher {
 public:
  Publisher(std::shared_ptr<mqtt::Connection> connection, int qos);
  // Publishes every message in order; stops at and returns the first failure. A closed publisher fails
  // every publication with kPublisherClosed.
  [[nodiscard]] Status Publish(const std::string& topic, const std::vector<RouterMessage>& messages);
  // The same, taking the payloads over: the connection keeps each QoS 1 payload until its
  // acknowledgement (to send it again after a reconnect), and keeps it without copying it.
  [[nodiscard]] Status Publish(const std::string& topic, std::vector<RouterMessage>&& messages);
  void Close();
  [[nodiscard]] int qos() const { return qos_; }
  [[nodiscard]] const std::shared_ptr<mqtt::Connection>& connection() const { return connection_; }

 private:
  const std::shared_ptr<mqtt::Connection> connection_;
  const int qos_;
  std::atomic<bool> closed_{false};
};

// The receiving side's answer for one handed-on message: Ack or Drop, once. Later calls do nothing.
class Delivery {
 public:
  void Ack() { Finish(); }
  void Drop() { Finish(); }
  // Waits until the message was acknowledged or dropped; false after the time-out.
  [[nodiscard]] bool Wait(std::chrono::milliseconds timeout);

 private:
  void Finish();
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
};

// Called on the connection's delivery thread with each message; answers through the Delivery, before it
// returns when it handles the message itself, or later when it had to queue it.
using Consumer = std::function<void(RouterMessage message, std::shared_ptr<Delivery> delivery)>;

// Subscribes topic filters at its QoS and turns each arriving MQTT message into a router message
// (ID: the packet ID in decimal, Topic and QoS as received). It hands one message at a time on and
// waits for its acknowledgement or drop, at most 0.8 times the connection's keep-alive (the ack
// time-out), before the connection may hand on the next one; a message is never delivered twice. A
// consumer still busy with a message after the ack time-out goes on in the background while the
// connection hands on the next one. The connection renews the subscriptions on every reconnect.
// With take_retained false, a message the broker hands on from its store of retained messages (at a new
// subscription, with the retain flag) is acknowledged and dropped: on the local broker nothing the
// connector reads is retained by any program of the suite, and such a message would come again at
// every reconnect.
class Subscriber {
 public:
  Subscriber(std::shared_ptr<mqtt::Connection> connection, int qos, std::shared_ptr<log::Logger> logger,
             bool take_retained = true);
  // One SUBSCRIBE for all filters; waits for the acknowledgement at most the ack time-out.
  [[nodiscard]] Status Subscribe(const std::vector<std::string>& filters, Consumer consumer);
  [[nodiscard]] Status Unsubscribe(const std::vector<std::string>& filters);
  [[nodiscard]] std::chrono::milliseconds ack_timeout() const { return ack_timeout_; }
  [[nodiscard]] const std::shared_ptr<mqtt::Connection>& connection() const { return connection_; }
  // For tests: a shorter wait for acknowledgements.
  void set_ack_timeout(std::chrono::milliseconds timeout) { ack_timeout_ = timeout; }

 private:
  const std::shared_ptr<mqtt::Connection> connection_;
  const int qos_;
  const std::shared_ptr<log::Logger> logger_;
  const bool take_retained_;
  std::chrono::milliseconds ack_timeout_;
};

// Splits a subscribe topic text at commas into filters, trimming blanks and leaving out empty pieces.
[[nodiscard]] std::vector<std::string> SplitTopics(std::string_view topics);

}  // namespace zavo::connector
