// The connector's two links: what goes on the wire, TLS verification and the connect procedures.
#include "connector/config/connections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "connector/config/cipher.h"
#include "testing/fake_mqtt.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/temp_tree.h"

namespace zavo::connector {
namespace {

using namespace std::chrono_literals;
using zavo::testing::FakeMqttServer;
using zavo::testing::MosquittoBroker;

// Encrypt and the CreateMQTTConnection calls here share this phrase, so the values the tests
// encrypt are ones the code under test can decrypt.
constexpr std::string_view kPass = "test pass phrase";

// A failed encryption is recorded with EXPECT and the test goes on, because gtest's ASSERT macros
// return without a value and so can't be used in a function that returns a string.
std::string Encrypt(std::string_view text) {
  auto e = EncryptAES256CBC(text, kPass);
  EXPECT_THAT(e, IsOk());
  return e.value_or("");
}

// Both links get the same address, so one fake server can stand for the hub or the local broker.
// The hub user name stays empty, which makes CreateMQTTConnection skip decryption altogether;
// tests that need credentials set them afterwards.
CloudSettings Settings(const std::string& address) {
  CloudSettings s;
  s.hub.address = address;
  s.local.localAddress = address;
  s.hub.clientId = "0123456789abcdef0123456789abcdef";
  // CreateMQTTConnection prefers DevSn to hub.clientId as the client ID. With both equal, the
  // tests expect the same ID whichever of the two is used.
  s.ClientFeature.DevSn = s.hub.clientId;
  s.ClientFeature.Device = "cpu-disk-mac";
  return s;
}

// Fast waits for tests: the procedures' timing is checked by ConnectWaits' own test.
ConnectWaits FastWaits() {
  ConnectWaits w;
  w.local_retry = 20ms;
  w.cloud_next = [] { return 20ms; };
  return w;
}

// Checks the CONNECT packet as the server received it rather than the options, so the whole path
// from encrypted setting to wire is covered.
TEST(CreateMQTTConnection, CloudCredentialsAndWillOnTheWire) {
  // The argument is the CONNACK return code the server answers with; 0 accepts the login.
  FakeMqttServer server(0);
  auto s = Settings(server.address());
  s.hub.username = Encrypt("hub-user");
  s.hub.password = Encrypt("hub-secret");
  auto log = std::make_shared<log::MemoryLogger>();
  auto c = CreateMQTTConnection(s, kPass, log);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  ASSERT_TRUE(server.WaitForConnects(1, 5s));
  auto p = server.connects()[0];
  EXPECT_EQ(p.client_id, s.hub.clientId);
  // The decrypted name, the separator and the identity JSON form one string. Comparing the text
  // exactly works because ToJson fills an ordered object, DevSn before Device, and leaves out a
  // Servicekey that is not set.
  EXPECT_EQ(p.username,
            "hub-user$$$${\"DevSn\":\"0123456789abcdef0123456789abcdef\",\"Device\":\"cpu-disk-mac\"}");
  EXPECT_EQ(p.password, "hub-secret");
  EXPECT_EQ(p.keep_alive, 60);
  EXPECT_TRUE(p.clean_session);
  EXPECT_EQ(p.will_topic, "edge/connection/remote/status");
  EXPECT_EQ(p.will_payload, R"({"connected":false,"cause":"CONNECTION_UNKNOWN"})");
  EXPECT_EQ(p.will_qos, 1);
  // This is where the two links' wills differ: CreateMQTTConnection passes retain_will as true and
  // CreateLocalMQTTConnection passes false, while topic, payload and QoS come from the shared
  // LinkOptions.
  EXPECT_TRUE(p.will_retain);
  (*c)->Disconnect(100ms);
  // The decrypted password must show up neither in a message nor in a field value. The check comes
  // after Disconnect so that entries written while the link closes count too.
  for (const auto& e : log->entries()) {
    EXPECT_EQ(e.message.find("hub-secret"), std::string::npos);
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("hub-secret"), std::string::npos);
  }
}

// A hub that answers pings late keeps its links: the cloud link waits as long as its keep-alive for a
// sign of life after a ping, where an early end would send the device (and every other one the slow hub
// serves) back to connect at once. The local broker is on the device and keeps the usual 10 seconds.
TEST(CreateMQTTConnection, TheCloudLinkWaitsForALateHub) {
  // Nothing is contacted here: creating a connection does not open it, and the test only reads the
  // options back.
  auto s = Settings("tcp://127.0.0.1:1");
  auto cloud = CreateMQTTConnection(s, kPass, nullptr);
  ASSERT_THAT(cloud, IsOk());
  EXPECT_EQ((*cloud)->options().keep_alive, 60s);
  EXPECT_EQ((*cloud)->options().ping_timeout, 60s);
  auto local = CreateLocalMQTTConnection(s, nullptr);
  ASSERT_THAT(local, IsOk());
  // LinkOptions sets no ping_timeout, so the local link shows the default of mqtt::Options. Moving
  // the cloud link's longer value into LinkOptions would break this expectation.
  EXPECT_EQ((*local)->options().ping_timeout, 10s);
}

// The user name alone decides whether credentials are sent: without one the password is dropped,
// and with one the password goes along unencrypted and unchanged. Each case has its own server, so
// the first recorded connect belongs to that case.
TEST(CreateMQTTConnection, LocalLinkTable) {
  struct Case {
    const char* user;
    const char* password;
    bool creds;
  } cases[] = {{"", "ignored", false}, {"local", "", true}, {"local", "pw", true}};
  for (const auto& c : cases) {
    FakeMqttServer server(0);
    auto s = Settings(server.address());
    s.local.localUsername = c.user;
    s.local.localPassword = c.password;
    auto conn = CreateLocalMQTTConnection(s, nullptr);
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT((*conn)->Connect(), IsOk());
    ASSERT_TRUE(server.WaitForConnects(1, 5s));
    auto p = server.connects()[0];
    EXPECT_EQ(p.client_id, "zavo-connector");
    EXPECT_FALSE(p.will_retain);
    EXPECT_EQ(p.will_qos, 1);
    // An absent user name is told apart from an empty one: without localUsername the CONNECT
    // packet must carry no user name at all.
    EXPECT_EQ(p.username.has_value(), c.creds) << c.user;
    if (c.creds) {
      EXPECT_EQ(*p.username, c.user);
      // The password goes with the user name as it stands, also when empty.
      EXPECT_EQ(p.password, std::string(c.password));
    }
  }
}

// Each case starts from settings that succeed and changes only what it needs, so the outcome can
// be put down to that change. Everything is decided while the connection is created; no broker is
// needed.
TEST(CreateMQTTConnection, CredentialFailures) {
  // The file exists and can be read but holds no PEM certificate, so it passes the loading step
  // and fails in HoldsCertificate, which gives "parse" instead of "load" in the error.
  zavo::testing::TempTree tree(std::map<std::string, std::string>{{"empty.pem", "no certificate here\n"}});
  struct Case {
    const char* name;
    std::function<void(CloudSettings&)> change;
    // The words "password" and "user" are markers, not error texts: they select the branch below
    // that builds the full expected message. Other non-empty values are compared as the start of
    // the message.
    std::string want;  // an error text, or "" for success
  } cases[] = {
      {"no user name, any password", [](CloudSettings& s) { s.hub.password = "garbage"; }, ""},
      {"password not in cipher form",
       [](CloudSettings& s) {
         s.hub.username = Encrypt("u");
         s.hub.password = "garbage";
       },
       "password"},
      {"empty password",
       [](CloudSettings& s) {
         s.hub.username = Encrypt("u");
         s.hub.password = "";
       },
       "password"},
      {"both broken: the password's error",
       [](CloudSettings& s) {
         // With both values broken the error must name the password, which pins the order of
         // decryption: password first, then user name.
         s.hub.username = "bad user";
         s.hub.password = "";
       },
       "password"},
      {"user name broken",
       [](CloudSettings& s) {
         s.hub.username = "bad user";
         s.hub.password = Encrypt("p");
       },
       "user"},
      {"CA without certificates",
       [&](CloudSettings& s) {
         s.hub.address = "mqtts://127.0.0.1:8883";
         s.TLS = true;
         s.CaCert = tree.Path("empty.pem");
       },
       "failed to parse CA " + tree.Path("empty.pem")},
      {"CA missing",
       [&](CloudSettings& s) {
         s.hub.address = "ssl://127.0.0.1:8883";
         s.TLS = true;
         s.CaCert = tree.Path("missing.pem");
       },
       "failed to load CA: open " + tree.Path("missing.pem") + ": No such file or directory"},
      // A "cacert" key sets the TLS sub-group's caCert, not CaCert: the error says which setting is empty.
      {"CA not named",
       [&](CloudSettings& s) {
         s.hub.address = "mqtts://127.0.0.1:8883";
         s.TLS = true;
         s.CaCert.clear();
       },
       "failed to load CA: TLS is true but CaCert names no file"},
      {"TLS with a plain scheme ignores the CA",
       [&](CloudSettings& s) {
         // The base address has the tcp scheme, so IsTlsScheme is false and the missing CA file is
         // never opened. TLS takes effect only when the flag and the scheme agree.
         s.TLS = true;
         s.CaCert = tree.Path("missing.pem");
       },
       ""},
      {"address does not parse", [](CloudSettings& s) { s.hub.address = "hub"; }, "parse \"hub\""},
  };
  for (const auto& c : cases) {
    auto s = Settings("tcp://127.0.0.1:1883");
    c.change(s);
    auto conn = CreateMQTTConnection(s, kPass, nullptr);
    if (c.want.empty()) {
      EXPECT_THAT(conn, IsOk()) << c.name;
      continue;
    }
    ASSERT_FALSE(conn.has_value()) << c.name;
    if (c.want == "password" || c.want == "user") {
      // The setting is named, with what it must hold, before the cipher's own error for the value that
      // was decrypted first.
      std::string value = c.want == "password" ? s.hub.password : s.hub.username;
      // Decrypting the same value directly yields the cipher's own error, so the test checks how
      // it is wrapped without fixing the cipher's wording.
      auto direct = DecryptAES256CBC(value, kPass);
      ASSERT_FALSE(direct.has_value());
      const std::string setting = c.want == "password" ? "password" : "username";
      EXPECT_EQ(
          conn.error().message(),
          "cannot decrypt the hub setting \"" + setting +
              "\" (it must hold the value encrypted with the suite's credential cipher, see the README): " +
              direct.error().message())
          << c.name;
    } else {
      // Only the beginning is compared, which leaves the address parser free to add its own detail
      // after the part shown in the table.
      EXPECT_TRUE(conn.error().message().starts_with(c.want)) << c.name << ": " << conn.error().message();
    }
  }
}

// Two real brokers are used, one with a matching certificate and one whose certificate names
// another host. The table varies the CA and the broker separately, so a failure of the chain check
// can't be mistaken for a failure of the name check.
TEST(CreateMQTTConnection, TlsVerifiesChainAndHostName) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  MosquittoBroker::Config good;
  good.mode = MosquittoBroker::Mode::kTls;
  auto broker = MosquittoBroker::Start(good);
  ASSERT_THAT(broker, IsOk());
  MosquittoBroker::Config bad = good;
  bad.wrong_san = true;
  auto wrong_san = MosquittoBroker::Start(bad);
  ASSERT_THAT(wrong_san, IsOk());
  struct Case {
    const char* name;
    std::string address;
    std::string ca;
    std::string refusal;  // empty: connects
  } cases[] = {
      {"right CA, IP", "mqtts://127.0.0.1:" + std::to_string((*broker)->port()), certs->ca_file, ""},
      {"right CA, localhost", "tls://localhost:" + std::to_string((*broker)->port()), certs->ca_file, ""},
      {"wrong CA", "mqtts://127.0.0.1:" + std::to_string((*broker)->port()), certs->wrong_ca_file,
       "self-signed certificate in certificate chain"},
      {"wrong SAN", "ssl://127.0.0.1:" + std::to_string((*wrong_san)->port()), certs->ca_file,
       "IP address mismatch"},
  };
  for (const auto& c : cases) {
    auto s = Settings(c.address);
    s.TLS = true;
    s.CaCert = c.ca;
    auto conn = CreateMQTTConnection(s, kPass, nullptr);
    // Creation succeeds in every case, also with the wrong CA, because that file does hold a
    // certificate. The mismatch can only be found in the handshake, when Connect runs.
    ASSERT_THAT(conn, IsOk()) << c.name;
    auto st = (*conn)->Connect();
    if (c.refusal.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      // The user sees which certificate check failed.
      const std::string at = c.address.substr(c.address.find("//") + 2);
      EXPECT_THAT(st, HasError("cannot connect to " + c.address + ": TLS handshake with " + at +
                               ": server certificate refused: " + c.refusal))
          << c.name;
      // No CONNACK was received, so the code is 0. ClassifyConnectFailure takes that as its
      // default case, which means ConnectCloudLink would retry after a refused certificate.
      EXPECT_EQ(mqtt::ConnackReturnCode(st.error()), 0) << c.name;
    }
    (*conn)->Disconnect(100ms);
  }
}

