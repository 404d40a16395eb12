// A refused broker certificate is reported with the TLS library's reason, against real TLS brokers that
// present a certificate for another host, a self-signed one and an expired one.
#include "platform/mqtt/tls_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/temp_tree.h"

namespace zavo::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zavo::testing::MosquittoBroker;

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

Result<Owned<EVP_PKEY, EVP_PKEY_free>> LoadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Fail("cannot open " + path);
  Owned<EVP_PKEY, EVP_PKEY_free> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!key) return Fail("cannot read the key " + path);
  return key;
}

Result<Owned<X509, X509_free>> LoadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Fail("cannot open " + path);
  Owned<X509, X509_free> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!cert) return Fail("cannot read the certificate " + path);
  return cert;
}

// A server certificate for 127.0.0.1 and localhost, valid from `from` to `till` (seconds from now),
// signed by the test CA, or by its own key when self_signed. Writes <name>.crt and <name>.key.
Status MakeServerCert(const zavo::testing::TempTree& dir, const std::string& name, long from, long till,
                      bool self_signed) {
  auto certs = zavo::testing::GetTestCertificates();
  if (!certs) return std::unexpected(certs.error());
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  if (!key) return Fail("cannot make a key");
  Owned<X509, X509_free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), till);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zavo probe"), -1, -1, 0);
  Owned<X509, X509_free> ca;
  Owned<EVP_PKEY, EVP_PKEY_free> ca_key;
  if (!self_signed) {
    auto c = LoadCert(certs->ca_file);
    if (!c) return std::unexpected(c.error());
    auto k = LoadKey(certs->ca_key);
    if (!k) return std::unexpected(k.error());
    ca = std::move(*c);
    ca_key = std::move(*k);
  }
  X509* issuer = self_signed ? cert.get() : ca.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return Fail("cannot add the names");
  if (X509_sign(cert.get(), self_signed ? key.get() : ca_key.get(), EVP_sha256()) == 0)
    return Fail("cannot sign");
  FILE* c = std::fopen(dir.Path(name + ".crt").c_str(), "w");
  FILE* k = std::fopen(dir.Path(name + ".key").c_str(), "w");
  const bool written = c != nullptr && k != nullptr && PEM_write_X509(c, cert.get()) == 1 &&
                       PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c != nullptr) std::fclose(c);
  if (k != nullptr) std::fclose(k);
  if (!written) return Fail("cannot write " + name);
  return kOk;
}

TEST(CertificateRefusal, ConnectFailureNamesTheReason) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  zavo::testing::TempTree dir;
  ASSERT_THAT(MakeServerCert(dir, "self-signed", -3600, 86400, true), IsOk());
  ASSERT_THAT(MakeServerCert(dir, "expired", -2 * 86400, -86400, false), IsOk());
  ASSERT_THAT(MakeServerCert(dir, "good", -3600, 86400, false), IsOk());
  struct Case {
    const char* name;
    MosquittoBroker::Config broker;
    std::string ca_file;
    std::string reason;   // empty: the connect succeeds
    bool by_name = true;  // the address names localhost, else 127.0.0.1
  };
  const auto tls = [&](const std::string& cert, bool wrong_san = false) {
    MosquittoBroker::Config c;
    c.mode = MosquittoBroker::Mode::kTls;
    c.wrong_san = wrong_san;
    if (!cert.empty()) {
      c.cert_file = dir.Path(cert + ".crt");
      c.key_file = dir.Path(cert + ".key");
    }
    return c;
  };
  const Case cases[] = {
      {"certificate for another host", tls("", true), certs->ca_file, "hostname mismatch"},
      {"certificate for another address", tls("", true), certs->ca_file, "IP address mismatch", false},
      {"self-signed certificate", tls("self-signed"), certs->ca_file, "self-signed certificate"},
      {"expired certificate", tls("expired"), certs->ca_file, "certificate has expired"},
      // The broker sends its CA along with its certificate.
      {"issued by a CA not trusted", tls(""), certs->wrong_ca_file,
       "self-signed certificate in certificate chain"},
      {"made here and valid", tls("good"), certs->ca_file, ""},
      {"made here and valid, by address", tls("good"), certs->ca_file, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = MosquittoBroker::Start(c.broker);
    ASSERT_THAT(broker, IsOk());
    Options o;
    o.address = c.by_name ? (*broker)->localhost_address() : (*broker)->address();
    o.client_id = "probe-test";
    o.connect_timeout = 10s;
    o.tls = TlsOptions{c.ca_file};
    auto conn = NewConnection(o, nullptr);
    ASSERT_THAT(conn, IsOk());
    auto st = (*conn)->Connect();
    if (c.reason.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasError("cannot connect to " + o.address +
                               ": MQTT error [-1]: TCP/TLS connect failure (server certificate refused: " +
                               c.reason + ")"));
    }
    (*conn)->Disconnect(100ms);
  }
}

TEST(CertificateRefusal, NothingToTellWithoutACertificateFailure) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  MosquittoBroker::Config c;
  c.mode = MosquittoBroker::Mode::kTls;
  auto broker = MosquittoBroker::Start(c);
  ASSERT_THAT(broker, IsOk());
  auto address = ParseAddress((*broker)->address());
  ASSERT_THAT(address, IsOk());
  const TlsOptions trusted{certs->ca_file};
  EXPECT_EQ(CertificateRefusal(*address, &trusted, 5s), std::nullopt) << "the certificate passes";
  // Nobody listening, and a stop requested before the handshake.
  auto closed = ParseAddress("ssl://127.0.0.1:" + std::to_string(zavo::testing::FreeLoopbackPort()));
  ASSERT_THAT(closed, IsOk());
  EXPECT_EQ(CertificateRefusal(*closed, &trusted, 5s), std::nullopt);
  std::stop_source stop;
  stop.request_stop();
  const TlsOptions wrong{certs->wrong_ca_file};
  EXPECT_EQ(CertificateRefusal(*address, &wrong, 5s, stop.get_token()), std::nullopt);
  EXPECT_EQ(CertificateRefusal(*address, &wrong, 5s), "self-signed certificate in certificate chain");
}

}  // namespace
}  // namespace zavo::mqtt
