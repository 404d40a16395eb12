#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/mqtt/stream_io.h"

namespace zavo::mqtt::internal {
namespace {

using namespace std::chrono_literals;

// WebSocket over a TCP or TLS stream.
constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
                  kOpPong = 0xa;
// The largest MQTT packet with its fixed header: no frame of the broker's needs more.
constexpr uint64_t kMaxFramePayload = 268435455 + 5;
// Masked payload is written out in pieces of this size.
constexpr size_t kMaskChunk = 64 * 1024;
// How long the reader gives a pong or a close answer to go out. A writer that comes meanwhile waits for
// it, so this is also the most by which a write can overrun its own time-out.
constexpr auto kControlTimeout = 1s;

// XORs data with the mask key, the key's first byte standing at stream offset `offset`.
void Mask(char* data, size_t n, const uint8_t key[4], uint64_t offset) {
  uint8_t k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  uint64_t word;
  std::memcpy(&word, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= word;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ k[i % 8]);
}

class WebSocketStream : public Stream {
 public:
  WebSocketStream(std::unique_ptr<Stream> inner, std::string leftover)
      : inner_(std::move(inner)), in_(std::move(leftover)) {}

  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) override {
    if (buf.empty()) return 0;
    const auto deadline = Clock::now() + wait;
    while (true) {
      if (closed_) return Fail(kClosedByBroker);
      if (left_ > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
        if (in_pos_ < in_.size()) {
          const size_t n = std::min(want, in_.size() - in_pos_);
          std::memcpy(buf.data(), in_.data() + in_pos_, n);
          in_pos_ += n;
          left_ -= n;
          Compact();
          return n;
        }
        // Straight into the caller's buffer: a big payload is not copied twice.
        auto n = inner_->Read(buf.first(want), Left(deadline));
        if (!n) return std::unexpected(n.error());
        left_ -= *n;
        return *n;
      }
      auto header = ParseHeader();
      if (!header) return std::unexpected(header.error());
      if (!header->complete) {
        auto more = Fill(deadline);
        if (!more) return std::unexpected(more.error());
        if (*more == 0) return 0;
        continue;
      }
      const uint8_t op = header->opcode;
      if (op == kOpBinary || op == kOpContinuation) {
        // A continuation belongs to a message begun by a data frame without FIN; a new data frame
        // must wait until that message is complete.
        if (op == kOpContinuation && !in_message_) {
          closed_ = true;
          return Fail("read: WebSocket continuation frame without a message begun");
        }
        if (op == kOpBinary && in_message_) {
          closed_ = true;
          return Fail("read: WebSocket data frame inside a fragmented message");
        }
        in_message_ = !header->fin;
        in_pos_ += header->size;
        left_ = header->length;
        Compact();
        continue;
      }
      // A control frame: taken whole before it is acted on.
      if (in_.size() - in_pos_ < header->size + header->length) {
        auto more = Fill(deadline);
        if (!more) return std::unexpected(more.error());
        if (*more == 0) return 0;
        continue;
      }
      std::string payload = in_.substr(in_pos_ + header->size, static_cast<size_t>(header->length));
      in_pos_ += header->size + static_cast<size_t>(header->length);
      Compact();
      if (op == kOpPing) {
        QueueControl(kOpPong, std::move(payload));
      } else if (op == kOpClose) {
        // Answer with the broker's status code, as the protocol asks, and end here. A one-byte body
        // holds no status code: the answer then carries none.
        closed_ = true;
        QueueControl(kOpClose, payload.size() >= 2 ? payload.substr(0, 2) : std::string());
        return Fail(kClosedByBroker);
      }
      // A pong needs nothing.
    }
  }

  Status Write(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    Status st;
    {
      std::lock_guard lock(write_mu_);
      // After a close frame the protocol allows no more data.
      if (close_sent_) return Fail(kErrStreamClosed);
      st = SendFrame(kOpBinary, pieces, deadline);
      if (st) st = SendControls(deadline);
    }
    FlushControls();
    return st;
  }

  // The client's side of the closing handshake; the broker answers with its own close frame, which
  // ends the reading. A close frame already sent (the answer to the broker's) is not sent again.
  void EndWriting(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(write_mu_);
    if (close_sent_) return;
    close_sent_ = true;
    static constexpr char kNormalClosure[] = {'\x03', '\xe8'};  // status 1000
    const std::string_view payload[] = {std::string_view(kNormalClosure, sizeof kNormalClosure)};
    (void)SendFrame(kOpClose, payload, Clock::now() + timeout);
  }

  void Shutdown() override { inner_->Shutdown(); }

 private:
  struct Header {
    bool complete = false;
    bool fin = false;
    uint8_t opcode = 0;
    size_t size = 0;  // of the header itself
    uint64_t length = 0;
  };

