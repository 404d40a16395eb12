// The netlink layer against scripted kernel replies: what is accepted, what is dropped unread (foreign
// senders, stale sequence numbers), errors from the kernel, the dump size bound, and malformed or
// truncated messages and attributes, which must never be read out of bounds.
#include <gtest/gtest.h>

#include <libmnl/libmnl.h>
#include <linux/gen_stats.h>
#include <linux/if_link.h>
#include <linux/inet_diag.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>

#include "metrics/internal/netlink/conn.h"
#include "metrics/internal/netlink/genl.h"
#include "metrics/internal/netlink/rtnl.h"
#include "metrics/internal/netlink/sockdiag.h"
#include "metrics/internal/netlink/testing/fake_kernel.h"

namespace zavo::netlink {
namespace {

using testing::Done;
using testing::ErrorReply;
using testing::FakeTransport;
using testing::FromKernel;
using testing::Msg;
using testing::Reply;
constexpr uint32_t kLocalPort = testing::kFakeLocalPort;

// Builds one RTM_NEWLINK message stamped with seq. Each statistics flag decides whether that
// attribute exists at all, so a caller can tell an absent attribute from one full of zeros. Within
// a struct the counters set are distinct and non-zero, which exposes a shifted index.
std::string LinkMsg(uint32_t seq, int index, const char* name, bool stats64, bool stats32) {
  Msg m(RTM_NEWLINK);
  auto* ifi = m.Header<ifinfomsg>();
  ifi->ifi_index = index;
  ifi->ifi_type = 1;
  ifi->ifi_flags = 0x1003;
  m.PutStr(IFLA_IFNAME, name);
  if (stats64) {
    rtnl_link_stats64 s{};
    s.rx_packets = 1;
    // 2^40 does not fit in 32 bits, so a parser that narrowed the 64-bit counters would yield 0
    // here.
    s.rx_bytes = 1ull << 40;
    s.rx_dropped = 5;
    s.rx_missed_errors = 2;
    s.rx_nohandler = 9;
    m.Put(IFLA_STATS64, &s, sizeof(s));
  }
  if (stats32) {
    rtnl_link_stats s{};
    s.rx_packets = 7;
    s.tx_bytes = 0xFFFFFFFFu;
    s.rx_nohandler = 3;
    m.Put(IFLA_STATS, &s, sizeof(s));
  }
  return m.Bytes(seq);
}

TEST(NetlinkConn, DumpReadsLinksUntilDoneAcrossDatagrams) {
  auto t = std::make_unique<FakeTransport>(std::deque<Reply>{
      [](uint32_t seq) {
        // DONE follows in a datagram of its own, so the dump has to receive a second time instead
        // of stopping at the end of the first datagram. Both links must be kept, in the order
        // sent.
        return FromKernel(LinkMsg(seq, 1, "lo", true, true) + LinkMsg(seq, 2, "eth0", false, true));
      },
      [](uint32_t seq) { return FromKernel(Done(seq)); },
  });
  // The transport moves into conn on the next line; this plain pointer is kept to read what was
  // sent and must not be used after conn is gone.
  auto* fake = t.get();
  Conn conn(std::move(t));
  auto links = ListLinks(conn);
  ASSERT_TRUE(links) << links.error().message();
  ASSERT_EQ(links->size(), 2u);
  const Link& lo = (*links)[0];
  EXPECT_EQ(lo.name, "lo");
  EXPECT_EQ(lo.flags, 0x1003u);
  ASSERT_TRUE(lo.stats64);
  EXPECT_EQ((*lo.stats64)[2], 1ull << 40);  // rx_bytes
  EXPECT_EQ((*lo.stats64)[23], 9u);         // rx_nohandler
  const Link& eth = (*links)[1];
  EXPECT_FALSE(eth.stats64);
  ASSERT_TRUE(eth.stats32);
  EXPECT_EQ((*eth.stats32)[0], 7u);
  EXPECT_EQ((*eth.stats32)[3], 0xFFFFFFFFu);  // widened, not sign-extended
  EXPECT_EQ((*eth.stats32)[23], 3u);
  // The request was a dump of every link.
  ASSERT_EQ(fake->sent.size(), 1u);
  nlmsghdr h;
  std::memcpy(&h, fake->sent[0].data(), sizeof(h));
  EXPECT_EQ(h.nlmsg_type, RTM_GETLINK);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
}

// Only the "lo" message may survive. A dropped message must neither add a link, nor end the dump,
// nor fail it, which is why a DONE appears in both a foreign and a stale form ahead of the real
// one.
TEST(NetlinkConn, ForeignSenderAndStaleSequenceAreDroppedUnread) {
  auto t = std::make_unique<FakeTransport>(std::deque<Reply>{
      // A user-space process (port 999) forges a complete reply, DONE included.
      [](uint32_t seq) { return Datagram{LinkMsg(seq, 7, "forged", true, false) + Done(seq), 999, false}; },
      // The kernel's datagram holds a message of an earlier request and one for another socket.
      [](uint32_t seq) {
        // Only the third message matches on both counts: the first carries seq - 1, the second the
        // right seq but port 4243. The check therefore has to be made for each message, not once
        // per datagram.
        return FromKernel(LinkMsg(seq - 1, 8, "stale", true, false) +
                          Msg(RTM_NEWLINK).Bytes(seq, kLocalPort + 1) + LinkMsg(seq, 1, "lo", true, false));
      },
      [](uint32_t seq) { return FromKernel(Done(seq - 1)); },  // a stale DONE does not end the dump
      [](uint32_t seq) { return FromKernel(Done(seq)); },
  });
  Conn conn(std::move(t));
  auto links = ListLinks(conn);
  ASSERT_TRUE(links) << links.error().message();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].name, "lo");
  // The forged datagram counts once although it holds two messages, since its sender alone rules
  // it out. The stale link, the message for the other port and the stale DONE add one each: 1 + 2
  // + 1 = 4.
  EXPECT_EQ(conn.dropped(), 4u);
}

