// The byte streams against real mosquitto brokers and small loopback peers: raw MQTT bytes written by
// hand (CONNECT, PINGREQ) over every transport, TLS refusals with their reasons, dial failures,
// deadlines and stop requests, shutdown from another thread, the end of the stream, back-pressure,
// write time-outs and writes to a peer that has gone.
#include "platform/mqtt/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fs.h"
#include "platform/base/unique_fd.h"
#include "platform/tls/load.h"
#include "testing/http_fake.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/scoped_env.h"
#include "testing/temp_tree.h"
#include "testing/wait.h"
#include "testing/ws_relay.h"

namespace zavo::mqtt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zavo::testing::MosquittoBroker;
using zavo::testing::WsRelay;
using Clock = std::chrono::steady_clock;

// CONNECT of MQTT 3.1.1, clean session, keep-alive 60 s, client ID "stream-test".
const std::string kConnect("\x10\x17\x00\x04MQTT\x04\x02\x00\x3c\x00\x0bstream-test", 25);
const std::string kConnack("\x20\x02\x00\x00", 4);
const std::string kPingreqBytes("\xc0\x00", 2);
const std::string kPingresp("\xd0\x00", 2);

Result<std::unique_ptr<Stream>> DialUrl(const std::string& url, const TlsOptions* tls = nullptr,
                                        std::chrono::milliseconds timeout = 10s, std::stop_token stop = {}) {
  auto a = ParseAddress(url);
  if (!a) return std::unexpected(a.error());
  return Dial(*a, tls, Clock::now() + timeout, std::move(stop));
}

Status WriteAll(Stream& s, std::string_view data) {
  const std::string_view pieces[] = {data};
  return s.Write(pieces, 5s);
}

// Reads exactly n bytes, or fails.
Result<std::string> ReadExactly(Stream& s, size_t n, std::chrono::milliseconds timeout = 5s) {
  std::string out(n, '\0');
  size_t got = 0;
  const auto deadline = Clock::now() + timeout;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return Fail("read timed out after " + std::to_string(got) + " bytes");
    auto r = s.Read(std::span<char>(out.data() + got, n - got), left);
    if (!r) return std::unexpected(r.error());
    got += *r;
  }
  return out;
}

// CONNECT → CONNACK accepted, PINGREQ → PINGRESP.
void SpeakMqtt(Stream& s) {
  // Header and the rest as two pieces: the stream sends them as one stretch.
  const std::string_view connect[] = {std::string_view(kConnect).substr(0, 2),
                                      std::string_view(kConnect).substr(2)};
  ASSERT_THAT(s.Write(connect, 5s), IsOk());
  auto connack = ReadExactly(s, 4);
  ASSERT_THAT(connack, IsOk());
  EXPECT_EQ(*connack, kConnack);
  ASSERT_THAT(WriteAll(s, kPingreqBytes), IsOk());
  auto pong = ReadExactly(s, 2);
  ASSERT_THAT(pong, IsOk());
  EXPECT_EQ(*pong, kPingresp);
}

MosquittoBroker::Config TlsBroker() {
  MosquittoBroker::Config c;
  c.mode = MosquittoBroker::Mode::kTls;
  return c;
}

