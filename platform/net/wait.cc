/*
 * Turns deadlines into bounded poll calls and words the errors the streams report. A caller fixes
 * a steady-clock deadline once, and each retry waits only for what is left of it. Dialling waits
 * in short slices so that a stop request is noticed between them.
 */
#include "platform/net/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace zavo::net {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  // "Connection refused" becomes "connection refused", while a leading acronym such as "RPC" keeps
  // its capitals.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::unexpected<Error> TimedOut(std::string_view what) {
  return Fail(Error::WithKind(ErrorKind::kTimeout, fmt::format("{}: timed out", what)));
}

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  // Rounding up turns 0.3 ms into 1 ms, so a wait never ends early; the floor matters because poll
  // takes a negative time-out as endless.
  return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

int PollMs(std::chrono::milliseconds ms) {
  // Capped before the cast, so a huge wait cannot overflow int.
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 24 * 3600 * 1000));
}

bool WaitFd(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + wait;
  while (true) {
    const int n = ::poll(&p, 1, PollMs(Left(deadline)));
    // Errors and hang-ups count as ready too.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call on fd report it
  }
}

Status WaitDial(int fd, short events, std::chrono::steady_clock::time_point deadline, const Stop& stop,
                std::string_view what) {
  while (true) {
    // Checked before the deadline, so cancellation wins when both hold.
    if (stop.stop_requested()) return Fail(kErrCanceled);
    const auto left = Left(deadline);
    if (left <= 0ms) return TimedOut(what);
    if (WaitFd(fd, events, std::min(left, kStopSlice))) return kOk;
  }
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon means an IPv6 literal: "::1" and "443" give "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace zavo::net
