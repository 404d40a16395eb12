/*
 * Opens a byte stream to a broker, picking the steps by the address's transport. Unix sockets
 * connect by path and are returned at once; the others dial TCP, add TLS when the address asks for
 * it and, for the two WebSocket transports, upgrade on top of the result. Dialing, the TLS
 * handshake and the upgrade all get the same absolute deadline and stop token, so they share one
 * time budget.
 */
#include "platform/mqtt/stream_io.h"

namespace zavo::mqtt {
namespace {

net::TlsFiles TlsFilesOf(const TlsOptions* tls) {
  if (tls == nullptr) return {};
  return {tls->ca_file, tls->cert_file, tls->key_file};
}

}  // namespace

net::KeepAlive TcpKeepAlive(std::chrono::seconds keep_alive) {
  // A keep alive of zero or less leaves the defaults; 60 s gives an idle time of 120 s.
  if (keep_alive <= std::chrono::seconds(0)) return {};
  net::KeepAlive tcp;
  tcp.idle = 2 * keep_alive;
  return tcp;
}

Result<std::unique_ptr<Stream>> Dial(const Address& address, const TlsOptions* tls,
                                     std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                                     const net::KeepAlive& tcp_keep_alive) {
  const Transport t = address.transport;
  if (t == Transport::kUnix) {
    auto fd = net::DialUnix(address.path, deadline, stop);
    if (!fd) return std::unexpected(fd.error());
    return net::NewSocketStream(std::move(*fd), internal::kClosedByBroker);
  }
  if (t == Transport::kNone) return Fail("unknown protocol");
  const std::string port = address.PortOrDefault();
  auto fd = net::DialTcp(address.host, port, {.dial = "dial tcp " + net::HostPort(address.host, port)},
                         deadline, stop, tcp_keep_alive);
  if (!fd) return std::unexpected(fd.error());
  Result<std::unique_ptr<Stream>> stream =
      address.tls() ? net::HandshakeTls(std::move(*fd), address.host, port, TlsFilesOf(tls), deadline, stop,
                                        internal::kClosedByBroker)
                    : net::NewSocketStream(std::move(*fd), internal::kClosedByBroker);
  if (!stream || (t != Transport::kWebSocket && t != Transport::kSecureWebSocket)) return stream;
  return internal::UpgradeWebSocket(std::move(*stream), address, deadline, std::move(stop));
}

}  // namespace zavo::mqtt
