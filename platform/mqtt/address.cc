/*
 * Splits an MQTT address into scheme, transport, host, port and path, and supplies the port when
 * the address names none. ParseAddress works through the text from left to right and stops at the
 * first error, which ParseError reports with the address passed through RedactedUrl. The
 * lowercased scheme picks the transport, and PortOrDefault later relies on that choice.
 */
#include <fmt/format.h>

#include <cctype>
#include <string>

#include "platform/base/text.h"
#include "platform/mqtt/connection.h"

namespace zavo::mqtt {
namespace {

std::unexpected<Error> ParseError(std::string_view address, std::string_view reason) {
  return Fail(fmt::format("parse {}: {}", Quote(RedactedUrl(address)), reason));
}

bool ValidScheme(std::string_view s) {
  // The casts matter: isalpha and isalnum are undefined for a negative char, which a non-ASCII
  // byte can be.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

Transport TransportFor(std::string_view scheme) {
  if (scheme == "tcp" || scheme == "mqtt") return Transport::kTcp;
  // Tested before IsTlsScheme, which accepts wss too and would make it kTls, with default port
  // 8883 instead of 443.
  if (scheme == "wss") return Transport::kSecureWebSocket;
  if (IsTlsScheme(scheme)) return Transport::kTls;
  if (scheme == "ws") return Transport::kWebSocket;
  if (scheme == "unix") return Transport::kUnix;
  return Transport::kNone;
}

}  // namespace

bool IsTlsScheme(std::string_view scheme) {
  return scheme == "ssl" || scheme == "tls" || scheme == "wss" || scheme == "tcps" || scheme == "mqtts" ||
         scheme == "mqtt+ssl";
}

std::string Address::PortOrDefault() const {
  if (!port.empty()) return port;
  switch (transport) {
    case Transport::kTcp:
      return "1883";
    case Transport::kTls:
      return "8883";
    case Transport::kWebSocket:
      return "80";
    case Transport::kSecureWebSocket:
      return "443";
    case Transport::kUnix:
    case Transport::kNone:
      break;
  }
  return "";
}

Result<Address> ParseAddress(std::string_view address) {
  if (address.empty()) return ParseError(address, "empty url");
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) return ParseError(address, "net/url: invalid control character in URL");
  }
  Address out;
  if (address.front() == '/') {  // an absolute path: valid, but no network transport
    out.path = std::string(address);
    return out;
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return ParseError(address, "missing protocol scheme");
  std::string_view scheme = address.substr(0, colon);
  if (!ValidScheme(scheme)) {
    // Like a relative reference whose first segment holds a colon.
    if (scheme.find('/') == std::string_view::npos)
      return ParseError(address, "first path segment in URL cannot contain colon");
    return ParseError(address, "missing protocol scheme");
  }
  out.scheme = ToLower(scheme);
  out.transport = TransportFor(out.scheme);
  std::string_view rest = address.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    out.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view hostport = authority;
    // Brackets keep an IPv6 host's colons apart from the port's: "[::1]:1883" gives host "::1" and
    // port "1883".
    if (hostport.starts_with('[')) {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return ParseError(address, "missing ']' in host");
      out.host = std::string(hostport.substr(1, close - 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':')
          return ParseError(address, fmt::format("invalid port {} after host", Quote(after)));
        out.port = std::string(after.substr(1));
      }
    } else {
      size_t pc = hostport.rfind(':');
      if (pc != std::string_view::npos) {
        out.port = std::string(hostport.substr(pc + 1));
        hostport = hostport.substr(0, pc);
      }
      out.host = std::string(hostport);
    }
    for (char c : out.port) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return ParseError(address, fmt::format("invalid port {} after host", Quote(":" + out.port)));
    }
  } else {
    // Without "//" the host stays empty: "unix:/run/m.sock" keeps "/run/m.sock" as path.
    out.path = std::string(rest);
  }
  return out;
}

}  // namespace zavo::mqtt
