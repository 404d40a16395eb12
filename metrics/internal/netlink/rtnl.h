// Routing-netlink dumps: links with their statistics, neighbours, routes with multipath next hops, and
// queueing disciplines with their statistics. Each List* call is one dump over the connection given.
//
// The Parse* functions turn one reply message into a record; they are what the dumps use and what tests
// feed malformed messages to. A message too short for its family header gives nullopt (the dump skips it).
#pragma once

#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/netlink/conn.h"
#include "platform/base/error.h"

namespace zavo::netlink {

// The counters of IFLA_STATS64 (25, struct rtnl_link_stats64) in kernel order; IFLA_STATS (24 counters of
// 32 bits) is widened into the first 24.
inline constexpr size_t kLinkStats64Count = 25;
inline constexpr size_t kLinkStats32Count = 24;
using LinkStats = std::array<uint64_t, kLinkStats64Count>;

struct Link {
  uint8_t family = 0;
  uint16_t type = 0;  // ARPHRD_*
  int32_t index = 0;
  uint32_t flags = 0;  // IFF_*
  bool has_attributes = false;
  std::string name;                      // IFLA_IFNAME
  std::optional<std::string> address;    // IFLA_ADDRESS (bytes)
  std::optional<std::string> broadcast;  // IFLA_BROADCAST (bytes)
  std::optional<uint8_t> operstate, linkmode, carrier;
  std::optional<uint32_t> mtu, carrier_changes, carrier_up_count, carrier_down_count, group, txqlen, link;
  std::optional<std::string> alias;  // IFLA_IFALIAS
  std::optional<LinkStats> stats64;
  std::optional<LinkStats> stats32;  // the last counter is always 0
};

struct Neighbour {
  uint8_t family = 0;
  int32_t ifindex = 0;
  uint16_t state = 0;  // NUD_*
  uint8_t flags = 0;
  uint8_t type = 0;
  std::optional<std::string> destination;  // NDA_DST (bytes)
  std::optional<std::string> lladdr;       // NDA_LLADDR (bytes)
};

struct NextHop {
  int32_t ifindex = 0;
  uint8_t hops = 0;
  std::optional<std::string> gateway;  // bytes
};

struct Route {
  uint8_t family = 0;
  uint8_t dst_len = 0;
  uint8_t protocol = 0;
  uint8_t type = 0;
  uint32_t table = 0;
  std::optional<std::string> destination, prefsrc, gateway;  // bytes
  std::optional<int32_t> oif;
  std::optional<uint32_t> priority;
  std::vector<NextHop> nexthops;  // RTA_MULTIPATH
};

struct Qdisc {
  int32_t ifindex = 0;
  uint32_t handle = 0;
  uint32_t parent = 0;  // as the kernel sends it (TC_H_ROOT is 0xFFFFFFFF)
  std::string kind;
  uint64_t bytes = 0;
  uint32_t packets = 0, drops = 0, requeues = 0, overlimits = 0, qlen = 0, backlog = 0;
};

[[nodiscard]] std::optional<Link> ParseLink(const nlmsghdr& msg);
[[nodiscard]] std::optional<Neighbour> ParseNeighbour(const nlmsghdr& msg);
[[nodiscard]] std::optional<Route> ParseRoute(const nlmsghdr& msg);
[[nodiscard]] std::optional<Qdisc> ParseQdisc(const nlmsghdr& msg);

// All links of the connection's namespace, in the kernel's order.
[[nodiscard]] Result<std::vector<Link>> ListLinks(Conn& conn);
// Neighbours of one address family (AF_UNSPEC: all).
[[nodiscard]] Result<std::vector<Neighbour>> ListNeighbours(Conn& conn, uint8_t family);
// Routes of every family and table.
[[nodiscard]] Result<std::vector<Route>> ListRoutes(Conn& conn);
[[nodiscard]] Result<std::vector<Qdisc>> ListQdiscs(Conn& conn);

// The hardware address bytes as two-digit lower-case hexadecimal joined by ":".
[[nodiscard]] std::string FormatHardwareAddr(std::string_view bytes);
// An IPv4 (4 bytes) or IPv6 (16 bytes) address in its standard text form (IPv4-mapped IPv6 as a dotted
// quad); other lengths give an empty text.
[[nodiscard]] std::string FormatIP(std::string_view bytes);

}  // namespace zavo::netlink