std::string Url(const char* scheme, const std::string& host, int port) {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

TEST(Stream, EveryTransportCarriesMqtt) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto brokers = zavo::testing::BrokerOnEveryTransport::Start();
  ASSERT_THAT(brokers, IsOk());
  const auto& plain = brokers->plain;
  const auto& tls = brokers->tls;
  const auto& ws = brokers->ws;
  const auto& wss = brokers->wss;
  const TlsOptions trusted{certs->ca_file};
  struct Case {
    std::string url;
    const TlsOptions* tls;
    WsRelay* relay = nullptr;
  } cases[] = {
      {Url("tcp", "127.0.0.1", plain->port()), nullptr},
      {Url("mqtt", "localhost", plain->port()), nullptr},
      {"unix://" + plain->unix_socket(), nullptr},
      {Url("ssl", "localhost", tls->port()), &trusted},
      {Url("mqtts", "127.0.0.1", tls->port()), &trusted},
      {ws->url(), nullptr, ws.get()},
      {wss->url(), &trusted, wss.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = DialUrl(c.url, c.tls);
    ASSERT_THAT(s, IsOk());
    SpeakMqtt(**s);
    if (c.relay != nullptr) {
      const std::string head = c.relay->last_request();
      EXPECT_THAT(head, ::testing::StartsWith("GET /mqtt HTTP/1.1\r\n"));
      EXPECT_THAT(head, HasSubstr(fmt::format("\r\nHost: {}:{}\r\n", c.tls ? "localhost" : "127.0.0.1",
                                              c.relay->port())));
      EXPECT_THAT(head, HasSubstr("\r\nSec-WebSocket-Protocol: mqtt\r\n"));
      EXPECT_EQ(c.relay->refusal(), "");
      // The relay pinged before the CONNACK; the read that took the CONNACK answered.
      EXPECT_TRUE(zavo::testing::WaitUntil([&] { return c.relay->pongs() >= 1; }, 5s));
      EXPECT_EQ(c.relay->bad_frames(), 0u);
    }
  }
}

// A varint remaining length of MQTT.
std::string RemainingLength(size_t n) {
  std::string out;
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
  return out;
}

class WebSocket : public ::testing::TestWithParam<bool> {};

TEST_P(WebSocket, CarriesABigMessageBothWaysAtOnce) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto relay = WsRelay::Start({.broker_port = (*broker)->port(), .tls = GetParam(), .seed = 7});
  ASSERT_THAT(relay, IsOk());
  const TlsOptions trusted{certs->ca_file};
  auto s = DialUrl((*relay)->url(), &trusted);
  ASSERT_THAT(s, IsOk());
  Stream& stream = **s;
  SpeakMqtt(stream);
  // SUBSCRIBE "t" at QoS 0 → SUBACK; then a PUBLISH of 1 MB on "t", which the broker sends back while it
  // is still being written.
  ASSERT_THAT(WriteAll(stream, std::string("\x82\x06\x00\x01\x00\x01t\x00", 8)), IsOk());
  auto suback = ReadExactly(stream, 5);
  ASSERT_THAT(suback, IsOk());
  EXPECT_EQ(*suback, std::string("\x90\x03\x00\x01\x00", 5));
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + (i >> 11));
  const std::string header = "\x30" + RemainingLength(3 + payload.size()) + std::string("\x00\x01t", 3);
  std::future<Result<std::string>> echo = std::async(
      std::launch::async, [&] { return ReadExactly(stream, header.size() + payload.size(), 30s); });
  const std::string_view publish[] = {header, payload};
  ASSERT_THAT(stream.Write(publish, 30s), IsOk());
  auto back = echo.get();
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(*back == header + payload) << "the message comes back whole";
  EXPECT_GE((*relay)->pongs(), 1u);
  EXPECT_EQ((*relay)->bad_frames(), 0u);
}

// The client's side of the closing handshake: a close frame with the normal status, answered by the
// server's, which ends the reading; nothing is written after it.
TEST_P(WebSocket, EndWritingSendsACloseFrame) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto relay = WsRelay::Start({.broker_port = (*broker)->port(), .tls = GetParam()});
  ASSERT_THAT(relay, IsOk());
  const TlsOptions trusted{certs->ca_file};
  auto s = DialUrl((*relay)->url(), &trusted);
  ASSERT_THAT(s, IsOk());
  SpeakMqtt(**s);
  (*s)->EndWriting(1s);
  EXPECT_THAT(ReadExactly(**s, 1), HasError("connection closed by the broker"));
  EXPECT_EQ((*relay)->closes(), std::vector<std::string>{std::string("\x03\xe8", 2)});
  EXPECT_THAT(WriteAll(**s, kPingreqBytes), HasSentinel(kErrStreamClosed));
  (*s)->EndWriting(1s);
  EXPECT_EQ((*relay)->closes().size(), 1u) << "one close frame only";
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocket, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(Stream, WebSocketRefusals) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  struct Case {
    const char* name;
    WsRelay::Config relay;
    std::string dial_error;  // empty: the dial succeeds, and then the first read fails with read_error
    std::string read_error = {};
    size_t read = 1;                             // bytes read before the error shows
    std::optional<std::string> want_close = {};  // the body of the client's close frame in answer
  } cases[] = {
      {"not upgraded", {.status = "404 Not Found"}, "unexpected response \"HTTP/1.1 404 Not Found\""},
      {"wrong accept value", {.wrong_accept = true}, "wrong Sec-WebSocket-Accept in the response"},
      {"another subprotocol", {.protocol = "mqttv5"}, "the server chose the subprotocol \"mqttv5\""},
      {"masked frame",
       {.after_upgrade = std::string("\x82\x81"
                                     "abcd\x01",
                                     7)},
       "",
       "read: masked WebSocket frame from the broker"},
      {"unknown opcode",
       {.after_upgrade = std::string("\x83\x00", 2)},
       "",
       "read: WebSocket frame with unknown opcode 3"},
      {"text frame",
       {.after_upgrade = std::string("\x81\x01x", 3)},
       "",
       "read: WebSocket text frame from the broker"},
      {"absurd length",
       {.after_upgrade = std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10)},
       "",
       "read: WebSocket frame of 9223372036854775807 bytes is too large"},
      {"long ping",
       {.after_upgrade = std::string("\x89\x7e\x00\x80", 4) + std::string(128, 'p')},
       "",
       "read: malformed WebSocket control frame"},
      {"close",
       {.after_upgrade = std::string("\x88\x02\x03\xe8", 4)},
       "",
       "connection closed by the broker",
       1,
       std::string("\x03\xe8", 2)},
      // A one-byte body holds no status code: the answer carries none.
      {"close with one byte",
       {.after_upgrade = std::string("\x88\x01\x03", 3)},
       "",
       "connection closed by the broker",
       1,
       ""},
      {"continuation without a message",
       {.after_upgrade = std::string("\x80\x01x", 3)},
       "",
       "read: WebSocket continuation frame without a message begun"},
      {"data frame inside a fragmented message",
       {.after_upgrade = std::string("\x02\x01x\x82\x01y", 6)},
       "",
       "read: WebSocket data frame inside a fragmented message",
       2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.relay.broker_port = (*broker)->port();
    auto relay = WsRelay::Start(c.relay);
    ASSERT_THAT(relay, IsOk());
    auto s = DialUrl((*relay)->url());
    if (!c.dial_error.empty()) {
      EXPECT_THAT(s, HasError(fmt::format("WebSocket upgrade with 127.0.0.1:{}: {}", (*relay)->port(),
                                          c.dial_error)));
      continue;
    }
    ASSERT_THAT(s, IsOk());
    EXPECT_THAT(ReadExactly(**s, c.read), HasError(c.read_error));
    if (c.want_close) {
      ASSERT_TRUE(zavo::testing::WaitUntil([&] { return !(*relay)->closes().empty(); }, 5s));
      EXPECT_EQ((*relay)->closes(), std::vector<std::string>{*c.want_close});
    }
  }
}

