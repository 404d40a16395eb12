// The netlink-based network collectors against the real kernel inside a network namespace that the test
// creates and removes: a veth pair with traffic, a bond, a qdisc, a multipath route, a permanent neighbour
// and a listening socket. Samples are compared with what ip, tc and ss report in the namespace, and every
// exposition is checked with promtool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "metrics/internal/collector/network/fabric.h"
#include "metrics/internal/collector/network/netclass.h"
#include "metrics/internal/collector/network/netdev.h"
#include "metrics/internal/collector/network/routing.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "metrics/internal/netlink/testing/netns.h"
#include "platform/base/text.h"

namespace zavo::collector::network {
namespace {

using netlink::testing::NetNamespace;
using testing::CollectorUnderTest;
using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;

class NetworkLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netlink::testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root and the ip tool";
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_->AddVethPair());
  }
  nlohmann::json Json(const std::vector<std::string>& argv) {
    auto out = ns_->Exec(argv);
    EXPECT_TRUE(out && out->ok()) << argv[0];
    return nlohmann::json::parse(out && out->ok() ? out->out : "[]");
  }
  // Builds the collector and runs one Update and one gather on a thread inside the namespace.
  std::pair<testing::UpdateRun, std::string> RunInside(const Factory& f, std::shared_ptr<FileSystem> fs) {
    testing::UpdateRun run;
    std::string text;
    EXPECT_TRUE(ns_->InNamespace([&] {
      CollectorUnderTest c(f, fs);
      ASSERT_TRUE(c.built()) << c.built().error().message();
      run = c.Update();
      auto t = c.GatherText("network");
      ASSERT_TRUE(t);
      text = *t;
    }));
    return {std::move(run), std::move(text)};
  }
  std::unique_ptr<NetNamespace> ns_;
  FixtureTree tree_{Entries{{"proc/net/tcp6", ""}, {"sys/class/net", "", false, true}}};
};

TEST_F(NetworkLive, NetdevCountersMatchIpLink) {
  (void)ns_->Run({"ping", "-c", "3", "-i", "0.2", "-W", "2", "10.77.0.2"});
  auto [run, text] = RunInside(NetDevFactory({}), tree_.fs());
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(text));
  for (const auto& link : Json({"ip", "-j", "-s", "link", "show"})) {
    const std::string dev = link["ifname"];
    auto rx = run.Value("node_network_receive_packets_total", {dev});
    auto tx = run.Value("node_network_transmit_bytes_total", {dev});
    ASSERT_TRUE(rx && tx) << dev;
    EXPECT_LE(*rx, link["stats64"]["rx"]["packets"].get<double>()) << dev;
    EXPECT_LE(*tx, link["stats64"]["tx"]["bytes"].get<double>()) << dev;
    EXPECT_EQ(run.Value("node_network_receive_drop_total", {dev}),
              link["stats64"]["rx"]["dropped"].get<double>() + link["stats64"]["rx"].value("missed", 0.0));
  }
  EXPECT_GT(*run.Value("node_network_transmit_packets_total", {"va"}), 0);
}

TEST_F(NetworkLive, NetclassNetlinkPathMatchesIpLink) {
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "va", "alias", "uplink"}));
  NetClassOptions o;
  o.netlink = true;
  o.fixed_class_dir = tree_.root() + "/none";  // the attribute files of the namespace are not read here
  auto [run, text] = RunInside(NetClassFactory(o), tree_.fs());
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(text));
  for (const auto& link : Json({"ip", "-j", "link", "show"})) {
    const std::string dev = link["ifname"];
    EXPECT_EQ(run.Value("node_network_mtu_bytes", {dev}), link["mtu"].get<double>()) << dev;
    EXPECT_EQ(run.Value("node_network_iface_id", {dev}), link["ifindex"].get<double>()) << dev;
    EXPECT_EQ(run.Value("node_network_up", {dev}), link["operstate"] == "UP" ? 1 : 0) << dev;
  }
  // veth reports its speed through the ethtool family.
  auto speed = run.Value("node_network_speed_bytes", {"va"});
  if (speed) {
    EXPECT_EQ(*speed, 10000.0 * 1000000 / 8);
  }
  bool alias = false;
  for (const auto& m : run.Named("node_network_info"))
    if (m.label_values[0] == "va" && m.label_values[5] == "uplink") alias = true;
  EXPECT_TRUE(alias);
}

