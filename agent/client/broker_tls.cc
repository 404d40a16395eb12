#include "agent/client/broker_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <memory>

#include "agent/client/pem.h"
#include "platform/base/fs.h"

namespace zavo::agent {
namespace {

// The reason OpenSSL gives for the last failure, its error queue left empty.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no certificate or key found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Loads the pair as the TLS connection will: the certificate chain and the key, which must match.
Status LoadKeyPair(const std::string& cert, const std::string& key) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (ctx == nullptr) return Fail(OpenSslError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Fail(OpenSslError());
  }
  return kOk;
}

}  // namespace

Result<mqtt::TlsOptions> BrokerTlsConfig(const std::string& ca_cert, const std::string& cert,
                                         const std::string& key, CaFile ca) {
  mqtt::TlsOptions o;
  if (!ca_cert.empty() || ca == CaFile::kRequired) {
    auto pem = ReadFile(ca_cert);
    if (!pem) return Fail(fmt::format("failed to load CA: {}", pem.error().message()));
    if (link::CountCertificates(*pem) == 0) return Fail(fmt::format("failed to parse CA {}", ca_cert));
    o.ca_file = ca_cert;
  }
  if (!cert.empty() || !key.empty()) {
    if (auto s = LoadKeyPair(cert, key); !s)
      return Fail(fmt::format("failed to load X509 key pair: {}", s.error().message()));
    o.cert_file = cert;
    o.key_file = key;
  }
  return o;
}

Result<std::optional<mqtt::TlsOptions>> BrokerTls(const BrokerConfig& broker, CaFile ca) {
  auto address = mqtt::ParseAddress(broker.Broker);
  if (!address || !mqtt::IsTlsScheme(address->scheme)) return std::optional<mqtt::TlsOptions>();
  auto tls = BrokerTlsConfig(broker.CaCert, broker.ClientCert, broker.ClientKey, ca);
  if (!tls) return Fail(tls.error());
  return std::optional<mqtt::TlsOptions>(std::move(*tls));
}

}  // namespace zavo::agent
