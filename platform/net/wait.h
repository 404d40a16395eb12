// What the streams and dials of platform/net (and the transports built on them) share: waiting on a
// descriptor within a deadline or until a stop request, and the wording of errors.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace zavo::net {

// How often a dial that waits looks at its stop.
inline constexpr std::chrono::milliseconds kStopSlice{50};

// What ends a dial's wait besides its deadline: a stop token's request, or a caller's own question,
// asked at every slice of the wait (for a caller that learns of a stop by asking, as an HTTP request
// does). Made from a token where one is passed.
class Stop {
 public:
  Stop() = default;
  Stop(std::stop_token token) : token_(std::move(token)) {}  // NOLINT(google-explicit-constructor)
  explicit Stop(std::function<bool()> asked) : asked_(std::move(asked)) {}
  [[nodiscard]] bool stop_requested() const { return token_.stop_requested() || (asked_ && asked_()); }

 private:
  std::stop_token token_;
  std::function<bool()> asked_;
};

// The system's text for an errno, in the lower case the other error texts use ("connection refused").
[[nodiscard]] std::string ErrnoText(int err);
// "<what>: timed out", of kind kTimeout.
[[nodiscard]] std::unexpected<Error> TimedOut(std::string_view what);
// The time left until the deadline, never below zero.
[[nodiscard]] std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline);
// A wait in the form poll takes, capped at a day.
[[nodiscard]] int PollMs(std::chrono::milliseconds ms);

// Waits until fd is ready for events or the time is up; true when it is ready (or in error, which the
// next call on it reports).
[[nodiscard]] bool WaitFd(int fd, short events, std::chrono::milliseconds wait);

// The same for a dial: in short slices, so that a stop request ends the wait soon. Fails with
// kErrCanceled at a stop request and with "<what>: timed out" at the deadline.
[[nodiscard]] Status WaitDial(int fd, short events, std::chrono::steady_clock::time_point deadline,
                              const Stop& stop, std::string_view what);

[[nodiscard]] bool IsIpAddress(const std::string& host);
// "host:port", with brackets around an IPv6 address.
[[nodiscard]] std::string HostPort(const std::string& host, const std::string& port);

}  // namespace zavo::net
