/*
 * Runs one TLS dial against the address and turns a failure back into the certificate reason by
 * searching the error text.
 */
#include "platform/mqtt/tls_probe.h"

#include "platform/mqtt/stream.h"

namespace zavo::mqtt {

std::optional<std::string> CertificateRefusal(const Address& address, const TlsOptions* tls,
                                              std::chrono::milliseconds timeout, std::stop_token stop) {
  // The handshake alone: a WebSocket address is probed without its upgrade.
  Address probe = address;
  probe.port = address.PortOrDefault();
  probe.transport = "ssl";
  auto stream = Dial(probe, tls, std::chrono::steady_clock::now() + timeout, std::move(stop));
  if (stream) return std::nullopt;
  // Has to match the wording in Dial's error. The text after it, such as "hostname mismatch", is
  // returned; an error without it gives nullopt.
  constexpr std::string_view kRefused = "server certificate refused: ";
  const std::string& text = stream.error().message();
  const size_t at = text.find(kRefused);
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + kRefused.size());
}

}  // namespace zavo::mqtt
