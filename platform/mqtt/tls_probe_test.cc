// A refused broker certificate is reported with the TLS library's reason, against real TLS brokers that
// present a certificate for another host, a self-signed one and an expired one.
#include "platform/mqtt/tls_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/temp_tree.h"

namespace zavo::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using zavo::testing::MosquittoBroker;

// Goes through a whole connection instead of calling the probe directly: each case starts its own
// broker with the case's certificate, connects with the case's CA file, and compares the outcome
// with the reason or with success.
TEST(CertificateRefusal, ConnectFailureNamesTheReason) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  zavo::testing::TempTree dir;
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "self-signed", {.self_signed = true}), IsOk());
  // 86400 seconds are one day, so this certificate was valid from two days ago until yesterday; it
  // differs from "good" only in its dates.
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "expired", {.from = -2 * 86400, .till = -86400}), IsOk());
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "good"), IsOk());
  struct Case {
    const char* name;
    MosquittoBroker::Config broker;
    std::string ca_file;
    std::string reason;   // empty: the connect succeeds
    bool by_name = true;  // the address names localhost, else 127.0.0.1
  };
  // An empty name leaves cert_file and key_file as the Config has them; a name picks the pair made
  // above, so "expired" gives expired.crt and expired.key in dir.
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
  // The first two rows differ only in the form of the address: the broker setup is the same, but
  // the reason changes from a host name mismatch to an IP address mismatch. The two "good" rows
  // expect success under both forms.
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
      // The expected message holds the MQTT library's text and, in parentheses, the probe's
      // reason, so a change to the wording of either has to be made here too.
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
  // With no listener there is no TCP connection, hence no certificate to judge.
  EXPECT_EQ(CertificateRefusal(*closed, &trusted, 5s), std::nullopt);
  std::stop_source stop;
  stop.request_stop();
  const TlsOptions wrong{certs->wrong_ca_file};
  // The wrong CA would yield a reason here, as the next line shows for the same address and
  // options; the stop request made beforehand is what turns the result into nullopt.
  EXPECT_EQ(CertificateRefusal(*address, &wrong, 5s, stop.get_token()), std::nullopt);
  EXPECT_EQ(CertificateRefusal(*address, &wrong, 5s), "self-signed certificate in certificate chain");
}

}  // namespace
}  // namespace zavo::mqtt
