#include "software/util/tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/fs.h"

namespace zavo::software {

namespace {

std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no certificate or key found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

Status CheckKeyPair(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(OpenSslError());
  Status s = kOk;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    s = Fail(OpenSslError());
  }
  SSL_CTX_free(ctx);
  return s;
}

}  // namespace

Result<mqtt::TlsOptions> NewTLSConfig(const std::string& ca_cert, const std::string& cert, const std::string& key) {
  const std::string line = "NewTLS CONFIG! " + ca_cert + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  auto pem = ReadFile(ca_cert);
  if (!pem) return Fail(fmt::format("failed to load CA: {}", pem.error().message()));
  if (CountCertificates(*pem) == 0) return Fail(fmt::format("failed to parse CA {}", ca_cert));
  mqtt::TlsOptions o;
  o.ca_file = ca_cert;
  if (!cert.empty() || !key.empty()) {
    if (auto s = CheckKeyPair(cert, key); !s) return Fail(fmt::format("failed to load X509 key pair: {}", s.error().message()));
    o.cert_file = cert;
    o.key_file = key;
  }
  return o;
}

Result<std::optional<mqtt::TlsOptions>> SoftwareTls(const agent::BrokerConfig& broker) {
  auto address = mqtt::ParseAddress(broker.Broker);
  if (!address) return Fail(address.error());
  if (!mqtt::IsTlsScheme(address->scheme)) return std::optional<mqtt::TlsOptions>();
  auto tls = NewTLSConfig(broker.CaCert, broker.ClientCert, broker.ClientKey);
  if (!tls) return Fail(tls.error());
  return std::optional<mqtt::TlsOptions>(*tls);
}

}  // namespace zavo::software
