#include "testing/mqtt_client.h"

#include <atomic>

#include <fmt/format.h>
#include <unistd.h>

namespace zavo::testing {

using namespace std::chrono_literals;

Result<std::unique_ptr<MqttTestClient>> MqttTestClient::Connect(
    const std::string& address, const std::string& client_id,
    const std::function<void(mqtt::Options&)>& adjust) {
  static std::atomic<int> counter{0};
  mqtt::Options o;
  o.address = address;
  o.client_id = client_id.empty() ? fmt::format("zavo-test-{}-{}", getpid(), counter++) : client_id;
  o.keep_alive = 30s;
  o.connect_timeout = 10s;
  if (adjust) adjust(o);
  auto conn = mqtt::NewConnection(std::move(o), nullptr);
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<MqttTestClient> c(new MqttTestClient());
  c->connection_ = std::move(*conn);
  if (auto st = c->connection_->Connect(); !st) return std::unexpected(st.error());
  return c;
}

MqttTestClient::~MqttTestClient() {
  if (!connection_) return;
  connection_->Disconnect(100ms);
  // Dropping the connection joins its delivery threads, so no handler is still storing a message when
  // the collected messages go away.
  connection_.reset();
}

Status MqttTestClient::Subscribe(const std::string& filter, int qos) {
  return connection_->Subscribe(
      {{filter, qos}},
      [this](const mqtt::Message& m) {
        std::lock_guard lock(mu_);
        messages_.push_back(m);
        cv_.notify_all();
      },
      10s);
}

std::vector<mqtt::Message> MqttTestClient::WaitForMessages(const std::string& filter, size_t n,
                                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::vector<mqtt::Message> out;
  // Messages are only ever appended: each wake-up looks at the new ones alone, so a burst of thousands
  // is not copied again at every message.
  size_t seen = 0;
  auto collect = [&] {
    for (; seen < messages_.size(); ++seen)
      if (mqtt::TopicMatches(filter, messages_[seen].topic)) out.push_back(messages_[seen]);
    return out.size() >= n;
  };
  cv_.wait_for(lock, timeout, collect);
  collect();
  return out;
}

std::vector<mqtt::Message> MqttTestClient::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

Status MqttTestClient::Publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
  return connection_->PublishWait(topic, payload, qos, retain, 10s);
}

}  // namespace zavo::testing
