// Connecting the suite's client streams: TCP (the host looked up within the deadline), a Unix socket,
// and the TLS handshake over a connected TCP socket with the suite's client defaults
// (platform/tls/client_defaults.h). Every wait gives up at the deadline ("<what>: timed out", kind
// kTimeout) or soon after a stop request (kErrCanceled).
//
// Thread-safe; nothing here holds state.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"
#include "platform/net/stream.h"
#include "platform/net/wait.h"

namespace zavo::net {

using Clock = std::chrono::steady_clock;

// How a dial names itself in its errors. `dial` leads every failure ("dial tcp 127.0.0.1:1883"),
// `lookup` a failed name lookup (the same by default), and `connect` stands between `dial` and the
// system's reason for a refused connect ("" or "connect").
struct DialWords {
  std::string dial;
  std::string lookup = {};
  std::string_view connect = {};
};

// TCP keep-alive of a connection: after `idle` without traffic the kernel asks the peer every
// `interval`, and `probes` unanswered asks end the connection ("connection timed out"). The same span
// bounds how long sent data may stay unacknowledged (TCP_USER_TIMEOUT), so a peer that vanished ends a
// transfer either way, also one that has no time-out of its own.
struct KeepAlive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
  int probes = 9;
};

// Resolves host and connects a non-blocking TCP socket to the first address that answers, with
// TCP_NODELAY and keep-alive set. Each address gets its share of the time left (at least 2 seconds
// when there is that much), so that one that never answers does not take all of it.
[[nodiscard]] Result<UniqueFd> DialTcp(const std::string& host, const std::string& port,
                                       const DialWords& words, Clock::time_point deadline, const Stop& stop,
                                       const KeepAlive& keep_alive = {});

// The connecting part of DialTcp, over addresses already resolved (tried in their order).
[[nodiscard]] Result<UniqueFd> DialAddresses(const addrinfo* list, const DialWords& words,
                                             Clock::time_point deadline, const Stop& stop,
                                             const KeepAlive& keep_alive = {});

// Connects a non-blocking stream socket to the Unix socket at path; errors lead with "dial unix <path>".
[[nodiscard]] Result<UniqueFd> DialUnix(const std::string& path, Clock::time_point deadline,
                                        const Stop& stop);

// The files a TLS client verifies its server with and shows itself by.
struct TlsFiles {
  std::string ca_file;         // PEM file of the trusted CA certificates; empty: the system's store
  std::string cert_file = {};  // client certificate and its unencrypted key; both empty: none offered
  std::string key_file = {};
};

// Runs the TLS handshake over the connected TCP socket: verifies the server's chain against
// files.ca_file (the system's store when empty) and its certificate against host (a name, also sent as
// the server name, or an IP address), and offers the client certificate when one is set. Errors lead
// with "TLS handshake with host:port" ("...: server certificate refused: certificate has expired").
// `closed` is what the stream (and a handshake the peer ended) fails with once the peer has ended it.
[[nodiscard]] Result<std::unique_ptr<Stream>> HandshakeTls(UniqueFd fd, const std::string& host,
                                                           const std::string& port, const TlsFiles& files,
                                                           Clock::time_point deadline, const Stop& stop,
                                                           const ErrorSentinel& closed = kClosedByPeer);

// The plain stream over a connected TCP or Unix socket; `closed` as for HandshakeTls.
[[nodiscard]] std::unique_ptr<Stream> NewSocketStream(UniqueFd fd,
                                                      const ErrorSentinel& closed = kClosedByPeer);

}  // namespace zavo::net