// Collects the causes the cloud procedure publishes, and stops it after a number of them.
struct StatusRecorder {
  std::mutex mu;
  std::vector<std::string> causes;
  std::stop_source stop;
  // Zero means that the recorder never requests a stop.
  size_t stop_after = 0;
  // The returned function captures this recorder by pointer, so the recorder must outlive the
  // connect procedure that calls it.
  StatusPublisherFunc Func() {
    return [this](const std::string& cause) {
      std::lock_guard lock(mu);
      causes.push_back(cause);
      // The stop is requested inside the callback, before ConnectCloudLink begins its wait. The
      // wait then ends at once and no further attempt is made, so the number of causes is exactly
      // stop_after.
      if (stop_after > 0 && causes.size() >= stop_after) stop.request_stop();
    };
  }
};

// Return code 3 is left out because it counts as passing and is retried; the next test covers it.
TEST(ConnectCloudLink, RefusalsEndAtOnceWithTheirCause) {
  struct Case {
    int code;
    const char* cause;
  } cases[] = {{1, "CONNECTION_ERROR"},
               {2, "CONNECTION_ERROR"},
               {4, "CONNECTION_NOT_AUTHENTICATED"},
               {5, "CONNECTION_ERROR"}};
  for (const auto& c : cases) {
    FakeMqttServer server(c.code);
    auto conn = CreateMQTTConnection(Settings(server.address()), kPass, nullptr);
    ASSERT_THAT(conn, IsOk());
    StatusRecorder rec;
    log::MemoryLogger log;
    auto st = ConnectCloudLink(**conn, rec.stop.get_token(), rec.Func(), log, FastWaits());
    ASSERT_FALSE(st.has_value()) << c.code;
    EXPECT_EQ(mqtt::ConnackReturnCode(st.error()), c.code);
    EXPECT_EQ(rec.causes, std::vector<std::string>{c.cause}) << c.code;
    // A single connect on the server proves that there was no second attempt, which the returned
    // error alone would not show.
    EXPECT_EQ(server.connects().size(), 1u) << c.code;
    EXPECT_TRUE(log.Contains("Cannot connect to Hub"));
  }
}

