/*
 * Turns one table of cipher suites into the settings of an OpenSSL client context, then ties each
 * connection to the host it dialled. ApplyClientDefaults works on the context, CheckPeerName on a
 * single SSL object before its handshake, since it sets the name sent and the identity the
 * verification compares. When either fails, TakeSslError supplies the reason.
 */
#include "platform/tls/client_defaults.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <array>

#include "platform/base/text.h"

namespace zavo::tls {

namespace {

// The named entries keep this order in the TLS 1.2 list, where it is the client's order of
// preference.
constexpr std::array<CipherSuite, 9> kSecureSuites{{
    {0x1301, nullptr},  // TLS_AES_128_GCM_SHA256
    {0x1302, nullptr},  // TLS_AES_256_GCM_SHA384
    {0x1303, nullptr},  // TLS_CHACHA20_POLY1305_SHA256
    {0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xc02f, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xc030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xcca9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {0xcca8, "ECDHE-RSA-CHACHA20-POLY1305"},
}};

// Takes bare literals only: "::1" is an address, "[::1]" counts as a name.
bool IsIpAddress(const std::string& host) {
  // Sized for IPv6's 16 bytes, which also holds IPv4's 4.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::span<const CipherSuite> SecureCipherSuites() { return kSecureSuites; }

const std::string& Tls12CipherList() {
  static const std::string list = [] {
    std::string out;
    for (const CipherSuite& s : kSecureSuites) {
      if (s.tls12_name == nullptr) continue;
      if (!out.empty()) out += ':';
      out += s.tls12_name;
    }
    return out;
  }();
  return list;
}

Status ApplyClientDefaults(SSL_CTX* ctx) {
  if (::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return Fail("cannot require TLS 1.2: " + TakeSslError());
  // Governs TLS 1.2 only; the TLS 1.3 suites stay at the library's defaults.
  if (::SSL_CTX_set_cipher_list(ctx, Tls12CipherList().c_str()) != 1)
    return Fail("cannot restrict the TLS 1.2 cipher suites: " + TakeSslError());
  ::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return kOk;
}

Status CheckPeerName(SSL* ssl, const std::string& host) {
  // Each of these fails for a name it cannot take; going on would verify the chain without the name.
  if (IsIpAddress(host)) {
    if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host.c_str()) != 1)
      return Fail(fmt::format("cannot verify the address {}: {}", host, TakeSslError()));
    // Returns before the server name is set, as that extension carries no IP literals.
    return kOk;
  }
  if (::SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return Fail(fmt::format("cannot send the server name {}: {}", Excerpt(host, 64), TakeSslError()));
  // The call above only sends the name; this one makes verification compare it with the
  // certificate.
  if (::SSL_set1_host(ssl, host.c_str()) != 1)
    return Fail(fmt::format("cannot verify the host name {}: {}", Excerpt(host, 64), TakeSslError()));
  return kOk;
}

std::string TakeSslError() {
  const unsigned long e = ::ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* reason = ::ERR_reason_error_string(e);
    if (reason != nullptr) {
      text = reason;
    } else {
      // Without a reason text, the fallback is OpenSSL's formatted line holding the numeric code.
      char buf[256];
      ::ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ::ERR_clear_error();
  return text;
}

}  // namespace zavo::tls
