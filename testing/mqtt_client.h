// MqttTestClient: a test's own MQTT client on a broker: subscribe, wait for messages, publish.
//
// Built on zavo::mqtt::Connection. Messages of every subscription are collected in arrival order;
// waits have time-outs. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/mqtt/connection.h"

namespace zavo::testing {

class MqttTestClient {
 public:
  // Connects to the address (client ID made unique when empty); the options may be adjusted first.
  [[nodiscard]] static Result<std::unique_ptr<MqttTestClient>> Connect(
      const std::string& address, const std::string& client_id = "",
      const std::function<void(mqtt::Options&)>& adjust = nullptr);
  ~MqttTestClient();

  // Subscribes (waiting for the acknowledgement) and collects what arrives.
  [[nodiscard]] Status Subscribe(const std::string& filter, int qos = 1);
  // Waits until n messages whose topics match the filter have arrived and returns them (all of them,
  // possibly more than n); fewer when the time-out passed first.
  [[nodiscard]] std::vector<mqtt::Message> WaitForMessages(const std::string& filter, size_t n,
                                                           std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<mqtt::Message> messages() const;
  [[nodiscard]] Status Publish(const std::string& topic, std::string_view payload, int qos = 1,
                               bool retain = false);
  [[nodiscard]] mqtt::Connection& connection() { return *connection_; }

 private:
  MqttTestClient() = default;
  std::shared_ptr<mqtt::Connection> connection_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<mqtt::Message> messages_;  // guarded by mu_
};

}  // namespace zavo::testing