TEST(ConnectCloudLink, RetriesOtherFailuresUntilSuccess) {
  FakeMqttServer server(3);  // server unavailable: may pass
  auto conn = CreateMQTTConnection(Settings(server.address()), kPass, nullptr);
  ASSERT_THAT(conn, IsOk());
  StatusRecorder rec;
  log::MemoryLogger log;
  std::atomic<int> waits{0};
  auto w = FastWaits();
  w.cloud_next = [&] {
    // The first two attempts are refused with 3 and each is followed by a wait. The second wait
    // switches the server to accept, so the third attempt succeeds: two causes, three connects.
    if (++waits == 2) server.set_return_code(0);
    return 20ms;
  };
  ASSERT_THAT(ConnectCloudLink(**conn, rec.stop.get_token(), rec.Func(), log, w), IsOk());
  EXPECT_EQ(rec.causes, (std::vector<std::string>{"CONNECTION_ERROR", "CONNECTION_ERROR"}));
  EXPECT_EQ(server.connects().size(), 3u);
  // ConnectCloudLink rounds the wait to whole seconds for the log, so 20 ms is shown as 0s.
  EXPECT_TRUE(log.Contains("Reconnect after 0s"));
  (*conn)->Disconnect(100ms);
}

// A refused TCP connection brings no CONNACK, so it is retried like a passing failure until the
// recorder stops the procedure after the third cause.
TEST(ConnectCloudLink, UnreachableHubRetriesUntilStopped) {
  const zavo::testing::ClosedPort closed;
  auto conn = CreateMQTTConnection(Settings(closed.tcp_address()), kPass, nullptr);
  ASSERT_THAT(conn, IsOk());
  StatusRecorder rec;
  rec.stop_after = 3;
  log::MemoryLogger log;
  auto st = ConnectCloudLink(**conn, rec.stop.get_token(), rec.Func(), log, FastWaits());
  EXPECT_THAT(st, HasError("context canceled"));
  EXPECT_EQ(rec.causes, (std::vector<std::string>(3, "CONNECTION_ERROR")));
}

