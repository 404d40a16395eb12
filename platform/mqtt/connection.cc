#include "platform/mqtt/connection.h"

// The library hides the packet identifier of a received message behind this switch; it only adds
// inline accessors and leaves every class layout unchanged.
#define UNIT_TESTS 1
#include <MQTTAsync.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <list>
#include <mqtt/async_client.h>
#include <mutex>
#include <thread>

#include "platform/base/text.h"
#include "platform/mqtt/client_log.h"
#include "platform/mqtt/tls_probe.h"

namespace zavo::mqtt {

int ConnackReturnCode(const Error& error) {
  if (error.Is(kRefusedProtocolVersion)) return 1;
  if (error.Is(kRefusedIdentifier)) return 2;
  if (error.Is(kRefusedServerUnavailable)) return 3;
  if (error.Is(kRefusedBadCredentials)) return 4;
  if (error.Is(kRefusedNotAuthorized)) return 5;
  return 0;
}

namespace {

using namespace std::chrono_literals;

constexpr int kMaxBufferedPublishes = 4096;
constexpr auto kPublishBufferWait = 30s;
// Bytes handed on after which the allocator is trimmed, once the queue has run empty.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;
// The handshake that finds out why a certificate was refused; the broker answered a moment ago.
constexpr auto kTlsProbeTimeout = 5s;

std::string LibraryUri(const Address& a) {
  const std::string port = a.PortOrDefault();
  std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  std::string uri = a.transport + "://" + host + ":" + port;
  if (a.transport == "ws" || a.transport == "wss") uri += a.path;
  return uri;
}

Error FromConnectFailure(int rc, const std::string& text) {
  switch (rc) {
    case 1: return Error(kRefusedProtocolVersion);
    case 2: return Error(kRefusedIdentifier);
    case 3: return Error(kRefusedServerUnavailable);
    case 4: return Error(kRefusedBadCredentials);
    case 5: return Error(kRefusedNotAuthorized);
    default: return Error(text);
  }
}

struct Subscription {
  std::vector<Filter> filters;
  std::shared_ptr<const MessageHandler> handler;
  HandlerLimit limit;
};

class PahoConnection final : public Connection {
 public:
  PahoConnection(Options options, Address address, std::shared_ptr<log::Logger> logger)
      : options_(std::move(options)), address_(std::move(address)), logger_(std::move(logger)) {
    if (!logger_) logger_ = std::make_shared<log::NullLogger>();
    RegisterSecret(options_.password);
    redacted_url_ = RedactedUrl(options_.address);
  }

  // Creates the library client; a scheme without transport leaves it absent, so Connect reports it.
  Status Init() {
    if (!address_.transport.empty() && address_.transport != "unix") {
      // Before the first library client: left to itself the library loads every OpenSSL error and
      // algorithm table at its first client, about 1.5 MB resident in every process, TLS or not.
      // OpenSSL initialises itself when a TLS link first needs it.
      static std::once_flag library_init;
      std::call_once(library_init, [] {
        MQTTAsync_init_options init = MQTTAsync_init_options_initializer;
        init.do_openssl_init = 0;
        MQTTAsync_global_init(&init);
      });
      try {
        // The library refuses a publish once this many wait to go out; a burst from the local broker
        // must not hit that before the send thread catches up (SendPublish waits when it does).
        ::mqtt::create_options create(MQTTVERSION_3_1_1);
        create.set_max_buffered_messages(kMaxBufferedPublishes);
        client_ = std::make_unique<::mqtt::async_client>(LibraryUri(address_), options_.client_id, create);
      } catch (const std::exception& e) {
        return Fail(fmt::format("cannot create MQTT client for {}: {}", redacted_url_, e.what()));
      }
      client_->set_connection_lost_handler([this](const std::string& cause) { OnLost(cause); });
      client_->set_message_callback([this](::mqtt::const_message_ptr m) { OnMessage(std::move(m)); });
    }
    {
      std::lock_guard lock(queue_mu_);
      StartDeliveryThread(generation_);
    }
    supervisor_ = std::thread([this] { SupervisorLoop(); });
    return kOk;
  }

