/*
 * Sends one UDP request in NTP client mode and turns the answer into round trip, clock offset and
 * error bounds. The calculation rests on four times: t1 and t4 are read from the local clock
 * around the exchange, t2 and t3 come out of the packet through FromNtpTime. A random number in
 * the request must come back in the answer, which ties the two together. SntpQuery does not call
 * Validate, so a kiss-of-death answer is returned as a success and the caller has to run the
 * checks itself.
 */
#include "metrics/internal/collector/hardware/sntp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "platform/base/unique_fd.h"

namespace zavo::collector {

namespace {

constexpr int64_t kNtpToUnixSeconds = 2208988800LL;  // 1900-01-01 to 1970-01-01
constexpr size_t kPacketSize = 48;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }
void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}
// 16.16 fixed-point seconds.
NtpDuration ShortDuration(uint32_t v) {
  // Example: 0x00018000 is 98304, and 98304 * 1000000000 / 65536 gives 1500000000 ns, or 1.5 s.
  return NtpDuration(static_cast<int64_t>((static_cast<unsigned __int128>(v) * 1000000000u) >> 16));
}

}  // namespace

uint64_t ToNtpTime(NtpClock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before 1970 must borrow a second: for -1 ns the
  // quotient is 0, one second is taken off, and the fraction below becomes 999999999 ns.
  const int64_t secs = ns / 1000000000 + kNtpToUnixSeconds - (ns % 1000000000 < 0 ? 1 : 0);
  int64_t frac_ns = ns % 1000000000;
  if (frac_ns < 0) frac_ns += 1000000000;
  // The fraction is below 2^30, so the shift stays within 64 bits. Half a second becomes
  // 0x80000000.
  const uint64_t frac = (static_cast<uint64_t>(frac_ns) << 32) / 1000000000u;
  // The shift drops seconds beyond 32 bits, so times after the 2036 rollover wrap to small values,
  // which FromNtpTime moves back up.
  return (static_cast<uint64_t>(secs) << 32) | (frac & 0xffffffffu);
}

NtpClock::time_point FromNtpTime(uint64_t ntp) {
  int64_t secs = static_cast<int64_t>(ntp >> 32);
  // Zero is exempt, so an unset stamp becomes 1900 and not 2036. An unset reference time then
  // fails the age check in Validate.
  if (ntp != 0 && (secs & 0x80000000LL) == 0) secs += int64_t{1} << 32;  // era 1
  const uint64_t frac = ntp & 0xffffffffu;
  const int64_t ns = static_cast<int64_t>((frac * 1000000000u) >> 32);
  return NtpClock::time_point(std::chrono::duration_cast<NtpClock::duration>(
      std::chrono::seconds(secs - kNtpToUnixSeconds) + std::chrono::nanoseconds(ns)));
}

// The first failed check decides the message. Stratum 0 comes first because such an answer carries
// its reason in KissCode.
Status SntpResponse::Validate() const {
  if (Stratum == 0) return Fail(fmt::format("kiss of death received: {}", KissCode));
  if (Stratum > 15) return Fail(fmt::format("invalid stratum in response: {}", Stratum));
  if (Leap == 3) return Fail("invalid leap second");
  if (Time < ReferenceTime) return Fail("invalid time reported");
  // The check above guarantees that this difference is not negative. The limit is 2^17 seconds,
  // about 36 hours, and is itself still accepted.
  if (Time - ReferenceTime > std::chrono::seconds(131072)) return Fail("server clock not updated recently");
  // Example: a delay of 20 s with a dispersion of 5 s gives 15 s and passes; with 7 s it gives 17
  // s and fails.
  if (RootDelay / 2 + RootDispersion > std::chrono::seconds(16)) return Fail("invalid dispersion or delay");
  return kOk;
}

