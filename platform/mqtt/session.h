// One MQTT 3.1.1 client session: one stream to the broker, from CONNECT until the stream ends.
//
// A Session is opened connected (CONNECT sent, CONNACK accepted) and never reconnects; the connection
// above it makes a new one after a loss. Writes go out on the calling thread, straight onto the stream
// (one packet at a time, whole), so a publish costs no hand-over to another thread; a stream that has no
// room makes the writer wait (back-pressure), at most the write time-out, after which the session ends.
// The session's reader thread reads and decodes what the broker sends, answers acknowledgements and
// keep-alive, completes the tokens of operations waiting for the broker, and hands each received
// PUBLISH to the message callback, on that same thread: a message costs no hand-over either.
//
// The message callback takes each message in arrival order while its thread still reads, so it must be
// quick; it may ask for work to be done next on that thread (the connection hands the message to its
// handlers there). While that work runs nobody reads, so the reader role is only lent to it: a standby
// thread of the session takes the role over once the work has run a couple of milliseconds (within
// about 20 ms: while calls keep coming the standby looks that often rather than being woken for each
// one), or at once when any thread starts waiting for the broker (a token, Close). The work may therefore
// wait, also for this session's own tokens; messages read meanwhile reach the message callback on the
// thread that took over, while the work goes on.
//
// Acknowledgements: a QoS 1 or 2 message comes with a Receipt, and its PUBACK or PUBREC goes out once the
// receiver acknowledges the receipt (when it hands the message on), not when it is read. Every answer to
// what the broker sent (PUBACK, PUBREC, PUBCOMP) goes out in the order of the packets it answers, so an
// answer waits for the receipts of earlier messages.
//
// Back-pressure: the message callback may say that the receiver is full. The session then reads nothing
// more (TCP holds the broker back) until Resume, except while a thread waits for this session's broker
// (a token, Close), whose answer must be read; once the callback says the receiver is capped, not even
// then. Meanwhile it still sends PINGREQ when due, so the broker never sees it fall silent; the answers
// wait in the stream, so the wait for them starts again once reading goes on.
//
// Keep-alive: PINGREQ goes out whenever nothing was written for the keep-alive interval, checked on every
// pass of the read loop; the session ends with "no answer to the keep-alive ping" only when nothing at
// all arrived for the ping time-out after a ping went out (bytes still arriving count as life).
//
// Thread-safety: every operation may be called from any thread, also from the callbacks (Close
// included). The session must not be destroyed from its own callbacks: its destructor waits for the
// calls still running.
//
// The password is sent to the broker and never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/mqtt/connection.h"

namespace zavo::mqtt {

class ReaderRole;
class AckLine;

// What a received QoS 1 or 2 message owes the broker: its acknowledgement, sent once Acknowledge is called
// (and the receipts of the messages before it were). Empty for QoS 0. Any thread; once.
class Receipt {
 public:
  Receipt() = default;
  Receipt(std::shared_ptr<AckLine> line, uint64_t seq) : line_(std::move(line)), seq_(seq) {}
  void Acknowledge();

 private:
  std::shared_ptr<AckLine> line_;
  uint64_t seq_ = 0;
};

// The outcome of one operation that waits for the broker.
class Token {
 public:
  Token() = default;
  // A waiter calls the session's reader in when the reader is busy in a callback.
  explicit Token(std::weak_ptr<ReaderRole> reader) : reader_(std::move(reader)) {}

  // Waits up to timeout; true once the operation ended (well or not).
  [[nodiscard]] bool WaitFor(std::chrono::milliseconds timeout);
  // After the end: ok, or why it failed (the session ended first, say).
  [[nodiscard]] Status result();
  // A SUBSCRIBE's return codes from its SUBACK, one per filter.
  [[nodiscard]] std::vector<uint8_t> return_codes();

