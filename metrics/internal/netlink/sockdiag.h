// Socket diagnostics over netlink: one dump of the TCP sockets of an address family.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "metrics/internal/netlink/conn.h"
#include "platform/base/error.h"

namespace zavo::netlink {

struct TcpSocket {
  uint8_t state = 0;
  uint32_t rqueue = 0;  // bytes in the receive queue
  uint32_t wqueue = 0;  // bytes in the send queue
};

// The socket of one reply; nullopt when the message is shorter than the record (the fields end at 64).
[[nodiscard]] std::optional<TcpSocket> ParseTcpSocket(const nlmsghdr& msg);

// Dumps the TCP sockets of family (AF_INET, AF_INET6) in every state, handing each to fn. Replies too
// short for a socket record are skipped.
[[nodiscard]] Status DumpTcpSockets(Conn& conn, uint8_t family,
                                    const std::function<void(const TcpSocket&)>& fn);

}  // namespace zavo::netlink