  // The header of the next frame in in_, checked against what the broker may send.
  Result<Header> ParseHeader() const {
    Header h;
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + in_pos_);
    const size_t avail = in_.size() - in_pos_;
    if (avail < 2) return h;
    const bool fin = (p[0] & 0x80) != 0;
    h.fin = fin;
    h.opcode = p[0] & 0x0f;
    if ((p[0] & 0x70) != 0) return Fail("read: WebSocket frame with reserved bits set");
    if ((p[1] & 0x80) != 0) return Fail("read: masked WebSocket frame from the broker");
    const uint8_t len7 = p[1] & 0x7f;
    h.size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (avail < h.size) return h;
    if (len7 < 126) {
      h.length = len7;
    } else {
      for (size_t i = 2; i < h.size; ++i) h.length = (h.length << 8) | p[i];
    }
    switch (h.opcode) {
      case kOpBinary:
      case kOpContinuation:
        if (h.length > kMaxFramePayload)
          return Fail(fmt::format("read: WebSocket frame of {} bytes is too large", h.length));
        break;
      case kOpClose:
      case kOpPing:
      case kOpPong:
        if (!fin || h.length > 125) return Fail("read: malformed WebSocket control frame");
        break;
      case kOpText:
        return Fail("read: WebSocket text frame from the broker");
      default:
        return Fail(fmt::format("read: WebSocket frame with unknown opcode {}", h.opcode));
    }
    h.complete = true;
    return h;
  }

  // Reads more of the stream into in_; 0 when nothing came before the deadline.
  Result<size_t> Fill(Clock::time_point deadline) {
    constexpr size_t kChunk = 16 * 1024;
    const size_t old = in_.size();
    in_.resize(old + kChunk);
    auto n = inner_->Read(std::span<char>(in_.data() + old, kChunk), Left(deadline));
    in_.resize(old + (n ? *n : 0));
    return n;
  }

  void Compact() {
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
      if (in_.capacity() > 4 * kMaskChunk) std::string().swap(in_);
    } else if (in_pos_ >= kMaskChunk) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
  }

  // One frame of the pieces, masked with a fresh key. Called with write_mu_ held.
  Status SendFrame(uint8_t opcode, std::span<const std::string_view> pieces, Clock::time_point deadline) {
    uint64_t total = 0;
    for (const auto& p : pieces) total += p.size();
    uint8_t key[4];
    if (::RAND_bytes(key, sizeof key) != 1) {
      ::ERR_clear_error();
      return Fail("write: no random bytes for the WebSocket mask");
    }
    out_.clear();
    out_.push_back(static_cast<char>(0x80 | opcode));
    if (total < 126) {
      out_.push_back(static_cast<char>(0x80 | total));
    } else if (total <= 0xffff) {
      out_.push_back(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(total >> shift));
    } else {
      out_.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(total >> shift));
    }
    out_.append(reinterpret_cast<const char*>(key), sizeof key);
    uint64_t offset = 0;
    for (std::string_view p : pieces) {
      while (!p.empty()) {
        const size_t take = std::min(p.size(), kMaskChunk - std::min(kMaskChunk, out_.size()));
        if (take == 0) {
          ZAVO_RETURN_IF_ERROR(Flush(deadline));
          continue;
        }
        const size_t at = out_.size();
        out_.append(p.substr(0, take));
        Mask(out_.data() + at, take, key, offset);
        offset += take;
        p.remove_prefix(take);
      }
    }
    ZAVO_RETURN_IF_ERROR(Flush(deadline));
    if (out_.capacity() > 2 * kMaskChunk) std::string().swap(out_);
    return kOk;
  }

  Status Flush(Clock::time_point deadline) {
    const std::string_view piece[] = {out_};
    auto st = inner_->Write(piece, Left(deadline));
    out_.clear();
    return st;
  }

  // Sends the control frames the reader has queued. Called with write_mu_ held.
  Status SendControls(Clock::time_point deadline) {
    while (true) {
      std::pair<uint8_t, std::string> frame;
      {
        std::lock_guard lock(control_mu_);
        if (controls_.empty()) return kOk;
        frame = std::move(controls_.front());
        controls_.erase(controls_.begin());
      }
      if (frame.first == kOpClose) {
        if (close_sent_) continue;
        close_sent_ = true;
      }
      const std::string_view payload[] = {frame.second};
      ZAVO_RETURN_IF_ERROR(SendFrame(frame.first, payload, deadline));
    }
  }

  // Sends what is queued unless a write is under way, whose writer then sends it.
  void FlushControls() {
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (lock.owns_lock()) (void)SendControls(Clock::now() + kControlTimeout);
  }

  void QueueControl(uint8_t opcode, std::string payload) {
    {
      std::lock_guard lock(control_mu_);
      controls_.emplace_back(opcode, std::move(payload));
    }
    FlushControls();
  }

  const std::unique_ptr<Stream> inner_;
  // The reader's own.
  std::string in_;  // received bytes not yet handed out, from in_pos_ on
  size_t in_pos_ = 0;
  uint64_t left_ = 0;        // payload bytes of the current data frame still to come
  bool in_message_ = false;  // a data frame without FIN came: continuations follow
  bool closed_ = false;
  // One frame at a time goes out: the writer's, or a control frame of the reader's.
  std::mutex write_mu_;
  std::string out_;          // guarded by write_mu_
  bool close_sent_ = false;  // guarded by write_mu_
  std::mutex control_mu_;
  std::vector<std::pair<uint8_t, std::string>> controls_;  // guarded by control_mu_
};

}  // namespace

std::unique_ptr<Stream> NewWebSocketStream(std::unique_ptr<Stream> inner, std::string leftover) {
  return std::make_unique<WebSocketStream>(std::move(inner), std::move(leftover));
}

}  // namespace zavo::mqtt::internal
