// The CA sources: a CA file that yields no certificate is refused, a bundle is read again only when it
// changed, and an issuer that the bundle and the hashed directory both hold is parsed once per handshake.
#include "platform/tls/ca_certificates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/base/fs.h"
#include "platform/http/client.h"
#include "testing/http_fake.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"

namespace zavo::tls {
namespace {

using namespace std::chrono_literals;

using zavo::testing::ScopedEnv;

constexpr std::string_view kCrl = "-----BEGIN X509 CRL-----\nMIIBAA==\n-----END X509 CRL-----\n";

TEST(TrustedCasTest, ACaFileThatYieldsNoCertificateIsRefused) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto ca = ReadFile(certs->ca_file);
  ASSERT_THAT(ca, IsOk());
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"nothing", "", "no certificate or crl found"},
      {"text only", "no certificates here\n", "no certificate or crl found"},
      {"revocation lists only", std::string(kCrl) + std::string(kCrl),
       "no certificate found, only revocation lists"},
      {"a certificate and a revocation list", *ca + std::string(kCrl), ""},
  };
  zavo::testing::TempTree dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name + ".pem");
    ASSERT_THAT(dir.WriteFile(c.name + ".pem", c.text), IsOk());
    auto cas = TrustedCas::FromFile(path);
    if (c.error.empty()) {
      EXPECT_THAT(cas, IsOk());
    } else {
      EXPECT_THAT(cas, HasError(c.error));
    }
  }
}

TEST(TrustedCasTest, ABundleIsReadAgainOnlyWhenItChanged) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto ca = ReadFile(certs->ca_file);
  auto wrong = ReadFile(certs->wrong_ca_file);
  ASSERT_THAT(ca, IsOk());
  ASSERT_THAT(wrong, IsOk());
  zavo::testing::TempTree dir;
  ASSERT_THAT(dir.WriteFile("bundle.pem", *ca), IsOk());
  const std::string path = dir.Path("bundle.pem");
  ASSERT_THAT(TrustedCas::FromFile(path), IsOk());
  const CaCounts first = CaCountsSoFar();
  for (int i = 0; i < 3; ++i) ASSERT_THAT(TrustedCas::FromFile(path), IsOk());
  EXPECT_EQ(CaCountsSoFar().files_read, first.files_read) << "an unchanged bundle was read again";
  EXPECT_EQ(CaCountsSoFar().certificates_parsed, first.certificates_parsed);
  ASSERT_THAT(dir.WriteFile("bundle.pem", *ca + *wrong), IsOk());
  ASSERT_THAT(TrustedCas::FromFile(path), IsOk());
  ASSERT_THAT(TrustedCas::FromFile(path), IsOk());
  EXPECT_EQ(CaCountsSoFar().files_read, first.files_read + 1) << "a changed bundle is read once";
}

// The system's roots as Debian lays them out: a bundle, and a hashed directory that holds the same
// certificates again. The issuer of the server's certificate is parsed once per handshake, and a
// certificate that only the directory holds is still found.
TEST(TrustedCasTest, AnIssuerInTheBundleAndTheHashedDirectoryIsParsedOnce) {
  zavo::testing::HttpFake server(zavo::testing::HttpFake::Tls());
  ASSERT_THAT(server.Start(), IsOk());
  auto ca = ReadFile(server.ca_file());
  auto wrong = ReadFile(server.other_ca_file());
  ASSERT_THAT(ca, IsOk());
  ASSERT_THAT(wrong, IsOk());
  const std::string hash = [&] {
    // The name a hashed directory gives the CA: its subject's hash, as `openssl x509 -hash` prints it.
    std::string out;
    FILE* p = ::popen(("openssl x509 -noout -hash -in " + server.ca_file()).c_str(), "r");
    char buf[64];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }();
  ASSERT_EQ(hash.size(), 8u);
  struct Case {
    std::string name;
    std::string bundle;
    bool in_dir;
    uint64_t parses;  // of certificates, per handshake once the bundle is indexed
  };
  const Case cases[] = {
      {"in both", *wrong + *ca, true, 1},
      {"in the directory only", *wrong, true, 1},
      {"in the bundle only", *wrong + *ca, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zavo::testing::TempTree dir;
    ASSERT_THAT(dir.WriteFile("bundle.pem", c.bundle), IsOk());
    ASSERT_THAT(dir.MakeDir("certs"), IsOk());
    if (c.in_dir) {
      ASSERT_THAT(dir.WriteFile("certs/" + hash + ".0", *ca), IsOk());
    }
    const ScopedEnv bundle("SSL_CERT_FILE", dir.Path("bundle.pem"));
    const ScopedEnv hashed("SSL_CERT_DIR", dir.Path("certs"));
    const auto get = [&] {
      http::Client client;  // a new connection, so a new handshake, each time
      http::Request r;
      r.url = server.Url("/x");
      r.timeout = 10s;
      return client.Do(r);
    };
    ASSERT_THAT(get(), IsOk());  // the bundle indexed
    const CaCounts before = CaCountsSoFar();
    ASSERT_THAT(get(), IsOk());
    EXPECT_EQ(CaCountsSoFar().certificates_parsed - before.certificates_parsed, c.parses);
  }
}

}  // namespace
}  // namespace zavo::tls
