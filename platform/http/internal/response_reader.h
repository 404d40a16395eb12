// Reading an HTTP/1.1 response off a connection: the head (status line and header fields), the body as
// its framing says (Content-Length, chunked with trailers, until the connection closes, or none), and
// whether the connection may carry another exchange afterwards. Not part of the client's contract; apart
// so that it can be fuzzed.
//
// Bounds: a head of at most kMaxHead bytes (each of its lines, and each chunk-size or trailer line, counts
// toward that), at most kMaxFields header fields. Anything malformed is an error, never a guess.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/client.h"

namespace zavo::http::internal {

inline constexpr size_t kMaxHead = 256 * 1024;
inline constexpr size_t kMaxFields = 500;

struct Head {
  int status = 0;
  int minor_version = 1;  // HTTP/1.<minor>
  std::string status_line;
  std::vector<Header> headers;
};

// "server response headers exceeded <kMaxHead> bytes; aborted".
[[nodiscard]] std::unexpected<Error> HeadTooLarge();

// A byte that may stand in a token (a method or a header field name): a visible ASCII character other
// than a separator.
[[nodiscard]] bool IsTokenChar(char c);

// Whether s holds a control character other than a tab (a line end among them).
[[nodiscard]] bool HasCtl(std::string_view s);

// Whether every byte of s is an ASCII digit (true for an empty s). Unlike isdigit, defined for every
// byte of what a peer sends.
[[nodiscard]] constexpr bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a complete head: the status line and the header lines, each ending in "\n" or "\r\n", without
// the empty line that ends it.
[[nodiscard]] Result<Head> ParseHead(std::string_view block);

class ResponseReader {
 public:
  // Reads up to buf.size() bytes into buf, waiting as long as the exchange allows: the count, 0 at the
  // end of the stream, or an error (a time-out, a stop, a broken connection).
  using Pull = std::function<Result<size_t>(std::span<char> buf)>;

  // buffer_size: how much one pull asks for (a body is handed over in pieces of at most this size).
  ResponseReader(Pull pull, size_t buffer_size);

  // The next final head: 1xx heads before it are read and passed over. Errors: "EOF" when the stream
  // ended before a byte of the response, "unexpected EOF" inside the head, "malformed HTTP response
  // ...", "server response headers exceeded ... bytes; aborted", and a 101 (never asked for).
  [[nodiscard]] Result<Head> ReadHead();

  // Sets up reading the body of that head; head_request: the request was HEAD (no body follows).
  // Refused: Transfer-Encoding together with Content-Length, "chunked" twice, an empty coding list.
  // Transfer-Encoding in an HTTP/1.0 answer is read, but the connection is not kept.
  [[nodiscard]] Status BeginBody(const Head& head, bool head_request);

  // The next piece of the body; empty at its end. Trailer fields of a chunked body are added to
  // `trailers`. Errors: "transfer closed with N bytes remaining to read" when the stream ends inside a
  // Content-Length body, "unexpected EOF" inside a chunked one, "malformed chunked encoding".
  [[nodiscard]] Result<std::string_view> NextBody(std::vector<Header>& trailers);

  // Whether any byte of the response has arrived.
  [[nodiscard]] bool received_any() const { return received_any_; }
  // True once the whole body was read, its framing allows another exchange on the connection and
  // nothing beyond it has arrived.
  [[nodiscard]] bool reusable() const;

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };
  // Pulls more bytes behind what is buffered; 0 at the end of the stream.
  [[nodiscard]] Result<size_t> Fill();
  // The next line of a head or of chunked framing (without its line end), within the head budget.
  [[nodiscard]] Result<std::string_view> Line(size_t& budget, bool in_head);
  [[nodiscard]] Status ReadTrailers(std::vector<Header>& trailers);

  Pull pull_;
  size_t buffer_size_;
  // Bytes pulled and not yet taken: data_[begin_, end_) of cap_.
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool received_any_ = false;
  bool eof_ = false;
  Framing framing_ = Framing::kNone;
  int64_t left_ = 0;         // of the Content-Length body, or of the current chunk
  bool chunk_data_ = false;  // inside a chunk's data (else before a chunk-size line)
  bool done_ = false;
  bool keep_alive_ = false;
  bool crlf_pending_ = false;  // a chunk's data was handed over; the line end after it is still to read
};

}  // namespace zavo::http::internal
