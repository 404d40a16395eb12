// The TLS settings every client connection of the suite makes, HTTPS and MQTT alike: TLS 1.2 at least
// (1.3 where the server speaks it), for TLS 1.2 only the cipher suites without a known weakness (ECDHE
// key exchange with an AEAD cipher; the TLS 1.3 suites are all of that kind), the server's chain always
// verified, and its certificate always checked against the host name or IP address that was dialled.
//
// The client streams of platform/net, under MQTT and HTTP alike, apply these to their OpenSSL objects with
// ApplyClientDefaults and CheckPeerName. Thread-safe; nothing here holds state.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/base/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace zavo::tls {

// A cipher suite by its IANA number, and its OpenSSL name for TLS 1.2 (null for a TLS 1.3 suite, which
// OpenSSL configures apart).
struct CipherSuite {
  uint16_t id;
  const char* tls12_name;
};

// The suites without a known weakness: the TLS 1.3 ones first, then the TLS 1.2 ECDHE suites with AEAD.
[[nodiscard]] std::span<const CipherSuite> SecureCipherSuites();
// The OpenSSL cipher list of the TLS 1.2 suites among them ("ECDHE-ECDSA-AES128-GCM-SHA256:...").
[[nodiscard]] const std::string& Tls12CipherList();

// Sets a client context to the defaults above: the lowest version, the TLS 1.2 cipher list and
// verification of the peer. Fails only when OpenSSL refuses one of them, with its reason.
[[nodiscard]] Status ApplyClientDefaults(ssl_ctx_st* ctx);

// Binds the verification of one connection to the host it was dialled by: an IP address must be one of
// the certificate's addresses, a name one of its names (and is sent as the server name). Fails, and the
// connection must not go on, when the host cannot be taken (a name longer than a server name may be).
[[nodiscard]] Status CheckPeerName(ssl_st* ssl, const std::string& host);

// The reason of the newest error on this thread's OpenSSL queue ("wrong version number"); empty when
// there is none. Clears the queue, so nothing is left for the next TLS user on this thread.
[[nodiscard]] std::string TakeSslError();

}  // namespace zavo::tls
