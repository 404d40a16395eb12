/*
 * Turns a connected stream into a WebSocket stream that carries MQTT. A random key goes out in an
 * HTTP/1.1 GET, the answer is gathered until its blank line, and its head must pass a series of
 * checks before the stream is wrapped. Any failure returns an error and destroys the stream that
 * was passed in.
 */
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/text.h"
#include "platform/mqtt/stream_io.h"
#include "platform/tls/load.h"

namespace zavo::mqtt::internal {
namespace {

using namespace std::chrono_literals;

// The most a header of the broker's answer to the upgrade may take.
constexpr size_t kMaxUpgradeResponse = 16 * 1024;

// The value of the header field `name` in an HTTP head, nullopt when absent.
std::optional<std::string_view> HeaderField(std::string_view head, std::string_view name) {
  std::string_view line;
  NextLine(head, line);  // the status line
  while (NextLine(head, line)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    // Only the first colon splits, so a value may hold colons itself. The first matching field
    // wins, and the view returned points into `head`.
    if (colon != std::string_view::npos && EqualFold(TrimSpace(line.substr(0, colon)), name))
      return TrimSpace(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Compares whole list items without regard to case: "keep-alive, Upgrade" has the token "upgrade".
bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view t : Split(list, ',')) {
    if (EqualFold(TrimSpace(t), token)) return true;
  }
  return false;
}

}  // namespace

// RFC 6455 hashes the key as its base64 text, not the 16 bytes behind it, joined to this fixed
// GUID. The 20-byte digest encodes to 28 characters.
std::string WebSocketAccept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::unique_ptr<Stream>> UpgradeWebSocket(std::unique_ptr<Stream> inner, const Address& a,
                                                 Clock::time_point deadline, std::stop_token stop) {
  const std::string what = "WebSocket upgrade with " + HostPort(a.host, a.PortOrDefault());
  if (auto loaded = tls::LoadCrypto(); !loaded) return Fail(what + ": " + loaded.error().message());
  unsigned char nonce[16];
  if (::RAND_bytes(nonce, sizeof nonce) != 1) {
    ::ERR_clear_error();
    return Fail(what + ": no random bytes for the key");
  }
  const std::string key = EncodeBase64(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  // A fragment is never sent to a server: "mqtt?x=1#top" is requested as "/mqtt?x=1".
  std::string path = a.path.substr(0, a.path.find('#'));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  // An IPv6 address needs brackets even without a port: "::1" becomes "[::1]".
  const std::string host = a.port.empty()
                               ? (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host)
                               : HostPort(a.host, a.port);
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n",
      path, host, key);
  const std::string_view pieces[] = {request};
  if (auto st = inner->Write(pieces, Left(deadline)); !st) return Fail(st.error().Wrap(what));

  std::string response;
  size_t end;
  // The search comes first, so a head that is complete counts even if the deadline has just
  // passed.
  while ((end = response.find("\r\n\r\n")) == std::string::npos) {
    if (stop.stop_requested()) return Fail(kErrCanceled);
    const auto left = Left(deadline);
    if (left <= 0ms) return TimedOut(what);
    if (response.size() >= kMaxUpgradeResponse) return Fail(what + ": response header too large");
    const size_t old = response.size();
    // Grows the buffer for the read, then cuts it back to what arrived; otherwise the next search
    // and `old` would take in the padding.
    response.resize(kMaxUpgradeResponse);
    auto n = inner->Read(std::span<char>(response.data() + old, response.size() - old),
                         std::min(left, std::chrono::milliseconds(kStopSlice)));
    response.resize(old + (n ? *n : 0));
    if (!n) return Fail(n.error().Wrap(what));
  }
  // Keeps the line break of the last field and drops the blank line.
  const std::string_view head(response.data(), end + 2);
  const std::string_view status = head.substr(0, head.find("\r\n"));
  const auto fields = Split(status, ' ');
  if (fields.size() < 2 || !fields[0].starts_with("HTTP/1.") || fields[1] != "101")
    return Fail(fmt::format("{}: unexpected response {}", what, Quote(Excerpt(status, 128))));
  const auto upgrade = HeaderField(head, "Upgrade");
  const auto connection = HeaderField(head, "Connection");
  if (!upgrade || !EqualFold(*upgrade, "websocket") || !connection || !HasToken(*connection, "upgrade"))
    return Fail(what + ": the response does not upgrade the connection to WebSocket");
  // A missing field compares unequal too, and base64 needs the exact case.
  if (HeaderField(head, "Sec-WebSocket-Accept") != WebSocketAccept(key))
    return Fail(what + ": wrong Sec-WebSocket-Accept in the response");
  // An answer that names no subprotocol is accepted.
  if (const auto protocol = HeaderField(head, "Sec-WebSocket-Protocol"); protocol && *protocol != "mqtt")
    return Fail(fmt::format("{}: the server chose the subprotocol {}", what, Quote(Excerpt(*protocol, 64))));
  if (HeaderField(head, "Sec-WebSocket-Extensions"))
    return Fail(what + ": the server chose an extension that was not offered");
  // Bytes read past the head are already gone from `inner`, so they are handed on as the start of
  // the WebSocket data.
  return NewWebSocketStream(std::move(inner), response.substr(end + 4));
}

}  // namespace zavo::mqtt::internal