  ~PahoConnection() override {
#ifndef NDEBUG
    {
      std::lock_guard lock(queue_mu_);
      for (const auto& t : delivery_threads_)
        assert(std::this_thread::get_id() != t.thread.get_id() &&
               "a connection must not be destroyed by its own message handler");
    }
#endif
    Disconnect(0ms);
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
    }
    cv_.notify_all();
    std::list<DeliveryThread> threads;
    std::thread watchdog;
    {
      std::lock_guard lock(queue_mu_);
      queue_closed_ = true;
      watchdog = std::move(watchdog_);
    }
    queue_cv_.notify_all();
    watchdog_cv_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
    if (watchdog.joinable()) watchdog.join();
    {
      std::lock_guard lock(queue_mu_);
      threads = std::move(delivery_threads_);
    }
    for (auto& t : threads) {
      if (t.thread.joinable()) t.thread.join();
    }
    if (client_) {
      try {
        client_->disable_callbacks();
      } catch (...) {
      }
      client_.reset();
    }
  }

  const Options& options() const override { return options_; }

  Status Connect() override { return Connect(std::stop_token()); }

  Status Connect(std::stop_token stop) override {
    {
      std::lock_guard handling(connect_mu_);
      {
        std::lock_guard lock(mu_);
        stopping_ = false;
      }
      if (connected_ && client_ && client_->is_connected()) return kOk;
      auto attempt = AttemptConnect(stop);
      if (!attempt) return attempt;
      HandleConnected();
      // Before the listeners hear of it: one that disconnects from its callback has the last word.
      std::lock_guard lock(mu_);
      reconnect_enabled_ = options_.auto_reconnect;
    }
    DeliverNotifications();
    return kOk;
  }

  bool IsConnected() const override { return connected_ && client_ && client_->is_connected(); }