// An errno crosses the wire negated: ErrorReply(seq, ENOENT) stores -ENOENT. The error must give
// back the positive value, a kind derived from it, and the name of the dump in its text.
TEST(NetlinkConn, KernelErrorsCarryTheirErrno) {
  struct Case {
    int errnum;
    ErrorKind kind;
  };
  for (const Case& c : {Case{ENOENT, ErrorKind::kNotExist}, Case{EPERM, ErrorKind::kPermission},
                        Case{EOPNOTSUPP, ErrorKind::kUnsupported}}) {
    auto t = std::make_unique<FakeTransport>(
        std::deque<Reply>{[&](uint32_t seq) { return FromKernel(ErrorReply(seq, c.errnum)); }});
    Conn conn(std::move(t));
    auto links = ListLinks(conn);
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error().errnum(), c.errnum);
    EXPECT_EQ(links.error().kind(), c.kind);
    EXPECT_NE(links.error().message().find("netlink link dump: "), std::string::npos)
        << links.error().message();
  }
  // A DONE message carrying a negative code is an error too.
  auto t = std::make_unique<FakeTransport>(std::deque<Reply>{[](uint32_t seq) {
    // A dump can fail this way after links were already sent, so the code inside DONE has to be
    // read rather than taken as success.
    Msg m(NLMSG_DONE);
    *m.Header<int32_t>() = -EINTR;
    return FromKernel(m.Bytes(seq));
  }});
  Conn conn(std::move(t));
  auto links = ListLinks(conn);
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error().errnum(), EINTR);
}

// Each message takes roughly 350 bytes, so 4096 is passed after about a dozen of the 100. No DONE
// is scripted: without the bound the replies would run out and the dump would time out, so the
// text is checked as well as the failure.
TEST(NetlinkConn, DumpLargerThanTheBoundFails) {
  std::deque<Reply> replies;
  for (int i = 0; i < 100; ++i) {
    replies.push_back([i](uint32_t seq) { return FromKernel(LinkMsg(seq, i, "veth", true, true)); });
  }
  Conn conn(std::make_unique<FakeTransport>(std::move(replies)), 4096);
  auto links = ListLinks(conn);
  ASSERT_FALSE(links);
  EXPECT_NE(links.error().message().find("exceeds 4096 bytes"), std::string::npos);
}

