#include "connector/routing/bus/pubsub.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/text.h"

namespace zavo::connector {

std::vector<std::string> SplitTopics(std::string_view topics) {
  std::vector<std::string> out;
  for (auto piece : Split(topics, ',')) {
    auto t = TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

Publisher::Publisher(std::shared_ptr<mqtt::Connection> connection, int qos)
    : connection_(std::move(connection)), qos_(qos) {}

Status Publisher::Publish(const std::string& topic, const std::vector<RouterMessage>& messages) {
  for (const auto& m : messages) {
    if (closed_) return Fail(kPublisherClosed);
    const std::string& to = m.Topic.empty() ? topic : m.Topic;
    auto st = connection_->Publish(to, m.Payload, m.QoS.value_or(qos_), m.Retain);
    if (!st) return st;
  }
  return kOk;
}

Status Publisher::Publish(const std::string& topic, std::vector<RouterMessage>&& messages) {
  for (auto& m : messages) {
    if (closed_) return Fail(kPublisherClosed);
    const std::string& to = m.Topic.empty() ? topic : m.Topic;
    auto st = connection_->PublishTaking(to, std::move(m.Payload), m.QoS.value_or(qos_), m.Retain);
    if (!st) return st;
  }
  return kOk;
}

void Publisher::Close() { closed_ = true; }

bool Delivery::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

void Delivery::Finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

Subscriber::Subscriber(std::shared_ptr<mqtt::Connection> connection, int qos,
                       std::shared_ptr<log::Logger> logger, bool take_retained)
    : connection_(std::move(connection)),
      qos_(qos),
      logger_(logger ? std::move(logger) : std::make_shared<log::NullLogger>()),
      take_retained_(take_retained),
      ack_timeout_(std::chrono::duration_cast<std::chrono::milliseconds>(connection_->options().keep_alive) *
                   8 / 10) {}

Status Subscriber::Subscribe(const std::vector<std::string>& filters, Consumer consumer) {
  std::vector<mqtt::Filter> with_qos;
  for (const auto& f : filters) with_qos.push_back({f, qos_});
  const auto timeout = ack_timeout_;
  // A message that the consumer could only queue (its route still busy with an earlier one) is waited
  // for here; a little less than the hold limit, so the watchdog never replaces a thread that merely
  // waits.
  const auto queued_wait =
      timeout - std::min<std::chrono::milliseconds>(timeout / 10, std::chrono::milliseconds(250));
  auto logger = logger_;
  auto late = [logger, timeout](std::string_view topic) {
    logger->Log(log::Level::kError, "Message was not acknowledged in time, going on with the next one",
                {{"topic", std::string(topic)}, {"timeout", FormatDuration(timeout)}});
  };
  // Runs on the connection's delivery thread: the next message of the connection waits until this one
  // was answered, so the order of arrival holds across every subscription of the connection. A consumer
  // that handles the message itself answers before it returns; one that is still at it after the time-out
  // no longer holds the connection back (the connection's watchdog goes on without it).
  // The payload is taken over, not copied: it may be megabytes.
  auto handler = [consumer = std::move(consumer), queued_wait, late, logger,
                  take_retained = take_retained_](mqtt::Message&& in) {
    if (in.retained && !take_retained) {
      logger->Log(log::Level::kDebug, "Retained message dropped", {{"topic", Excerpt(in.topic)}});
      return;
    }
    RouterMessage m;
    m.ID = std::to_string(in.packet_id);
    m.Payload = std::move(in.payload);
    m.Topic = in.topic;
    m.QoS = in.qos;
    auto delivery = std::make_shared<Delivery>();
    consumer(std::move(m), delivery);
    if (!delivery->Wait(queued_wait)) late(in.topic);
  };
  return connection_->SubscribeTaking(with_qos, std::move(handler), ack_timeout_,
                                      mqtt::HandlerLimit{timeout, late});
}

Status Subscriber::Unsubscribe(const std::vector<std::string>& filters) {
  return connection_->Unsubscribe(filters, ack_timeout_);
}

}  // namespace zavo::connector