  void AddListener(std::shared_ptr<ConnectionListener> listener) override {
    if (!listener) return;
    std::lock_guard lock(listeners_mu_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
      listeners_.push_back(std::move(listener));
  }

  void RemoveListener(const std::shared_ptr<ConnectionListener>& listener) override {
    std::lock_guard lock(listeners_mu_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  }

  Status Subscribe(const std::vector<Filter>& filters, MessageHandler handler, std::chrono::milliseconds timeout,
                   HandlerLimit limit) override {
    if (filters.empty()) return Fail("subscribe: no topic filter");
    for (const auto& f : filters) {
      if (auto st = CheckTopicLength(f.filter); !st) return Fail(st.error().Wrap("subscribe"));
    }
    if (!IsConnected()) return Fail(Error(kNotConnected).Wrap("subscribe"));
    auto sub = std::make_shared<Subscription>();
    sub->filters = filters;
    sub->handler = std::make_shared<const MessageHandler>(std::move(handler));
    if (limit.hold > 0ms) {
      try {
        Watch(limit.hold);
      } catch (const std::exception& e) {
        return Fail(fmt::format("subscribe {}: {}", Describe(filters), e.what()));
      }
    }
    sub->limit = std::move(limit);
    {
      // Remembered before the SUBSCRIBE goes out: retained messages may arrive before the ack.
      std::lock_guard lock(subs_mu_);
      subs_.push_back(sub);
    }
    ::mqtt::token_ptr token;
    try {
      token = SendSubscribe(filters);
    } catch (const std::exception& e) {
      Forget(sub);
      return Fail(fmt::format("subscribe {}: {}", Describe(filters), e.what()));
    }
    return WaitSubscribe(token, filters, timeout, sub);
  }

  Status Unsubscribe(const std::vector<std::string>& filters, std::chrono::milliseconds timeout) override {
    for (const auto& f : filters) {
      if (auto st = CheckTopicLength(f); !st) return Fail(st.error().Wrap("unsubscribe"));
    }
    {
      std::lock_guard lock(subs_mu_);
      for (auto& sub : subs_) {
        auto copy = std::make_shared<Subscription>(*sub);
        std::erase_if(copy->filters, [&](const Filter& f) {
          return std::find(filters.begin(), filters.end(), f.filter) != filters.end();
        });
        sub = copy;
      }
      std::erase_if(subs_, [](const auto& s) { return s->filters.empty(); });
    }
    if (filters.empty()) return kOk;
    if (!IsConnected()) return Fail(Error(kNotConnected).Wrap("unsubscribe"));
    try {
      auto collection = std::make_shared<::mqtt::string_collection>(filters);
      auto token = client_->unsubscribe(collection);
      if (timeout <= 0ms) return kOk;
      if (!token->wait_for(timeout)) return Fail("unsubscribe: timed out waiting for the acknowledgement");
    } catch (const std::exception& e) {
      return Fail(fmt::format("unsubscribe: {}", e.what()));
    }
    return kOk;
  }

  Status Publish(const std::string& topic, std::string_view payload, int qos, bool retain) override {
    auto token = SendPublish(topic, payload, qos, retain);
    if (!token) return std::unexpected(token.error());
    return kOk;
  }

  Status PublishWait(const std::string& topic, std::string_view payload, int qos, bool retain,
                     std::chrono::milliseconds timeout) override {
    auto token = SendPublish(topic, payload, qos, retain);
    if (!token) return std::unexpected(token.error());
    try {
      if (!(*token)->wait_for(timeout)) return Fail(fmt::format("publish {}: timed out", topic));
    } catch (const std::exception& e) {
      return Fail(fmt::format("publish {}: {}", topic, e.what()));
    }
    return kOk;
  }

  void Disconnect(std::chrono::milliseconds quiesce) override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      reconnect_enabled_ = false;
    }
    cv_.notify_all();
    std::unique_lock handling(connect_mu_);
    bool was_connected = connected_.exchange(false);
    if (client_) {
      try {
        if (client_->is_connected()) {
          // The library looks at a disconnect that waits for messages in flight only every few
          // seconds; waiting for their acknowledgements here lets the DISCONNECT go out as soon as the
          // last one is in.
          auto deadline = std::chrono::steady_clock::now() + quiesce;
          for (const auto& pending : client_->get_pending_delivery_tokens()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            try {
              (void)pending->wait_for(left);
            } catch (const std::exception&) {
              // A publish that failed is no longer in flight.
            }
          }
          auto left = std::max(
              0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
          auto token = client_->disconnect(static_cast<int>(left.count()));
          token->wait_for(left + 2s);
        }
      } catch (const std::exception& e) {
        logger_->Log(log::Level::kDebug, "MQTT disconnect failed", WithError(e.what()));
      }
    }
    if (!was_connected) return;
    QueueNotification(false, std::nullopt);
    handling.unlock();
    logger_->Log(log::Level::kInfo, "Connection was closed", Fields());
    DeliverNotifications();
  }

 private:
  log::Fields Fields() const {
    return {{"client_id", options_.client_id}, {"mqtt_url", redacted_url_}};
  }
  log::Fields WithError(std::string_view err) const {
    auto f = Fields();
    f.push_back({"err", std::string(err)});
    return f;
  }
  static std::string Describe(const std::vector<Filter>& filters) {
    std::string out;
    for (const auto& f : filters) out += (out.empty() ? "" : ",") + f.filter;
    return out;
  }

  // One connect attempt with the configured options; called under connect_mu_.
  Status AttemptConnect(std::stop_token stop = {}) {
    if (!client_) {
      return Fail(fmt::format("cannot connect to {}: unsupported address scheme {}", redacted_url_,
                              Quote(address_.scheme.empty() ? std::string("(none)") : address_.scheme)));
    }
    ::mqtt::connect_options_builder builder;
    builder.mqtt_version(MQTTVERSION_3_1_1)
        .clean_session(options_.clean_session)
        .keep_alive_interval(options_.keep_alive)
        .connect_timeout(options_.connect_timeout)
        .automatic_reconnect(false);
    if (options_.will) {
      builder.will(::mqtt::will_options(options_.will->topic, options_.will->payload, options_.will->qos,
                                        options_.will->retain));
    }
    if (options_.username) {
      builder.user_name(*options_.username);
      builder.password(::mqtt::binary_ref(options_.password));
    }
    if (address_.tls()) {
      // A TLS address always needs TLS settings, also for the defaults; chain and host name are checked.
      ::mqtt::ssl_options ssl;
      if (options_.tls && !options_.tls->ca_file.empty()) ssl.set_trust_store(options_.tls->ca_file);
      if (options_.tls && !options_.tls->cert_file.empty()) ssl.set_key_store(options_.tls->cert_file);
      if (options_.tls && !options_.tls->key_file.empty()) ssl.set_private_key(options_.tls->key_file);
      ssl.set_enable_server_cert_auth(true);
      ssl.set_verify(true);
      ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
      builder.ssl(std::move(ssl));
    }
    auto opts = builder.finalize();
    try {
      auto token = client_->connect(opts);
      // The library ends the attempt itself after the connect time-out; the margin only guards
      // against a lost completion. A stop request ends the wait early.
      auto deadline = std::chrono::steady_clock::now() + options_.connect_timeout + 5s;
      while (!token->wait_for(50ms)) {
        if (stop.stop_requested()) return Fail(kErrCanceled);
        if (std::chrono::steady_clock::now() >= deadline)
          return Fail(fmt::format("cannot connect to {}: connect timed out", redacted_url_));
      }
    } catch (const ::mqtt::exception& e) {
      std::string text = fmt::format("cannot connect to {}: {}", redacted_url_, e.what());
      // The library says only "TCP/TLS connect failure" for a refused certificate (its TLS error
      // callback is unusable); a handshake of our own tells why.
      if (address_.tls() && e.get_return_code() == MQTTASYNC_FAILURE) {
        const TlsOptions* tls = options_.tls ? &*options_.tls : nullptr;
        if (auto why = CertificateRefusal(address_, tls, kTlsProbeTimeout, stop))
          text += fmt::format(" (server certificate refused: {})", *why);
      }
      return Fail(FromConnectFailure(e.get_return_code(), text));
    } catch (const std::exception& e) {
      return Fail(fmt::format("cannot connect to {}: {}", redacted_url_, e.what()));
    }
    return kOk;
  }

  // After a successful connect: log, renew subscriptions, queue the news for the listeners (delivered
  // once connect_mu_ is released). Under connect_mu_.
  void HandleConnected() {
    connected_ = true;
    auto fields = Fields();
    fields.push_back({"clean_session", options_.clean_session ? "true" : "false"});
    logger_->Log(log::Level::kInfo, "Connected", fields);
    if (options_.resubscribe_on_reconnect) Resubscribe();
    QueueNotification(true, std::nullopt);
  }

  void Resubscribe() {
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::lock_guard lock(subs_mu_);
      subs = subs_;
    }
    std::vector<std::pair<::mqtt::token_ptr, std::shared_ptr<Subscription>>> tokens;
    for (const auto& sub : subs) {
      try {
        tokens.emplace_back(SendSubscribe(sub->filters), sub);
      } catch (const std::exception& e) {
        logger_->Log(log::Level::kError, "Cannot renew subscription",
                     WithError(fmt::format("{}: {}", Describe(sub->filters), e.what())));
      }
    }
    auto deadline = std::chrono::steady_clock::now() + options_.resubscribe_timeout;
    for (auto& [token, sub] : tokens) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto st = WaitSubscribe(token, sub->filters, std::max(left, 0ms), nullptr);
      if (!st) logger_->Log(log::Level::kError, "Cannot renew subscription", WithError(st.error().message()));
    }
  }

