#include "platform/ditto/client.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <optional>

#include "platform/base/text.h"
#include "platform/ditto/paths.h"

namespace zavo::ditto {

struct Client::State {
  State(std::shared_ptr<log::Logger> l, size_t max_messages, size_t max_bytes,
        std::function<bool(std::string_view)> held, JsonLimits decode_limits)
      : logger(std::move(l)),
        max_held_messages(max_messages),
        max_held_bytes(max_bytes),
        held_paths(std::move(held)),
        limits(decode_limits) {}

  // A registered handler: one of the three is set.
  struct Handler {
    MessageHandler plain;
    SharedMessageHandler shared;
    RawMessageHandler raw;
  };

  void OnMessage(mqtt::Message&& message);
  void Dispatch(mqtt::Message&& message);
  // Waits until the connect handler is done (or the wait is over), hands on the held messages and
  // opens the gate. Runs on the release thread.
  void Release(std::chrono::milliseconds wait);
  // Holds the message while the gate is closed, or drops it past the bound; mu held.
  void Hold(mqtt::Message&& message);
  // Whether the hold is for this message (held_paths); decodes it to ask.
  bool HoldsFor(const mqtt::Message& message) const;
  // Decodes a message into a request; nullopt (logged) when it is no envelope.
  std::optional<Request> Decode(const mqtt::Message& message);
  // Calls one handler, catching what it throws.
  void Call(const std::function<void()>& call);

  const std::shared_ptr<log::Logger> logger;
  const size_t max_held_messages;
  const size_t max_held_bytes;
  const std::function<bool(std::string_view)> held_paths;
  const JsonLimits limits;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Handler> handlers;  // guarded by mu
  // Held as received: the raw payload is smaller than the decoded envelope, and one that is dropped
  // costs no decoding.
  std::deque<mqtt::Message> held;  // guarded by mu
  size_t held_bytes = 0;           // guarded by mu
  size_t dropped = 0;              // guarded by mu; since the gate closed
  size_t dropped_bytes = 0;        // guarded by mu
  bool gate_open = true;           // guarded by mu
  bool handler_done = true;        // guarded by mu
  bool stopping = false;           // guarded by mu
};

namespace {

void LogDropped(log::Logger* logger, std::string_view topic, const Error& error) {
  if (logger) logger->Errorf("Ditto message on '{}' dropped: {}", Excerpt(topic), error.message());
}

}  // namespace

std::optional<Request> DecodeRequest(RawRequest&& raw, log::Logger* logger, const JsonLimits& limits) {
  const size_t bytes = raw.payload.size();
  auto envelope = DecodeEnvelopeTaking(std::move(raw.payload), limits);
  if (!envelope) {
    LogDropped(logger, raw.mqtt_topic, envelope.error());
    return std::nullopt;
  }
  return Request{std::move(raw.request_id), std::move(raw.subject), std::move(raw.mqtt_topic),
                 std::move(*envelope), bytes};
}

std::optional<Request> Client::State::Decode(const mqtt::Message& message) {
  auto envelope = DecodeEnvelope(message.payload, limits);
  if (!envelope) {
    LogDropped(logger.get(), message.topic, envelope.error());
    return std::nullopt;
  }
  RequestTopicParts parts = ParseRequestTopic(message.topic);
  return Request{std::move(parts.request_id), std::move(parts.subject), message.topic, std::move(*envelope),
                 message.payload.size()};
}

void Client::State::OnMessage(mqtt::Message&& message) {
  // The connector publishes no command retained: a retained one was left by someone else, and the
  // broker would hand it on again at every subscription.
  if (message.retained) return;
  {
    std::unique_lock lock(mu);
    if (stopping) return;
    if (!gate_open) {
      if (!held_paths) {
        Hold(std::move(message));
        return;
      }
      // Decided as it arrives, so that a flood for other features never takes the room of the
      // feature's own messages. Decoded outside the lock; the gate may open meanwhile, and then every
      // held message has been handed on already.
      lock.unlock();
      const bool held = HoldsFor(message);
      lock.lock();
      if (stopping) return;
      if (held && !gate_open) {
        Hold(std::move(message));
        return;
      }
    }
  }
  Dispatch(std::move(message));
}

bool Client::State::HoldsFor(const mqtt::Message& message) const {
  auto envelope = DecodeEnvelope(message.payload, limits);
  return envelope && held_paths(envelope->path);
}

void Client::State::Hold(mqtt::Message&& message) {
  const size_t bytes = message.payload.size() + message.topic.size();
  if (held.empty() || (held.size() < max_held_messages && held_bytes + bytes <= max_held_bytes)) {
    held.push_back(std::move(message));
    held_bytes += bytes;
    return;
  }
  if (dropped++ == 0 && logger) {
    logger->Warnf(
        "Ditto message on '{}' ({} bytes) dropped: {} messages ({} bytes) already held while the connect "
        "handler runs",
        Excerpt(message.topic), message.payload.size(), held.size(), held_bytes);
  }
  dropped_bytes += message.payload.size();
}

void Client::State::Call(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    if (logger) logger->Errorf("Ditto message handler failed: {}", e.what());
  } catch (...) {
    if (logger) logger->Errorf("Ditto message handler failed");
  }
}