TEST(Stream, RefusedCertificatesNameTheReason) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  zavo::testing::TempTree dir;
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "self-signed", {.self_signed = true}), IsOk());
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "expired", {.from = -2 * 86400, .till = -86400}),
              IsOk());
  const auto broker = [&](const std::string& cert, bool wrong_san = false) {
    MosquittoBroker::Config c = TlsBroker();
    c.wrong_san = wrong_san;
    if (!cert.empty()) {
      c.cert_file = dir.Path(cert + ".crt");
      c.key_file = dir.Path(cert + ".key");
    }
    return c;
  };
  struct Case {
    const char* name;
    MosquittoBroker::Config broker;
    std::string ca_file;
    const char* host;
    std::string reason;
  } cases[] = {
      {"another host's certificate", broker("", true), certs->ca_file, "localhost", "hostname mismatch"},
      {"another address's certificate", broker("", true), certs->ca_file, "127.0.0.1", "IP address mismatch"},
      {"self-signed", broker("self-signed"), certs->ca_file, "localhost", "self-signed certificate"},
      {"expired", broker("expired"), certs->ca_file, "localhost", "certificate has expired"},
      // The broker sends its CA along with its certificate.
      {"an untrusted CA", broker(""), certs->wrong_ca_file, "localhost",
       "self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MosquittoBroker::Start(c.broker);
    ASSERT_THAT(b, IsOk());
    const TlsOptions tls{c.ca_file};
    auto s = DialUrl(Url("ssl", c.host, (*b)->port()), &tls);
    EXPECT_THAT(s, HasError(fmt::format("TLS handshake with {}:{}: server certificate refused: {}", c.host,
                                        (*b)->port(), c.reason)));
    EXPECT_EQ(ERR_peek_error(), 0u) << "the thread's OpenSSL error queue is left empty";
  }
}

using zavo::testing::ScopedEnv;

// CA certificates are read only from regular files: the system's bundle named by SSL_CERT_FILE and a CA
// file of the settings alike. A FIFO nobody writes to (or a directory) adds nothing to the bundle, so
// the broker's chain is refused, and as a CA file it is refused by name; neither holds up the dial.
TEST(Stream, CaCertificatesComeOnlyFromRegularFiles) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto b = MosquittoBroker::Start(TlsBroker());
  ASSERT_THAT(b, IsOk());
  zavo::testing::TempTree dir;
  ASSERT_THAT(dir.MakeDir("certs"), IsOk());
  ASSERT_EQ(::mkfifo(dir.Path("fifo.pem").c_str(), 0600), 0);
  const ScopedEnv cert_dir("SSL_CERT_DIR", dir.Path("certs"));  // the machine's own CAs stay out
  const std::string url = Url("ssl", "localhost", (*b)->port());
  const std::string prefix = "TLS handshake with localhost:" + std::to_string((*b)->port()) + ": ";
  const TlsOptions system_bundle{};
  {
    const ScopedEnv bundle("SSL_CERT_FILE", certs->ca_file);
    auto s = DialUrl(url, &system_bundle);
    ASSERT_THAT(s, IsOk());
    SpeakMqtt(**s);
  }
  for (const std::string& not_regular : {dir.Path("fifo.pem"), dir.Path("certs")}) {
    SCOPED_TRACE(not_regular);
    const ScopedEnv bundle("SSL_CERT_FILE", not_regular);
    EXPECT_THAT(DialUrl(url, &system_bundle), HasErrorContaining(prefix + "server certificate refused: "));
    const TlsOptions named{not_regular};
    EXPECT_THAT(DialUrl(url, &named), HasError(prefix + "cannot load CA file " + not_regular + ": open " +
                                               not_regular + ": not a regular file"));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  ASSERT_THAT(dir.WriteFile("junk.pem", "no certificates here\n"), IsOk());
  const TlsOptions junk{dir.Path("junk.pem")};
  EXPECT_THAT(DialUrl(url, &junk), HasError(prefix + "cannot load CA file " + dir.Path("junk.pem") +
                                            ": no certificate or crl found"));
}

