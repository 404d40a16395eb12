// A netlink connection to the kernel: requests, dumps and their replies, checked before anything is parsed.
//
// Every reply datagram must come from the kernel (sender port 0) and every message must carry the sequence
// number of the request it answers; anything else is dropped unread, so a process on the same host cannot
// inject samples. A dump ends at NLMSG_DONE, an error message ends it with the kernel's errno, and a dump
// whose replies add up to more than the connection's byte limit fails instead of growing without bound.
//
// The socket is reached through the Transport seam: tests feed hand-made, malformed or foreign datagrams.
// A Conn is used by one thread at a time (each gather opens its own).
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::netlink {

// One datagram as the socket delivered it.
struct Datagram {
  std::string bytes;
  uint32_t sender_port = 0;  // nl_pid of the sender: 0 is the kernel
  bool truncated = false;    // larger than the receive buffer
};

class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Status Send(std::string_view message) = 0;
  // Blocks until a datagram arrives (the real socket gives up after a few seconds).
  [[nodiscard]] virtual Result<Datagram> Receive() = 0;
  // The port the kernel gave this socket.
  [[nodiscard]] virtual uint32_t LocalPort() const = 0;
};

// A netlink socket of the protocol (NETLINK_ROUTE, NETLINK_GENERIC, NETLINK_SOCK_DIAG) bound by the kernel.
[[nodiscard]] Result<std::unique_ptr<Transport>> OpenSocket(int protocol);

inline constexpr size_t kDefaultMaxDumpBytes = size_t{64} << 20;

// A request under construction: a netlink header followed by the family header and attributes the caller
// adds with libmnl (mnl_nlmsg_put_extra_header, mnl_attr_put*) on header().
class Request {
 public:
  Request(uint16_t type, uint16_t flags);
  [[nodiscard]] nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.get()); }
  [[nodiscard]] static constexpr size_t capacity() { return kCapacity; }

 private:
  static constexpr size_t kCapacity = 8192;
  std::unique_ptr<uint64_t[]> buf_;  // 8-byte aligned storage
};

class Conn {
 public:
  explicit Conn(std::unique_ptr<Transport> transport, size_t max_dump_bytes = kDefaultMaxDumpBytes);
  [[nodiscard]] static Result<Conn> Open(int protocol);

  // Called once per accepted reply message (neither DONE, ERROR nor NOOP). An error stops the exchange and
  // is returned as it is.
  using MessageFn = std::function<Status(const nlmsghdr& msg)>;

  // Sends the request with a fresh sequence number and hands every reply to fn until the kernel closes the
  // exchange: NLMSG_DONE for a dump, the acknowledgement for a request sent with NLM_F_ACK. The kernel's
  // error message becomes an error carrying its errno ("netlink <what>: <strerror>").
  [[nodiscard]] Status Exchange(Request& request, std::string_view what, const MessageFn& fn);

  // Messages and datagrams dropped so far because of a foreign sender or a wrong sequence number.
  [[nodiscard]] uint64_t dropped() const { return dropped_; }

 private:
  std::unique_ptr<Transport> transport_;
  size_t max_dump_bytes_;
  uint32_t seq_;
  uint64_t dropped_ = 0;
};

// The payload of a message after its family header of `header_len` bytes, or nullopt when the message is
// too short to hold that header.
[[nodiscard]] bool HasFamilyHeader(const nlmsghdr& msg, size_t header_len);

}  // namespace zavo::netlink
