// Lock order. A thread that holds a mutex of a row only takes mutexes of later rows; mutexes of one row
// are never held together. Callbacks (handlers, listeners, overrun calls) run with none of them held.
//
//   SessionConnection::connect_mu_     a connect attempt and its handling, a disconnect
//   SessionConnection::mu_, session_mu_, subs_mu_, notify_mu_, resend_mu_
//   the session's AckLine::mu_          (session.cc) answers owed to the broker, sent in order
//   the session's write_mu_             one packet on the stream at a time
//   the session's state_mu_, role mu    pending operations; who reads the stream
//   Token::mu_, the stream's own locks  (WebSocket write_mu_ before control_mu_; TLS ssl_mu_)
//
// Leaves, taken with nothing else held: queue_mu_ (the session's reader thread calls OnMessage holding
// no session lock), listeners_mu_, the heap trimmer's own lock (trimmer_). session_mu_ is held while
// asking a retired session whether it has finished (its role mu) and nowhere else across a call into a
// session.
//
// The connection numbers two things: each connect attempt (`attempts_`; the session it made is
// `session_generation_`, and callbacks of a replaced session carry an older number), and each delivery
// thread's turn (`delivery_turn_`: a deliverer whose turn has passed stops after its call).

#include "platform/mqtt/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <deque>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/base/heap.h"
#include "platform/base/text.h"
#include "platform/base/thread_annotations.h"
#include "platform/mqtt/session.h"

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

// The connections whose own work this thread is doing right now (a handler, a listener, an overrun
// call, the loop of one of the connection's threads), innermost last. A connection released there cannot
// be torn down on the spot: its destructor waits for the very thread it would run on.
thread_local std::vector<const Connection*> t_own_work;

class OwnWork {
 public:
  explicit OwnWork(const Connection* connection) { t_own_work.push_back(connection); }
  ~OwnWork() { t_own_work.pop_back(); }
  OwnWork(const OwnWork&) = delete;
  OwnWork& operator=(const OwnWork&) = delete;

  [[nodiscard]] static bool InProgress(const Connection* connection) {
    return std::find(t_own_work.begin(), t_own_work.end(), connection) != t_own_work.end();
  }
};

// How often a wait that a stop may end looks for the stop.
constexpr std::chrono::milliseconds kStopSlice{50};

// Bytes handed on after which the allocator is trimmed, once the queue has run empty and stayed so for
// kTrimQuiet.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;
constexpr std::chrono::milliseconds kTrimQuiet{1000};

// What a received message counts for in the bound of the queue.
size_t Size(const Message& m) { return m.topic.size() + m.payload.size(); }

struct Subscription {
  std::vector<Filter> filters;
  std::shared_ptr<const MessageHandler> handler;  // one of handler and taker is set
  std::shared_ptr<const TakingMessageHandler> taker;
  HandlerLimit limit;
};

class SessionConnection final : public Connection {
 public:
  SessionConnection(Options options, Address address, std::shared_ptr<log::Logger> logger)
      : options_(std::move(options)), address_(std::move(address)), logger_(std::move(logger)) {
    if (!logger_) logger_ = std::make_shared<log::NullLogger>();
    redacted_url_ = RedactedUrl(options_.address);
  }

  // The last reference went on one of this connection's own threads, whose call still runs: the
  // supervisor ends the connection once that call has returned (the teardown waits for it).
  void TearDownLater() {
    std::thread ended;
    {
      MutexLock lock(mu_);
      released_ = true;
      ended = EnsureSupervisor();
    }
    cv_.notify_all();
    if (ended.joinable()) ended.join();
  }