// The hash a hashed CA directory names the certificate of the PEM file by ("1a2b3c4d").
std::string SubjectHashOf(const std::string& pem_file) {
  FILE* f = std::fopen(pem_file.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return "";
  const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr);
  X509_free(cert);
  return fmt::format("{:08x}", hash);
}

// A server's chain is verified against the CA certificates it needs, found by subject in a CA file, the
// system's bundle and the system's hashed directory alike, among other certificates; the issuers of the
// ones found are looked for in turn, so a file with an intermediate and its root verifies a server that
// sends only its own certificate. A directory entry that is not a regular file (a FIFO named as a
// certificate's hash) is passed over, and never holds up the dial.
TEST(Stream, ChainsAreVerifiedAgainstTheCasTheyName) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  zavo::testing::TempTree dir;
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "intermediate", {.ca = true}), IsOk());
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "leaf", {.issuer = "intermediate"}), IsOk());
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "stranger", {.self_signed = true}), IsOk());
  auto read = [&](const std::string& path) {
    auto text = ReadFile(path);
    EXPECT_THAT(text, IsOk());
    return text ? *text : std::string();
  };
  const std::string root = read(certs->ca_file), intermediate = read(dir.Path("intermediate.crt")),
                    leaf = read(dir.Path("leaf.crt"));
  std::string others = read(certs->wrong_ca_file) + read(dir.Path("stranger.crt"));
  for (int i = 0; i < 8; ++i) {
    const std::string name = "other" + std::to_string(i);
    ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, name, {.self_signed = true}), IsOk());
    others += read(dir.Path(name + ".crt"));
  }
  ASSERT_THAT(dir.WriteFile("chain.crt", leaf + intermediate), IsOk());
  ASSERT_THAT(dir.WriteFile("inter+root.pem", intermediate + root), IsOk());
  ASSERT_THAT(dir.WriteFile("inter.pem", intermediate), IsOk());
  ASSERT_THAT(dir.WriteFile("bundle.pem", others + "comment between blocks\n" + root + others), IsOk());
  ASSERT_THAT(dir.WriteFile("others.pem", others), IsOk());
  // Hashed directories: one as the system lays it down (links to the certificates), and one whose first
  // entry for the root's hash is a FIFO nobody writes to, the root itself the next entry.
  const std::string hash = SubjectHashOf(certs->ca_file);
  ASSERT_FALSE(hash.empty());
  ASSERT_THAT(dir.MakeDir("linked"), IsOk());
  ASSERT_EQ(::symlink(certs->ca_file.c_str(), dir.Path("linked/" + hash + ".0").c_str()), 0);
  ASSERT_THAT(dir.MakeDir("fifo"), IsOk());
  ASSERT_EQ(::mkfifo(dir.Path("fifo/" + hash + ".0").c_str(), 0600), 0);
  ASSERT_THAT(dir.WriteFile("fifo/" + hash + ".1", root), IsOk());
  ASSERT_THAT(dir.MakeDir("fifo-only"), IsOk());
  ASSERT_EQ(::mkfifo(dir.Path("fifo-only/" + hash + ".0").c_str(), 0600), 0);
  ASSERT_THAT(dir.MakeDir("empty"), IsOk());
  const std::vector<std::string> fifos = {dir.Path("fifo/" + hash + ".0"),
                                          dir.Path("fifo-only/" + hash + ".0")};

  struct Case {
    const char* name;
    std::string server_cert;  // with its key; empty: the broker's usual one (its chain ends at the root)
    std::string ca_file;      // of the settings; empty: the system's, from the two below
    std::string bundle;
    std::string hashed_dir;
    const char* refused;  // the verification's reason, or null when the dial succeeds
  } cases[] = {
      {"file: intermediate and root, server sends its own", "leaf", dir.Path("inter+root.pem"), "", "",
       nullptr},
      {"file: root, server sends its own", "leaf", certs->ca_file, "", "",
       "unable to get local issuer certificate"},
      {"file: root, server sends its chain", "chain", certs->ca_file, "", "", nullptr},
      {"file: intermediate, server sends its chain", "chain", dir.Path("inter.pem"), "", "",
       "unable to get issuer certificate"},
      {"file: others", "", dir.Path("others.pem"), "", "", "self-signed certificate in certificate chain"},
      {"bundle among others", "", "", dir.Path("bundle.pem"), dir.Path("empty"), nullptr},
      {"bundle without the root", "", "", dir.Path("others.pem"), dir.Path("empty"),
       "self-signed certificate in certificate chain"},
      {"hashed directory", "", "", dir.Path("missing.pem"), dir.Path("linked"), nullptr},
      {"hashed directory, server sends its own", "leaf", "", dir.Path("inter.pem"), dir.Path("linked"),
       nullptr},
      {"hashed directory with a FIFO first", "", "", dir.Path("missing.pem"), dir.Path("fifo"), nullptr},
      {"hashed directory with a FIFO only", "", "", dir.Path("others.pem"), dir.Path("fifo-only"),
       "self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MosquittoBroker::Config config = TlsBroker();
    if (!c.server_cert.empty()) {
      config.cert_file = dir.Path(c.server_cert + ".crt");
      config.key_file = dir.Path("leaf.key");
    }
    auto b = MosquittoBroker::Start(config);
    ASSERT_THAT(b, IsOk());
    const ScopedEnv bundle("SSL_CERT_FILE", c.bundle.empty() ? dir.Path("missing.pem") : c.bundle);
    const ScopedEnv cert_dir("SSL_CERT_DIR", c.hashed_dir.empty() ? dir.Path("empty") : c.hashed_dir);
    const TlsOptions tls{c.ca_file};
    auto dialing =
        std::async(std::launch::async, [&] { return DialUrl(Url("ssl", "localhost", (*b)->port()), &tls); });
    if (dialing.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the dial is held up past its deadline";
      // Let it go: each open of a FIFO waits for a writer, and the opens come again.
      do {
        for (const auto& fifo : fifos) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      } while (dialing.wait_for(10ms) != std::future_status::ready);
    }
    auto s = dialing.get();
    if (c.refused == nullptr) {
      ASSERT_THAT(s, IsOk());
      SpeakMqtt(**s);
    } else {
      EXPECT_THAT(s, HasError(fmt::format("TLS handshake with localhost:{}: server certificate refused: {}",
                                          (*b)->port(), c.refused)));
    }
  }
}

