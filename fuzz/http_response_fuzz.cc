// Fuzz target for the HTTP client's response reader.
//
// The first byte of the input chooses the request (bit 0: HEAD) and how many bytes the server's
// stream gives at each read (the other bits, plus one); the rest is what the server sends. The reader
// must end every response with a result or an error (never a crash, never more body than arrived, never
// a head over its limit), and give the same head, body and error whatever the size of the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/internal/response_reader.h"

namespace {

using zavo::http::internal::ResponseReader;

struct Outcome {
  std::string head;  // status line and headers, or the error
  std::string body;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

Outcome Run(std::string_view input, size_t piece, bool head_request) {
  size_t at = 0;
  ResponseReader reader(
      [&](std::span<char> buf) -> zavo::Result<size_t> {
        const size_t n = std::min({buf.size(), piece, input.size() - at});
        std::copy_n(input.data() + at, n, buf.data());
        at += n;
        return n;
      },
      1024);
  Outcome out;
  auto head = reader.ReadHead();
  if (!head) {
    out.error = head.error().message();
    return out;
  }
  Check(head->status >= 100 && head->status <= 999);
  size_t head_bytes = head->status_line.size();
  for (const auto& h : head->headers) head_bytes += h.name.size() + h.value.size();
  Check(head_bytes <= zavo::http::internal::kMaxHead);
  out.head = head->status_line;
  for (const auto& h : head->headers) out.head += "\n" + h.name + ": " + h.value;
  if (auto st = reader.BeginBody(*head, head_request); !st) {
    out.error = st.error().message();
    return out;
  }
  std::vector<zavo::http::Header> trailers;
  while (true) {
    auto piece_read = reader.NextBody(trailers);
    if (!piece_read) {
      out.error = piece_read.error().message();
      break;
    }
    if (piece_read->empty()) break;
    out.body.append(*piece_read);
    Check(out.body.size() <= input.size());
  }
  for (const auto& h : trailers) out.head += "\ntrailer " + h.name + ": " + h.value;
  // Whether the connection may be kept depends on what else has arrived, so it is not compared; it must
  // never be so after a failure.
  Check(!reader.reusable() || out.error.empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  const size_t piece = (data[0] >> 1) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome pieces = Run(input, piece, head_request);
  const Outcome whole = Run(input, input.size() + 1, head_request);
  Check(pieces == whole);
  return 0;
}