  ::mqtt::token_ptr SendSubscribe(const std::vector<Filter>& filters) {
    auto topics = std::make_shared<::mqtt::string_collection>();
    ::mqtt::iasync_client::qos_collection qos;
    for (const auto& f : filters) {
      topics->push_back(f.filter);
      qos.push_back(f.qos);
    }
    return client_->subscribe(topics, qos);
  }

  // Waits for a SUBACK; a refused filter forgets `sub` (when given) and fails.
  Status WaitSubscribe(const ::mqtt::token_ptr& token, const std::vector<Filter>& filters,
                       std::chrono::milliseconds timeout, const std::shared_ptr<Subscription>& sub) {
    try {
      if (!token->wait_for(timeout))
        return Fail(fmt::format("subscribe {}: timed out waiting for the acknowledgement", Describe(filters)));
      auto codes = token->get_subscribe_response().get_reason_codes();
      for (size_t i = 0; i < codes.size() && i < filters.size(); ++i) {
        if (static_cast<int>(codes[i]) >= 0x80) {
          if (sub) Forget(sub);
          return Fail(fmt::format("subscribe {}: refused by the broker", filters[i].filter));
        }
      }
    } catch (const std::exception& e) {
      if (sub) Forget(sub);
      return Fail(fmt::format("subscribe {}: {}", Describe(filters), e.what()));
    }
    return kOk;
  }