void Client::State::Dispatch(mqtt::Message&& message) {
  std::vector<Handler> decoded, raw;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, handler] : handlers) (handler.raw ? raw : decoded).push_back(handler);
  }
  // Decoded also when no handler takes it, so that what is no envelope is logged all the same.
  if (!decoded.empty() || raw.empty()) {
    if (auto request = Decode(message)) {
      // Made shared once: a handler that keeps it for a task of its own takes no copy.
      const auto shared = std::make_shared<const Request>(std::move(*request));
      for (const auto& handler : decoded) {
        Call([&] {
          if (handler.shared)
            handler.shared(shared);
          else
            handler.plain(*shared);
        });
      }
    }
  }
  if (raw.empty()) return;
  RequestTopicParts parts = ParseRequestTopic(message.topic);
  for (size_t i = 0; i < raw.size(); ++i) {
    // The last one takes the payload over, the others a copy.
    const bool last = i + 1 == raw.size();
    auto r = std::make_shared<RawRequest>(RawRequest{parts.request_id, parts.subject, message.topic,
                                                     last ? std::move(message.payload) : message.payload});
    Call([&] { raw[i].raw(std::move(r)); });
  }
}

void Client::State::Release(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, wait, [&] { return handler_done || stopping; }) && logger) {
    logger->Errorf("connect handler still running after {} ms; handing on held messages",
                   std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  }
  while (!held.empty() && !stopping) {
    mqtt::Message next = std::move(held.front());
    held.pop_front();
    held_bytes -= next.payload.size() + next.topic.size();
    lock.unlock();
    Dispatch(std::move(next));
    lock.lock();
  }
  held.clear();
  held_bytes = 0;
  gate_open = true;
  if (dropped > 0 && logger) {
    logger->Warnf("{} Ditto messages ({} bytes) dropped while the connect handler ran", dropped,
                  dropped_bytes);
  }
  dropped = dropped_bytes = 0;
}

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<mqtt::Connection> connection,
                                            ClientOptions options) {
  if (connection == nullptr || !connection->IsConnected()) return Fail("MQTT connection is not connected");
  return std::shared_ptr<Client>(new Client(std::move(connection), std::move(options)));
}

Client::Client(std::shared_ptr<mqtt::Connection> connection, ClientOptions options)
    : connection_(std::move(connection)),
      options_(std::move(options)),
      state_(std::make_shared<State>(options_.logger, options_.max_held_messages, options_.max_held_bytes,
                                     options_.held_paths, options_.limits)) {}

Client::~Client() {
  if (auto s = Disconnect(); !s && options_.logger) {
    options_.logger->Debugf("Ditto client disconnect: {}", s.error().message());
  }
}

