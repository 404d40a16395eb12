#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/dial.h"
#include "platform/net/wait.h"

namespace zavo::net {
namespace {

using namespace std::chrono_literals;

// Connects the non-blocking socket: 0 once connected, else the errno of the refusal. The deadline and
// a stop request end the wait with their own errors.
Result<int> Connect(int fd, const sockaddr* sa, socklen_t len, Clock::time_point deadline, const Stop& stop,
                    std::string_view what) {
  while (::connect(fd, sa, len) != 0) {
    const int err = errno;
    if (err == EAGAIN) {
      // A Unix socket whose backlog is full: the broker is busy accepting, so try again soon. The socket
      // cannot tell when there is room, so this waits a moment instead.
      if (stop.stop_requested()) return Fail(kErrCanceled);
      const auto left = Left(deadline);
      if (left <= 0ms) return TimedOut(what);
      ::poll(nullptr, 0, PollMs(std::min(left, std::chrono::milliseconds(10))));
      continue;
    }
    if (err != EINPROGRESS && err != EINTR) return err;
    // The connect goes on in the background; the socket turns writable when it ends.
    ZAVO_RETURN_IF_ERROR(WaitDial(fd, POLLOUT, deadline, stop, what));
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    return so_error;
  }
  return 0;
}

// Every MQTT packet is small and must go out at once, and so must an HTTP request's head; and a peer
// that vanishes (power lost, a NAT that forgot the mapping) must end the connection without anyone's
// time-out. Options the system refuses are left at its defaults.
void SetOptions(int fd, const KeepAlive& keep_alive) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keep_alive.probes <= 0) return;
  const int idle = static_cast<int>(std::max<int64_t>(keep_alive.idle.count(), 1));
  const int interval = static_cast<int>(std::max<int64_t>(keep_alive.interval.count(), 1));
  const int probes = keep_alive.probes;
  const unsigned user_timeout = static_cast<unsigned>(idle + interval * probes) * 1000u;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// The deadline for one of `left` addresses still to try: an even share of the time left, but at least
// 2 seconds (or all of it, when less is left), as a slow but working address needs.
Clock::time_point ShareOf(Clock::time_point deadline, size_t left) {
  constexpr std::chrono::milliseconds kMinimum = 2s;
  if (left <= 1 || deadline == Clock::time_point::max()) return deadline;
  const auto now = Clock::now();
  const auto remaining = deadline - now;
  auto share = remaining / static_cast<int64_t>(left);
  if (share < kMinimum)
    share = remaining < kMinimum ? remaining : std::chrono::duration_cast<Clock::duration>(kMinimum);
  return now + share;
}

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A host name lookup on the C library's resolver thread, so that the caller can give up on it at the
// deadline or at a stop request: a resolver whose server does not answer takes many seconds.
struct PendingLookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
};

// ThreadSanitizer does not know the C library's resolver threads and crashes in them: its builds look
// names up on the caller's thread, which a stop request cannot interrupt.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLookupOnResolverThread = false;
#else
constexpr bool kLookupOnResolverThread = true;
#endif

Result<AddrInfoPtr> Resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                            const Stop& stop, std::string_view what) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const auto failed = [&](int rc) {
    if (rc == EAI_SYSTEM) return Fail(fmt::format("{}: {}", what, ErrnoText(errno)));
    return Fail(fmt::format("{}: {}", what, ::gai_strerror(rc)));
  };
  if (!kLookupOnResolverThread || IsIpAddress(host)) {
    if (IsIpAddress(host)) hints.ai_flags = AI_NUMERICHOST;  // nothing to look up
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) return failed(rc);
    return AddrInfoPtr(list, &::freeaddrinfo);
  }
  auto lookup = std::make_unique<PendingLookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return failed(rc);
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = Left(deadline);
    if (stop.stop_requested() || left <= 0ms) {
      if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
        // The resolver thread still writes into the request when it is done; it is left to it. This
        // happens only when a lookup hangs at a stop or a deadline, and costs a few hundred bytes.
        (void)lookup.release();
      } else if (lookup->request.ar_result != nullptr) {
        ::freeaddrinfo(lookup->request.ar_result);
      }
      if (stop.stop_requested()) return Fail(kErrCanceled);
      return TimedOut(what);
    }
    const auto slice = std::min(left, std::chrono::milliseconds(kStopSlice));
    const timespec ts{0, static_cast<long>(std::chrono::nanoseconds(slice).count())};
    (void)::gai_suspend(list, 1, &ts);
  }
  if (const int rc = ::gai_error(&lookup->request); rc != 0) return failed(rc);
  return AddrInfoPtr(lookup->request.ar_result, &::freeaddrinfo);
}

}  // namespace

Result<UniqueFd> DialTcp(const std::string& host, const std::string& port, const DialWords& words,
                         Clock::time_point deadline, const Stop& stop, const KeepAlive& keep_alive) {
  if (stop.stop_requested()) return Fail(kErrCanceled);
  auto resolved = Resolve(host, port, deadline, stop, words.lookup.empty() ? words.dial : words.lookup);
  if (!resolved) return std::unexpected(resolved.error());
  return DialAddresses(resolved->get(), words, deadline, stop, keep_alive);
}

Result<UniqueFd> DialAddresses(const addrinfo* list, const DialWords& words, Clock::time_point deadline,
                               const Stop& stop, const KeepAlive& keep_alive) {
  const std::string& what = words.dial;
  size_t left = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) ++left;
  int last = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next, --left) {
    if (stop.stop_requested()) return Fail(kErrCanceled);
    if (Left(deadline) <= 0ms) return TimedOut(what);
    UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!s.valid()) {
      last = errno;
      continue;
    }
    SetOptions(s.get(), keep_alive);
    const Clock::time_point until = ShareOf(deadline, left);
    auto err = Connect(s.get(), ai->ai_addr, ai->ai_addrlen, until, stop, what);
    if (!err) {
      // Its share is over, not the whole time: the next address gets its turn.
      if (err.error().kind() == ErrorKind::kTimeout && until < deadline && Clock::now() < deadline) {
        last = ETIMEDOUT;
        continue;
      }
      return std::unexpected(err.error());
    }
    if (*err == 0) return s;
    last = *err;
  }
  if (last == 0) return Fail(what + ": no address");
  return Fail(words.connect.empty() ? what + ": " + ErrnoText(last)
                                    : fmt::format("{}: {}: {}", what, words.connect, ErrnoText(last)));
}

Result<UniqueFd> DialUnix(const std::string& path, Clock::time_point deadline, const Stop& stop) {
  const std::string what = "dial unix " + path;
  if (stop.stop_requested()) return Fail(kErrCanceled);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return Fail(what + ": invalid socket path");
  std::memcpy(sa.sun_path, path.data(), path.size());
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Fail(what + ": " + ErrnoText(errno));
  auto err = Connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, deadline, stop, what);
  if (!err) return std::unexpected(err.error());
  if (*err != 0) return Fail(what + ": " + ErrnoText(*err));
  return s;
}

}  // namespace zavo::net