  ~SessionConnection() override {
    assert(!OwnWork::InProgress(this) &&
           "released on its own thread, a connection is ended by its supervisor");
    Disconnect(0ms);
    {
      // A listener on the thread of a Connect or Disconnect may have let the connection go while that
      // thread still hands on the news.
      MutexLock lock(notify_mu_);
      notify_cv_.wait(lock, [&]() REQUIRES(notify_mu_) { return !deliverer_; });
    }
    {
      MutexLock lock(mu_);
      shutting_down_ = true;
    }
    cv_.notify_all();
    std::list<DeliveryThread> threads;
    std::thread watchdog;
    {
      MutexLock lock(queue_mu_);
      queue_closed_ = true;
      watchdog = std::move(watchdog_);
    }
    watchdog_cv_.notify_all();
    std::thread supervisor;
    {
      MutexLock lock(mu_);
      supervisor = std::move(supervisor_);
    }
    if (supervisor.joinable()) supervisor.join();
    if (watchdog.joinable()) watchdog.join();
    {
      MutexLock lock(queue_mu_);
      threads = std::move(delivery_threads_);
    }
    // Handlers may still run on the threads of sessions already closed.
    std::vector<std::shared_ptr<Session>> retired;
    {
      MutexLock lock(session_mu_);
      retired = std::move(retired_);
    }
    for (auto& session : retired) session->Join();
    retired.clear();
    for (auto& t : threads) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

  const Options& options() const override { return options_; }

  Status Connect() override { return Connect(std::stop_token()); }

  Status Connect(std::stop_token stop) override {
    {
      MutexLock handling(connect_mu_);
      std::stop_source disconnect;
      {
        MutexLock lock(mu_);
        stopping_ = false;
        attempt_stop_ = disconnect;
      }
      if (IsConnected()) return kOk;
      // The attempt ends at the caller's stop or at a Disconnect, whichever comes first.
      std::stop_source either;
      std::stop_callback by_caller(stop, [&] { either.request_stop(); });
      std::stop_callback by_disconnect(disconnect.get_token(), [&] { either.request_stop(); });
      auto attempt = AttemptConnect(either.get_token());
      if (!attempt) return attempt;
      if (!HandleConnected(disconnect.get_token()).has_value()) return Fail(kErrCanceled);
      // Before the listeners hear of it: one that disconnects from its callback has the last word.
      MutexLock lock(mu_);
      reconnect_enabled_ = options_.auto_reconnect;
    }
    DeliverNotifications();
    return kOk;
  }

  size_t queued_bytes() const override {
    MutexLock lock(queue_mu_);
    return queue_bytes_;
  }

  size_t queued_bytes_peak() const override {
    MutexLock lock(queue_mu_);
    return queue_peak_;
  }

  bool IsConnected() const override {
    if (!connected_) return false;
    auto session = CurrentSession();
    return session && session->IsOpen();
  }

  void AddListener(std::shared_ptr<ConnectionListener> listener) override {
    if (!listener) return;
    MutexLock lock(listeners_mu_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
      listeners_.push_back(std::move(listener));
  }

  void RemoveListener(const std::shared_ptr<ConnectionListener>& listener) override {
    MutexLock lock(listeners_mu_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
  }

  Status Subscribe(const std::vector<Filter>& filters, MessageHandler handler,
                   std::chrono::milliseconds timeout, HandlerLimit limit) override {
    auto sub = std::make_shared<Subscription>();
    sub->handler = std::make_shared<const MessageHandler>(std::move(handler));
    return Subscribe(filters, std::move(sub), timeout, std::move(limit));
  }

  Status SubscribeTaking(const std::vector<Filter>& filters, TakingMessageHandler handler,
                         std::chrono::milliseconds timeout, HandlerLimit limit) override {
    auto sub = std::make_shared<Subscription>();
    sub->taker = std::make_shared<const TakingMessageHandler>(std::move(handler));
    return Subscribe(filters, std::move(sub), timeout, std::move(limit));
  }

  Status Subscribe(const std::vector<Filter>& filters, std::shared_ptr<Subscription> sub,
                   std::chrono::milliseconds timeout, HandlerLimit limit) {
    if (filters.empty()) return Fail("subscribe: no topic filter");
    for (const auto& f : filters) {
      if (auto st = CheckTopicFilter(f.filter); !st) return Fail(st.error().Wrap("subscribe"));
    }
    if (!IsConnected()) return Fail(Error(kNotConnected).Wrap("subscribe"));
    sub->filters = filters;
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
      MutexLock lock(subs_mu_);
      subs_.push_back(sub);
    }
    auto token = SendSubscribe(filters);
    if (!token) {
      Forget(sub);
      return Fail(token.error().Wrap(fmt::format("subscribe {}", Describe(filters))));
    }
    return WaitSubscribe(*token, filters, timeout, sub);
  }

  Status Unsubscribe(const std::vector<std::string>& filters, std::chrono::milliseconds timeout) override {
    for (const auto& f : filters) {
      if (auto st = CheckTopicFilter(f); !st) return Fail(st.error().Wrap("unsubscribe"));
    }
    {
      MutexLock lock(subs_mu_);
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
    auto session = CurrentSession();
    if (!IsConnected() || !session) return Fail(Error(kNotConnected).Wrap("unsubscribe"));
    auto token = session->Unsubscribe(filters);
    if (!token) return Fail(token.error().Wrap("unsubscribe"));
    if (timeout <= 0ms) return kOk;
    if (!(*token)->WaitFor(timeout)) return Fail("unsubscribe: timed out waiting for the acknowledgement");
    if (auto st = (*token)->result(); !st) return Fail(st.error().Wrap("unsubscribe"));
    return kOk;
  }

  Status Publish(const std::string& topic, std::string_view payload, int qos, bool retain) override {
    if (HoldsOffline()) return PublishOrHold(topic, std::string(payload), qos, retain);
    auto token = SendPublish(topic, payload, qos, retain);
    if (!token) return std::unexpected(token.error());
    return kOk;
  }

  Status PublishTaking(const std::string& topic, std::string&& payload, int qos, bool retain) override {
    if (HoldsOffline()) return PublishOrHold(topic, std::move(payload), qos, retain);
    auto token = SendPublish(topic, payload, qos, retain, &payload);
    if (!token) return std::unexpected(token.error());
    return kOk;
  }

  Status PublishWait(const std::string& topic, std::string_view payload, int qos, bool retain,
                     std::chrono::milliseconds timeout) override {
    auto token = SendPublish(topic, payload, qos, retain);
    if (!token) return std::unexpected(token.error());
    if (!(*token)->WaitFor(timeout)) return Fail(fmt::format("publish {}: timed out", topic));
    if (auto st = (*token)->result(); !st) return Fail(st.error().Wrap(fmt::format("publish {}", topic)));
    return kOk;
  }

  void Disconnect(std::chrono::milliseconds quiesce) override {
    std::stop_source attempt;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      reconnect_enabled_ = false;
      attempt = attempt_stop_;
    }
    cv_.notify_all();
    // A connect attempt in progress (the dial, the TLS or WebSocket set-up, the wait for CONNACK, the
    // renewal of subscriptions) ends soon after, and so releases connect_mu_.
    attempt.request_stop();
    MutexLock handling(connect_mu_);
    bool was_connected = connected_.exchange(false);
    std::shared_ptr<Session> session;
    {
      MutexLock lock(session_mu_);
      session = std::move(session_);
    }
    if (session) {
      // Publishes in flight get up to `quiesce` for their acknowledgements; the DISCONNECT goes out as
      // soon as the last one is in.
      auto deadline = std::chrono::steady_clock::now() + quiesce;
      if (session->IsOpen()) {
        for (const auto& pending : session->PendingPublishes()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
          if (left <= 0ms || !pending->WaitFor(left)) break;
        }
      }
      session->Close();
      Retire(std::move(session));
    }
    FailKept();
    if (!was_connected) return;
    QueueNotification(false, std::nullopt);
    handling.unlock();
    logger_->Log(log::Level::kInfo, "Connection was closed", Fields());
    DeliverNotifications();
  }

 private:
  log::Fields Fields() const { return {{"client_id", options_.client_id}, {"mqtt_url", redacted_url_}}; }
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

  // One connect attempt with the configured options; called under connect_mu_. On success the new
  // session replaces the old one.
  Status AttemptConnect(std::stop_token stop) REQUIRES(connect_mu_) {
    if (address_.transport == Transport::kNone) {
      return Fail(fmt::format("cannot connect to {}: unknown protocol {}", redacted_url_,
                              Quote(address_.scheme.empty() ? std::string("(none)") : address_.scheme)));
    }
    const uint64_t generation = ++attempts_;
    Session::Callbacks callbacks;
    callbacks.message = [this, generation](Message&& m, Receipt&& receipt) {
      return OnMessage(generation, std::move(m), std::move(receipt));
    };
    callbacks.work = [this] { OnWork(); };
    callbacks.discarded = [this](const std::string& topic, size_t bytes) {
      auto fields = Fields();
      fields.push_back({"topic", topic});
      fields.push_back({"bytes", std::to_string(bytes)});
      fields.push_back({"limit", std::to_string(options_.max_incoming_packet)});
      logger_->Log(log::Level::kWarn, "MQTT message over the size limit dropped", fields);
    };
    callbacks.lost = [this, generation](const Error& cause, std::vector<Unacknowledged> kept,
                                        size_t dropped) {
      OnLost(generation, cause, std::move(kept), dropped);
    };
    auto opened =
        Session::Open(options_, address_, std::chrono::steady_clock::now() + options_.connect_timeout, stop,
                      std::move(callbacks));
    if (!opened) {
      const Error& e = opened.error();
      if (e.Is(kErrCanceled) || ConnackReturnCode(e) != 0) return std::unexpected(e);
      return Fail(e.Wrap(fmt::format("cannot connect to {}", redacted_url_)));
    }
    std::shared_ptr<Session> old;
    {
      MutexLock lock(session_mu_);
      old = std::exchange(session_, std::shared_ptr<Session>(std::move(*opened)));
      session_generation_ = generation;
    }
    if (old) {
      old->Close();
      Retire(std::move(old));
    }
    return kOk;
  }

  // A closed session may still run a handler (the one that closed it, say), so it is kept until its
  // threads have returned, and never destroyed on one of them. Drops the ones that are done.
  void Retire(std::shared_ptr<Session> session) {
    std::vector<std::shared_ptr<Session>> done;
    MutexLock lock(session_mu_);
    for (auto& s : retired_) {
      if (s->Finished()) done.push_back(std::move(s));
    }
    std::erase(retired_, nullptr);
    retired_.push_back(std::move(session));
  }

  // After a successful connect: log, renew subscriptions, queue the news for the listeners (delivered
  // once connect_mu_ is released). Under connect_mu_. Returns whether what was held waits for
  // ReleaseHeldLater (Options::held_release_delay); nullopt when a Disconnect meanwhile (`stop`) gave the
  // new session up, unheard by the listeners.
  std::optional<bool> HandleConnected(std::stop_token stop, bool reconnect = false) REQUIRES(connect_mu_) {
    if (stop.stop_requested()) {
      CloseCurrentSession();
      return std::nullopt;
    }
    const bool later = reconnect && options_.held_release_delay > 0ms && HoldsSome();
    if (!later) {
      ResendKept();
      SendHeld();
    }
    connected_ = true;
    auto fields = Fields();
    fields.push_back({"clean_session", options_.clean_session ? "true" : "false"});
    logger_->Log(log::Level::kInfo, "Connected", fields);
    if (options_.resubscribe_on_reconnect) Resubscribe(stop);
    if (stop.stop_requested()) {
      connected_ = false;
      CloseCurrentSession();
      logger_->Log(log::Level::kInfo, "Connection was closed", Fields());
      return std::nullopt;
    }
    QueueNotification(true, std::nullopt);
    return later;
  }

  void CloseCurrentSession() REQUIRES(connect_mu_) {
    std::shared_ptr<Session> session;
    {
      MutexLock lock(session_mu_);
      session = std::move(session_);
    }
    if (!session) return;
    session->Close();
    Retire(std::move(session));
  }

  // Whether publishes wait for the link: held while it was down, or in flight at the loss.
  [[nodiscard]] bool HoldsSome() {
    if (!HoldsOffline()) return false;
    MutexLock lock(resend_mu_);
    return !offline_.empty() || !resend_.empty();
  }

  // On the supervisor thread after a reconnect: sends what was in flight at the loss and what was held
  // once held_release_delay has passed, unless the link broke again meanwhile (the next reconnect then
  // sends them) or the connection is closed.
  void ReleaseHeldLater() {
    {
      MutexLock lock(mu_);
      if (cv_.wait_for(lock, options_.held_release_delay, [&]() REQUIRES(mu_) {
            return shutting_down_ || released_ || stopping_ || lost_pending_;
          }))
        return;
    }
    MutexLock handling(connect_mu_);
    if (!connected_) return;
    ResendKept();
    SendHeld();
  }

  // The publishes in flight at the last loss go out first on the new session, in their order. Under
  // connect_mu_, before the connection counts as connected (or after it, while the publishes made
  // meanwhile are held: ReleaseHeldLater), so no new publish overtakes them.
  void ResendKept() REQUIRES(connect_mu_) {
    std::deque<Unacknowledged> resend;
    {
      MutexLock lock(resend_mu_);
      resend.swap(resend_);
    }
    auto session = CurrentSession();
    while (!resend.empty()) {
      // The new session ended already: the rest waits for the next one.
      if (!session || !session->Resend(resend.front())) break;
      resend.pop_front();
    }
    if (resend.empty()) return;
    MutexLock lock(resend_mu_);
    for (auto it = resend.rbegin(); it != resend.rend(); ++it) resend_.push_front(std::move(*it));
  }

  // Nothing will be sent again: the waits on it fail, and what was held while the link was down goes.
  void FailKept() {
    std::deque<Unacknowledged> resend;
    size_t dropped = 0;
    {
      MutexLock lock(resend_mu_);
      resend.swap(resend_);
      holding_ = false;
      up_generation_ = 0;
      dropped = offline_.size() + std::exchange(offline_dropped_, 0);
      offline_.clear();
      offline_bytes_ = 0;
    }
    for (auto& u : resend)
      u.token->Complete(Fail("connection closed before the publish could be sent again"));
    LogHeldDropped(dropped);
  }

  [[nodiscard]] bool HoldsOffline() const {
    return options_.max_offline_messages > 0 && options_.max_offline_bytes > 0;
  }

  void LogHeldDropped(size_t dropped) {
    if (dropped == 0) return;
    auto fields = Fields();
    fields.push_back({"dropped", std::to_string(dropped)});
    logger_->Log(log::Level::kWarn, "MQTT messages published while disconnected dropped", fields);
  }

  // A publish while holding (HoldsOffline): straight to the session that is up, else held until the
  // link is back. A publish that finds the link broken under it is held with the ones after it.
  Status PublishOrHold(const std::string& topic, std::string&& payload, int qos, bool retain) {
    if (auto st = CheckTopicName(topic); !st) return Fail(st.error().Wrap("publish"));
    for (;;) {
      uint64_t generation = 0;
      {
        MutexLock lock(resend_mu_);
        if (!holding_) break;  // never connected, or closed on purpose: nothing to wait for
        generation = up_generation_;
        if (generation == 0) return HoldLocked(topic, std::move(payload), qos, retain);
      }
      std::shared_ptr<Session> session;
      {
        MutexLock lock(session_mu_);
        if (session_generation_ == generation) session = session_;
      }
      if (session) {
        bool kept = false;
        auto token = session->PublishOrHandBack(topic, payload, qos, retain, kept);
        // Kept: the session's loss hands it on, to be sent again after the reconnect.
        if (token || kept) return kOk;
        if (session->IsOpen()) return Fail(token.error().Wrap(fmt::format("publish {}", topic)));
      }
      MutexLock lock(resend_mu_);
      if (up_generation_ == generation) up_generation_ = 0;
    }
    auto token = SendPublish(topic, payload, qos, retain, &payload);
    if (!token) return std::unexpected(token.error());
    return kOk;
  }

  Status HoldLocked(const std::string& topic, std::string&& payload, int qos, bool retain)
      REQUIRES(resend_mu_) {
    const size_t bytes = topic.size() + payload.size();
    if (offline_.size() + 1 > options_.max_offline_messages ||
        offline_bytes_ + bytes > options_.max_offline_bytes) {
      ++offline_dropped_;
      return Fail(Error(kNotConnected).Wrap(fmt::format("publish {}", topic)));
    }
    offline_bytes_ += bytes;
    offline_.push_back({topic, std::move(payload), qos, retain});
    return kOk;
  }

  // The publishes held while the link was down go out after the ones sent again, in their order; from
  // then on publishes go straight to the new session. Under connect_mu_: before the connection counts as
  // connected, or after it with the publishes made meanwhile held behind (ReleaseHeldLater).
  void SendHeld() REQUIRES(connect_mu_) {
    if (!HoldsOffline()) return;
    std::shared_ptr<Session> session;
    uint64_t generation = 0;
    {
      MutexLock lock(session_mu_);
      session = session_;
      generation = session_generation_;
    }
    size_t dropped = 0;
    for (;;) {
      Held next;
      {
        MutexLock lock(resend_mu_);
        holding_ = options_.auto_reconnect;
        if (offline_.empty()) {
          // A session that has ended already is found out by the next publish.
          up_generation_ = generation;
          dropped = std::exchange(offline_dropped_, 0);
          break;
        }
        next = std::move(offline_.front());
        offline_.pop_front();
        offline_bytes_ -= next.topic.size() + next.payload.size();
      }
      bool kept = false;
      if (session &&
          (session->PublishOrHandBack(next.topic, next.payload, next.qos, next.retain, kept) || kept))
        continue;
      // The new session ended already: the rest waits for the next one.
      MutexLock lock(resend_mu_);
      offline_bytes_ += next.topic.size() + next.payload.size();
      offline_.push_front(std::move(next));
      up_generation_ = 0;
      return;
    }
    LogHeldDropped(dropped);
  }

  void Resubscribe(std::stop_token stop) REQUIRES(connect_mu_) {
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      MutexLock lock(subs_mu_);
      subs = subs_;
    }
    std::vector<std::pair<std::shared_ptr<Token>, std::shared_ptr<Subscription>>> tokens;
    for (const auto& sub : subs) {
      auto token = SendSubscribe(sub->filters);
      if (!token) {
        logger_->Log(log::Level::kError, "Cannot renew subscription",
                     WithError(fmt::format("{}: {}", Describe(sub->filters), token.error().message())));
        continue;
      }
      tokens.emplace_back(std::move(*token), sub);
    }
    auto deadline = std::chrono::steady_clock::now() + options_.resubscribe_timeout;
    for (auto& [token, sub] : tokens) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto st = WaitSubscribe(token, sub->filters, std::max(left, 0ms), nullptr, stop);
      if (stop.stop_requested()) return;
      if (!st) logger_->Log(log::Level::kError, "Cannot renew subscription", WithError(st.error().message()));
    }
  }

