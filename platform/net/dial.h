// Connecting the suite's client streams: TCP (the host looked up within the deadline), a Unix socket,
// and the TLS handshake over a connected TCP socket with the suite's client defaults
// (platform/tls/client_defaults.h). Every wait gives up at the deadline ("<what>: timed out", kind
// kTimeout) or soon after a stop request (kErrCanceled).
//
// Thread-safe; nothing here holds state.
#pragma once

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

// Resolves host and connects a non-blocking TCP socket to the first address that answers, with
// TCP_NODELAY set.
[[nodiscard]] Result<UniqueFd> DialTcp(const std::string& host, const std::string& port,
                                       const DialWords& words, Clock::time_point deadline, const Stop& stop);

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
[[nodiscard]] Result<std::unique_ptr<Stream>> HandshakeTls(UniqueFd fd, const std::string& host,
                                                           const std::string& port, const TlsFiles& files,
                                                           Clock::time_point deadline, const Stop& stop);

// The plain stream over a connected TCP or Unix socket.
[[nodiscard]] std::unique_ptr<Stream> NewSocketStream(UniqueFd fd);

}  // namespace zavo::net