TEST(ConnectCloudLink, StopDuringASilentAttempt) {
  // Without a return code the server takes the CONNECT packet and never answers, which keeps the
  // attempt pending.
  FakeMqttServer silent(std::nullopt);
  auto conn = CreateMQTTConnection(Settings(silent.address()), kPass, nullptr);
  ASSERT_THAT(conn, IsOk());
  std::stop_source stop;
  log::MemoryLogger log;
  std::thread stopper([&] {
    (void)silent.WaitForConnects(1, 5s);
    // Waiting for the CONNECT packet first makes the stop arrive during the attempt, not before it
    // or in a pause between attempts.
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  // The publisher may be empty: ConnectCloudLink checks it before each call.
  auto st = ConnectCloudLink(**conn, stop.get_token(), nullptr, log, FastWaits());
  stopper.join();
  EXPECT_THAT(st, HasError("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // far below the 30 s connect time-out
}

TEST(ConnectLocalLink, LogsOnlyTheFirstFailure) {
  FakeMqttServer server(3);
  auto conn = CreateLocalMQTTConnection(Settings(server.address()), nullptr);
  ASSERT_THAT(conn, IsOk());
  std::stop_source stop;
  log::MemoryLogger log;
  std::thread fixer([&] {
    (void)server.WaitForConnects(3, 10s);
    // The server accepts only after three attempts have arrived, so the procedure has failed more
    // than once by the time it succeeds.
    server.set_return_code(0);
  });
  ASSERT_THAT(ConnectLocalLink(**conn, stop.get_token(), log, FastWaits()), IsOk());
  fixer.join();
  int lines = 0;
  for (const auto& e : log.entries()) {
    if (e.message != "Cannot connect to local broker") continue;
    ++lines;
    std::vector<std::string> keys;
    for (const auto& f : e.fields) keys.push_back(f.key);
    // The order counts as well: ConnectLocalLink appends err after the two fixed fields.
    EXPECT_EQ(keys, (std::vector<std::string>{"clientid", "mqtt_url", "err"}));
  }
  EXPECT_EQ(lines, 1);
  // This is a lower bound, since with 20 ms pauses more attempts may arrive before the other
  // thread changes the return code.
  EXPECT_GE(server.connects().size(), 4u);
  (*conn)->Disconnect(100ms);
}

TEST(ConnectLocalLink, StopEndsTheRetries) {
  const zavo::testing::ClosedPort closed;
  auto conn = CreateLocalMQTTConnection(Settings(closed.tcp_address()), nullptr);
  ASSERT_THAT(conn, IsOk());
  std::stop_source stop;
  log::MemoryLogger log;
  ConnectWaits w;  // the real 5 s pause: the stop must cut it short
  std::thread stopper([&] {
    (void)zavo::testing::WaitForPort(1, 200ms);  // returns false after the short wait
    // Connecting to a closed port fails quickly, so after about 200 ms the procedure is normally
    // in its first pause.
    stop.request_stop();
  });
  auto st = ConnectLocalLink(**conn, stop.get_token(), log, w);
  stopper.join();
  EXPECT_THAT(st, HasError("context canceled"));
  // Callers can tell a stop from a real failure by the kind, without comparing the message text.
  EXPECT_EQ(st.error().kind(), ErrorKind::kCanceled);
}

// The bounds are 5 s minus and plus 25 %, that is 3750 and 6250 ms. Both ends are allowed, because
// std::uniform_int_distribution includes its limits. The generator is seeded from
// std::random_device, so the test checks the range and not particular values.
TEST(ConnectWaits, JitterStaysWithinAQuarter) {
  for (int i = 0; i < 2000; ++i) {
    auto w = ConnectWaits::JitteredCloudWait();
    ASSERT_GE(w, 3750ms);
    ASSERT_LE(w, 6250ms);
  }
}

}  // namespace
}  // namespace zavo::connector