// Without OpenSSL's TLS library a TLS dial fails with the loader's reason and the process goes on; with
// the library back, the next dial succeeds.
TEST(Stream, TlsWithoutItsLibraryFailsTheDial) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto b = MosquittoBroker::Start(TlsBroker());
  ASSERT_THAT(b, IsOk());
  const TlsOptions tls{certs->ca_file};
  const std::string url = Url("ssl", "localhost", (*b)->port());
  zavo::tls::internal::SetLibraryNamesForTesting("libcrypto.so.3", "libzavo-missing-ssl.so.3");
  EXPECT_THAT(
      DialUrl(url, &tls),
      HasError(fmt::format("TLS handshake with localhost:{}: cannot load libssl: libzavo-missing-ssl.so.3: "
                           "cannot open shared object file: No such file or directory",
                           (*b)->port())));
  zavo::tls::internal::SetLibraryNamesForTesting("libcrypto.so.3", "libssl.so.3");
  auto s = DialUrl(url, &tls);
  ASSERT_THAT(s, IsOk());
  SpeakMqtt(**s);
}

// A broker whose TLS 1.2 suites are all weak is refused in the handshake; one that has a secure suite is
// taken. The server is an HTTPS one: the handshake comes before any MQTT.
TEST(Stream, TlsRefusesAServerThatOffersOnlyWeakSuites) {
  for (const auto& offered : zavo::testing::kOfferedTls12Suites) {
    SCOPED_TRACE(offered.ciphers);
    zavo::testing::HttpFake server(zavo::testing::HttpFake::Tls12Only(offered.ciphers));
    ASSERT_THAT(server.Start(), IsOk());
    const TlsOptions tls{server.ca_file()};
    auto s = DialUrl(Url("ssl", "127.0.0.1", server.port()), &tls);
    if (offered.secure) {
      EXPECT_THAT(s, IsOk());
    } else {
      EXPECT_THAT(s, HasErrorContaining(fmt::format("TLS handshake with 127.0.0.1:{}: ", server.port())));
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "the thread's OpenSSL error queue is left empty";
  }
}

// A host name that TLS cannot carry in its server name (more than 255 bytes; this one is 127.0.0.1 in an
// old numeric form that the resolver takes) fails the handshake's set-up with the reason, rather than
// going on without it.
TEST(Stream, TlsRefusesAHostNameItCannotSend) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto b = MosquittoBroker::Start(TlsBroker());
  ASSERT_THAT(b, IsOk());
  const std::string host = "0x" + std::string(300, '0') + "7f.1";
  const TlsOptions tls{certs->ca_file};
  auto s = DialUrl(Url("ssl", host, (*b)->port()), &tls);
  EXPECT_THAT(s, HasErrorContaining(fmt::format("TLS handshake with {}:{}: cannot send the server name 0x000",
                                                host, (*b)->port())));
  EXPECT_EQ(ERR_peek_error(), 0u) << "the thread's OpenSSL error queue is left empty";
}

