// The order the session's mutexes are taken in is written down with the connection's, at the top of
// connection.cc: AckLine::mu_, then write_mu_, then state_mu_ or the reader role's mutex, then a token's.
#include "platform/mqtt/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <list>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/mqtt/client_log.h"
#include "platform/mqtt/packet.h"
#include "platform/mqtt/stream.h"

namespace zavo::mqtt {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// How long a callback may hold the reader role before a standby thread reads in its place.
constexpr auto kTakeOverAfter = 2ms;
// While calls keep coming, a standby looks at the holder's call this often instead of being woken for
// each one, so a call that runs long is taken over within about this time. Each look wakes the standby:
// a stream of fewer calls than one per kTakeOverAfter costs at most 50 wake-ups a second (looking every
// kTakeOverAfter cost two wake-ups a message at 250 messages a second, a stalled link's or not). Calls
// that come faster are looked at every kTakeOverAfter while a look finds one running: there a standby
// that reads on beside a call running long keeps a backlog from forming.
constexpr auto kLookEvery = 20ms;
// Standby threads kept waiting; a thread that finds enough of them once its call returns ends.
constexpr int kMaxStandbys = 2;
// How long a standby waits for a call before it ends.
constexpr auto kStandbyIdle = 5s;
}  // namespace

// Who reads a session's stream. One worker thread at a time holds the role; a callback runs on the
// holder's thread, with the role lent to it, and a standby worker takes the role over from a call that
// runs long or that somebody waits on.
class ReaderRole {
 public:
  // A thread is about to wait for the broker's answer: if a callback holds the role, a standby takes it
  // now instead of after kTakeOverAfter; a reader held back by a full receiver reads on until Unwant.
  void Want() {
    {
      MutexLock lock(mu);
      ++waiters;
      if (in_callback && !ended) {
        wanted = true;
        cv.notify_all();
      }
    }
    room_cv.notify_all();
  }
  // The wait that Want announced is over.
  void Unwant() {
    MutexLock lock(mu);
    --waiters;
  }

  Mutex mu;
  CondVar cv;                                   // the standbys wait here
  CondVar room_cv;                              // the holder waits here while the receiver is full
  std::atomic<uint64_t> resumes{0};             // Resume calls so far; written under mu
  uint64_t holder GUARDED_BY(mu) = 0;           // the worker that holds the role
  bool in_callback GUARDED_BY(mu) = false;      // the holder is in a callback: nobody reads
  Clock::time_point call_start GUARDED_BY(mu);  // of the holder's call
  uint64_t calls GUARDED_BY(mu) = 0;            // calls started so far
  bool wanted GUARDED_BY(mu) = false;           // a waiter needs the reader now
  bool ticking GUARDED_BY(mu) = false;  // the standbys look every kLookEvery (or sooner) while calls come
  int standbys GUARDED_BY(mu) = 0;      // workers waiting for the role (started ones included)
  int waiters GUARDED_BY(mu) = 0;       // threads waiting for the broker (Close for good)
  bool ended GUARDED_BY(mu) = false;    // reading is over for good
};

// The answers owed to the broker, in the order of the packets they answer. A message's answer is ready
// once its receipt is acknowledged, the others at once; each goes out once it and every answer before it
// are ready. Receipts may outlive their session: once detached, nothing is sent.
class AckLine {
 public:
  using Send = std::function<void(std::string_view)>;
  explicit AckLine(Send send) : send_(std::move(send)) {}

  // Queues an answer; returns its place in the line.
  uint64_t Owe(packet::Type type, uint16_t id, bool ready) {
    MutexLock lock(mu_);
    owed_.push_back({type, id, ready});
    if (ready) Flush();
    return next_++;
  }

  void Ready(uint64_t seq) {
    MutexLock lock(mu_);
    if (seq < first_ || seq - first_ >= owed_.size()) return;
    owed_[seq - first_].ready = true;
    Flush();
  }

  void Detach() {
    MutexLock lock(mu_);
    send_ = nullptr;
  }

 private:
  struct Owed {
    packet::Type type;
    uint16_t id;
    bool ready;
  };

  // Sends the ready answers at the head of the line, in one write. Under mu_, so that answers made ready
  // on different threads still go out in order.
  void Flush() REQUIRES(mu_) {
    std::string out;
    while (!owed_.empty() && owed_.front().ready) {
      out += packet::EncodeAck(owed_.front().type, owed_.front().id);
      owed_.pop_front();
      ++first_;
    }
    if (!out.empty() && send_) send_(out);
  }

  Mutex mu_;
  std::deque<Owed> owed_ GUARDED_BY(mu_);
  uint64_t first_ GUARDED_BY(mu_) = 0;  // the place of owed_.front()
  uint64_t next_ GUARDED_BY(mu_) = 0;
  Send send_ GUARDED_BY(mu_);
};

void Receipt::Acknowledge() {
  if (auto line = std::exchange(line_, nullptr)) line->Ready(seq_);
}

bool Token::WaitFor(std::chrono::milliseconds timeout) {
  {
    MutexLock lock(mu_);
    if (done_) return true;
  }
  auto reader = reader_.lock();
  if (reader) reader->Want();
  bool done;
  {
    MutexLock lock(mu_);
    done = cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return done_; });
  }
  if (reader) reader->Unwant();
  return done;
}