TEST(NetlinkConn, MalformedDatagramsFailWithoutReadingPastThem) {
  const std::vector<std::pair<std::string, std::function<Datagram(uint32_t)>>> cases = {
      {"length beyond the datagram",
       [](uint32_t seq) {
         std::string b = LinkMsg(seq, 1, "lo", true, false);
         b.resize(b.size() - 20);  // header still claims the full length
         return FromKernel(b);
       }},
      {"bytes too few for a header",
       [](uint32_t seq) { return FromKernel(LinkMsg(seq, 1, "lo", false, false) + "abc"); }},
      {"truncated by the socket", [](uint32_t seq) { return Datagram{Done(seq), 0, true}; }},
      {"error message without its body",
       [](uint32_t seq) {
         // Header is not called, so the message is just the 16-byte netlink header: its length is
         // valid in itself, but there is no error code to read.
         Msg m(NLMSG_ERROR, 0);
         return FromKernel(m.Bytes(seq));
       }},
  };
  for (const auto& [what, reply] : cases) {
    Conn conn(std::make_unique<FakeTransport>(std::deque<Reply>{reply}));
    auto links = ListLinks(conn);
    EXPECT_FALSE(links) << what;
  }
}

// A length field that cannot be true: past the datagram by far, wrapping to nothing when aligned, or
// shorter than a header. Each fails the dump with the length it carried, whatever follows it.
TEST(NetlinkConn, ImpossibleMessageLengthsFailTheDump) {
  // 0x80000000 turns negative as a signed int. 0xFFFFFFFC is already a multiple of 4 and stays
  // huge, while 0xFFFFFFFD and 0xFFFFFFFF rounded up to 4 wrap to 0 in 32 bits, which would stop a
  // reader from advancing. 0 and 15 are below the 16-byte header, 15 by just one.
  for (const uint32_t bad : {0x80000000u, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFFu, 0u, 15u}) {
    SCOPED_TRACE(bad);
    Conn conn(std::make_unique<FakeTransport>(std::deque<Reply>{[bad](uint32_t seq) {
      std::string b = LinkMsg(seq, 1, "lo", true, false);
      // nlmsg_len is the first field of nlmsghdr, so overwriting the first four bytes replaces
      // only the length.
      std::memcpy(b.data(), &bad, sizeof(bad));
      return FromKernel(b + Done(seq));
    }}));
    auto links = ListLinks(conn);
    ASSERT_FALSE(links);
    // rfind with position 0 can match only at the start, so this is a prefix test. The length must
    // appear as the unsigned number sent, such as 2147483648 for 0x80000000.
    EXPECT_EQ(links.error().message().rfind(
                  "netlink link dump: malformed message: length " + std::to_string(bad), 0),
              0u)
        << links.error().message();
  }
}

// The kernel's codes are small negative errnos; one that is not (INT32_MIN has no positive) is named.
TEST(NetlinkConn, ErrorCodesOutsideTheErrnosAreNamed) {
  // Negating INT32_MIN overflows a 32-bit int, so the code has to be range-checked before its sign
  // is turned. Both carriers of a code, DONE and NLMSG_ERROR, must give the same text.
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"done",
       [](uint32_t seq) {
         Msg m(NLMSG_DONE);
         *m.Header<int32_t>() = INT32_MIN;
         return FromKernel(m.Bytes(seq));
       }},
      {"error",
       [](uint32_t seq) {
         Msg m(NLMSG_ERROR, 0);
         m.Header<nlmsgerr>()->error = INT32_MIN;
         return FromKernel(m.Bytes(seq));
       }},
  };
  for (const auto& [what, reply] : cases) {
    Conn conn(std::make_unique<FakeTransport>(std::deque<Reply>{reply}));
    auto links = ListLinks(conn);
    ASSERT_FALSE(links) << what;
    EXPECT_EQ(links.error().message(), "netlink link dump: error code -2147483648 out of range") << what;
  }
}