Result<SntpResponse> SntpQuery(const SntpOptions& o) {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // Both pointers overlay the same zeroed storage, so the IPv6 fields not set below stay zero.
    // Host names are not resolved.
    if (inet_pton(AF_INET, o.host.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(o.port));
      addr_len = sizeof *a4;
    } else if (inet_pton(AF_INET6, o.host.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(o.port));
      addr_len = sizeof *a6;
      family = AF_INET6;
    } else {
      return Fail(fmt::format("address {} is not an IP address", o.host));
    }
  }
  const UniqueFd s(socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return FailErrno(errno, "socket");
  const int ttl = o.ttl;
  if (family == AF_INET) {
    if (setsockopt(s.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
      return FailErrno(errno, "setsockopt IP_TTL");
  } else if (setsockopt(s.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) != 0) {
    return FailErrno(errno, "setsockopt IPV6_UNICAST_HOPS");
  }
  // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel delivers datagrams
  // from that address and port alone.
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0)
    return FailErrno(errno, "dial udp", o.host);

  uint8_t req[kPacketSize] = {};
  // For version 4 this is 4 << 3 | 3 = 0x23.
  req[0] = static_cast<uint8_t>((o.version & 0x7) << 3 | 3);  // leap 0, version, mode 3 (client)
  // The transmit time stamp is random, not the clock: the answer must echo it, which a forger cannot guess.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const uint64_t nonce = rng();
  PutBe64(req + 40, nonce);
  // Taken right before sending, because work done in between would count as network delay.
  const auto t1 = NtpClock::now();
  if (send(s.get(), req, sizeof req, 0) != static_cast<ssize_t>(sizeof req))
    return FailErrno(errno, "write udp", o.host);

  uint8_t resp[kPacketSize + 1024];
  ssize_t n = -1;
  // The steady clock keeps the deadline fixed if the system clock is stepped; t1 and t4 need the
  // system clock, since that is what gets compared with the server.
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  while (true) {
    // Recomputed on each pass, so interrupted or empty wake-ups do not extend the wait. Less than
    // a millisecond left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Fail(Error::WithKind(ErrorKind::kTimeout, "read udp " + o.host + ": i/o timeout"));
    pollfd p{s.get(), POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "poll");
    }
    if (r == 0) continue;
    n = recv(s.get(), resp, sizeof resp, 0);
    if (n < 0) {
      // A socket reported as readable can still have nothing to deliver, for instance after a bad
      // checksum, so waiting goes on.
      if (errno == EINTR || errno == EAGAIN) continue;
      return FailErrno(errno, "read udp", o.host);
    }
    break;
  }
  const auto t4 = NtpClock::now();
  if (static_cast<size_t>(n) < kPacketSize)
    return Fail(fmt::format("invalid response: {} bytes, want at least {}", n, kPacketSize));
  const int mode = resp[0] & 0x7;
  if (mode != 4 && mode != 5) return Fail(fmt::format("invalid mode in response: {}", mode));
  // The server copies the request's transmit stamp, bytes 40 to 47, into the origin field at byte
  // 24.
  const uint64_t origin = Be64(resp + 24);
  if (origin != nonce) return Fail("invalid origin time in response");
  const uint64_t transmit_raw = Be64(resp + 40);
  if (transmit_raw == 0) return Fail("invalid transmit time in response");

  SntpResponse r;
  r.Leap = resp[0] >> 6;
  r.Stratum = resp[1];
  r.RootDelay = ShortDuration(Be32(resp + 4));
  r.RootDispersion = ShortDuration(Be32(resp + 8));
  if (r.Stratum == 0) r.KissCode = std::string(reinterpret_cast<const char*>(resp + 12), 4);
  r.ReferenceTime = FromNtpTime(Be64(resp + 16));
  const auto t2 = FromNtpTime(Be64(resp + 32));
  const auto t3 = FromNtpTime(transmit_raw);
  r.Time = t3;
  auto ns = [](auto d) { return std::chrono::duration_cast<NtpDuration>(d); };
  // Example in ms: t1 = 0, t2 = 1040, t3 = 1050, t4 = 100. The round trip is 100 - 10 = 90 and the
  // offset below is (1040 + 950) / 2 = 995.
  r.RTT = ns((t4 - t1) - (t3 - t2));
  if (r.RTT < NtpDuration::zero()) r.RTT = NtpDuration::zero();
  r.ClockOffset = ns(((t2 - t1) + (t3 - t4)) / 2);
  r.RootDistance = r.RTT / 2 + r.RootDelay / 2 + r.RootDispersion;
  // An answer cannot arrive before it is sent, so apparent travel back in time is a lower bound of
  // the clock error: 1050 - 100 = 950 in the example above.
  r.MinError = std::max<NtpDuration>({ns(t1 - t2), ns(t3 - t4), NtpDuration::zero()});
  return r;
}

}  // namespace zavo::collector
