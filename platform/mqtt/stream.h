// The byte stream under an MQTT connection: TCP, TLS over TCP, a Unix socket, or WebSocket over either
// of the first two.
//
// A Stream is made connected by Dial and closed by its destructor. One thread reads while at most one
// other thread writes at a time (the caller serialises writers); a read and a write may run at once.
// Shutdown may be called from any thread at any time: a read or write in progress returns with an error
// soon after, and so does every later call.
//
// Errors name what failed in plain words: "dial tcp 127.0.0.1:1883: connection refused",
// "TLS handshake with localhost:8883: server certificate refused: certificate has expired",
// "connection closed by the broker", "read: connection reset by peer".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/mqtt/connection.h"
#include "platform/net/dial.h"
#include "platform/net/stream.h"

namespace zavo::mqtt {

// The stream types are the suite's own (platform/net/stream.h); MQTT names them as its own.
using net::kErrStreamClosed;
using net::Stream;

// Connects to the broker address: resolves the host, connects (the first address that answers), and
// for TLS transports runs the handshake, which verifies the broker's chain against tls->ca_file (the
// system's store when tls is null or its ca_file empty) and the host name or IP address of the address,
// and offers the client certificate when one is set. WebSocket transports then upgrade over HTTP/1.1
// with the subprotocol "mqtt" on the address's path ("/" when empty). Gives up at the deadline
// ("... timed out") or soon after a stop request (kErrCanceled). An address whose scheme has no
// transport fails with "unknown protocol".
// The TCP socket gets `tcp_keep_alive` (TcpKeepAlive of the link's MQTT keep-alive, for a session).
[[nodiscard]] Result<std::unique_ptr<Stream>> Dial(const Address& address, const TlsOptions* tls,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token stop = {},
                                                   const net::KeepAlive& tcp_keep_alive = {});

// TCP keep-alive of a link whose MQTT keep-alive is `keep_alive`. Its own PINGREQ finds a broker that is
// gone, so TCP's probes only back it up: they start after twice the keep-alive without anything from the
// broker, which a link whose pings are answered never reaches, and an idle link costs only its pings
// (a PINGREQ, its PINGRESP and an ACK per keep-alive). Without an MQTT keep-alive (0) the link keeps the
// probes of every other TCP connection.
[[nodiscard]] net::KeepAlive TcpKeepAlive(std::chrono::seconds keep_alive);

// The WebSocket layer on its own, over any stream, for its fuzz targets and tests.
namespace internal {
// What Dial does for a WebSocket transport once `inner` is connected: sends the upgrade request for
// the address, reads and checks the answer, and returns the stream that carries MQTT in binary frames.
[[nodiscard]] Result<std::unique_ptr<Stream>> UpgradeWebSocket(std::unique_ptr<Stream> inner,
                                                               const Address& address,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::stop_token stop = {});
// The Sec-WebSocket-Accept value that answers the Sec-WebSocket-Key `key`.
[[nodiscard]] std::string WebSocketAccept(std::string_view key);
}  // namespace internal

}  // namespace zavo::mqtt
