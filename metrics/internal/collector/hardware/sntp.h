// A small SNTP client (RFC 5905 client mode, no authentication, no extensions): one query to a server with
// a time-out, the answer's fields and the exchange's derived values, and the RFC's sanity checks.
//
// Query is thread-safe (each call uses its own socket).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace zavo::collector {

using NtpClock = std::chrono::system_clock;
using NtpDuration = std::chrono::nanoseconds;

struct SntpOptions {
  std::string host;  // an IP address
  int port = 123;
  int version = 4;
  int ttl = 1;
  NtpDuration timeout = std::chrono::seconds(1);
};

struct SntpResponse {
  int Stratum = 0;
  int Leap = 0;
  NtpDuration RTT{0};
  NtpDuration ClockOffset{0};
  NtpDuration RootDelay{0};
  NtpDuration RootDispersion{0};
  NtpDuration RootDistance{0};
  NtpDuration MinError{0};
  NtpClock::time_point ReferenceTime;
  NtpClock::time_point Time;  // the server's transmit time
  std::string KissCode;       // for stratum 0

  // The RFC 5905 checks a client applies before trusting the answer.
  [[nodiscard]] Status Validate() const;
};

// Sends one request and waits for its answer. Fails on socket errors, the time-out, a short or malformed
// packet, an answer that is not from a server or does not answer this request (origin time).
[[nodiscard]] Result<SntpResponse> SntpQuery(const SntpOptions& options);

// NTP 64-bit time stamps (seconds since 1900 and a 32-bit fraction) and the RFC's era rule: a time stamp
// whose top bit is clear lies after 2036. Zero is the NTP epoch itself.
[[nodiscard]] uint64_t ToNtpTime(NtpClock::time_point t);
[[nodiscard]] NtpClock::time_point FromNtpTime(uint64_t ntp);

}  // namespace zavo::collector