  void Forget(const std::shared_ptr<Subscription>& sub) {
    std::lock_guard lock(subs_mu_);
    std::erase(subs_, sub);
  }

  Result<::mqtt::delivery_token_ptr> SendPublish(const std::string& topic, std::string_view payload, int qos,
                                                 bool retain) {
    if (auto st = CheckTopicLength(topic); !st) return Fail(st.error().Wrap("publish"));
    // A full send buffer is back-pressure, not a failure: wait for the send thread to drain it, as long
    // as the connection lasts (and at most the publish buffer wait).
    auto deadline = std::chrono::steady_clock::now() + kPublishBufferWait;
    auto pause = 100us;
    while (true) {
      if (!IsConnected()) return Fail(Error(kNotConnected).Wrap(fmt::format("publish {}", topic)));
      try {
        return client_->publish(topic, payload.data(), payload.size(), qos, retain);
      } catch (const ::mqtt::exception& e) {
        if (e.get_return_code() != MQTTASYNC_MAX_BUFFERED_MESSAGES || std::chrono::steady_clock::now() >= deadline)
          return Fail(fmt::format("publish {}: {}", topic, e.what()));
      } catch (const std::exception& e) {
        return Fail(fmt::format("publish {}: {}", topic, e.what()));
      }
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, 10ms);
    }
  }

  // Listener news is queued under connect_mu_, so the queue holds the changes in the order they
  // happened, and delivered by whoever queued it once connect_mu_ is released: listeners may then
  // call Connect or Disconnect themselves. One thread delivers at a time, in queue order; news that a
  // listener causes from its callback is delivered by that same thread right after the callback returns.
  void QueueNotification(bool connected, std::optional<Error> error) {
    std::lock_guard lock(notify_mu_);
    notifications_.push_back({connected, std::move(error)});
    ++notifications_queued_;
  }

  // Returns once everything queued so far has reached the listeners, or at once when called from a
  // listener (the delivery in progress further up this thread's stack takes it).
  void DeliverNotifications() {
    std::unique_lock lock(notify_mu_);
    const uint64_t target = notifications_queued_;
    while (notifications_delivered_ < target) {
      if (deliverer_) {
        if (*deliverer_ == std::this_thread::get_id()) return;
        notify_cv_.wait(lock);
        continue;
      }
      deliverer_ = std::this_thread::get_id();
      while (!notifications_.empty()) {
        ListenerNews n = std::move(notifications_.front());
        notifications_.pop_front();
        lock.unlock();
        Notify(n.connected, n.error);
        lock.lock();
        ++notifications_delivered_;
      }
      deliverer_.reset();
      notify_cv_.notify_all();
    }
  }

  void Notify(bool connected, const std::optional<Error>& error) {
    std::vector<std::shared_ptr<ConnectionListener>> listeners;
    {
      std::lock_guard lock(listeners_mu_);
      listeners = listeners_;
    }
    for (const auto& l : listeners) {
      try {
        l->Connected(connected, error);
      } catch (const std::exception& e) {
        logger_->Log(log::Level::kError, "MQTT connection listener failed", WithError(e.what()));
      } catch (...) {
        logger_->Log(log::Level::kError, "MQTT connection listener failed", WithError("unknown exception"));
      }
    }
  }

  // Library callback thread: only hand over, never wait.
  void OnLost(const std::string& cause) {
    {
      std::lock_guard lock(mu_);
      lost_pending_ = true;
      lost_cause_ = cause;
    }
    cv_.notify_all();
  }

  void OnMessage(::mqtt::const_message_ptr m) {
    if (!m) return;
    Message msg;
    msg.topic = m->get_topic();
    msg.payload = m->to_string();
    msg.qos = m->get_qos();
    msg.retained = m->is_retained();
    msg.duplicate = m->is_duplicate();
    msg.packet_id = m->c_struct().msgid;
    {
      std::lock_guard lock(queue_mu_);
      if (queue_closed_) return;
      queue_.push_back(std::move(msg));
    }
    queue_cv_.notify_one();
  }

  // The subscriptions whose filters match `topic`, in the order they were made.
  std::vector<std::shared_ptr<Subscription>> Matching(std::string_view topic) {
    std::vector<std::shared_ptr<Subscription>> out;
    std::lock_guard lock(subs_mu_);
    for (const auto& sub : subs_) {
      for (const auto& f : sub->filters) {
        if (TopicMatches(f.filter, topic)) {
          out.push_back(sub);
          break;
        }
      }
    }
    return out;
  }

  void Call(const Subscription& sub, const Message& msg) {
    try {
      if (*sub.handler) (*sub.handler)(msg);
    } catch (const std::exception& e) {
      logger_->Log(log::Level::kError, "MQTT message handler failed", WithError(e.what()));
    } catch (...) {
      logger_->Log(log::Level::kError, "MQTT message handler failed", WithError("unknown exception"));
    }
  }

  // Starts a delivery thread that hands on messages while `generation` is the current one. Under
  // queue_mu_.
  void StartDeliveryThread(uint64_t generation) {
    delivery_threads_.push_back({generation, std::thread([this, generation] { DeliveryLoop(generation); }), false});
  }

  // One delivery thread. It hands on one message at a time, calling the matching subscriptions in turn,
  // for as long as it is the current generation; a thread the watchdog replaced during a call ends
  // when that call returns, and its successor carries on with the rest of the message.
  void DeliveryLoop(uint64_t generation) {
    std::unique_lock lock(queue_mu_);
    while (!queue_closed_ && generation == generation_) {
      if (batch_next_ < batch_subs_.size()) {
        auto sub = batch_subs_[batch_next_++];
        auto msg = batch_message_;
        if (sub->limit.hold > 0ms) {
          call_deadline_ = std::chrono::steady_clock::now() + sub->limit.hold;
          call_sub_ = sub;
        }
        lock.unlock();
        Call(*sub, *msg);
        sub.reset();
        msg.reset();
        lock.lock();
        if (generation == generation_) call_sub_.reset();
        continue;
      }
      if (batch_message_) {
        // Once a large message or a burst has been handled and nothing waits, the copies along the way
        // have been freed: give their pages back rather than keep them resident until the next burst.
        delivered_since_trim_ += batch_message_->payload.size() + batch_message_->topic.size();
        std::shared_ptr<const Message> done = std::move(batch_message_);
        batch_subs_.clear();
        batch_next_ = 0;
        const bool trim = delivered_since_trim_ >= kTrimAfterBytes && queue_.empty();
        if (trim) delivered_since_trim_ = 0;
        lock.unlock();
        done.reset();
        if (trim) malloc_trim(0);
        lock.lock();
        continue;
      }
      queue_cv_.wait(lock, [&] { return queue_closed_ || generation != generation_ || !queue_.empty(); });
      if (queue_closed_ || generation != generation_) break;
      auto msg = std::make_shared<const Message>(std::move(queue_.front()));
      queue_.pop_front();
      lock.unlock();
      auto subs = Matching(msg->topic);
      lock.lock();
      batch_message_ = std::move(msg);
      batch_subs_ = std::move(subs);
    }
    for (auto& t : delivery_threads_) {
      if (t.generation == generation) t.ended = true;
    }
  }

  // Watches the calls of subscriptions with a hold limit: a call that overran it no longer holds the
  // connection back, a new delivery thread takes over. Sleeps until the running call's deadline, or
  // else for the shortest limit (no call that starts later can overrun sooner).
  void WatchdogLoop() {
    std::unique_lock lock(queue_mu_);
    while (!queue_closed_) {
      for (auto it = delivery_threads_.begin(); it != delivery_threads_.end();) {
        if (!it->ended) {
          ++it;
          continue;
        }
        it->thread.join();  // it has only to return
        it = delivery_threads_.erase(it);
      }
      const auto now = std::chrono::steady_clock::now();
      if (call_sub_ && call_deadline_ <= now) {
        auto sub = std::move(call_sub_);
        std::string topic = batch_message_ ? batch_message_->topic : std::string();
        try {
          StartDeliveryThread(generation_ + 1);
          ++generation_;
        } catch (const std::exception& e) {
          logger_->Log(log::Level::kError, "Cannot start MQTT delivery thread", WithError(e.what()));
          watchdog_cv_.wait_for(lock, watchdog_tick_);
          continue;
        }
        lock.unlock();
        if (sub->limit.overrun) {
          try {
            sub->limit.overrun(topic);
          } catch (const std::exception& e) {
            logger_->Log(log::Level::kError, "MQTT message handler failed", WithError(e.what()));
          } catch (...) {
            logger_->Log(log::Level::kError, "MQTT message handler failed", WithError("unknown exception"));
          }
        }
        lock.lock();
        continue;
      }
      watchdog_cv_.wait_until(lock, call_sub_ ? call_deadline_ : now + watchdog_tick_);
    }
  }

  // Makes sure the watchdog runs and wakes at least every `hold`.
  void Watch(std::chrono::milliseconds hold) {
    std::lock_guard lock(queue_mu_);
    if (queue_closed_) return;
    if (watchdog_tick_ == 0ms || hold < watchdog_tick_) {
      watchdog_tick_ = hold;
      watchdog_cv_.notify_all();
    }
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { WatchdogLoop(); });
  }

  void SupervisorLoop() {
    try {
      SupervisorLoopBody();
    } catch (const std::exception& e) {
      logger_->Log(log::Level::kError, "MQTT connection supervisor failed", WithError(e.what()));
    }
  }

  void SupervisorLoopBody() {
    while (true) {
      std::string cause;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return shutting_down_ || lost_pending_; });
        if (shutting_down_) return;
        lost_pending_ = false;
        cause = lost_cause_;
      }
      {
        std::lock_guard handling(connect_mu_);
        if (!connected_.exchange(false)) continue;  // closed on purpose meanwhile
        Error err(cause.empty() ? std::string("connection lost") : "connection lost: " + cause);
        logger_->Log(log::Level::kError, "Connection to mqtt lost", WithError(err.message()));
        QueueNotification(false, std::move(err));
      }
      DeliverNotifications();
      auto wait = std::chrono::milliseconds(1000);
      while (true) {
        {
          std::unique_lock lock(mu_);
          if (!reconnect_enabled_) break;
          if (cv_.wait_for(lock, std::min(wait, options_.max_reconnect_interval),
                           [&] { return shutting_down_ || stopping_ || !reconnect_enabled_; }))
            break;
        }
        std::lock_guard handling(connect_mu_);
        {
          std::lock_guard lock(mu_);
          if (shutting_down_ || stopping_ || !reconnect_enabled_) break;
        }
        if (connected_) break;
        auto st = AttemptConnect();
        if (st) {
          {
            std::lock_guard lock(mu_);
            lost_pending_ = false;  // a loss reported for the old session
          }
          HandleConnected();
          break;
        }
        logger_->Log(log::Level::kDebug, "MQTT reconnect failed", WithError(st.error().message()));
        wait = std::min(wait * 2, options_.max_reconnect_interval);
      }
      DeliverNotifications();
    }
  }

  // Constant after construction.
  const Options options_;
  const Address address_;
  std::shared_ptr<log::Logger> logger_;
  std::string redacted_url_;
  std::unique_ptr<::mqtt::async_client> client_;
  std::thread supervisor_;

  // Serialises connect attempts, their handling (renewal, queuing the listener news) and disconnects.
  std::mutex connect_mu_;
  std::atomic<bool> connected_{false};

  std::mutex mu_;  // guards the supervisor's state below
  std::condition_variable cv_;
  bool shutting_down_ = false;
  bool stopping_ = false;
  bool reconnect_enabled_ = false;
  bool lost_pending_ = false;
  std::string lost_cause_;

  std::mutex listeners_mu_;
  std::vector<std::shared_ptr<ConnectionListener>> listeners_;  // guarded by listeners_mu_

  struct ListenerNews {
    bool connected;
    std::optional<Error> error;
  };
  std::mutex notify_mu_;  // guards the listener news below
  std::condition_variable notify_cv_;
  std::deque<ListenerNews> notifications_;
  uint64_t notifications_queued_ = 0;
  uint64_t notifications_delivered_ = 0;
  std::optional<std::thread::id> deliverer_;  // the thread delivering right now

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;  // guarded by subs_mu_; entries are immutable

  // Delivery: the messages received and not yet handed on, the message being handed on, the delivery
  // threads and the watchdog's view of the running call.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable watchdog_cv_;
  std::deque<Message> queue_;  // guarded by queue_mu_
  bool queue_closed_ = false;  // guarded by queue_mu_
  struct DeliveryThread {
    uint64_t generation;
    std::thread thread;
    bool ended;  // returned from its loop; joined by the watchdog or the destructor
  };
  std::list<DeliveryThread> delivery_threads_;  // guarded by queue_mu_
  uint64_t generation_ = 0;                     // the delivery thread that hands on; guarded by queue_mu_
  std::shared_ptr<const Message> batch_message_;             // guarded by queue_mu_
  std::vector<std::shared_ptr<Subscription>> batch_subs_;    // still to call; guarded by queue_mu_
  size_t batch_next_ = 0;                                    // guarded by queue_mu_
  std::shared_ptr<Subscription> call_sub_;  // a running call with a hold limit; guarded by queue_mu_
  std::chrono::steady_clock::time_point call_deadline_;     // guarded by queue_mu_
  size_t delivered_since_trim_ = 0;                         // guarded by queue_mu_
  std::chrono::milliseconds watchdog_tick_{0};               // shortest hold limit; guarded by queue_mu_
  std::thread watchdog_;  // started by the first subscription with a hold limit; guarded by queue_mu_
};

}  // namespace

Result<std::shared_ptr<Connection>> NewConnection(Options options, std::shared_ptr<log::Logger> logger) {
  auto address = ParseAddress(options.address);
  if (!address) return std::unexpected(address.error());
  auto conn = std::make_shared<PahoConnection>(std::move(options), std::move(*address), std::move(logger));
  auto st = conn->Init();
  if (!st) return std::unexpected(st.error());
  return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace zavo::mqtt
