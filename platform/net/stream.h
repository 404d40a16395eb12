// A connected byte stream of the suite's clients: TCP, TLS over TCP or a Unix socket (the MQTT client
// adds WebSocket on top). Made connected by the dial functions of platform/net/dial.h and closed by its
// destructor.
//
// One thread reads while at most one other thread writes at a time (the caller serialises writers); a
// read and a write may run at once. Shutdown may be called from any thread at any time: a read or write
// in progress returns with an error soon after, and so does every later call.
//
// Errors name what failed in plain words: "read: connection reset by peer", and kClosedByPeer when the
// peer ended the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::net {

// What every read and write returns once Shutdown has been called, so that a caller can tell its own
// close from a loss.
inline constexpr ErrorSentinel kErrStreamClosed{"use of closed network connection"};

// What a read returns when the peer has ended the stream, and what a TLS handshake the peer ended wraps;
// a stream may be made with a sentinel of its own that names its peer (the MQTT client's says "by the
// broker").
inline constexpr ErrorSentinel kClosedByPeer{"connection closed by the peer"};

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads what has arrived into buf (at most buf.size() bytes), waiting up to `wait` for the first byte.
  // Returns the number of bytes read, 0 when nothing arrived within `wait`. Fails at the end of the
  // stream (kClosedByPeer, or the stream's own sentinel), on a broken connection and after Shutdown
  // (kErrStreamClosed).
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) = 0;

  // Writes the pieces in order, as one stretch of the stream, waiting for room as long as it takes but
  // no longer than `timeout` in all. On failure (a broken connection, the time-out, Shutdown) part of it
  // may have gone out and the stream is of no further use.
  [[nodiscard]] virtual Status Write(std::span<const std::string_view> pieces,
                                     std::chrono::milliseconds timeout) = 0;

  // Writes as much of data as the stream takes within `wait` (waiting only while it takes nothing):
  // the count written, 0 when it took nothing in that time. For a writer that must look at something
  // else while a slow peer holds it up; after a 0 the next call must pass the same data again (a TLS
  // record may be half out). Fails as Write does; the default writes all of it as Write does.
  [[nodiscard]] virtual Result<size_t> WriteSome(std::string_view data, std::chrono::milliseconds wait) {
    const std::string_view pieces[] = {data};
    if (auto st = Write(pieces, wait); !st) return std::unexpected(st.error());
    return data.size();
  }

  // Says that nothing more will be written, after the last write: a WebSocket stream sends its close
  // frame (status 1000), waiting at most `timeout` for room, and refuses later writes; the other
  // transports have nothing to say. Called by the writer, like Write.
  virtual void EndWriting(std::chrono::milliseconds timeout) { (void)timeout; }

  // Ends the stream at once for both directions; reads and writes in progress return soon after.
  virtual void Shutdown() = 0;
};

}  // namespace zavo::net
