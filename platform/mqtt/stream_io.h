// What the transports under a Stream and the dialling share: waiting on a descriptor within a deadline or
// until a stop request, owned descriptors, the wording of errors, and the constructors of the transports
// that Dial puts together. Not part of the MQTT client's contract.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"
#include "platform/mqtt/connection.h"
#include "platform/mqtt/stream.h"

namespace zavo::mqtt::internal {

using Clock = std::chrono::steady_clock;

// How often a dial that waits looks at its stop token.
inline constexpr std::chrono::milliseconds kStopSlice{50};

inline constexpr std::string_view kClosedByBroker = "connection closed by the broker";

// The system's text for an errno, in the lower case the other error texts use ("connection refused").
[[nodiscard]] std::string ErrnoText(int err);
// "<what>: timed out", of kind kTimeout.
[[nodiscard]] std::unexpected<Error> TimedOut(std::string_view what);
// The time left until the deadline, never below zero.
[[nodiscard]] std::chrono::milliseconds Left(Clock::time_point deadline);
// A wait in the form poll takes, capped at a day.
[[nodiscard]] int PollMs(std::chrono::milliseconds ms);

// Waits until fd is ready for events or the time is up; true when it is ready (or in error, which the
// next call on it reports).
[[nodiscard]] bool WaitFd(int fd, short events, std::chrono::milliseconds wait);

// The same for a dial: in short slices, so that a stop request ends the wait soon. Fails with
// kErrCanceled at a stop request and with "<what>: timed out" at the deadline.
[[nodiscard]] Status WaitDial(int fd, short events, Clock::time_point deadline, const std::stop_token& stop,
                              std::string_view what);

[[nodiscard]] bool IsIpAddress(const std::string& host);
// "host:port", with brackets around an IPv6 address.
[[nodiscard]] std::string HostPort(const std::string& host, const std::string& port);

// The plain transport over a connected TCP or Unix socket.
[[nodiscard]] std::unique_ptr<Stream> NewSocketStream(UniqueFd fd);

// Runs the TLS handshake over the connected TCP socket, verifying the broker as Dial describes.
[[nodiscard]] Result<std::unique_ptr<Stream>> HandshakeTls(UniqueFd fd, const Address& address,
                                                           const TlsOptions* tls, Clock::time_point deadline,
                                                           const std::stop_token& stop);

// MQTT in binary WebSocket frames over the upgraded stream; `leftover` holds what arrived after the
// upgrade's answer.
[[nodiscard]] std::unique_ptr<Stream> NewWebSocketStream(std::unique_ptr<Stream> inner, std::string leftover);

}  // namespace zavo::mqtt::internal
