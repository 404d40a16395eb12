// A recording stand-in for an MQTT connection, for the connector's unit tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/mqtt/connection.h"

namespace zavo::connector::testing {

struct Published {
  std::string topic;
  std::string payload;
  int qos;
  bool retain;
};

// Records what is published and always reports itself connected, even after Disconnect. Handlers
// given to Subscribe are dropped, so no message ever comes in through it. The mutex guards the
// recorded messages, the listeners and the disconnect count.
class FakeConnection final : public mqtt::Connection {
 public:
  const mqtt::Options& options() const override { return options_; }
  Status Connect() override { return kOk; }
  bool IsConnected() const override { return true; }
  void AddListener(std::shared_ptr<mqtt::ConnectionListener> l) override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(l));
  }
  void RemoveListener(const std::shared_ptr<mqtt::ConnectionListener>& l) override {
    std::lock_guard lock(mu_);
    // Removes every entry equal to the pointer; one that was never added changes nothing.
    std::erase(listeners_, l);
  }
  using mqtt::Connection::Subscribe;
  Status Subscribe(const std::vector<mqtt::Filter>&, mqtt::MessageHandler, std::chrono::milliseconds,
                   mqtt::HandlerLimit) override {
    if (fail_subscribe) return Fail("subscription refused");
    return kOk;
  }
  Status Unsubscribe(const std::vector<std::string>&, std::chrono::milliseconds) override { return kOk; }
  Status Publish(const std::string& topic, std::string_view payload, int qos, bool retain) override {
    std::lock_guard lock(mu_);
    // A refused message is not recorded, so published() holds only the successful ones.
    if (fail_publish) return Fail(mqtt::kNotConnected);
    // The payload is a view into the caller's memory, so the record keeps its own copy.
    published_.push_back({topic, std::string(payload), qos, retain});
    return kOk;
  }
  Status PublishWait(const std::string& topic, std::string_view payload, int qos, bool retain,
                     std::chrono::milliseconds) override {
    return Publish(topic, payload, qos, retain);
  }
  // Tells the listeners of the close, as a real connection does.
  void Disconnect(std::chrono::milliseconds) override {
    // The listeners are copied under the lock and called after it is released. A listener may call
    // Publish or RemoveListener, which take the same mutex and would deadlock if it were still
    // held.
    std::vector<std::shared_ptr<mqtt::ConnectionListener>> listeners;
    {
      std::lock_guard lock(mu_);
      ++disconnects_;
      listeners = listeners_;
    }
    for (auto& l : listeners) l->Connected(false, std::nullopt);
  }
  int disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  size_t listener_count() const {
    std::lock_guard lock(mu_);
    return listeners_.size();
  }

  std::vector<Published> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  // Set these two flags before other threads use the connection.
  bool fail_publish = false;
  bool fail_subscribe = false;

 private:
  mqtt::Options options_;
  mutable std::mutex mu_;
  std::vector<Published> published_;
  std::vector<std::shared_ptr<mqtt::ConnectionListener>> listeners_;
  int disconnects_ = 0;
};

}  // namespace zavo::connector::testing
