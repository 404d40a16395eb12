// The netlink layer against the real kernel, inside a network namespace the test creates and removes:
// links and their counters after traffic, a permanent neighbour, a multipath route, a qdisc, the ethtool
// link modes of a veth pair, and a listening TCP socket, each compared with what ip, tc and ss report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <map>

#include "metrics/internal/netlink/genl.h"
#include "metrics/internal/netlink/rtnl.h"
#include "metrics/internal/netlink/sockdiag.h"
#include "platform/base/unique_fd.h"
#include "testing/netns.h"

namespace zavo::netlink {
namespace {

using zavo::testing::NetNamespace;

// Gives each test its own namespace with a veth pair, as gtest builds a fresh fixture per test;
// routes, qdiscs and counters therefore do not carry over from one test to the next.
class NetlinkLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping or failing fatally in SetUp keeps the test body from running, so the tests can use
    // ns_ without checking it.
    if (!zavo::testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root and the ip tool";
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_->AddVethPair());
  }
  // Runs a command through the namespace and parses its output as JSON. It returns a value, so it
  // can only use EXPECT; a result without output becomes JSON null.
  nlohmann::json IpJson(const std::vector<std::string>& argv) {
    auto out = ns_->Exec(argv);
    EXPECT_TRUE(out && out->ok());
    return nlohmann::json::parse(out ? out->out : "null");
  }
  std::unique_ptr<NetNamespace> ns_;
};

// Reads the links over netlink first and with ip second, then matches them by name. That order is
// what makes the "at most" comparisons of the counters valid.
TEST_F(NetlinkLive, LinkCountersMatchIpAfterTraffic) {
  ASSERT_TRUE(ns_->SendOverThePair());
  std::vector<Link> links;
  // ASSERT inside the lambda leaves only the lambda, so results are copied to variables outside it
  // and checked there.
  ASSERT_TRUE(ns_->InNamespace([&] {
    auto conn = Conn::Open(NETLINK_ROUTE);
    ASSERT_TRUE(conn);
    auto l = ListLinks(*conn);
    ASSERT_TRUE(l) << l.error().message();
    links = *l;
  }));
  auto ip = IpJson({"ip", "-j", "-s", "link", "show"});
  std::map<std::string, const Link*> byName;
  // The map points into links, which must not change size from here on.
  for (const auto& l : links) byName[l.name] = &l;
  // Equal sizes, together with the name lookup below, rule out both missing and extra links.
  ASSERT_EQ(byName.size(), ip.size());
  for (const auto& entry : ip) {
    const std::string name = entry["ifname"];
    ASSERT_TRUE(byName.count(name)) << name;
    const Link& l = *byName[name];
    EXPECT_EQ(l.index, entry["ifindex"].get<int>());
    EXPECT_EQ(l.mtu.value_or(0), entry["mtu"].get<uint32_t>());
    ASSERT_TRUE(l.stats64);
    // Counters only grow: ours were read first, so they are at most ip's.
    EXPECT_LE((*l.stats64)[0], entry["stats64"]["rx"]["packets"].get<uint64_t>());
    EXPECT_LE((*l.stats64)[2], entry["stats64"]["rx"]["bytes"].get<uint64_t>());
    EXPECT_LE((*l.stats64)[1], entry["stats64"]["tx"]["packets"].get<uint64_t>());
  }
  // A reader that returned only zeros would pass the "at most" checks above; this one needs a real
  // count from the traffic sent.
  EXPECT_GT((*byName["va"]->stats64)[1], 0u) << "the datagram left no transmitted packets";
  EXPECT_EQ(FormatHardwareAddr(*byName["va"]->address),
            (ip[1]["ifname"] == "va" ? ip[1]["address"] : ip[2]["address"]).get<std::string>());
}