  std::shared_ptr<Session> CurrentSession() const {
    MutexLock lock(session_mu_);
    return session_;
  }

  Result<std::shared_ptr<Token>> SendSubscribe(const std::vector<Filter>& filters) {
    auto session = CurrentSession();
    if (!session) return Fail(Error(kNotConnected));
    return session->Subscribe(filters);
  }

  // Waits for a SUBACK. Filters the broker refused fail the call, named in the error; `sub` (when
  // given) keeps the granted ones, whose messages the broker now sends, and is forgotten when none was.
  Status WaitSubscribe(const std::shared_ptr<Token>& token, const std::vector<Filter>& filters,
                       std::chrono::milliseconds timeout, const std::shared_ptr<Subscription>& sub,
                       std::stop_token stop = {}) {
    if (!WaitFor(*token, timeout, stop))
      return Fail(fmt::format("subscribe {}: timed out waiting for the acknowledgement", Describe(filters)));
    if (auto st = token->result(); !st) {
      if (sub) Forget(sub);
      return Fail(st.error().Wrap(fmt::format("subscribe {}", Describe(filters))));
    }
    auto codes = token->return_codes();
    std::vector<Filter> refused;
    for (size_t i = 0; i < codes.size() && i < filters.size(); ++i) {
      if (codes[i] >= 0x80) refused.push_back(filters[i]);
    }
    if (refused.empty()) return kOk;
    if (sub) KeepGranted(sub, refused);
    return Fail(fmt::format("subscribe {}: refused by the broker", Describe(refused)));
  }

