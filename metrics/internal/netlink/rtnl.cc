/*
 * Lists links, neighbours, routes and queueing disciplines over routing netlink and turns each
 * reply message into a record. The List functions share Dump, which sends one request, runs the
 * matching parser on the messages Conn::Exchange hands over and collects the results. A parser
 * checks the message type, then copies the fixed family header, and only then reads the attributes
 * behind it; nullopt from either check makes the dump skip that message. The Format functions
 * stand apart and turn raw address bytes, as the records hold them, into text.
 */
#include "metrics/internal/netlink/rtnl.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/gen_stats.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "metrics/internal/netlink/attr.h"

namespace zavo::netlink {

namespace {

// Copies the header out rather than pointing into msg, and only after checking that the message is
// long enough. H must be trivially copyable.
template <typename H>
std::optional<H> FamilyHeader(const nlmsghdr& msg) {
  if (!HasFamilyHeader(msg, sizeof(H))) return std::nullopt;
  H h;
  std::memcpy(&h, mnl_nlmsg_get_payload(&msg), sizeof(H));
  return h;
}

// One dump of a routing-netlink kind with a family header H whose first byte is the address family.
template <typename H, typename R, typename ParseFn>
Result<std::vector<R>> Dump(Conn& conn, uint16_t type, uint8_t family, const char* what, ParseFn parse) {
  Request req(type, NLM_F_REQUEST | NLM_F_DUMP);
  auto* h = static_cast<H*>(mnl_nlmsg_put_extra_header(req.header(), sizeof(H)));
  std::memset(h, 0, sizeof(H));
  *reinterpret_cast<uint8_t*>(h) = family;
  std::vector<R> out;
  auto s = conn.Exchange(req, what, [&](const nlmsghdr& msg) -> Status {
    if (auto r = parse(msg)) out.push_back(std::move(*r));
    return kOk;
  });
  // Records gathered before the failure are discarded, so a caller gets a whole dump or an error,
  // never a partial list.
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace

std::optional<Link> ParseLink(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWLINK) return std::nullopt;
  auto h = FamilyHeader<ifinfomsg>(msg);
  if (!h) return std::nullopt;
  Link l;
  l.family = h->ifi_family;
  l.type = h->ifi_type;
  l.index = h->ifi_index;
  l.flags = h->ifi_flags;
  // Attributes start behind the family header, hence its size as the offset. A missing or too
  // short number leaves its optional empty, so a caller can tell "not sent" from zero.
  Attrs a(msg, sizeof(ifinfomsg));
  l.has_attributes = !a.empty();
  l.name = AttrString(a.Get(IFLA_IFNAME)).value_or("");
  l.address = AttrBytes(a.Get(IFLA_ADDRESS));
  l.broadcast = AttrBytes(a.Get(IFLA_BROADCAST));
  l.operstate = AttrValue<uint8_t>(a.Get(IFLA_OPERSTATE));
  l.linkmode = AttrValue<uint8_t>(a.Get(IFLA_LINKMODE));
  l.carrier = AttrValue<uint8_t>(a.Get(IFLA_CARRIER));
  l.mtu = AttrValue<uint32_t>(a.Get(IFLA_MTU));
  l.carrier_changes = AttrValue<uint32_t>(a.Get(IFLA_CARRIER_CHANGES));
  l.carrier_up_count = AttrValue<uint32_t>(a.Get(IFLA_CARRIER_UP_COUNT));
  l.carrier_down_count = AttrValue<uint32_t>(a.Get(IFLA_CARRIER_DOWN_COUNT));
  l.group = AttrValue<uint32_t>(a.Get(IFLA_GROUP));
  l.txqlen = AttrValue<uint32_t>(a.Get(IFLA_TXQLEN));
  l.link = AttrValue<uint32_t>(a.Get(IFLA_LINK));
  l.alias = AttrString(a.Get(IFLA_IFALIAS));
  l.stats64 = AttrCounters<uint64_t, kLinkStats64Count>(a.Get(IFLA_STATS64));
  l.stats32 = AttrCounters<uint32_t, kLinkStats64Count>(a.Get(IFLA_STATS));
  // IFLA_STATS has 24 counters but the shared array has 25 slots. Clearing the last keeps it 0
  // even when a payload is long enough to fill it.
  if (l.stats32) (*l.stats32)[kLinkStats64Count - 1] = 0;
  return l;
}

std::optional<Neighbour> ParseNeighbour(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWNEIGH) return std::nullopt;
  auto h = FamilyHeader<ndmsg>(msg);
  if (!h) return std::nullopt;
  Neighbour n;
  n.family = h->ndm_family;
  n.ifindex = h->ndm_ifindex;
  n.state = h->ndm_state;
  n.flags = h->ndm_flags;
  n.type = h->ndm_type;
  Attrs a(msg, sizeof(ndmsg));
  n.destination = AttrBytes(a.Get(NDA_DST));
  n.lladdr = AttrBytes(a.Get(NDA_LLADDR));
  return n;
}

std::optional<Route> ParseRoute(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  auto h = FamilyHeader<rtmsg>(msg);
  if (!h) return std::nullopt;
  Route r;
  r.family = h->rtm_family;
  r.dst_len = h->rtm_dst_len;
  r.protocol = h->rtm_protocol;
  r.type = h->rtm_type;
  r.table = h->rtm_table;
  Attrs a(msg, sizeof(rtmsg));
  // rtm_table is a single byte and cannot hold table ids above 255; RTA_TABLE carries the full 32
  // bits, so it wins when present.
  if (auto t = AttrValue<uint32_t>(a.Get(RTA_TABLE))) r.table = *t;
  r.destination = AttrBytes(a.Get(RTA_DST));
  r.prefsrc = AttrBytes(a.Get(RTA_PREFSRC));
  r.gateway = AttrBytes(a.Get(RTA_GATEWAY));
  r.oif = AttrValue<int32_t>(a.Get(RTA_OIF));
  r.priority = AttrValue<uint32_t>(a.Get(RTA_PRIORITY));
  if (const nlattr* mp = a.Get(RTA_MULTIPATH)) {
    const auto* p = static_cast<const char*>(mnl_attr_get_payload(mp));
    size_t left = mnl_attr_get_payload_len(mp);
    while (left >= sizeof(rtnexthop)) {
      rtnexthop nh;
      std::memcpy(&nh, p, sizeof(nh));
      // A length below the 8-byte header could keep the walk from advancing, and one above left
      // would reach outside the payload. Such an entry ends the walk but keeps the hops already
      // found.
      if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
      NextHop hop;
      hop.ifindex = nh.rtnh_ifindex;
      hop.hops = nh.rtnh_hops;
      // The hop's own attributes follow its header; walk them within rtnh_len.
      size_t off = RTNH_ALIGN(sizeof(rtnexthop));
      while (off + sizeof(nlattr) <= nh.rtnh_len) {
        nlattr at;
        std::memcpy(&at, p + off, sizeof(at));
        // A length under 4 would make the subtraction below wrap, and a length of 0 would leave
        // off in place and loop forever.
        if (at.nla_len < sizeof(nlattr) || off + at.nla_len > nh.rtnh_len) break;
        if ((at.nla_type & NLA_TYPE_MASK) == RTA_GATEWAY) {
          hop.gateway = std::string(p + off + sizeof(nlattr), at.nla_len - sizeof(nlattr));
        }
        off += NLA_ALIGN(at.nla_len);
      }
      r.nexthops.push_back(std::move(hop));
      const size_t step = RTNH_ALIGN(nh.rtnh_len);
      // Rounding up can carry step past left when the last entry is unpadded: rtnh_len 9 with left
      // 9 gives step 12, and left -= step would wrap around to a huge size_t.
      if (step >= left) break;
      p += step;
      left -= step;
    }
  }
  return r;
}

std::optional<Qdisc> ParseQdisc(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWQDISC) return std::nullopt;
  auto h = FamilyHeader<tcmsg>(msg);
  if (!h) return std::nullopt;
  Qdisc q;
  q.ifindex = h->tcm_ifindex;
  q.handle = h->tcm_handle;
  q.parent = h->tcm_parent;
  Attrs a(msg, sizeof(tcmsg));
  q.kind = AttrString(a.Get(TCA_KIND)).value_or("");
  // The older TCA_STATS is consulted only when TCA_STATS2 is absent. If the nest is there but
  // lacks one of its parts, the fields of that part stay 0.
  if (const nlattr* s2 = a.Get(TCA_STATS2)) {
    Attrs st(s2);
    if (const nlattr* basic = st.Get(TCA_STATS_BASIC)) {
      // struct gnet_stats_basic: 64-bit bytes, then 32-bit packets.
      if (mnl_attr_get_payload_len(basic) >= 12) {
        const auto* p = static_cast<const char*>(mnl_attr_get_payload(basic));
        std::memcpy(&q.bytes, p, 8);
        std::memcpy(&q.packets, p + 8, 4);
      }
    }
    if (auto queue = AttrValue<gnet_stats_queue>(st.Get(TCA_STATS_QUEUE))) {
      q.qlen = queue->qlen;
      q.backlog = queue->backlog;
      q.drops = queue->drops;
      q.requeues = queue->requeues;
      q.overlimits = queue->overlimits;
    }
  } else if (auto old = AttrValue<tc_stats>(a.Get(TCA_STATS))) {
    // tc_stats has no requeue count, so requeues stays 0 on this path.
    q.bytes = old->bytes;
    q.packets = old->packets;
    q.drops = old->drops;
    q.overlimits = old->overlimits;
    q.qlen = old->qlen;
    q.backlog = old->backlog;
  }
  return q;
}