TEST(Stream, ClientCertificate) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  zavo::testing::TempTree dir;
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "client"), IsOk());
  ASSERT_THAT(zavo::testing::MakeTestCertificate(dir, "other"), IsOk());
  ASSERT_THAT(dir.WriteFile("junk.pem", "not a certificate\n"), IsOk());
  MosquittoBroker::Config config = TlsBroker();
  config.require_certificate = true;
  auto b = MosquittoBroker::Start(config);
  ASSERT_THAT(b, IsOk());
  const std::string url = Url("ssl", "localhost", (*b)->port());

  const TlsOptions with_cert{certs->ca_file, dir.Path("client.crt"), dir.Path("client.key")};
  auto s = DialUrl(url, &with_cert);
  ASSERT_THAT(s, IsOk());
  SpeakMqtt(**s);

  // Without a certificate the broker ends the handshake; under TLS 1.3 the client learns it only after
  // its own side of the handshake is done, on the first read or write.
  const TlsOptions without{certs->ca_file};
  auto bare = DialUrl(url, &without);
  ASSERT_THAT(bare, IsOk());
  Status st = WriteAll(**bare, kConnect);
  if (st) {
    auto connack = ReadExactly(**bare, 4);
    if (!connack) st = std::unexpected(connack.error());
  }
  EXPECT_THAT(st, HasErrorContaining("tlsv13 alert certificate required"));

  const std::string prefix = "TLS handshake with localhost:" + std::to_string((*b)->port()) + ": ";
  struct Case {
    const char* name;
    TlsOptions tls;
    std::string error;
  } cases[] = {
      {"certificate file missing",
       {certs->ca_file, dir.Path("none.crt"), dir.Path("client.key")},
       "cannot load client certificate " + dir.Path("none.crt") + ": "},
      {"certificate file not PEM",
       {certs->ca_file, dir.Path("junk.pem"), dir.Path("client.key")},
       "cannot load client certificate " + dir.Path("junk.pem") + ": "},
      {"key file missing",
       {certs->ca_file, dir.Path("client.crt"), dir.Path("none.key")},
       "cannot load client key " + dir.Path("none.key") + ": "},
      {"key of another certificate",
       {certs->ca_file, dir.Path("client.crt"), dir.Path("other.key")},
       "cannot load client key " + dir.Path("other.key") + ": "},
      {"key without certificate",
       {certs->ca_file, "", dir.Path("client.key")},
       "a client certificate needs both a certificate file and a key file"},
      {"CA file missing", {dir.Path("none.crt")}, "cannot load CA file " + dir.Path("none.crt") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(DialUrl(url, &c.tls), HasErrorContaining(prefix + c.error));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// A loopback listener that takes connections into its backlog and never accepts them: a connect
// succeeds, and then nothing ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 8) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  [[nodiscard]] int port() const { return port_; }
  // True once a connection waits in the backlog.
  [[nodiscard]] bool WaitConnection(std::chrono::milliseconds timeout) const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }
  // Accepts the next connection (blocking).
  [[nodiscard]] UniqueFd Accept() const {
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

TEST(Stream, DialFailures) {
  const zavo::testing::ClosedPort closed_port;
  const int closed = closed_port.port();
  // A label longer than DNS allows: the resolver refuses the name without asking any server.
  const std::string unresolvable = std::string(70, 'a') + ".invalid";
  struct Case {
    std::string url;
    std::string error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {Url("tcp", "127.0.0.1", closed),
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
      {Url("ssl", "127.0.0.1", closed),
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
      {"tcp://" + unresolvable, "dial tcp " + unresolvable + ":1883: "},
      {"unix:///nonexistent/mqtt.sock", "dial unix /nonexistent/mqtt.sock: no such file or directory"},
      {"gopher://h:70", "unknown protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = DialUrl(c.url);
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(s, HasErrorContaining(c.error));
    } else {
      EXPECT_THAT(s, HasError(c.error));
    }
  }
}

TEST(Stream, DeadlineAndStopDuringTheHandshake) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string url = Url("ssl", "127.0.0.1", silent.port());
  // A CA file of one certificate: loading the system's whole store takes seconds on a loaded machine
  // under the sanitizers, before the handshake and its deadline begin.
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  const TlsOptions trusted{certs->ca_file};

  const auto start = Clock::now();
  EXPECT_THAT(DialUrl(url, &trusted, 300ms),
              HasError("TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) + ": timed out"));
  EXPECT_LT(Clock::now() - start, 5s);

  // A stop request while the handshake waits for the server ends the dial at once.
  silent.Accept().Reset();  // the timed-out dial's connection, off the backlog
  std::stop_source stop;
  std::atomic<Clock::time_point> stopped_at{};
  std::jthread stopper([&] {
    if (silent.WaitConnection(10s)) {
      stopped_at = Clock::now();
      stop.request_stop();
    }
  });
  auto s = DialUrl(url, &trusted, 30s, stop.get_token());
  EXPECT_THAT(s, HasSentinel(kErrCanceled));
  ASSERT_NE(stopped_at.load(), Clock::time_point{});
  // Well before the 30-second deadline: the stop ended it (a bound a loaded machine cannot break).
  EXPECT_LT(Clock::now() - stopped_at.load(), 15s);
}

TEST(Stream, DeadlineWhileTheUnixBacklogIsFull) {
  zavo::testing::TempTree dir;
  const std::string path = dir.Path("busy.sock");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // One connection fills a backlog of 0; nobody accepts it.
  const UniqueFd filler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto start = Clock::now();
  EXPECT_THAT(DialUrl("unix://" + path, nullptr, 200ms), HasError("dial unix " + path + ": timed out"));
  EXPECT_LT(Clock::now() - start, 5s);
}

// Run in a child process of its own: a mount namespace in which /etc/resolv.conf names a name server on
// loopback that reads the queries and never answers. A host name lookup then ends at the deadline and
// at a stop request, not when the resolver gives up many seconds later. Exits 0 when all holds. The
// name server's port is taken in a network namespace of the child's own, so the same test run beside
// this one (or anything else on the host's loopback) never holds it.
[[noreturn]] void LookupsAgainstASilentNameServer() {
  const auto die = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(1);
  };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die("cannot make private mount and network namespaces");
  {
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP;
    if (!control.valid() || ::ioctl(control.get(), SIOCSIFFLAGS, &lo) != 0) die("cannot bring lo up");
  }
  zavo::testing::TempTree dir;
  if (!dir.WriteFile("resolv.conf", "nameserver 127.0.0.77\noptions timeout:5 attempts:2\n") ||
      ::mount(dir.Path("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    die("cannot put a resolv.conf of the test's in place");
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.77", &a.sin_addr);
  if (::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot bind the name server");
  const std::string url = "tcp://broker.zavo.test:1883";

  auto start = Clock::now();
  auto r = DialUrl(url, nullptr, 300ms);
  if (r || r.error().message() != "dial tcp broker.zavo.test:1883: timed out")
    die("at the deadline: " + (r ? std::string("connected") : r.error().message()));
  if (Clock::now() - start > 2s) die("the deadline was not kept");

  char query[512];
  while (::recv(server, query, sizeof query, MSG_DONTWAIT) > 0) {
  }
  std::stop_source stop;
  std::atomic<Clock::time_point> stopped_at{};
  std::jthread stopper([&] {
    pollfd p{server, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {  // the lookup has asked
      stopped_at = Clock::now();
      stop.request_stop();
    }
  });
  r = DialUrl(url, nullptr, 30s, stop.get_token());
  if (stopped_at.load() == Clock::time_point{}) die("no query reached the name server");
  if (r || !r.error().Is(kErrCanceled))
    die("at the stop request: " + (r ? std::string("connected") : r.error().message()));
  if (Clock::now() - stopped_at.load() > 1s) die("the stop request was not kept");
  ::_exit(0);
}

TEST(StreamDeathTest, HostLookupEndsAtTheDeadlineAndAtAStopRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer names are looked up on the caller's thread";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LookupsAgainstASilentNameServer(), ::testing::ExitedWithCode(0), "");
}

// A connected pair of the given transport: our stream and the peer's socket (TLS: the peer's SSL).
// The peer side is plain OpenSSL on a blocking socket, run by the test thread or a helper thread.
class Peer {
 public:
  // tls: the peer speaks TLS with the test server certificate.
  static std::unique_ptr<Peer> Start(bool tls) {
    auto p = std::unique_ptr<Peer>(new Peer());
    p->tls_ = tls;
    auto certs = zavo::testing::GetTestCertificates();
    if (!certs || p->listener_.port() == 0) return nullptr;
    std::promise<UniqueFd> accepted;
    std::thread acceptor([&] { accepted.set_value(p->listener_.Accept()); });
    const TlsOptions trust{certs->ca_file};
    std::future<Result<std::unique_ptr<Stream>>> dialed = std::async(std::launch::async, [&] {
      return DialUrl(Url(tls ? "ssl" : "tcp", "localhost", p->listener_.port()), &trust);
    });
    acceptor.join();
    p->fd_ = accepted.get_future().get();
    if (tls) {
      p->ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(p->ctx_, certs->server_cert.c_str());
      SSL_CTX_use_PrivateKey_file(p->ctx_, certs->server_key.c_str(), SSL_FILETYPE_PEM);
      p->ssl_ = SSL_new(p->ctx_);
      SSL_set_fd(p->ssl_, p->fd_.get());
      if (SSL_accept(p->ssl_) != 1) return nullptr;
    }
    auto s = dialed.get();
    if (!s) return nullptr;
    p->stream_ = std::move(*s);
    return p;
  }
  ~Peer() {
    stream_.reset();
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    Close();
  }
  Stream& stream() { return *stream_; }
  // Reads up to n bytes on the peer's side; 0 at the end.
  ssize_t Receive(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      const int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    return ::recv(fd_.get(), buf, n, 0);
  }
  void Close() { fd_.Reset(); }

 private:
  Peer() = default;
  SilentListener listener_;
  bool tls_ = false;
  UniqueFd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::unique_ptr<Stream> stream_;
};

class StreamPeer : public ::testing::TestWithParam<bool> {};

TEST_P(StreamPeer, ShutdownFromAnotherThreadWakesABlockedRead) {
  auto peer = Peer::Start(GetParam());
  ASSERT_NE(peer, nullptr);
  std::promise<Result<size_t>> read;
  std::thread reader([&] {
    char buf[64];
    read.set_value(peer->stream().Read(buf, 60s));
  });
  auto result = read.get_future();
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "the read waits for data";
  peer->stream().Shutdown();
  // Long before the read's own 60 seconds.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  reader.join();
  EXPECT_THAT(result.get(), HasSentinel(kErrStreamClosed));
  EXPECT_THAT(WriteAll(peer->stream(), "x"), HasSentinel(kErrStreamClosed));
  char buf[8];
  EXPECT_THAT(peer->stream().Read(buf, 0ms), HasSentinel(kErrStreamClosed));
}

TEST_P(StreamPeer, TheEndOfTheStreamAndWritesAfterIt) {
  auto peer = Peer::Start(GetParam());
  ASSERT_NE(peer, nullptr);
  char buf[8];
  EXPECT_THAT(peer->stream().Read(buf, 0ms), ::testing::Optional(0u)) << "nothing there yet";
  peer->Close();
  EXPECT_THAT(peer->stream().Read(buf, 5s), HasError("connection closed by the broker"));
  // The process must not get SIGPIPE: block it on this thread, where a send would raise it, and look
  // whether it became pending.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
  Status st = kOk;
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 100 && st; ++i) st = WriteAll(peer->stream(), chunk);
  sigset_t pending;
  sigpending(&pending);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  if (raised) {
    timespec none{};
    sigtimedwait(&pipe, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(raised);
  EXPECT_THAT(st, HasErrorContaining("write: "));
}

TEST_P(StreamPeer, BigWritesWaitForRoomAndTimeOut) {
  auto peer = Peer::Start(GetParam());
  ASSERT_NE(peer, nullptr);
  // 16 MB in three pieces (a header, the payload, a small tail), far more than the socket buffers hold,
  // to a reader that takes 4 KB at a time.
  std::string payload(16 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + (i >> 13));
  const std::string head = "HEAD", tail = "TAIL";
  const std::string_view pieces[] = {head, payload, tail};
  std::string received;
  received.reserve(payload.size() + 8);
  std::thread reader([&] {
    char buf[4096];
    while (received.size() < payload.size() + 8) {
      const ssize_t n = peer->Receive(buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_THAT(peer->stream().Write(pieces, 60s), IsOk());
  reader.join();
  ASSERT_EQ(received.size(), payload.size() + 8);
  EXPECT_TRUE(received == head + payload + tail) << "the bytes arrive whole and in order";

  // Nobody reads now: the write gives up at its time-out.
  const auto start = Clock::now();
  auto st = peer->stream().Write(pieces, 300ms);
  EXPECT_THAT(st, HasError("write: timed out"));
  EXPECT_THAT(st, HasErrorKind(ErrorKind::kTimeout));
  EXPECT_LT(Clock::now() - start, 5s);
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls, StreamPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

}  // namespace
}  // namespace zavo::mqtt