TEST_F(NetworkLive, ArpRoutesAndQdiscs) {
  ASSERT_TRUE(ns_->Run({"ip", "neigh", "add", "10.77.0.9", "lladdr", "02:00:00:00:00:09", "nud", "permanent",
                        "dev", "va"}));
  ASSERT_TRUE(ns_->Run({"ip", "route", "add", "10.99.0.0/16", "proto", "static", "metric", "7", "nexthop", "via",
                        "10.77.0.2", "dev", "va", "weight", "2", "nexthop", "via", "10.77.0.1", "dev", "vb"}));
  ASSERT_TRUE(ns_->Run({"tc", "qdisc", "add", "dev", "va", "root", "handle", "1:", "tbf", "rate", "1mbit", "burst",
                        "32kbit", "latency", "400ms"}));
  (void)ns_->Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "10.77.0.2"});

  auto [arp, arpText] = RunInside(ARPFactory({}), tree_.fs());
  ASSERT_TRUE(arp.status) << arp.status.error().message();
  size_t vaNeigh = 0;
  for (const auto& n : Json({"ip", "-j", "-4", "neigh", "show", "dev", "va"})) {
    const auto& st = n["state"];
    if (std::find(st.begin(), st.end(), "NOARP") == st.end()) ++vaNeigh;
  }
  EXPECT_EQ(arp.Value("node_arp_entries", {"va"}), static_cast<double>(vaNeigh));
  EXPECT_TRUE(PromtoolAccepts(arpText));

  auto [route, routeText] = RunInside(NetworkRouteFactory(RealNetlink()), tree_.fs());
  ASSERT_TRUE(route.status) << route.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(routeText));
  EXPECT_EQ(route.Value("node_network_route_info", {"va", "", "10.99.0.0/16", "10.77.0.2", "7", "static", "2"}), 1);
  EXPECT_EQ(route.Value("node_network_route_info", {"vb", "", "10.99.0.0/16", "10.77.0.1", "7", "static", "1"}), 1);
  size_t unicast = 0;
  for (const auto& r : Json({"ip", "-j", "-4", "route", "show", "table", "all"})) {
    if (r.value("type", "unicast") != "unicast") continue;
    unicast += r.contains("nexthops") ? r["nexthops"].size() : 1;
  }
  for (const auto& r : Json({"ip", "-j", "-6", "route", "show", "table", "all"})) {
    if (r.value("type", "unicast") != "unicast") continue;
    unicast += r.contains("nexthops") ? r["nexthops"].size() : 1;
  }
  EXPECT_EQ(route.Named("node_network_route_info").size(), unicast);

  auto [qd, qdText] = RunInside(QdiscFactory({}), tree_.fs());
  ASSERT_TRUE(qd.status) << qd.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(qdText));
  auto tc = Json({"tc", "-j", "-s", "qdisc", "show", "dev", "va"});
  ASSERT_FALSE(tc.empty());
  auto bytes = qd.Value("node_qdisc_bytes_total", {"va", "tbf"});
  ASSERT_TRUE(bytes);
  EXPECT_LE(*bytes, tc[0]["bytes"].get<double>());
}

TEST_F(NetworkLive, TcpStatesMatchSs) {
  int fd = -1;
  auto [run, text] = [&] {
    std::pair<testing::UpdateRun, std::string> out;
    EXPECT_TRUE(ns_->InNamespace([&] {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(40123);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      ASSERT_EQ(listen(fd, 4), 0);
      CollectorUnderTest c(TCPStatFactory(RealNetlink()), tree_.fs());
      out.first = c.Update();
      auto t = c.GatherText("tcpstat");
      ASSERT_TRUE(t);
      out.second = *t;
    }));
    return out;
  }();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_TRUE(PromtoolAccepts(text));
  auto ss = ns_->Exec({"ss", "-H", "-t", "-l", "-n"});
  ASSERT_TRUE(ss && ss->ok());
  size_t listeners = 0;
  for (auto line : Split(ss->out, '\n'))
    if (!TrimSpace(line).empty()) ++listeners;
  close(fd);
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"listen"}), static_cast<double>(listeners));
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"rx_queued_bytes"}), 0);
}

TEST_F(NetworkLive, BondSlavesThroughTheClassDirectory) {
  // Sysfs follows the namespace only for a process that mounts it there: the bond is read through
  // `ip netns exec`, which does, by listing the files the bonding collector reads.
  if (!ns_->Run({"ip", "link", "add", "bond0", "type", "bond", "mode", "active-backup"}) ||
      !ns_->Run({"ip", "link", "add", "d0", "type", "dummy"})) {
    GTEST_SKIP() << "this kernel has no bonding or dummy devices";
  }
  ASSERT_TRUE(ns_->Run({"ip", "link", "set", "d0", "master", "bond0"}));
  auto masters = ns_->Exec({"cat", "/sys/class/net/bonding_masters"});
  ASSERT_TRUE(masters && masters->ok());
  auto slaves = ns_->Exec({"cat", "/sys/class/net/bond0/bonding/slaves"});
  auto mii = ns_->Exec({"cat", "/sys/class/net/bond0/lower_d0/bonding_slave/mii_status"});
  ASSERT_TRUE(slaves && slaves->ok() && mii && mii->ok());
  FixtureTree copy(Entries{{"sys/class/net/bonding_masters", masters->out},
                    {"sys/class/net/bond0/bonding/slaves", slaves->out},
                    {"sys/class/net/bond0/lower_d0/bonding_slave/mii_status", mii->out}});
  CollectorUnderTest c(NewBondingCollector, copy.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_bonding_slaves", {"bond0"}), 1);
  EXPECT_EQ(run.Value("node_bonding_active", {"bond0"}), TrimSpace(mii->out) == "up" ? 1 : 0);
}

}  // namespace
}  // namespace zavo::collector::network