Status Token::result() {
  MutexLock lock(mu_);
  return status_;
}

std::vector<uint8_t> Token::return_codes() {
  MutexLock lock(mu_);
  return codes_;
}

void Token::Complete(Status status, std::vector<uint8_t> codes) {
  {
    MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
    status_ = std::move(status);
    codes_ = std::move(codes);
  }
  cv_.notify_all();
}

namespace {

using packet::Type;

// How long a writer waits for room on the stream before the session counts as broken.
constexpr auto kWriteTimeout = 30s;
// How long Close waits for the broker to end the stream after DISCONNECT.
constexpr auto kCloseWait = 2s;
// How long Close waits to send DISCONNECT: for a write in progress to end, and for room for the packet.
constexpr auto kDisconnectWait = 1s;
constexpr size_t kReadChunk = 64 * 1024;

// A callback's thread that found its reader role taken over: it is a standby now.
const ErrorSentinel kErrDisplaced{"reader role taken over"};

std::shared_ptr<Token> Completed() {
  static const std::shared_ptr<Token> done = [] {
    auto t = std::make_shared<Token>();
    t->Complete(kOk);
    return t;
  }();
  return done;
}

Error ConnackRefusal(int rc) {
  switch (rc) {
    case 1:
      return Error(kRefusedProtocolVersion);
    case 2:
      return Error(kRefusedIdentifier);
    case 3:
      return Error(kRefusedServerUnavailable);
    case 4:
      return Error(kRefusedBadCredentials);
    case 5:
      return Error(kRefusedNotAuthorized);
    default:
      return Error(fmt::format("connection refused: return code {}", rc));
  }
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

class StreamSession final : public Session {
 public:
  StreamSession(const Options& options, std::unique_ptr<Stream> stream, packet::Decoder decoder,
                std::vector<packet::Packet> early, Callbacks callbacks)
      : keep_alive_(options.keep_alive),
        ping_timeout_(std::max(options.ping_timeout, std::chrono::milliseconds(1))),
        max_resend_messages_(options.max_resend_messages),
        max_resend_bytes_(options.max_resend_bytes),
        client_id_(options.client_id),
        log_(options.client_log, options.password),
        stream_(std::move(stream)),
        callbacks_(std::move(callbacks)),
        decoder_(std::move(decoder)),
        decoded_(std::move(early)) {
    last_write_ = Clock::now().time_since_epoch().count();
    life_ = Clock::now();
  }

  // The first worker, holding the reader role.
  void Start() {
    {
      MutexLock lock(role_->mu);
      role_->holder = Spawn();
    }
    MutexLock lock(state_mu_);
    started_ = true;
  }

  ~StreamSession() override {
    Close();
    Join();
    acks_->Detach();
  }

  bool IsOpen() const override { return open_.load(std::memory_order_acquire); }

  Result<std::shared_ptr<Token>> Publish(std::string_view topic, std::string_view payload, int qos,
                                         bool retain) override {
    return SendPublish(topic, payload, nullptr, qos, retain);
  }

  Result<std::shared_ptr<Token>> PublishTaking(std::string_view topic, std::string&& payload, int qos,
                                               bool retain) override {
    auto owned = std::make_shared<const std::string>(std::move(payload));
    return SendPublish(topic, *owned, owned, qos, retain);
  }

  Result<std::shared_ptr<Token>> PublishOrHandBack(std::string_view topic, std::string& payload, int qos,
                                                   bool retain, bool& kept) override {
    auto owned = std::make_shared<std::string>(std::move(payload));
    kept = false;
    auto token = SendPublish(topic, *owned, owned, qos, retain, &kept);
    // Not kept: nobody else holds it.
    if (!token && !kept) payload = std::move(*owned);
    return token;
  }

  // `owned`, when set, holds `payload`: a QoS 1 publish then keeps it for a resend instead of a copy.
  // `kept`, when given, learns whether it was kept.
  Result<std::shared_ptr<Token>> SendPublish(std::string_view topic, std::string_view payload,
                                             const std::shared_ptr<const std::string>& owned, int qos,
                                             bool retain, bool* kept = nullptr) {
    if (qos < 0 || qos > 2) return Fail(fmt::format("publish {}: QoS {} is not 0, 1 or 2", topic, qos));
    const auto encode = [&](uint16_t id) {
      return packet::EncodePublishHeader(topic, payload.size(), qos, retain, false, id);
    };
    // A QoS 1 message is kept (within the bound) until its PUBACK, to be sent again after a loss.
    const auto keep = [&](Pending& p) REQUIRES(state_mu_) {
      if (p.kind != Kind::kPublish1 || kept_count_ + 1 > max_resend_messages_ ||
          kept_bytes_ + payload.size() > max_resend_bytes_)
        return;
      KeepLocked(p, topic, owned ? owned : std::make_shared<const std::string>(payload), retain);
      if (kept) *kept = true;
    };
    auto token = qos == 0
                     ? SendNow(encode(0), payload)
                     : SendWaiting(qos == 1 ? Kind::kPublish1 : Kind::kPublish2, encode, payload, 0, keep);
    if (token && log_.On(log::Level::kDebug))
      log_.Write(log::Level::kDebug, fmt::format("{} sent PUBLISH topic={} qos={} retain={} bytes={}",
                                                 client_id_, topic, qos, retain ? 1 : 0, payload.size()));
    return token;
  }

  bool Resend(Unacknowledged& u) override {
    auto payload = std::make_shared<const std::string>(std::move(u.payload));
    const auto keep = [&](Pending& p) REQUIRES(state_mu_) { KeepLocked(p, u.topic, payload, u.retain); };
    auto reg = Register(Kind::kPublish1, 0, keep, u.token);
    if (!reg) {
      u.payload = *payload;  // the session has ended: the publish stays the caller's
      return false;
    }
    auto header = packet::EncodePublishHeader(u.topic, payload->size(), 1, u.retain, false, reg->first);
    if (!header) {
      // It was encoded once already, so this does not happen; the wait learns of it all the same.
      {
        MutexLock lock(state_mu_);
        if (auto it = pending_.find(reg->first); it != pending_.end()) {
          ForgetLocked(it->second);
          pending_.erase(it);
        }
      }
      u.token->Complete(std::unexpected(header.error()));
      return true;
    }
    // A failed write ends the session, which hands the publish on with its loss.
    const std::string_view pieces[] = {*header, *payload};
    if (Send(pieces) && log_.On(log::Level::kDebug))
      log_.Write(log::Level::kDebug, fmt::format("{} sent PUBLISH again topic={} qos=1 bytes={}", client_id_,
                                                 u.topic, payload->size()));
    return true;
  }

  Result<std::shared_ptr<Token>> Subscribe(const std::vector<Filter>& filters) override {
    auto token = SendWaiting(
        Kind::kSubscribe, [&](uint16_t id) { return packet::EncodeSubscribe(id, filters); }, {},
        filters.size());
    if (token && log_.On(log::Level::kDebug)) {
      std::string list;
      for (const auto& f : filters) list += fmt::format("{}{}:{}", list.empty() ? "" : ",", f.filter, f.qos);
      log_.Write(log::Level::kDebug, fmt::format("{} sent SUBSCRIBE filters={}", client_id_, list));
    }
    return token;
  }

  Result<std::shared_ptr<Token>> Unsubscribe(const std::vector<std::string>& filters) override {
    return SendWaiting(Kind::kUnsubscribe,
                       [&](uint16_t id) { return packet::EncodeUnsubscribe(id, filters); });
  }

  void Resume() override {
    {
      MutexLock lock(role_->mu);
      role_->resumes.fetch_add(1, std::memory_order_release);
    }
    role_->room_cv.notify_all();
  }

  std::vector<std::shared_ptr<Token>> PendingPublishes() override {
    std::vector<std::shared_ptr<Token>> out;
    MutexLock lock(state_mu_);
    for (const auto& [id, p] : pending_) {
      if (p.kind == Kind::kPublish1 || p.kind == Kind::kPublish2) out.push_back(p.token);
    }
    return out;
  }

  void Close() override {
    {
      MutexLock lock(state_mu_);
      closing_ = true;
      if (!started_) {
        open_.store(false, std::memory_order_release);
        return;
      }
    }
    if (IsOpen() && SendDisconnect()) {
      log_.Write(log::Level::kDebug, fmt::format("{} sent DISCONNECT", client_id_));
      // The broker ends the stream once it has read the DISCONNECT; ending it first could lose the
      // packet and make the broker publish the will.
      role_->Want();
      MutexLock lock(state_mu_);
      reader_cv_.wait_for(lock, kCloseWait, [&]() REQUIRES(state_mu_) { return reader_done_; });
    }
    End(Error("connection closed"));
    // A callback may hold the reader role (this very call, say): a standby finishes the reading.
    role_->Want();
    MutexLock lock(state_mu_);
    reader_cv_.wait(lock, [&]() REQUIRES(state_mu_) { return reader_done_; });
  }

  // Writes DISCONNECT and ends the writing; true once it is out. It goes out behind a write in
  // progress, but a writer that a broker reading nothing keeps waiting for room would hold it back for
  // the whole write time-out: past kDisconnectWait it does not go out, and Close ends the stream under
  // that writer (half a packet is out, so nothing could follow it anyway). The lock is taken by trying,
  // which the analysis cannot follow through the loop.
  bool SendDisconnect() EXCLUDES(write_mu_) NO_THREAD_SAFETY_ANALYSIS {
    const auto deadline = Clock::now() + kDisconnectWait;
    while (!write_mu_.try_lock()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    const std::string_view pieces[] = {packet::Disconnect()};
    const bool sent = IsOpen() && stream_->Write(pieces, std::max(1ms, Left(deadline)));
    if (sent) stream_->EndWriting(1s);
    write_mu_.unlock();
    return sent;
  }

  bool Finished() override {
    MutexLock lock(role_->mu);
    return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.ended; });
  }

 private:
  enum class Kind { kPublish1, kPublish2, kSubscribe, kUnsubscribe };
  struct Worker {
    uint64_t id = 0;
    std::thread thread;
    bool ended = false;  // returned; guarded by role_->mu
  };
  struct Pending {
    Kind kind;
    std::shared_ptr<Token> token;
    bool released = false;  // QoS 2: PUBREC seen, PUBREL sent
    size_t filters = 0;     // SUBSCRIBE: how many return codes its SUBACK must carry
    uint64_t seq = 0;       // the order of registration
    // QoS 1: what is sent again after a loss, when it fitted the bound.
    std::string topic = {};
    std::shared_ptr<const std::string> payload = {};
    bool retain = false;
  };

  // Keeps a QoS 1 publish's topic and payload with its pending entry, while the copies kept stay within
  // the bound.
  void KeepLocked(Pending& p, std::string_view topic, std::shared_ptr<const std::string> payload, bool retain)
      REQUIRES(state_mu_) {
    if (kept_count_ + 1 > max_resend_messages_ || kept_bytes_ + payload->size() > max_resend_bytes_) return;
    ++kept_count_;
    kept_bytes_ += payload->size();
    p.topic = std::string(topic);
    p.payload = std::move(payload);
    p.retain = retain;
  }
  // A pending entry leaves: its copy no longer counts.
  void ForgetLocked(const Pending& p) REQUIRES(state_mu_) {
    if (!p.payload) return;
    --kept_count_;
    kept_bytes_ -= p.payload->size();
  }

  // Registers an operation under a free packet identifier. A QoS 1 publish brings its payload to be kept
  // (and, sent again, the token it had).
  Result<std::pair<uint16_t, std::shared_ptr<Token>>> Register(
      Kind kind, size_t filters, const std::function<void(Pending&)>& keep = nullptr,
      std::shared_ptr<Token> token = nullptr) {
    MutexLock lock(state_mu_);
    if (!open_.load()) return Fail(Error(kNotConnected));
    if (pending_.size() >= 65535)
      return Fail("no free packet identifier: 65535 operations wait for the broker");
    do {
      next_id_ = static_cast<uint16_t>(next_id_ == 65535 ? 1 : next_id_ + 1);
    } while (pending_.contains(next_id_));
    if (!token) token = std::make_shared<Token>(role_);
    auto& p = pending_.emplace(next_id_, Pending{kind, token, false, filters, ++seq_}).first->second;
    if (keep) keep(p);
    return std::pair{next_id_, std::move(token)};
  }

  // Sends a packet that waits for no answer; its token is complete at once.
  Result<std::shared_ptr<Token>> SendNow(Result<std::string> packet, std::string_view payload) {
    if (!packet) return std::unexpected(packet.error());
    const std::string_view pieces[] = {*packet, payload};
    if (auto st = Send(pieces); !st) return std::unexpected(st.error());
    return Completed();
  }

  // Sends a packet that waits for the broker's answer: registers it under a free packet identifier,
  // encodes it with that identifier and writes it (with the payload after it). A SUBSCRIBE gives the
  // number of its filters.
  template <class Encode>
  Result<std::shared_ptr<Token>> SendWaiting(Kind kind, const Encode& encode, std::string_view payload = {},
                                             size_t filters = 0,
                                             const std::function<void(Pending&)>& keep = nullptr,
                                             std::shared_ptr<Token> token = nullptr) {
    auto reg = Register(kind, filters, keep, std::move(token));
    if (!reg) return std::unexpected(reg.error());
    auto packet = encode(reg->first);
    if (!packet) {
      MutexLock lock(state_mu_);
      if (auto it = pending_.find(reg->first); it != pending_.end()) {
        ForgetLocked(it->second);
        pending_.erase(it);
      }
      return std::unexpected(packet.error());
    }
    const std::string_view pieces[] = {*packet, payload};
    if (auto st = Send(pieces); !st) return std::unexpected(st.error());
    return reg->second;
  }

  // Writes one packet whole; a failed write ends the session.
  Status Send(std::span<const std::string_view> pieces) {
    MutexLock write(write_mu_);
    if (!IsOpen()) return Fail(Error(kNotConnected));
    auto st = stream_->Write(pieces, kWriteTimeout);
    if (!st) {
      End(st.error());
      return st;
    }
    last_write_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return kOk;
  }

  Status SendAck(Type type, uint16_t id) {
    const std::string ack = packet::EncodeAck(type, id);
    const std::string_view pieces[] = {ack};
    return Send(pieces);
  }

  // Ends the stream; the first cause is the one reported.
  void End(Error cause) {
    {
      MutexLock lock(state_mu_);
      if (!cause_) cause_ = std::move(cause);
      open_.store(false, std::memory_order_release);
    }
    stream_->Shutdown();
    {
      MutexLock lock(role_->mu);  // a holder waiting for room sees the end
    }
    role_->room_cv.notify_all();
  }

  void Complete(uint16_t id, Type type, std::vector<uint8_t> codes = {}) {
    std::shared_ptr<Token> token;
    {
      MutexLock lock(state_mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      const Kind want = type == Type::kPuback    ? Kind::kPublish1
                        : type == Type::kPubcomp ? Kind::kPublish2
                        : type == Type::kSuback  ? Kind::kSubscribe
                                                 : Kind::kUnsubscribe;
      if (it->second.kind != want) return;
      token = std::move(it->second.token);
      ForgetLocked(it->second);
      pending_.erase(it);
    }
    token->Complete(kOk, std::move(codes));
  }

  Clock::time_point LastWrite() const {
    return Clock::time_point(Clock::duration(last_write_.load(std::memory_order_relaxed)));
  }

  // Until the next keep-alive step is due: a ping, or the end of the wait for its answer.
  std::chrono::milliseconds KeepAliveWait(bool answers) const {
    if (keep_alive_ <= 0s) return 1h;
    auto due = LastWrite() + keep_alive_;
    if (answers && ping_sent_) due = std::min(due, std::max(*ping_sent_, life_) + ping_timeout_);
    return std::max(1ms, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()));
  }

  // The broker drops a client that sent nothing for 1.5 times the keep-alive: a PINGREQ goes out once
  // nothing was written for the keep-alive, whether or not an earlier one was answered yet (its answer may
  // wait behind a long message).
  Status PingIfDue(Clock::time_point now) {
    if (keep_alive_ <= 0s || now < LastWrite() + keep_alive_) return kOk;
    const std::string_view pieces[] = {packet::Pingreq()};
    if (auto st = Send(pieces); !st) return st;
    if (!ping_sent_) ping_sent_ = now;
    return kOk;
  }

  // On every pass of the read loop. The broker counts as gone only when nothing at all arrived for the
  // ping time-out since the first unanswered ping.
  Status KeepAlive(Clock::time_point now) {
    if (keep_alive_ <= 0s) return kOk;
    if (ping_sent_ && now >= std::max(*ping_sent_, life_) + ping_timeout_)
      return Fail("no answer to the keep-alive ping");
    return PingIfDue(now);
  }

  // While the receiver is full: nothing is read, so TCP holds the broker back, but pings still go out
  // when due. A thread that waits for the broker lets reading go on meanwhile (its answer must be read),
  // unless the receiver is capped. What arrived meanwhile waits in the stream, so the wait for a ping's
  // answer starts again afterwards.
  Status AwaitRoom() {
    const uint64_t held_at = *hold_;
    const auto go_on = [&]() REQUIRES(role_->mu) {
      return role_->resumes.load(std::memory_order_relaxed) != held_at || (role_->waiters > 0 && !capped_) ||
             !IsOpen();
    };
    bool waited = false;
    MutexLock lock(role_->mu);
    while (!go_on()) {
      lock.unlock();
      if (auto st = PingIfDue(Clock::now()); !st) return st;
      const auto wait = KeepAliveWait(false);
      lock.lock();
      waited = true;
      role_->room_cv.wait_for(lock, wait, go_on);
    }
    if (role_->resumes.load(std::memory_order_relaxed) != held_at) {
      hold_.reset();
      capped_ = false;
    }
    lock.unlock();
    if (waited) life_ = Clock::now();
    return kOk;
  }

  Status Handle(packet::Packet& p, uint64_t self) {
    switch (p.type) {
      case Type::kPublish: {
        const int qos = p.qos();
        const uint16_t id = p.packet_id;
        if (log_.On(log::Level::kDebug))
          log_.Write(log::Level::kDebug,
                     fmt::format("{} received PUBLISH topic={} qos={} id={} bytes={}", client_id_, p.topic,
                                 qos, id, p.discarded.value_or(p.payload.size())));
        const Type answer = qos == 1 ? Type::kPuback : Type::kPubrec;
        if (p.discarded) {
          // Too large to be taken: it is gone, so the broker may forget it; nothing is handed on.
          if (callbacks_.discarded) callbacks_.discarded(p.topic, *p.discarded);
          if (qos > 0) acks_->Owe(answer, id, true);
          return kOk;
        }
        // A QoS 2 message is handed on once; its copies sent again before the PUBREL are only answered.
        if ((qos < 2 || inbound_.insert(id).second) && callbacks_.message) {
          Message m;
          m.topic = std::move(p.topic);
          m.payload = std::move(p.payload);
          m.qos = qos;
          m.retained = p.retain();
          m.duplicate = p.dup();
          m.packet_id = id;
          Receipt receipt = qos == 0 ? Receipt() : Receipt(acks_, acks_->Owe(answer, id, false));
          const uint64_t resumes = role_->resumes.load(std::memory_order_acquire);
          // Taken in order while this thread still reads; the work it asks for runs with the role lent.
          const Taken taken = callbacks_.message(std::move(m), std::move(receipt));
          // A Resume after the callback's answer ends the hold, one before it does not.
          if (taken.full) hold_ = resumes;
          if (taken.full) capped_ = taken.capped;
          if (taken.work && callbacks_.work) return HandOn(self);
          return kOk;
        }
        if (qos > 0) acks_->Owe(answer, id, true);
        return kOk;
      }
      case Type::kPubrel: {
        auto id = packet::ParseAckId(p);
        if (!id) return std::unexpected(id.error());
        inbound_.erase(*id);
        acks_->Owe(Type::kPubcomp, *id, true);
        return kOk;
      }
      case Type::kPubrec: {
        auto id = packet::ParseAckId(p);
        if (!id) return std::unexpected(id.error());
        {
          MutexLock lock(state_mu_);
          auto it = pending_.find(*id);
          if (it != pending_.end() && it->second.kind == Kind::kPublish2) it->second.released = true;
        }
        return SendAck(Type::kPubrel, *id);
      }
      case Type::kPuback:
      case Type::kPubcomp:
      case Type::kUnsuback: {
        auto id = packet::ParseAckId(p);
        if (!id) return std::unexpected(id.error());
        Complete(*id, p.type);
        return kOk;
      }
      case Type::kSuback: {
        auto ack = packet::ParseSuback(p);
        if (!ack) return std::unexpected(ack.error());
        if (log_.On(log::Level::kDebug))
          log_.Write(log::Level::kDebug, fmt::format("{} received SUBACK id={}", client_id_, ack->packet_id));
        {
          // One return code for every filter of its SUBSCRIBE, in order: with fewer or more, no filter
          // can be told granted.
          MutexLock lock(state_mu_);
          auto it = pending_.find(ack->packet_id);
          if (it != pending_.end() && it->second.kind == Kind::kSubscribe &&
              ack->return_codes.size() != it->second.filters)
            return Fail(fmt::format("protocol error: SUBACK with {} return codes for {} filters",
                                    ack->return_codes.size(), it->second.filters));
        }
        Complete(ack->packet_id, Type::kSuback, std::move(ack->return_codes));
        return kOk;
      }
      case Type::kPingresp:
        ping_sent_.reset();
        return kOk;
      default:
        return Fail(fmt::format("protocol error: unexpected {} from the broker", TypeName(p.type)));
    }
  }

  // Runs the work callback with the reader role lent to it. A standby that took the role over meanwhile
  // reads on, and this thread is displaced (kErrDisplaced).
  Status HandOn(uint64_t self) {
    {
      MutexLock lock(role_->mu);
      role_->in_callback = true;
      role_->call_start = Clock::now();
      ++role_->calls;
      if (!role_->ticking) {
        role_->ticking = true;
        role_->cv.notify_all();
      }
      if (role_->standbys == 0) {
        try {
          ++role_->standbys;
          Spawn();
        } catch (const std::exception& e) {
          --role_->standbys;
          log_.Write(log::Level::kError,
                     fmt::format("{} cannot start a standby reader: {}", client_id_, e.what()));
        }
      }
    }
    std::optional<std::string> failure;
    try {
      callbacks_.work();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception in the message callback";
    }
    {
      MutexLock lock(role_->mu);
      if (role_->holder != self) return Fail(kErrDisplaced);
      role_->in_callback = false;
      role_->wanted = false;
    }
    if (failure) return Fail(*failure);
    return kOk;
  }

  // One worker thread: holds the reader role or waits for it, until reading is over.
  void WorkerMain(Worker* self) {
    MutexLock lock(role_->mu);
    while (true) {
      if (role_->holder != self->id && !AwaitRole(lock, self->id)) break;
      lock.unlock();
      const bool ended = HoldRole(self->id);
      if (ended) {
        try {
          Finish();
        } catch (...) {
          // Out of memory while telling of the end; the session is over either way.
        }
      }
      lock.lock();
      if (ended) break;
      // Displaced: a standby again, unless there are enough.
      if (role_->ended || role_->standbys >= kMaxStandbys) break;
      ++role_->standbys;
    }
    self->ended = true;
  }

  // A standby: waits until the holder's call has run kTakeOverAfter, or a waiter wants the reader, and
  // takes the role. False when reading is over, or when no call came for kStandbyIdle. Under role_->mu;
  // counted in role_->standbys.
  // While calls come it looks every kLookEvery (the holder does not wake it for each call), or, while
  // they come faster than one per kTakeOverAfter and a look finds one running, every kTakeOverAfter,
  // watching a call it finds running to its limit as it always did; after a look that found no new call it
  // sleeps until the next call wakes it, and looks a tick after that.
  bool AwaitRole(MutexLock& lock, uint64_t self) REQUIRES(role_->mu) {
    uint64_t calls_seen = role_->calls;
    Clock::time_point looked = Clock::now();
    bool fast = true;  // calls came faster than one per kTakeOverAfter at the last look
    while (true) {
      if (role_->ended) {
        --role_->standbys;
        return false;
      }
      const auto now = Clock::now();
      if (role_->in_callback && (role_->wanted || now - role_->call_start >= kTakeOverAfter)) break;
      if (role_->in_callback && (fast || role_->calls == calls_seen)) {
        role_->cv.wait_until(lock, role_->call_start + kTakeOverAfter);
      } else if (role_->ticking && role_->calls != calls_seen) {
        // Fast only while the holder was found busy: calls that come often but end at once leave it
        // reading nearly all the time, and looking every kTakeOverAfter beside them cost a system call
        // every few messages (two a look) for a backlog that could not form.
        fast = role_->in_callback &&
               static_cast<int64_t>(role_->calls - calls_seen) * kTakeOverAfter > now - looked;
        calls_seen = role_->calls;
        looked = now;
        role_->cv.wait_for(lock, fast ? kTakeOverAfter : kLookEvery);
      } else {
        // No call for a whole tick: sleep until the next one starts. A standby that no call needed for
        // kStandbyIdle ends, so an idle session keeps only its reader; the next call starts one again.
        role_->ticking = false;
        const uint64_t idle_from = role_->calls;
        if (!role_->cv.wait_for(lock, kStandbyIdle, [&]() REQUIRES(role_->mu) {
              return role_->ended || role_->in_callback || role_->calls != idle_from;
            })) {
          --role_->standbys;
          return false;
        }
        fast = false;
      }
    }
    --role_->standbys;
    role_->holder = self;
    role_->in_callback = false;
    role_->wanted = false;
    return true;
  }

  // Reads and handles what the broker sends while this thread holds the reader role. True when reading is
  // over (the session ended), false when a standby took the role over during a callback.
  bool HoldRole(uint64_t self) {
    try {
      while (true) {
        if (hold_) {
          if (auto st = AwaitRoom(); !st) return End(st.error()), true;
        }
        if (!IsOpen()) return true;
        if (next_decoded_ < decoded_.size()) {
          auto st = Handle(decoded_[next_decoded_++], self);
          if (!st && st.error().Is(kErrDisplaced)) return false;
          if (!st) return End(st.error()), true;
          continue;
        }
        decoded_.clear();
        next_decoded_ = 0;
        if (feed_error_) return End(*feed_error_), true;
        auto n = stream_->Read(std::span<char>(read_buf_.get(), kReadChunk), KeepAliveWait(true));
        if (!n) return End(n.error()), true;
        const auto now = Clock::now();
        if (*n > 0) {
          life_ = now;
          if (auto fed = decoder_.Feed(std::string_view(read_buf_.get(), *n), decoded_); !fed)
            feed_error_ = fed.error();
        }
        if (auto st = KeepAlive(now); !st) return End(st.error()), true;
      }
    } catch (const std::exception& e) {
      End(Error(e.what()));
    } catch (...) {
      End(Error("unknown exception on the MQTT reader thread"));
    }
    return true;
  }

  // Starts a worker thread and returns its id. Joins the workers that have ended.
  uint64_t Spawn() REQUIRES(role_->mu) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      it->thread.join();  // it has only to return
      it = workers_.erase(it);
    }
    Worker& w = workers_.emplace_back();
    w.id = ++worker_ids_;
    try {
      w.thread = std::thread([this, worker = &w] { WorkerMain(worker); });
    } catch (...) {
      workers_.pop_back();
      throw;
    }
    return w.id;
  }

  void Join() override {
    std::list<Worker> workers;
    {
      MutexLock lock(role_->mu);
      assert(std::none_of(workers_.begin(), workers_.end(),
                          [](const Worker& w) { return w.thread.get_id() == std::this_thread::get_id(); }) &&
             "a session must not be destroyed by its own callbacks");
      workers.splice(workers.end(), workers_);
    }
    for (auto& w : workers) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  // The reader's last steps: fail what still waits, report the loss unless the session was closed.
  void Finish() {
    std::unordered_map<uint16_t, Pending> pending;
    Error cause("connection lost");
    bool closing;
    {
      MutexLock lock(role_->mu);
      role_->ended = true;
    }
    role_->cv.notify_all();
    {
      MutexLock lock(state_mu_);
      open_.store(false, std::memory_order_release);
      pending.swap(pending_);
      if (cause_) cause = *cause_;
      closing = closing_;
      reader_done_ = true;
    }
    reader_cv_.notify_all();
    // After a loss the QoS 1 publishes kept go on to the next session, in the order they were sent; the
    // rest fail.
    std::vector<std::pair<uint64_t, Unacknowledged>> kept;
    size_t dropped = 0;
    for (auto& [id, p] : pending) {
      if (!closing && p.kind == Kind::kPublish1 && callbacks_.lost) {
        if (p.payload) {
          kept.emplace_back(p.seq, Unacknowledged{std::move(p.topic), *p.payload, p.retain, p.token});
          continue;
        }
        ++dropped;
      }
      p.token->Complete(Fail(cause));
    }
    if (closing) return;
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Unacknowledged> in_order;
    in_order.reserve(kept.size());
    for (auto& k : kept) in_order.push_back(std::move(k.second));
    log_.Write(log::Level::kError, fmt::format("{} connection lost: {}", client_id_, cause.message()));
    if (callbacks_.lost) {
      try {
        callbacks_.lost(cause, std::move(in_order), dropped);
      } catch (...) {
        // Nothing to tell it to; the session is over either way.
        for (auto& u : in_order) u.token->Complete(Fail(cause));
      }
    }
  }

  // Constant after construction.
  const std::chrono::seconds keep_alive_;
  const std::chrono::milliseconds ping_timeout_;
  const size_t max_resend_messages_;
  const size_t max_resend_bytes_;
  const std::string client_id_;
  const ClientLog log_;
  const std::unique_ptr<Stream> stream_;
  const Callbacks callbacks_;

  std::atomic<bool> open_{true};
  std::atomic<Clock::rep> last_write_{0};
  Mutex write_mu_;  // one packet on the stream at a time

  Mutex state_mu_;
  CondVar reader_cv_;
  std::unordered_map<uint16_t, Pending> pending_ GUARDED_BY(state_mu_);
  uint16_t next_id_ GUARDED_BY(state_mu_) = 0;
  uint64_t seq_ GUARDED_BY(state_mu_) = 0;       // operations registered so far
  size_t kept_count_ GUARDED_BY(state_mu_) = 0;  // QoS 1 publishes kept to be sent again
  size_t kept_bytes_ GUARDED_BY(state_mu_) = 0;  // their payloads' bytes
  std::optional<Error> cause_ GUARDED_BY(state_mu_);
  bool closing_ GUARDED_BY(state_mu_) = false;
  bool started_ GUARDED_BY(state_mu_) = false;      // the first worker runs
  bool reader_done_ GUARDED_BY(state_mu_) = false;  // reading is over: the stream is no longer used

  const std::shared_ptr<ReaderRole> role_ = std::make_shared<ReaderRole>();
  std::list<Worker> workers_ GUARDED_BY(role_->mu);
  uint64_t worker_ids_ GUARDED_BY(role_->mu) = 0;
  // The answers to what the broker sent, in order; a failed write ends the session.
  const std::shared_ptr<AckLine> acks_ = std::make_shared<AckLine>([this](std::string_view bytes) {
    const std::string_view pieces[] = {bytes};
    (void)Send(pieces);
  });

  // The reader role's own: used by one thread at a time, handed over under role_->mu. Not zeroed: a
  // read fills what it returns, and pages that no read has reached are never touched, so a connection
  // of small messages keeps only the first pages of the buffer in memory.
  const std::unique_ptr<char[]> read_buf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  packet::Decoder decoder_;
  std::vector<packet::Packet> decoded_;  // decoded and not yet handled (first: read with the CONNACK)
  size_t next_decoded_ = 0;
  std::optional<Error> feed_error_;             // the decoder's, after the packets decoded before it
  std::unordered_set<uint16_t> inbound_;        // QoS 2 messages handed on, PUBREL not yet seen
  std::optional<Clock::time_point> ping_sent_;  // the first ping not answered yet
  Clock::time_point life_;                      // when bytes last arrived
  std::optional<uint64_t> hold_;  // the receiver is full: reading waits for a Resume after this count
  bool capped_ = false;           // ... and takes nothing more, also for waiters
};

}  // namespace