Result<std::vector<Link>> ListLinks(Conn& conn) {
  return Dump<ifinfomsg, Link>(conn, RTM_GETLINK, AF_UNSPEC, "link dump", ParseLink);
}

Result<std::vector<Neighbour>> ListNeighbours(Conn& conn, uint8_t family) {
  return Dump<ndmsg, Neighbour>(conn, RTM_GETNEIGH, family, "neighbour dump", ParseNeighbour);
}

Result<std::vector<Route>> ListRoutes(Conn& conn) {
  return Dump<rtmsg, Route>(conn, RTM_GETROUTE, AF_UNSPEC, "route dump", ParseRoute);
}

Result<std::vector<Qdisc>> ListQdiscs(Conn& conn) {
  return Dump<tcmsg, Qdisc>(conn, RTM_GETQDISC, AF_UNSPEC, "qdisc dump", ParseQdisc);
}

std::string FormatHardwareAddr(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    // Without the cast a byte such as 0xff could be a negative char and index before kHex. 0x1a
    // gives kHex[1] and kHex[10], "1a".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string FormatIP(std::string_view bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof(buf));
  } else if (bytes.size() == 16) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), kMapped, 12) == 0) {
      inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof(buf));
    } else {
      inet_ntop(AF_INET6, bytes.data(), buf, sizeof(buf));
    }
  }
  return buf;
}

}  // namespace zavo::netlink