  // Token::WaitFor that also ends soon after a stop request (false then).
  static bool WaitFor(Token& token, std::chrono::milliseconds timeout, const std::stop_token& stop) {
    if (!stop.stop_possible()) return token.WaitFor(timeout);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (token.WaitFor(std::clamp(left, 0ms, kStopSlice))) return true;
      if (left <= kStopSlice || stop.stop_requested()) return false;
    }
  }

  void Forget(const std::shared_ptr<Subscription>& sub) {
    MutexLock lock(subs_mu_);
    std::erase(subs_, sub);
  }

  // Replaces `sub` by a copy without the refused filters, or forgets it when nothing is left.
  void KeepGranted(const std::shared_ptr<Subscription>& sub, const std::vector<Filter>& refused) {
    MutexLock lock(subs_mu_);
    auto it = std::find(subs_.begin(), subs_.end(), sub);
    if (it == subs_.end()) return;
    auto granted = std::make_shared<Subscription>(*sub);
    std::erase_if(granted->filters, [&](const Filter& f) {
      return std::any_of(refused.begin(), refused.end(),
                         [&](const Filter& r) { return r.filter == f.filter; });
    });
    if (granted->filters.empty()) {
      subs_.erase(it);
    } else {
      *it = std::move(granted);
    }
  }

  // `taking`, when set, is the payload's own text, handed over to the session.
  Result<std::shared_ptr<Token>> SendPublish(const std::string& topic, std::string_view payload, int qos,
                                             bool retain, std::string* taking = nullptr) {
    if (auto st = CheckTopicName(topic); !st) return Fail(st.error().Wrap("publish"));
    auto session = CurrentSession();
    if (!connected_ || !session) return Fail(Error(kNotConnected).Wrap(fmt::format("publish {}", topic)));
    auto token = taking ? session->PublishTaking(topic, std::move(*taking), qos, retain)
                        : session->Publish(topic, payload, qos, retain);
    if (!token) return Fail(token.error().Wrap(fmt::format("publish {}", topic)));
    return token;
  }

  // Listener news is queued under connect_mu_, so the queue holds the changes in the order they
  // happened, and delivered by whoever queued it once connect_mu_ is released: listeners may then
  // call Connect or Disconnect themselves. One thread delivers at a time, in queue order; news that a
  // listener causes from its callback is delivered by that same thread right after the callback returns.
  void QueueNotification(bool connected, std::optional<Error> error) REQUIRES(connect_mu_) {
    MutexLock lock(notify_mu_);
    notifications_.push_back({connected, std::move(error)});
    ++notifications_queued_;
  }

  // Returns once everything queued so far has reached the listeners, or at once when called from a
  // listener (the delivery in progress further up this thread's stack takes it).
  void DeliverNotifications() {
    MutexLock lock(notify_mu_);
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
    OwnWork own(this);
    std::vector<std::shared_ptr<ConnectionListener>> listeners;
    {
      MutexLock lock(listeners_mu_);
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

  // The session's reader thread: only hand over, never wait. A loss reported by a session that has
  // been replaced meanwhile is old news.
  void OnLost(uint64_t generation, const Error& cause, std::vector<Unacknowledged> kept, size_t dropped) {
    if (dropped > 0) {
      auto fields = WithError(cause.message());
      fields.push_back({"dropped", std::to_string(dropped)});
      logger_->Log(log::Level::kWarn, "MQTT messages in flight dropped with the connection", fields);
    }
    {
      MutexLock lock(resend_mu_);
      for (auto& u : kept) resend_.push_back(std::move(u));
      if (up_generation_ == generation) up_generation_ = 0;  // publishes are held from now on
    }
    {
      MutexLock lock(session_mu_);
      if (generation != session_generation_) return;
    }
    std::thread ended;
    {
      MutexLock lock(mu_);
      lost_pending_ = true;
      lost_cause_ = cause.message();
      lost_generation_ = generation;
      ended = EnsureSupervisor();
    }
    cv_.notify_all();
    if (ended.joinable()) ended.join();
  }

  // On the session's thread that read the message, in arrival order: queue it. With nobody delivering,
  // that thread then hands it on itself (OnWork: no hand-over to another thread); otherwise the one
  // delivering takes it after the earlier ones. A queue that reached its bound holds the session's
  // reading back until the delivery has taken half of it.
  Session::Taken OnMessage(uint64_t generation, Message&& msg, Receipt&& receipt) {
    MutexLock lock(queue_mu_);
    if (queue_closed_) {
      lock.unlock();
      receipt.Acknowledge();
      return {};
    }
    queue_bytes_ += Size(msg);
    queue_peak_ = std::max(queue_peak_, queue_bytes_);
    queue_.push_back({std::move(msg), std::move(receipt)});
    Session::Taken taken;
    if (queue_bytes_ >= options_.max_queued_bytes) {
      taken.full = true;
      // Past the bound a waiter's answer is still read for, up to half the bound more.
      taken.capped = queue_bytes_ >= options_.max_queued_bytes + options_.max_queued_bytes / 2;
      held_ = generation;
    }
    if (!delivering_) {
      delivering_ = true;
      taken.work = true;
    }
    return taken;
  }

  // Lets the session that was held back read on, unless a connect has replaced it.
  void ResumeSession(uint64_t generation) {
    std::shared_ptr<Session> session;
    {
      MutexLock lock(session_mu_);
      if (generation == session_generation_) session = session_;
    }
    if (session) session->Resume();
  }

  void OnWork() {
    OwnWork own(this);
    MutexLock lock(queue_mu_);
    Deliver(delivery_turn_);
  }

  // The subscriptions whose filters match `topic`, in the order they were made.
  std::vector<std::shared_ptr<Subscription>> Matching(std::string_view topic) {
    std::vector<std::shared_ptr<Subscription>> out;
    MutexLock lock(subs_mu_);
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

  // `last`: no other subscription gets this message after this one, so a taker may have its payload.
  void Call(const Subscription& sub, Message& msg, bool last) {
    try {
      if (sub.handler && *sub.handler) (*sub.handler)(msg);
      if (sub.taker && *sub.taker) {
        Message given;
        given.topic = msg.topic;  // the held one keeps its topic for the watchdog's report
        given.payload = last ? std::move(msg.payload) : msg.payload;
        given.qos = msg.qos;
        given.retained = msg.retained;
        given.duplicate = msg.duplicate;
        given.packet_id = msg.packet_id;
        (*sub.taker)(std::move(given));
      }
    } catch (const std::exception& e) {
      logger_->Log(log::Level::kError, "MQTT message handler failed", WithError(e.what()));
    } catch (...) {
      logger_->Log(log::Level::kError, "MQTT message handler failed", WithError("unknown exception"));
    }
  }

  // Starts a delivery thread that takes over the delivery in progress as `turn`.
  void StartDeliveryThread(uint64_t turn) REQUIRES(queue_mu_) {
    delivery_threads_.push_back({turn, std::thread([this, turn] { DeliveryLoop(turn); }), false});
  }

  void DeliveryLoop(uint64_t turn) {
    OwnWork own(this);
    MutexLock lock(queue_mu_);
    Deliver(turn);
    for (auto& t : delivery_threads_) {
      if (t.turn == turn) t.ended = true;
    }
  }

  // Hands on one message at a time, calling the matching subscriptions in turn, until nothing is left
  // or the watchdog replaced this deliverer during a call (`turn` is no longer the current one);
  // its successor carries on with the rest of the message. Under queue_mu_, with delivering_ set for
  // the caller: cleared when it runs out of work.
  void Deliver(uint64_t turn) REQUIRES(queue_mu_) {
    while (!queue_closed_ && turn == delivery_turn_) {
      if (batch_next_ < batch_subs_.size()) {
        auto sub = batch_subs_[batch_next_++];
        auto msg = batch_message_;
        const bool last = batch_next_ == batch_subs_.size();
        if (sub->limit.hold > 0ms) {
          call_deadline_ = std::chrono::steady_clock::now() + sub->limit.hold;
          call_sub_ = sub;
        }
        {
          MutexUnlock unlocked(queue_mu_);
          Call(*sub, *msg, last);
          sub.reset();
          msg.reset();
        }
        if (turn == delivery_turn_) call_sub_.reset();
        continue;
      }
      if (batch_message_) {
        // Once a large message or a burst has been handled and nothing waits, the copies along the way
        // have been freed: give their pages back rather than keep them resident until the next burst,
        // but only once no further message came for a moment, so a burst reuses its pages.
        delivered_since_trim_ += batch_bytes_;
        std::shared_ptr<Message> done = std::move(batch_message_);
        batch_subs_.clear();
        batch_next_ = 0;
        const bool trim = delivered_since_trim_ >= kTrimAfterBytes && queue_.empty();
        if (trim) delivered_since_trim_ = 0;
        {
          MutexUnlock unlocked(queue_mu_);
          done.reset();
          if (trim) trimmer_.Arm();
        }
        continue;
      }
      if (queue_.empty()) {
        delivering_ = false;
        return;
      }
      Received next = std::move(queue_.front());
      queue_.pop_front();
      queue_bytes_ -= Size(next.message);
      std::optional<uint64_t> resume;
      if (held_ && queue_bytes_ <= options_.max_queued_bytes / 2) resume = std::exchange(held_, std::nullopt);
      auto msg = std::make_shared<Message>(std::move(next.message));
      const size_t bytes = Size(*msg);
      std::vector<std::shared_ptr<Subscription>> subs;
      {
        MutexUnlock unlocked(queue_mu_);
        // A large message on its way: a trim waiting for the burst to end waits on.
        if (bytes >= kTrimAfterBytes) trimmer_.Postpone();
        // Handed on now: the broker may forget it.
        next.receipt.Acknowledge();
        if (resume) ResumeSession(*resume);
        subs = Matching(msg->topic);
      }
      batch_message_ = std::move(msg);
      batch_bytes_ = bytes;
      batch_subs_ = std::move(subs);
    }
    if (queue_closed_ && turn == delivery_turn_) delivering_ = false;
  }

  // Watches the calls of subscriptions with a hold limit: a call that overran it no longer holds the
  // connection back, a new delivery thread takes over. Sleeps until the running call's deadline, or
  // else for the shortest limit (no call that starts later can overrun sooner).
  void WatchdogLoop() {
    OwnWork own(this);
    MutexLock lock(queue_mu_);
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
          StartDeliveryThread(delivery_turn_ + 1);
          ++delivery_turn_;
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
    MutexLock lock(queue_mu_);
    if (queue_closed_) return;
    if (watchdog_tick_ == 0ms || hold < watchdog_tick_) {
      watchdog_tick_ = hold;
      watchdog_cv_.notify_all();
    }
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { WatchdogLoop(); });
  }

  // Starts the supervisor unless it runs: a loss needs it (to tell the listeners and reconnect), and so
  // does a release on one of the connection's own threads. It ends once nothing is left for it to do, so
  // an idle connection keeps only its session's reader. Returns the thread of one that has ended, for
  // the caller to join once it has let mu_ go (it has only to return).
  [[nodiscard]] std::thread EnsureSupervisor() REQUIRES(mu_) {
    if (supervising_ || shutting_down_) return {};
    std::thread ended = std::move(supervisor_);
    try {
      supervisor_ = std::thread([this] { SupervisorLoop(); });
      supervising_ = true;
    } catch (const std::exception& e) {
      logger_->Log(log::Level::kError, "Cannot start MQTT connection supervisor", WithError(e.what()));
    }
    return ended;
  }

  void SupervisorLoop() {
    while (true) {
      bool failed = false;
      {
        OwnWork own(this);
        try {
          SupervisorLoopBody();
        } catch (const std::exception& e) {
          logger_->Log(log::Level::kError, "MQTT connection supervisor failed", WithError(e.what()));
          failed = true;
        }
      }
      MutexLock lock(mu_);
      if (released_) break;
      // A loss reported as the loop found nothing to do is taken on here; otherwise the next loss
      // starts a new supervisor, and the destructor joins this one.
      if (lost_pending_ && !shutting_down_ && !failed) continue;
      supervising_ = false;
      return;
    }
    // Released on one of its own threads: the supervisor ends the connection, the rest of its threads
    // joined, and is the one thread that nobody joins. It touches nothing of the connection afterwards.
    {
      MutexLock lock(mu_);
      supervisor_.detach();
    }
    delete this;
  }

  void SupervisorLoopBody() {
    while (true) {
      std::string cause;
      uint64_t lost_generation;
      {
        MutexLock lock(mu_);
        if (shutting_down_ || released_ || !lost_pending_) return;
        lost_pending_ = false;
        cause = lost_cause_;
        lost_generation = lost_generation_;
      }
      {
        MutexLock handling(connect_mu_);
        {
          // A Connect made a new session meanwhile: the loss was of the one it replaced.
          MutexLock lock(session_mu_);
          if (lost_generation != session_generation_) continue;
        }
        if (!connected_.exchange(false)) continue;  // closed on purpose meanwhile
        Error err(cause.empty() ? std::string("connection lost") : "connection lost: " + cause);
        logger_->Log(log::Level::kError, "Connection to mqtt lost", WithError(err.message()));
        QueueNotification(false, std::move(err));
      }
      DeliverNotifications();
      auto wait = std::chrono::milliseconds(1000);
      bool release_later = false;
      while (true) {
        {
          MutexLock lock(mu_);
          if (!reconnect_enabled_) break;
          if (cv_.wait_for(lock, std::min(wait, options_.max_reconnect_interval), [&]() REQUIRES(mu_) {
                return shutting_down_ || released_ || stopping_ || !reconnect_enabled_;
              }))
            break;
        }
        MutexLock handling(connect_mu_);
        std::stop_source disconnect;
        {
          MutexLock lock(mu_);
          if (shutting_down_ || released_ || stopping_ || !reconnect_enabled_) break;
          attempt_stop_ = disconnect;
        }
        if (connected_) break;
        auto st = AttemptConnect(disconnect.get_token());
        if (st) {
          {
            MutexLock lock(mu_);
            lost_pending_ = false;  // a loss reported for the old session
          }
          release_later = HandleConnected(disconnect.get_token(), true).value_or(false);
          break;
        }
        logger_->Log(log::Level::kDebug, "MQTT reconnect failed", WithError(st.error().message()));
        wait = std::min(wait * 2, options_.max_reconnect_interval);
      }
      DeliverNotifications();
      if (release_later) ReleaseHeldLater();
    }
  }

  // Constant after construction.
  const Options options_;
  const Address address_;
  std::shared_ptr<log::Logger> logger_;
  std::string redacted_url_;

  // Serialises connect attempts, their handling (renewal, queuing the listener news) and disconnects.
  Mutex connect_mu_ ACQUIRED_BEFORE(mu_, session_mu_, subs_mu_, notify_mu_, resend_mu_);
  std::atomic<bool> connected_{false};

  mutable Mutex session_mu_;
  std::shared_ptr<Session> session_ GUARDED_BY(session_mu_);  // the current one; replaced by each connect
  std::vector<std::shared_ptr<Session>> retired_
      GUARDED_BY(session_mu_);                               // closed, a handler may run on them
  uint64_t session_generation_ GUARDED_BY(session_mu_) = 0;  // the attempt that made it
  std::atomic<uint64_t> attempts_{0};

  Mutex mu_;  // the supervisor's state
  CondVar cv_;
  std::thread supervisor_ GUARDED_BY(mu_);    // started by a loss or a release on an own thread
  bool supervising_ GUARDED_BY(mu_) = false;  // supervisor_ runs and has not yet decided to end
  bool shutting_down_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;  // the last reference went on an own thread: the supervisor ends it
  bool stopping_ GUARDED_BY(mu_) = false;
  bool reconnect_enabled_ GUARDED_BY(mu_) = false;
  // Ends the connect attempt in progress and its handling; Disconnect requests it.
  std::stop_source attempt_stop_ GUARDED_BY(mu_);
  bool lost_pending_ GUARDED_BY(mu_) = false;
  std::string lost_cause_ GUARDED_BY(mu_);
  uint64_t lost_generation_ GUARDED_BY(mu_) = 0;  // the session that was lost

  Mutex resend_mu_;
  std::deque<Unacknowledged> resend_ GUARDED_BY(resend_mu_);  // kept at the last loss, to be sent again
  // Publishes held while the link is down (Options::max_offline_messages).
  struct Held {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
  };
  std::deque<Held> offline_ GUARDED_BY(resend_mu_);
  size_t offline_bytes_ GUARDED_BY(resend_mu_) = 0;    // topics and payloads of offline_
  size_t offline_dropped_ GUARDED_BY(resend_mu_) = 0;  // refused past the bounds since the link was last back
  // Up once and reconnecting by itself: publishes without a link are held.
  bool holding_ GUARDED_BY(resend_mu_) = false;
  // The session publishes go straight to; 0 while the link is down.
  uint64_t up_generation_ GUARDED_BY(resend_mu_) = 0;

  Mutex listeners_mu_;
  std::vector<std::shared_ptr<ConnectionListener>> listeners_ GUARDED_BY(listeners_mu_);

  struct ListenerNews {
    bool connected;
    std::optional<Error> error;
  };
  Mutex notify_mu_;  // the listener news
  CondVar notify_cv_;
  std::deque<ListenerNews> notifications_ GUARDED_BY(notify_mu_);
  uint64_t notifications_queued_ GUARDED_BY(notify_mu_) = 0;
  uint64_t notifications_delivered_ GUARDED_BY(notify_mu_) = 0;
  std::optional<std::thread::id> deliverer_ GUARDED_BY(notify_mu_);  // the thread delivering right now

  Mutex subs_mu_;
  std::vector<std::shared_ptr<Subscription>> subs_ GUARDED_BY(subs_mu_);  // entries are immutable

  // Delivery: the messages received and not yet handed on, the message being handed on, the delivery
  // threads and the watchdog's view of the running call.
  struct Received {
    Message message;
    Receipt receipt;
  };
  mutable Mutex queue_mu_;
  CondVar watchdog_cv_;
  std::deque<Received> queue_ GUARDED_BY(queue_mu_);
  size_t queue_bytes_ GUARDED_BY(queue_mu_) = 0;        // of the messages in queue_
  size_t queue_peak_ GUARDED_BY(queue_mu_) = 0;         // the most queue_bytes_ came to
  std::optional<uint64_t> held_ GUARDED_BY(queue_mu_);  // the session told the queue is full
  bool queue_closed_ GUARDED_BY(queue_mu_) = false;
  bool delivering_ GUARDED_BY(queue_mu_) = false;  // a thread hands on messages
  struct DeliveryThread {
    uint64_t turn;
    std::thread thread;
    bool ended;  // returned from its loop; joined by the watchdog or the destructor
  };
  std::list<DeliveryThread> delivery_threads_ GUARDED_BY(queue_mu_);
  uint64_t delivery_turn_ GUARDED_BY(queue_mu_) = 0;  // the delivery thread that hands on now
  // The message being handed on. Its payload is moved out to the last subscription when that one takes
  // it (outside the lock: only the calling thread touches it); everything else stays.
  std::shared_ptr<Message> batch_message_ GUARDED_BY(queue_mu_);
  size_t batch_bytes_ GUARDED_BY(queue_mu_) = 0;  // what batch_message_ counted for on arrival
  std::vector<std::shared_ptr<Subscription>> batch_subs_ GUARDED_BY(queue_mu_);  // still to call
  size_t batch_next_ GUARDED_BY(queue_mu_) = 0;
  std::shared_ptr<Subscription> call_sub_ GUARDED_BY(queue_mu_);  // a running call with a hold limit
  std::chrono::steady_clock::time_point call_deadline_ GUARDED_BY(queue_mu_);
  size_t delivered_since_trim_ GUARDED_BY(queue_mu_) = 0;
  IdleHeapTrimmer trimmer_{kTrimQuiet};  // thread-safe; its lock is taken under no other
  std::chrono::milliseconds watchdog_tick_ GUARDED_BY(queue_mu_){0};  // shortest hold limit
  std::thread watchdog_ GUARDED_BY(queue_mu_);  // started by the first subscription with a hold limit
};

// The deleter of every connection NewConnection makes.
void Release(SessionConnection* connection) {
  if (OwnWork::InProgress(connection)) {
    connection->TearDownLater();
    return;
  }
  delete connection;
}

}  // namespace

Result<std::shared_ptr<Connection>> NewConnection(Options options, std::shared_ptr<log::Logger> logger) {
  auto address = ParseAddress(options.address);
  if (!address) return std::unexpected(address.error());
  // A session the broker keeps would need the client to keep its side too (messages in flight sent
  // again, the broker's session-present flag heeded); this client starts afresh on every connect.
  if (!options.clean_session)
    return Fail("clean_session = false is not supported: the client keeps no session between connections");
  if (options.will) {
    if (auto st = CheckTopicName(options.will->topic); !st) return Fail(st.error().Wrap("will"));
  }
  auto conn = std::make_unique<SessionConnection>(std::move(options), std::move(*address), std::move(logger));
  return std::shared_ptr<Connection>(conn.release(), Release);
}

}  // namespace zavo::mqtt