TEST(NetlinkParse, ShortHeadersAndAttributesYieldNothingOrAbsentFields) {
  // A link message shorter than ifinfomsg is skipped.
  Msg shortLink(RTM_NEWLINK);
  // The claimed length is 20 bytes, 4 of them payload where ifinfomsg needs 16. The buffer behind
  // it is larger and zeroed, so only nlmsg_len can tell the parser to refuse.
  shortLink.nlh()->nlmsg_len = MNL_NLMSG_HDRLEN + 4;
  EXPECT_FALSE(ParseLink(*shortLink.nlh()));

  // Attributes too short for their type read as absent; a 16-byte stats64 gives its first two counters.
  Msg m(RTM_NEWLINK);
  m.Header<ifinfomsg>();
  uint8_t one = 1;
  m.Put(IFLA_MTU, &one, 1);
  uint64_t two[2] = {11, 22};
  m.Put(IFLA_STATS64, two, sizeof(two));
  auto l = ParseLink(*m.nlh());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->has_attributes);
  EXPECT_FALSE(l->mtu);
  ASSERT_TRUE(l->stats64);
  EXPECT_EQ((*l->stats64)[1], 22u);
  EXPECT_EQ((*l->stats64)[2], 0u);

  // No attributes at all.
  Msg bare(RTM_NEWLINK);
  bare.Header<ifinfomsg>();
  auto b = ParseLink(*bare.nlh());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_attributes);

  // An attribute whose length runs past the message stops the attribute walk.
  Msg bad(RTM_NEWLINK);
  bad.Header<ifinfomsg>();
  bad.PutStr(IFLA_IFNAME, "eth0");
  auto* attr = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(bad.nlh()) + MNL_NLMSG_HDRLEN +
                                         MNL_ALIGN(sizeof(ifinfomsg)));
  // The name attribute really takes 12 bytes (4 of header, "eth0" with its terminator, then
  // padding), so 200 reaches far past the 44-byte message. The link is still returned; only its
  // name is lost and becomes "".
  attr->nla_len = 200;
  auto bl = ParseLink(*bad.nlh());
  ASSERT_TRUE(bl);
  EXPECT_EQ(bl->name, "");
}

TEST(NetlinkParse, RoutesWithMultipathNextHops) {
  Msg m(RTM_NEWROUTE);
  auto* r = m.Header<rtmsg>();
  r->rtm_family = AF_INET;
  r->rtm_dst_len = 8;
  r->rtm_protocol = 4;
  r->rtm_type = RTN_UNICAST;
  const unsigned char dst[4] = {10, 0, 0, 0};
  m.Put(RTA_DST, dst, 4);
  uint32_t prio = 100;
  m.Put(RTA_PRIORITY, &prio, 4);
  // Two hops: the first with a gateway attribute, the second with a length that runs past the nest.
  alignas(4) char mp[64] = {};
  auto* h1 = reinterpret_cast<rtnexthop*>(mp);
  // The entries start at offsets 0, 16 and 24 of the 32-byte payload. The first spans 16 bytes: 8
  // of rtnexthop, then a gateway attribute of 4 header and 4 address bytes.
  h1->rtnh_len = sizeof(rtnexthop) + 8;
  h1->rtnh_hops = 1;
  h1->rtnh_ifindex = 3;
  auto* gw = reinterpret_cast<nlattr*>(mp + sizeof(rtnexthop));
  gw->nla_len = 8;
  gw->nla_type = RTA_GATEWAY;
  const unsigned char gwip[4] = {10, 0, 0, 1};
  std::memcpy(mp + sizeof(rtnexthop) + 4, gwip, 4);
  auto* h2 = reinterpret_cast<rtnexthop*>(mp + 16);
  h2->rtnh_len = sizeof(rtnexthop);
  h2->rtnh_ifindex = 4;
  auto* h3 = reinterpret_cast<rtnexthop*>(mp + 24);
  // With 8 bytes left, a claim of 200 ends the walk; the two hops before it are kept.
  h3->rtnh_len = 200;
  m.Put(RTA_MULTIPATH, mp, 32);
  auto route = ParseRoute(*m.nlh());
  ASSERT_TRUE(route);
  EXPECT_EQ(FormatIP(*route->destination), "10.0.0.0");
  EXPECT_EQ(route->priority, 100u);
  ASSERT_EQ(route->nexthops.size(), 2u);
  EXPECT_EQ(route->nexthops[0].ifindex, 3);
  EXPECT_EQ(route->nexthops[0].hops, 1);
  EXPECT_EQ(FormatIP(*route->nexthops[0].gateway), "10.0.0.1");
  EXPECT_EQ(route->nexthops[1].ifindex, 4);
  EXPECT_FALSE(route->nexthops[1].gateway);
}

