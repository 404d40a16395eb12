// The NTP collector against an SNTP responder on 127.0.0.1 that the test runs.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "metrics/internal/collector/hardware/ntp.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "platform/base/unique_fd.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using namespace std::chrono_literals;

// Writes the value in network byte order whatever the host's: 0x00000800 becomes the bytes 00 00
// 08 00.
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
}

// What the responder answers; the request's transmit time is echoed as the origin unless told otherwise.
struct Answer {
  int leap = 0;
  int stratum = 2;
  // In 16.16 format the value is divided by 65536: 0x800 is 2048, and 2048 / 65536 is 1/32.
  uint32_t root_delay = 0x00000800;               // 1/32 s in 16.16
  uint32_t root_dispersion = 0x00000400;          // 1/64 s
  std::optional<NtpClock::time_point> reference;  // default: 10 s ago; nullopt with zero_reference
  bool zero_reference = false;
  bool wrong_origin = false;
  // Number of bytes sent from the responder's 64-byte buffer, so it must not exceed 64; a smaller
  // value cuts the packet short.
  size_t length = 48;
  int mode = 4;
  bool silent = false;
};

// A UDP server on a loopback port with one thread of its own. Each request of at least 48 bytes is
// answered from the current Answer, which a test can replace between gathers.
class SntpResponder {
 public:
  SntpResponder() {
    fd_.Reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back; tests
    // running side by side do not collide.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int stop[2] = {-1, -1};
    EXPECT_EQ(pipe(stop), 0);
    stop_read_.Reset(stop[0]);
    stop_write_.Reset(stop[1]);
    // Started last, because Loop uses both the socket and the read end of the pipe.
    thread_ = std::thread([this] { Loop(); });
  }
  // The byte in the pipe wakes a poll that has no timeout. The join has to finish before the
  // members are destroyed, as the thread still uses the descriptors and the lock.
  ~SntpResponder() {
    (void)!write(stop_write_.get(), "x", 1);
    thread_.join();
  }
  int port() const { return port_; }
  // Applies to requests whose answer has not yet been copied; one already being answered keeps its
  // own copy.
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = a;
  }
  int requests() const { return requests_; }
  uint8_t last_first_byte() const { return first_byte_; }

 private:
  void Loop() {
    while (true) {
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      // The stop pipe is looked at before the socket, so a request waiting at shutdown goes
      // unanswered.
      if (p[1].revents) return;
      uint8_t req[128];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Also covers a failed receive, which returns -1. The code below copies request bytes 40 to
      // 47, so anything shorter is dropped.
      if (n < 48) continue;
      ++requests_;
      first_byte_ = req[0];
      Answer a;
      {
        // The lock covers just the copy, so Set does not wait for the reply to be built and sent.
        std::lock_guard lock(mu_);
        a = answer_;
      }
      // A silent answer still counts in requests_, because the counter was raised above.
      if (a.silent) continue;
      uint8_t resp[64] = {};
      // Leap takes the top two bits, the version is copied from the request's bits 3 to 5, and the
      // mode fills the low three. A request byte of 0x23 with leap 3 and mode 4 gives 0xC0 | 0x20
      // | 0x04 = 0xE4.
      resp[0] = static_cast<uint8_t>(a.leap << 6 | (req[0] & 0x38) | a.mode);
      resp[1] = static_cast<uint8_t>(a.stratum);
      PutBe32(resp + 4, a.root_delay);
      PutBe32(resp + 8, a.root_dispersion);
      memcpy(resp + 12, "LOCL", 4);
      const auto now = NtpClock::now();
      // zero_reference wins over a given reference and writes an all-zero timestamp, which NTP
      // uses for an unset time.
      PutBe64(resp + 16, a.zero_reference ? 0 : ToNtpTime(a.reference.value_or(now - 10s)));
      // The client's transmit time at offset 40 returns as the origin time at offset 24, which
      // ties the reply to its request.
      memcpy(resp + 24, req + 40, 8);
      // Flips the lowest bit of the origin time, the smallest possible mismatch.
      if (a.wrong_origin) resp[31] ^= 1;
      PutBe64(resp + 32, ToNtpTime(now));
      // The clock is read again for the transmit time, so the time spent building the reply lies
      // between the receive and transmit stamps.
      PutBe64(resp + 40, ToNtpTime(NtpClock::now()));
      sendto(fd_.get(), resp, a.length, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  UniqueFd fd_;
  int port_ = 0;
  UniqueFd stop_read_, stop_write_;
  std::mutex mu_;
  Answer answer_;  // guarded by mu_
  // Atomic because the thread writes these two while the test reads them without the lock.
  std::atomic<int> requests_{0};
  std::atomic<uint8_t> first_byte_{0};
  std::thread thread_;
};

CollectorEnv Env() { return {std::make_shared<log::NullLogger>(), nullptr}; }

NtpOptions Options(int port) {
  NtpOptions o;
  o.port = port;
  // Bounds the wait in the silent case, which runs until the timeout.
  o.timeout = 300ms;
  o.localOffsetTolerance = 50ms;  // loopback answers within this
  return o;
}

TEST(NtpCollector, SettingsChecksInOrder) {
  struct Case {
    std::function<void(NtpOptions&)> set;
    const char* error;  // nullptr: builds
  };
  const Case cases[] = {
      {[](NtpOptions& o) { o.server = "192.0.2.1"; },
       "only IP address of local NTP server is valid for --collector.ntp.server"},
      {[](NtpOptions& o) { o.server = "localhost"; },
       "only IP address of local NTP server is valid for --collector.ntp.server"},
      {[](NtpOptions& o) { o.server = "192.0.2.1", o.serverIsLocal = true; }, nullptr},
      {[](NtpOptions& o) { o.server = "::1"; }, nullptr},
      {[](NtpOptions& o) { o.protocolVersion = 1; }, "invalid NTP protocol version 1; must be 2, 3, or 4"},
      {[](NtpOptions& o) { o.protocolVersion = 5; }, "invalid NTP protocol version 5; must be 2, 3, or 4"},
      {[](NtpOptions& o) { o.localOffsetTolerance = -1ms; }, "offset tolerance must be non-negative"},
      {[](NtpOptions& o) { o.port = 0; }, "invalid NTP port number 0; must be between 1 and 65535 inclusive"},
      {[](NtpOptions& o) { o.port = 65536; },
       "invalid NTP port number 65536; must be between 1 and 65535 inclusive"},
  };
  // Each case starts from fresh defaults, so an error can only come from the change it makes.
  for (const auto& c : cases) {
    NtpOptions o;
    c.set(o);
    auto log = std::make_shared<log::MemoryLogger>();
    auto built = NewNtpCollectorWith({log, nullptr}, o);
    if (c.error == nullptr) {
      EXPECT_THAT(built, IsOk());
      // The warning is logged after all the checks, so it is looked for only when the build
      // succeeds.
      EXPECT_TRUE(log->Contains("This collector is deprecated"));
    } else {
      EXPECT_THAT(built, HasError(c.error));
    }
  }
}

TEST(NtpCollector, GoodAnswerIsSane) {
  SntpResponder server;
  auto c = *NewNtpCollectorWith(Env(), Options(server.port()));
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  ASSERT_EQ(ch.metrics().size(), 8u);
  const char* order[] = {"node_ntp_stratum",
                         "node_ntp_leap",
                         "node_ntp_rtt_seconds",
                         "node_ntp_offset_seconds",
                         "node_ntp_reference_timestamp_seconds",
                         "node_ntp_root_delay_seconds",
                         "node_ntp_root_dispersion_seconds",
                         "node_ntp_sanity"};
  // Position matters here: the metrics must arrive in the order in which Update sends them.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(ch.metrics()[i].desc->name(), order[i]);
  EXPECT_EQ(ch.Value("node_ntp_stratum"), 2);
  // 1/32 and 1/64 are binary fractions that a double holds exactly, so equality works without a
  // tolerance.
  EXPECT_EQ(ch.Value("node_ntp_root_delay_seconds"), 1.0 / 32);
  EXPECT_EQ(ch.Value("node_ntp_root_dispersion_seconds"), 1.0 / 64);
  EXPECT_NEAR(*ch.Value("node_ntp_offset_seconds"), 0, 0.05);
  EXPECT_GE(*ch.Value("node_ntp_rtt_seconds"), 0);
  const double now = std::chrono::duration<double>(NtpClock::now().time_since_epoch()).count();
  // The responder dates its reference 10 s before its own clock reading; the 2 s margin covers the
  // time until this line.
  EXPECT_NEAR(*ch.Value("node_ntp_reference_timestamp_seconds"), now - 10, 2);
  EXPECT_EQ(ch.Value("node_ntp_sanity"), 1);
  EXPECT_EQ(server.last_first_byte(), (4 << 3) | 3);  // version 4, client mode
  testing::ExpectPromtoolAccepts(testing::GatherText("ntp", c).text);
}

// A well-formed reply with bad content must not fail the gather: all eight metrics still go out
// and only the verdict drops to 0. Each case changes one field of an otherwise good answer.
TEST(NtpCollector, LyingAnswersArePublishedButNotSane) {
  SntpResponder server;
  auto c = *NewNtpCollectorWith(Env(), Options(server.port()));
  struct Case {
    const char* what;
    Answer answer;
  };
  Answer stratum16;
  stratum16.stratum = 16;
  Answer unsynced;
  // Indicator 3 means an unsynchronised clock, not an announced leap second, so the leap midnight
  // shared by the program does not move for other tests.
  unsynced.leap = 3;
  Answer kod;
  kod.stratum = 0;
  Answer stale;
  // Forty hours is 144000 s, longer than the largest NTP poll interval of 2^17 = 131072 s.
  stale.reference = NtpClock::now() - 40h;
  Answer future_ref;
  future_ref.reference = NtpClock::now() + 1h;
  Answer dispersed;
  // The shift puts 17 whole seconds into 16.16 format, just past the 16 s limit of RFC 5905.
  dispersed.root_dispersion = 17u << 16;
  Answer distant;  // root distance above 3.46608 s, still within the RFC's 16 s
  // Half of the 8 s delay counts towards the root distance, so it comes to at least 4 s.
  distant.root_delay = 8u << 16;
  const Case cases[] = {{"stratum 16", stratum16},
                        {"leap 3", unsynced},
                        {"kiss of death", kod},
                        {"stale reference", stale},
                        {"reference after transmit", future_ref},
                        {"dispersion", dispersed},
                        {"root distance", distant}};
  // One collector serves all the cases, so each verdict has to follow from the latest reply.
  for (const auto& k : cases) {
    server.Set(k.answer);
    testing::RecordingChannel ch;
    ASSERT_THAT(c->Update(ch), IsOk()) << k.what;
    EXPECT_EQ(ch.metrics().size(), 8u) << k.what;
    EXPECT_EQ(ch.Value("node_ntp_sanity"), 0) << k.what;
    EXPECT_EQ(ch.Value("node_ntp_stratum"), k.answer.stratum) << k.what;
    EXPECT_EQ(ch.Value("node_ntp_leap"), k.answer.leap) << k.what;
  }
  Answer unset;
  unset.zero_reference = true;
  server.Set(unset);
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_ntp_reference_timestamp_seconds"), 0);
}

// Replies that cannot be used, or that never come, must give an error and leave the channel empty.
// The expected texts include the prefix that Update wraps around the query's error.
TEST(NtpCollector, BadPacketsAndSilenceFailTheGather) {
  SntpResponder server;
  auto c = *NewNtpCollectorWith(Env(), Options(server.port()));
  struct Case {
    const char* what;
    Answer answer;
    const char* error;
  };
  Answer shortp;
  shortp.length = 20;
  Answer origin;
  origin.wrong_origin = true;
  Answer client_mode;
  // Mode 3 marks a client's packet, whereas a server replies with mode 4.
  client_mode.mode = 3;
  Answer silent;
  silent.silent = true;
  const Case cases[] = {
      {"short", shortp, "couldn't get SNTP reply: invalid response: 20 bytes, want at least 48"},
      {"origin", origin, "couldn't get SNTP reply: invalid origin time in response"},
      {"mode", client_mode, "couldn't get SNTP reply: invalid mode in response: 3"},
      {"silent", silent, "couldn't get SNTP reply: read udp 127.0.0.1: i/o timeout"}};
  for (const auto& k : cases) {
    server.Set(k.answer);
    testing::RecordingChannel ch;
    EXPECT_THAT(c->Update(ch), HasError(k.error)) << k.what;
    EXPECT_TRUE(ch.metrics().empty()) << k.what;
  }
}

TEST(NtpCollector, LeapSecondWidensTheToleranceAroundItsMidnight) {
  using namespace std::chrono;
  // A separate object rather than the program's, so the announcement below cannot reach other
  // tests. The calls share its state and depend on their order.
  LeapMidnight leap;
  const auto day = sys_days(year(2016) / December / 31);
  const NtpDuration base = 1ms;
  EXPECT_EQ(leap.Tolerance(0, day + 22h, base), base);             // nothing announced yet
  EXPECT_EQ(leap.Tolerance(1, day + 22h, base), base + 1s);        // midnight is 2017-01-01 00:00
  EXPECT_EQ(leap.Tolerance(0, day + 24h + 23h, base), base + 1s);  // announcement gone, still within 24 h
  EXPECT_EQ(leap.Tolerance(0, day + 48h + 1s, base), base);        // more than 24 h after the midnight
  // 30 December 23:00 is 25 hours before the stored midnight, which the calls without an
  // announcement have left in place.
  EXPECT_EQ(leap.Tolerance(0, day - 1h, base), base);              // more than 24 h before it
}

}  // namespace
}  // namespace zavo::collector