Result<std::unique_ptr<Session>> Session::Open(const Options& options, const Address& address,
                                               std::chrono::steady_clock::time_point deadline,
                                               std::stop_token stop, Callbacks callbacks) {
  const ClientLog client_log(options.client_log, options.password);
  const TlsOptions* tls = options.tls ? &*options.tls : nullptr;
  auto stream = Dial(address, tls, deadline, stop, TcpKeepAlive(options.keep_alive));
  if (!stream) return std::unexpected(stream.error());

  packet::ConnectFields fields;
  fields.client_id = options.client_id;
  fields.clean_session = options.clean_session;
  fields.keep_alive_seconds =
      static_cast<uint16_t>(std::clamp<int64_t>(options.keep_alive.count(), 0, 65535));
  fields.will = options.will ? &*options.will : nullptr;
  if (options.username) {
    fields.username = *options.username;
    fields.password = options.password;
  }
  auto connect = packet::EncodeConnect(fields);
  if (!connect) return std::unexpected(connect.error());
  {
    const std::string_view pieces[] = {*connect};
    if (auto st = (*stream)->Write(pieces, std::max(1ms, Left(deadline))); !st)
      return std::unexpected(st.error());
  }
  client_log.Write(log::Level::kDebug,
                   fmt::format("{} sent CONNECT clean_session={} keep_alive={}", options.client_id,
                               options.clean_session ? 1 : 0, fields.keep_alive_seconds));

  packet::Decoder decoder(options.max_incoming_packet);
  std::vector<packet::Packet> packets;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);
  while (packets.empty()) {
    if (stop.stop_requested()) return Fail(kErrCanceled);
    const auto left = Left(deadline);
    if (left <= 0ms) return Fail("connect timed out waiting for CONNACK");
    auto n = (*stream)->Read(std::span<char>(buf.get(), kReadChunk), std::min(left, 50ms));
    if (!n) return std::unexpected(n.error());
    if (auto st = decoder.Feed(std::string_view(buf.get(), *n), packets); !st)
      return std::unexpected(st.error());
  }
  if (packets.front().type != Type::kConnack)
    return Fail(
        fmt::format("protocol error: {} from the broker before CONNACK", TypeName(packets.front().type)));
  auto ack = packet::ParseConnack(packets.front());
  if (!ack) return std::unexpected(ack.error());
  client_log.Write(log::Level::kDebug,
                   fmt::format("{} received CONNACK return_code={} session_present={}", options.client_id,
                               ack->return_code, ack->session_present ? 1 : 0));
  if (ack->return_code != 0) return Fail(ConnackRefusal(ack->return_code));
  packets.erase(packets.begin());

  auto session = std::make_unique<StreamSession>(options, std::move(*stream), std::move(decoder),
                                                 std::move(packets), std::move(callbacks));
  try {
    session->Start();
  } catch (const std::exception& e) {
    return Fail(fmt::format("cannot start the MQTT reader thread: {}", e.what()));
  }
  return std::unique_ptr<Session>(std::move(session));
}

}  // namespace zavo::mqtt