void Client::Subscribe(std::string id, MessageHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[std::move(id)] = State::Handler{std::move(handler), {}, {}};
}

void Client::SubscribeShared(std::string id, SharedMessageHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[std::move(id)] = State::Handler{{}, std::move(handler), {}};
}

void Client::SubscribeRaw(std::string id, RawMessageHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[std::move(id)] = State::Handler{{}, {}, std::move(handler)};
}

void Client::Unsubscribe(const std::string& id) {
  std::lock_guard lock(state_->mu);
  state_->handlers.erase(id);
}

void Client::UnsubscribeAll() {
  std::lock_guard lock(state_->mu);
  state_->handlers.clear();
}

Status Client::Connect() {
  std::lock_guard threads(threads_mu_);
  if (connected_) return kOk;
  JoinThreads();
  const bool has_handler = static_cast<bool>(options_.connect_handler);
  {
    std::lock_guard lock(state_->mu);
    state_->held.clear();
    state_->held_bytes = 0;
    state_->dropped = state_->dropped_bytes = 0;
    state_->stopping = false;
    state_->handler_done = !has_handler;
    state_->gate_open = !has_handler;
  }
  const std::string filter(kRequestSubscription);
  std::weak_ptr<State> weak = state_;
  // Taking the payload over: a large one reaches a raw handler without a copy.
  auto subscribed = connection_->SubscribeTaking(
      {{filter, 1}},
      [weak](mqtt::Message&& message) {
        if (auto state = weak.lock()) state->OnMessage(std::move(message));
      },
      options_.subscribe_timeout, mqtt::HandlerLimit{});
  if (!subscribed) {
    // The connection remembers a subscription once it was sent; give it up so that a client that
    // failed to connect receives nothing.
    (void)connection_->Unsubscribe({filter}, std::chrono::milliseconds(0));
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    return subscribed;
  }
  connected_ = true;
  if (has_handler) {
    connect_thread_ = std::thread([this] {
      try {
        options_.connect_handler(*this);
      } catch (const std::exception& e) {
        if (options_.logger) options_.logger->Errorf("Ditto connect handler failed: {}", e.what());
      } catch (...) {
        if (options_.logger) options_.logger->Errorf("Ditto connect handler failed");
      }
      std::lock_guard lock(state_->mu);
      state_->handler_done = true;
      state_->cv.notify_all();
    });
    release_thread_ = std::thread([state = state_, wait = options_.connect_handler_wait] {
      try {
        state->Release(wait);
      } catch (...) {
        std::lock_guard lock(state->mu);
        state->gate_open = true;
      }
    });
  }
  return kOk;
}

Status Client::Disconnect() {
  std::lock_guard threads(threads_mu_);
  Status result = kOk;
  if (connected_) {
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
      state_->cv.notify_all();
    }
    result = connection_->Unsubscribe({std::string(kRequestSubscription)}, options_.unsubscribe_timeout);
    connected_ = false;
  }
  JoinThreads();
  return result;
}

void Client::JoinThreads() {
  if (connect_thread_.joinable()) connect_thread_.join();
  if (release_thread_.joinable()) release_thread_.join();
}

Status Client::Publish(const std::string& topic, const Envelope& envelope) {
  auto payload = envelope.Encode();
  if (!payload) return Fail(payload.error());
  return connection_->PublishWait(topic, *payload, 1, false, options_.ack_timeout);
}

Status Client::Send(const Envelope& envelope) { return Publish(std::string(kEventTopic), envelope); }

Status Client::Reply(const std::string& request_id, const Envelope& envelope) {
  return Publish(ResponseTopic(request_id, envelope.status), envelope);
}

bool Client::IsConnected() const { return connected_ && connection_->IsConnected(); }

std::string Client::String() const {
  const mqtt::Options& o = connection_->options();
  return fmt::format("ditto client {{broker: {}, client ID: {}, subscribed: {}}}", RedactedUrl(o.address),
                     o.client_id, IsConnected());
}

}  // namespace zavo::ditto
