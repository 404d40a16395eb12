// Why a TLS broker's certificate was refused, in the TLS library's own words.
//
// The MQTT library reports every failed TLS handshake as "TCP/TLS connect failure", which tells a user
// nothing they can act on. After such a failure the connection runs one handshake of its own against the
// same address with the same trust store and the same host name check, and adds the verification
// reason the TLS library gives ("certificate has expired", "hostname mismatch", "self-signed
// certificate", "unable to get local issuer certificate", ...) to the connect error.
//
// Thread-safety: the function keeps no state and may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/mqtt/connection.h"

namespace zavo::mqtt {

// Connects to the address's host and port (or the transport's default port), runs a TLS handshake that
// trusts tls->ca_file (the system's store when absent or empty) and checks the host name, and returns
// the reason the server's certificate failed verification. nullopt when the certificate passes, or when
// the probe cannot tell (no TCP connection, a handshake failing for another reason, the time-out or a
// stop request). Sends nothing beyond the handshake.
[[nodiscard]] std::optional<std::string> CertificateRefusal(const Address& address, const TlsOptions* tls,
                                                            std::chrono::milliseconds timeout,
                                                            std::stop_token stop = {});

}  // namespace zavo::mqtt