TEST(NetlinkParse, QdiscStatisticsFromStats2) {
  Msg m(RTM_NEWQDISC);
  auto* tc = m.Header<tcmsg>();
  tc->tcm_ifindex = 2;
  tc->tcm_parent = TC_H_ROOT;
  m.PutStr(TCA_KIND, "fq_codel");
  nlattr* nest = mnl_attr_nest_start(m.nlh(), TCA_STATS2);
  gnet_stats_basic basic{};
  basic.bytes = 5000000000ull;
  basic.packets = 12;
  mnl_attr_put(m.nlh(), TCA_STATS_BASIC, sizeof(basic), &basic);
  // In struct order: qlen, backlog, drops, requeues, overlimits. Five different values expose any
  // swapped pair.
  gnet_stats_queue q{1, 2, 3, 4, 5};
  mnl_attr_put(m.nlh(), TCA_STATS_QUEUE, sizeof(q), &q);
  mnl_attr_nest_end(m.nlh(), nest);
  auto qd = ParseQdisc(*m.nlh());
  ASSERT_TRUE(qd);
  EXPECT_EQ(qd->kind, "fq_codel");
  EXPECT_EQ(qd->parent, TC_H_ROOT);
  EXPECT_EQ(qd->bytes, 5000000000ull);
  EXPECT_EQ(qd->packets, 12u);
  EXPECT_EQ(qd->qlen, 1u);
  EXPECT_EQ(qd->backlog, 2u);
  EXPECT_EQ(qd->drops, 3u);
  EXPECT_EQ(qd->requeues, 4u);
  EXPECT_EQ(qd->overlimits, 5u);
}

TEST(NetlinkSockDiag, RequestLayoutAndShortRepliesSkipped) {
  auto t = std::make_unique<FakeTransport>(std::deque<Reply>{[](uint32_t seq) {
    Msg ok(SOCK_DIAG_BY_FAMILY);
    auto* d = ok.Header<inet_diag_msg>();
    d->idiag_state = 1;
    d->idiag_rqueue = 3;
    d->idiag_wqueue = 0;
    Msg shortMsg(SOCK_DIAG_BY_FAMILY);
    // 60 bytes reach to the end of rqueue but stop short of wqueue, which ends at 64. The 0x7f
    // filling would make a wrongly accepted record stand out from zeros.
    std::memset(mnl_nlmsg_put_extra_header(shortMsg.nlh(), 60), 0x7f, 60);
    return FromKernel(ok.Bytes(seq) + shortMsg.Bytes(seq) + Done(seq));
  }});
  auto* fake = t.get();
  Conn conn(std::move(t));
  std::vector<TcpSocket> got;
  auto s = DumpTcpSockets(conn, AF_INET, [&](const TcpSocket& sock) { got.push_back(sock); });
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state, 1);
  EXPECT_EQ(got[0].rqueue, 3u);
  // The request: 56 bytes after the netlink header, family, TCP, ext 2, states 0xFFF, type 20, flags 0x301.
  const std::string& req = fake->sent.at(0);
  ASSERT_EQ(req.size(), 16u + 56u);
  nlmsghdr h;
  std::memcpy(&h, req.data(), sizeof(h));
  EXPECT_EQ(h.nlmsg_type, 20);
  EXPECT_EQ(h.nlmsg_flags, 0x301);
  EXPECT_EQ(req[16], AF_INET);
  EXPECT_EQ(req[17], 6);
  EXPECT_EQ(req[18], 2);
  uint32_t states;
  std::memcpy(&states, req.data() + 20, 4);
  EXPECT_EQ(states, 0xFFFu);
}

// Generic netlink family ids are assigned at run time and looked up by name. A kernel without the
// family answers ENOENT, which callers can recognise by the error's kind.
TEST(NetlinkGeneric, MissingFamilyIsNotExist) {
  Conn conn(std::make_unique<FakeTransport>(
      std::deque<Reply>{[](uint32_t seq) { return FromKernel(ErrorReply(seq, ENOENT)); }}));
  auto id = FamilyId(conn, "nl80211");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), ErrorKind::kNotExist);
}

TEST(NetlinkFormat, AddressTexts) {
  // The explicit length keeps the leading zero byte; built from a plain C string, the address
  // would be empty.
  EXPECT_EQ(FormatHardwareAddr(std::string("\x00\x1a\xff\x0b", 4)), "00:1a:ff:0b");
  EXPECT_EQ(FormatHardwareAddr(""), "");
  EXPECT_EQ(FormatIP(std::string("\x7f\x00\x00\x01", 4)), "127.0.0.1");
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = '\xff';
  mapped[12] = 10;
  mapped[15] = 1;
  EXPECT_EQ(FormatIP(mapped), "10.0.0.1");
  std::string v6(16, '\0');
  v6[0] = '\xfe';
  v6[1] = '\x80';
  v6[15] = 1;
  EXPECT_EQ(FormatIP(v6), "fe80::1");
  EXPECT_EQ(FormatIP("abc"), "");
}

}  // namespace
}  // namespace zavo::netlink