  void Complete(Status status, std::vector<uint8_t> codes = {});

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Status status_ GUARDED_BY(mu_);
  std::vector<uint8_t> codes_ GUARDED_BY(mu_);
  const std::weak_ptr<ReaderRole> reader_;
};

// A QoS 1 publish whose PUBACK had not come when its session ended, kept to be sent again on the next
// session (as a new publish), with the token its sender may still wait on.
struct Unacknowledged {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::shared_ptr<Token> token;
};

class Session {
 public:
  // What the message callback made of a message.
  struct Taken {
    bool work = false;    // call `work` next on this thread (always, also when the session ends meanwhile)
    bool full = false;    // the receiver is full: read nothing more until Resume, except for waiters
    bool capped = false;  // the receiver is past what it takes also for waiters: nothing until Resume
  };
  struct Callbacks {
    // Each received message with its receipt, in arrival order, one at a time, on the thread that reads:
    // must not wait.
    std::function<Taken(Message&&, Receipt&&)> message;
    // With the reader role lent: may run long and wait.
    std::function<void()> work;
    // A PUBLISH over Options::max_incoming_packet, read through and thrown away (and acknowledged as
    // its QoS asks): its topic and the size of its payload. On the thread that reads: must not wait.
    std::function<void(const std::string& topic, size_t bytes)> discarded;
    // Once, when the session ends by itself (a broken stream, a protocol error, a missed keep-alive
    // answer), with the cause and the QoS 1 publishes still unacknowledged that it kept (in the order
    // they were sent; their tokens not completed), and the number it could not keep (past
    // Options::max_resend_messages or max_resend_bytes; their tokens failed). Not called after Close,
    // which fails every token.
    std::function<void(const Error&, std::vector<Unacknowledged> kept, size_t dropped)> lost;
  };

  // Dials, sends CONNECT and waits for CONNACK, all before the deadline. A refused CONNACK fails with the
  // refusal's sentinel (kRefusedBadCredentials, ...); other failures carry the stream's or the protocol's
  // error ("connect timed out" at the deadline; kErrCanceled after a stop request).
  [[nodiscard]] static Result<std::unique_ptr<Session>> Open(const Options& options, const Address& address,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             std::stop_token stop, Callbacks callbacks);

  virtual ~Session() = default;

  [[nodiscard]] virtual bool IsOpen() const = 0;
  // Sends a PUBLISH. QoS 0: the token is complete once it was written. QoS 1 and 2: once the broker
  // acknowledged it (PUBACK, PUBCOMP). Fails at once when the session has ended or the write fails.
  [[nodiscard]] virtual Result<std::shared_ptr<Token>> Publish(std::string_view topic,
                                                               std::string_view payload, int qos,
                                                               bool retain) = 0;
  // The same, taking the payload over: a QoS 1 payload is then kept for a resend without a copy. This
  // default publishes it as Publish does.
  [[nodiscard]] virtual Result<std::shared_ptr<Token>> PublishTaking(std::string_view topic,
                                                                     std::string&& payload, int qos,
                                                                     bool retain) {
    return Publish(topic, std::string_view(payload), qos, retain);
  }
  // As PublishTaking, for a publish the connection holds on to while its link is down: on failure the
  // payload is the caller's again (back in `payload`), unless the session kept it to be sent again after
  // its loss (`kept` is then true).
  [[nodiscard]] virtual Result<std::shared_ptr<Token>> PublishOrHandBack(std::string_view topic,
                                                                         std::string& payload, int qos,
                                                                         bool retain, bool& kept) = 0;
  // Sends a publish that an ended session kept, again as a new QoS 1 publish, whose token completes with
  // the PUBACK. True once this session took it (a failed write ends the session, which hands it on with
  // its loss); false when the session had ended: `publish` stays the caller's.
  [[nodiscard]] virtual bool Resend(Unacknowledged& publish) = 0;
  // Sends a SUBSCRIBE; the token completes with the SUBACK's return codes.
  [[nodiscard]] virtual Result<std::shared_ptr<Token>> Subscribe(const std::vector<Filter>& filters) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Token>> Unsubscribe(
      const std::vector<std::string>& filters) = 0;
  // The publishes still waiting for their acknowledgement.
  [[nodiscard]] virtual std::vector<std::shared_ptr<Token>> PendingPublishes() = 0;
  // The receiver has room again after a message callback said it was full: reading goes on.
  virtual void Resume() = 0;
  // Sends DISCONNECT (when still open; behind a write in progress only if that one ends within a
  // second, else the stream ends under it), ends the stream and waits until reading has stopped: no
  // callback starts after it returned. Calls still running go on. Tokens still waiting fail. The lost
  // callback is not called. Idempotent.
  virtual void Close() = 0;
  // True once every thread of the session has returned (Close called, no call running): destroying it
  // then waits for nothing.
  [[nodiscard]] virtual bool Finished() = 0;
  // After Close: waits for the calls still running and for every thread of the session. Never from one
  // of them. The destructor closes and joins.
  virtual void Join() = 0;
};

}  // namespace zavo::mqtt
