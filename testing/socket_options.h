// The TCP keep-alive a socket of this process was given, found by the port its peer listens on: for
// tests of clients that keep their sockets to themselves.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace zavo::testing {

struct TcpKeepAliveOptions {
  int keep_alive = -1;  // SO_KEEPALIVE
  int idle = -1;        // TCP_KEEPIDLE, seconds
  int interval = -1;    // TCP_KEEPINTVL, seconds
  int probes = -1;      // TCP_KEEPCNT
  int user_timeout_ms = -1;
  bool operator==(const TcpKeepAliveOptions&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const TcpKeepAliveOptions& o) {
  return out << "keep-alive " << o.keep_alive << ", idle " << o.idle << " s, interval " << o.interval
             << " s, probes " << o.probes << ", user time-out " << o.user_timeout_ms << " ms";
}

// The options of this process's TCP socket connected to `peer_port` on the loopback address; none when
// there is no such socket.
inline std::optional<TcpKeepAliveOptions> KeepAliveOfSocketTo(int peer_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int port = -1;
    if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (port != peer_port) continue;
    const auto get = [fd](int level, int name) {
      int v = -1;
      socklen_t n = sizeof v;
      return ::getsockopt(fd, level, name, &v, &n) == 0 ? v : -1;
    };
    return TcpKeepAliveOptions{get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE),
                               get(IPPROTO_TCP, TCP_KEEPINTVL), get(IPPROTO_TCP, TCP_KEEPCNT),
                               get(IPPROTO_TCP, TCP_USER_TIMEOUT)};
  }
  return std::nullopt;
}

}  // namespace zavo::testing