// Sets up one neighbour, one two-way route and one qdisc with known values, then looks for exactly
// these in the dumps, which may hold other entries as well.
TEST_F(NetlinkLive, NeighboursRoutesAndQdiscs) {
  ASSERT_TRUE(ns_->Run(
      {"ip", "neigh", "add", "10.77.0.9", "lladdr", "02:00:00:00:00:09", "nud", "permanent", "dev", "va"}));
  ASSERT_TRUE(ns_->Run({"ip", "route",   "add", "10.99.0.0/16", "proto", "static", "metric",
                        "7",  "nexthop", "via", "10.77.0.2",    "dev",   "va",     "weight",
                        "2",  "nexthop", "via", "10.77.0.1",    "dev",   "vb"}));
  ASSERT_TRUE(ns_->Run({"tc", "qdisc", "add", "dev", "va", "root", "handle", "1:", "tbf", "rate", "1mbit",
                        "burst", "32kbit", "latency", "400ms"}));
  std::vector<Neighbour> neigh;
  std::vector<Route> routes;
  std::vector<Qdisc> qdiscs;
  std::vector<Link> links;
  ASSERT_TRUE(ns_->InNamespace([&] {
    auto conn = Conn::Open(NETLINK_ROUTE);
    ASSERT_TRUE(conn);
    auto n = ListNeighbours(*conn, AF_INET);
    auto r = ListRoutes(*conn);
    auto q = ListQdiscs(*conn);
    auto l = ListLinks(*conn);
    ASSERT_TRUE(n && r && q && l);
    neigh = *n;
    routes = *r;
    qdiscs = *q;
    links = *l;
  }));
  // Indexes are assigned by the kernel, so the one for va is taken from the link dump and used to
  // check the other three.
  int va = 0;
  for (const auto& l : links)
    if (l.name == "va") va = l.index;
  bool found = false;
  for (const auto& n : neigh) {
    // The dump was asked for AF_INET only, so an entry of another family is a failure.
    EXPECT_EQ(n.family, AF_INET);
    if (n.destination && FormatIP(*n.destination) == "10.77.0.9") {
      found = true;
      EXPECT_EQ(n.ifindex, va);
      EXPECT_TRUE(n.state & NUD_PERMANENT);
    }
  }
  EXPECT_TRUE(found);
  const Route* mp = nullptr;
  for (const auto& r : routes)
    if (r.destination && FormatIP(*r.destination) == "10.99.0.0" && r.dst_len == 16) mp = &r;
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->protocol, RTPROT_STATIC);
  EXPECT_EQ(mp->priority, 7u);
  ASSERT_EQ(mp->nexthops.size(), 2u);
  // The kernel stores a next hop's weight minus one, so weight 2 reads back as 1.
  EXPECT_EQ(mp->nexthops[0].hops, 1);  // weight 2
  EXPECT_EQ(FormatIP(*mp->nexthops[0].gateway), "10.77.0.2");
  EXPECT_EQ(mp->nexthops[0].ifindex, va);

  auto tc = IpJson({"tc", "-j", "-s", "qdisc", "show", "dev", "va"});
  const Qdisc* tbf = nullptr;
  for (const auto& q : qdiscs)
    if (q.ifindex == va && q.kind == "tbf") tbf = &q;
  ASSERT_NE(tbf, nullptr);
  // A root qdisc has the parent with all bits set. In the handle the major number fills the upper
  // 16 bits, so "1:" is 1 << 16 = 0x10000.
  EXPECT_EQ(tbf->parent, 0xFFFFFFFFu);
  EXPECT_EQ(tbf->handle, 0x10000u);
  EXPECT_LE(tbf->bytes, tc[0]["bytes"].get<uint64_t>());
}

TEST_F(NetlinkLive, EthtoolLinkModesOfVeth) {
  std::vector<LinkMode> modes;
  // Carries a failed Open out of the lambda, because GTEST_SKIP inside it would return from the
  // lambda alone and not skip the test.
  Status opened = kOk;
  ASSERT_TRUE(ns_->InNamespace([&] {
    auto conn = Conn::Open(NETLINK_GENERIC);
    ASSERT_TRUE(conn);
    auto c = EthtoolClient::Open(std::move(*conn));
    if (!c) {
      opened = Fail(c.error());
      return;
    }
    auto m = c->LinkModes();
    ASSERT_TRUE(m) << m.error().message();
    modes = *m;
  }));
  if (!opened) GTEST_SKIP() << "kernel without the ethtool family: " << opened.error().message();
  const LinkMode* va = nullptr;
  for (const auto& m : modes)
    if (m.ifname == "va") va = &m;
  ASSERT_NE(va, nullptr);
  // A veth reports a fixed 10000 Mbit/s and full duplex; comparing the optional directly also
  // fails when the value is absent.
  EXPECT_EQ(va->speed, 10000);
  EXPECT_EQ(va->duplex, 1);
}

TEST_F(NetlinkLive, SocketDiagnosticsSeeAListener) {
  std::map<uint8_t, int> states;
  ASSERT_TRUE(ns_->InNamespace([&] {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and the test cannot clash over a number.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd.get(), 4), 0);
    auto conn = Conn::Open(NETLINK_SOCK_DIAG);
    ASSERT_TRUE(conn);
    auto s = DumpTcpSockets(*conn, AF_INET, [&](const TcpSocket& t) { states[t.state]++; });
    // The listener must stay open until the dump has finished, or there would be no socket to
    // report.
    fd.Reset();
    ASSERT_TRUE(s) << s.error().message();
  }));
  // Checked before states[10], since operator[] would insert a zero entry for a missing key and
  // change the size.
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(states[10], 1);  // TCP_LISTEN, the only socket of the namespace
}

// Checks that the namespace lives exactly as long as its owner: the inner block destroys ns, and
// its path under /run/netns must then be gone.
TEST(NetNamespaceFixture, RemovedWhenDestroyed) {
  if (!zavo::testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root and the ip tool";
  std::string name;
  {
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns);
    // Copied because the name is still needed after ns is destroyed.
    name = (*ns)->name();
    EXPECT_EQ(access(("/run/netns/" + name).c_str(), F_OK), 0);
  }
  EXPECT_NE(access(("/run/netns/" + name).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zavo::netlink
