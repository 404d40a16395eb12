// Test support for the network collectors: scripted kernels behind the netlink seam and builders of the
// reply messages they send (links, neighbours, routes, qdiscs, ethtool link modes, TCP sockets).
#pragma once

#include <linux/ethtool_netlink.h>
#include <linux/gen_stats.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/inet_diag.h>
#include <linux/neighbour.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/network/netsource.h"
#include "metrics/internal/netlink/rtnl.h"
#include "metrics/internal/netlink/testing/fake_kernel.h"

namespace zavo::collector::network::nltest {

using netlink::testing::Done;
using netlink::testing::FromKernel;
using netlink::testing::Msg;
using netlink::testing::Reply;
using Script = std::deque<Reply>;

// Each connection opened for a protocol gets the next script of that protocol; one with no script left
// fails to open.
inline NetlinkOpener ScriptedNetlink(std::map<int, std::vector<Script>> scripts) {
  // Scripts not yet handed out, by protocol. The opener can be copied, and its copies share this
  // one state through the shared_ptr, so they draw from the same queues under the lock.
  struct State {
    std::mutex mu;
    std::map<int, std::deque<Script>> left;
  };
  auto st = std::make_shared<State>();
  for (auto& [p, v] : scripts) st->left[p] = std::deque<Script>(v.begin(), v.end());
  return [st](int protocol) -> Result<netlink::Conn> {
    std::lock_guard lock(st->mu);
    // Indexing creates an empty queue for a protocol that was not listed, so it fails in the same
    // way as one whose scripts are used up.
    auto& q = st->left[protocol];
    if (q.empty()) return Fail("no scripted connection");
    Script s = std::move(q.front());
    q.pop_front();
    return netlink::Conn(std::make_unique<netlink::testing::FakeTransport>(std::move(s)));
  };
}

// One dump: a message per item, then NLMSG_DONE, all in one datagram.
template <typename T, typename Build>
Reply DumpOf(std::vector<T> items, Build build) {
  // The bytes are built only when a request arrives, because each message has to carry that
  // request's sequence number. The closure owns the items, so the caller's data may be gone by
  // then.
  return [items = std::move(items), build](uint32_t seq) {
    std::string b;
    // With no items the datagram holds just the end marker, which is an empty dump.
    for (const auto& it : items) b += build(seq, it);
    return FromKernel(b + Done(seq));
  };
}

// An unset optional leaves its attribute out of the message altogether, which differs from sending
// a zero: mtu = 0 still produces an IFLA_MTU.
struct LinkSpec {
  int index = 0;
  std::string name;
  bool no_attributes = false;
  uint32_t flags = 0x1003;
  uint16_t type = 1;
  std::optional<std::string> address, alias;
  std::optional<uint8_t> operstate;
  std::optional<uint32_t> mtu, carrier_changes, link;
  std::optional<netlink::LinkStats> stats64, stats32;
};

inline std::string LinkBytes(uint32_t seq, const LinkSpec& l) {
  Msg m(RTM_NEWLINK);
  auto* ifi = m.Header<ifinfomsg>();
  ifi->ifi_index = l.index;
  ifi->ifi_type = l.type;
  ifi->ifi_flags = l.flags;
  // This drops the name as well, leaving a message with nothing but the fixed header.
  if (!l.no_attributes) {
    m.PutStr(IFLA_IFNAME, l.name.c_str());
    // The address goes out as raw bytes with its explicit size, so zero bytes inside it survive;
    // the name and alias are C strings and end at their first zero byte.
    if (l.address) m.Put(IFLA_ADDRESS, l.address->data(), l.address->size());
    if (l.alias) m.PutStr(IFLA_IFALIAS, l.alias->c_str());
    if (l.operstate) m.Put(IFLA_OPERSTATE, &*l.operstate, 1);
    if (l.mtu) m.Put(IFLA_MTU, &*l.mtu, 4);
    if (l.carrier_changes) m.Put(IFLA_CARRIER_CHANGES, &*l.carrier_changes, 4);
    if (l.link) m.Put(IFLA_LINK, &*l.link, 4);
    if (l.stats64) m.Put(IFLA_STATS64, l.stats64->data(), 8 * netlink::kLinkStats64Count);
    if (l.stats32) {
      uint32_t s[netlink::kLinkStats32Count];
      // The 32-bit counters keep the low 32 bits of each value, so 4294967301 is sent as 5. A test
      // can use this to imitate a wrapped counter.
      for (size_t i = 0; i < netlink::kLinkStats32Count; ++i) s[i] = static_cast<uint32_t>((*l.stats32)[i]);
      m.Put(IFLA_STATS, s, sizeof(s));
    }
  }
  return m.Bytes(seq);
}

// The script holds a single reply, enough for one dump request on the connection.
inline Script LinkDump(std::vector<LinkSpec> links) { return {DumpOf(std::move(links), LinkBytes)}; }

// lo (index 1) and eth0 (index 2), attributes and names only.
inline std::vector<LinkSpec> TwoLinks() {
  LinkSpec lo, eth;
  lo.index = 1;
  lo.name = "lo";
  eth.index = 2;
  eth.name = "eth0";
  return {lo, eth};
}

struct ModeSpec {
  std::string ifname;
  int32_t speed;
  uint8_t duplex;
};

// The family lookup, then one link-mode dump.
inline Script EthtoolModes(std::vector<ModeSpec> modes) {
  // The first reply announces this id and the second uses it as its message type, so the two must
  // stay equal.
  constexpr uint16_t kFamily = 30;
  return {[](uint32_t seq) {
            Msg m(GENL_ID_CTRL, 0);
            m.Header<genlmsghdr>()->cmd = CTRL_CMD_NEWFAMILY;
            uint16_t id = kFamily;
            m.Put(CTRL_ATTR_FAMILY_ID, &id, 2);
            // The family message is followed in the same datagram by an error message with code 0,
            // which is netlink's acknowledgement.
            return FromKernel(m.Bytes(seq) + netlink::testing::ErrorReply(seq, 0));
          },
          [modes](uint32_t seq) {
            std::string b;
            for (const auto& md : modes) {
              Msg m(kFamily);
              m.Header<genlmsghdr>()->cmd = ETHTOOL_MSG_LINKMODES_GET_REPLY;
              // The device name belongs inside the nested header attribute, while speed and duplex
              // sit beside it at the top level. Ending the nest fills in its length, so it has to
              // come after the name is written.
              nlattr* nest = mnl_attr_nest_start(m.nlh(), ETHTOOL_A_LINKMODES_HEADER);
              mnl_attr_put_strz(m.nlh(), ETHTOOL_A_HEADER_DEV_NAME, md.ifname.c_str());
              mnl_attr_nest_end(m.nlh(), nest);
              // The four bytes are copied unchanged, so a speed of -1 reaches an unsigned reader
              // as 4294967295.
              m.Put(ETHTOOL_A_LINKMODES_SPEED, &md.speed, 4);
              m.Put(ETHTOOL_A_LINKMODES_DUPLEX, &md.duplex, 1);
              b += m.Bytes(seq);
            }
            return FromKernel(b + Done(seq));
          }};
}

struct NeighSpec {
  int ifindex;
  uint16_t state;
  uint8_t family = 2;
};
inline Reply NeighDump(std::vector<NeighSpec> entries) {
  return DumpOf(std::move(entries), [](uint32_t seq, const NeighSpec& e) {
    Msg m(RTM_NEWNEIGH);
    auto* nd = m.Header<ndmsg>();
    nd->ndm_family = e.family;
    nd->ndm_ifindex = e.ifindex;
    nd->ndm_state = e.state;
    return m.Bytes(seq);
  });
}

struct HopSpec {
  int ifindex;
  uint8_t hops;
  std::string gateway;  // 4 bytes, or empty
};
// A gateway and hops are independent here: setting both writes both RTA_GATEWAY and RTA_MULTIPATH.
struct RouteSpec {
  uint8_t type = RTN_UNICAST;
  uint8_t dst_len = 0;
  uint8_t protocol = 2;
  std::string dst, prefsrc, gateway;  // bytes, empty when absent
  std::optional<int32_t> oif;
  uint32_t priority = 0;
  std::vector<HopSpec> hops;
};
inline Reply RouteDump(std::vector<RouteSpec> routes) {
  return DumpOf(std::move(routes), [](uint32_t seq, const RouteSpec& r) {
    Msg m(RTM_NEWROUTE);
    auto* rt = m.Header<rtmsg>();
    rt->rtm_family = 2;
    rt->rtm_type = r.type;
    rt->rtm_dst_len = r.dst_len;
    rt->rtm_protocol = r.protocol;
    if (!r.dst.empty()) m.Put(RTA_DST, r.dst.data(), r.dst.size());
    if (!r.prefsrc.empty()) m.Put(RTA_PREFSRC, r.prefsrc.data(), r.prefsrc.size());
    if (!r.gateway.empty()) m.Put(RTA_GATEWAY, r.gateway.data(), r.gateway.size());
    if (r.oif) m.Put(RTA_OIF, &*r.oif, 4);
    // Written even when it is 0, unlike the attributes above, which are left out when unset.
    m.Put(RTA_PRIORITY, &r.priority, 4);
    if (!r.hops.empty()) {
      std::string mp;
      for (const auto& h : r.hops) {
        rtnexthop nh{};
        // The length covers the hop header and its nested attribute: 8 bytes without a gateway, 8
        // + 8 = 16 with one. A reader steps to the next hop by this length, so it must match the
        // bytes appended below.
        nh.rtnh_len = static_cast<unsigned short>(sizeof(nh) + (h.gateway.empty() ? 0 : 8));
        nh.rtnh_hops = h.hops;
        nh.rtnh_ifindex = h.ifindex;
        mp.append(reinterpret_cast<const char*>(&nh), sizeof(nh));
        if (!h.gateway.empty()) {
          // The attribute length 8 is its 4-byte header plus a 4-byte address. A gateway of
          // another size would contradict both this and rtnh_len; at 4 bytes no alignment padding
          // is needed.
          nlattr a{8, RTA_GATEWAY};
          mp.append(reinterpret_cast<const char*>(&a), sizeof(a));
          mp += h.gateway;
        }
      }
      m.Put(RTA_MULTIPATH, mp.data(), mp.size());
    }
    return m.Bytes(seq);
  });
}

struct TcpSpec {
  uint8_t state;
  uint32_t rq = 0, wq = 0;
};
// Each socket becomes one message of a single dump, so an empty list scripts a kernel with no
// sockets to report.
inline Script TcpDump(std::vector<TcpSpec> sockets) {
  return {DumpOf(std::move(sockets), [](uint32_t seq, const TcpSpec& s) {
    Msg m(SOCK_DIAG_BY_FAMILY);
    auto* d = m.Header<inet_diag_msg>();
    d->idiag_state = s.state;
    d->idiag_rqueue = s.rq;
    d->idiag_wqueue = s.wq;
    return m.Bytes(seq);
  })};
}

inline std::string IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The bytes stay in written order, which is network order: IPv4(10, 0, 0, 1) gives 0a 00 00 01.
  // The braced list fixes the size at four, so zero bytes do not cut the string short, and the
  // result fits the route and hop address fields.
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

}  // namespace zavo::collector::network::nltest
