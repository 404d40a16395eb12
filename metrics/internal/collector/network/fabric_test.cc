// The ARP, bonding, InfiniBand and IPVS collectors, and the route, qdisc and TCP-state collectors, on
// fixture trees and scripted netlink replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "metrics/internal/collector/network/fabric.h"
#include "metrics/internal/collector/network/network_test_util.h"
#include "metrics/internal/collector/network/routing.h"
#include "metrics/internal/collector/testing/collector_test.h"

namespace zavo::collector::network {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::CollectorUnderTest;
using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;
using nltest::IPv4;

// Link table shared by the ARP and route tests: index 1 is lo, index 2 is eth0. An index outside
// it, such as 9 in the ARP test or 7 in the route test, stands for an interface the link dump
// doesn't name, so adding links here can change what those tests prove.
std::vector<nltest::LinkSpec> TwoLinks() {
  nltest::LinkSpec lo, eth;
  lo.index = 1;
  lo.name = "lo";
  eth.index = 2;
  eth.name = "eth0";
  return {lo, eth};
}

// The four neighbours are pairs of interface index and state. Index 2 has two countable entries,
// so eth0 reports 2. The sole entry of index 1 is NUD_NOARP, so lo gets no series at all, not a
// zero. Index 9 has no link to name it and adds no series either, which the metric count of 1
// confirms.
TEST(Arp, NetlinkCountsIPv4EntriesExceptNoarp) {
  ArpOptions o;
  o.open_netlink = nltest::ScriptedNetlink(
      {{NETLINK_ROUTE,
        {{nltest::NeighDump({{2, NUD_PERMANENT}, {2, NUD_REACHABLE}, {1, NUD_NOARP}, {9, NUD_STALE}}),
          nltest::LinkDump(TwoLinks())[0]}}}});
  // The placeholder gives the tree a proc/net directory without an arp file, so the counts below
  // can only have come from the netlink replies.
  FixtureTree tree(Entries{{"proc/net/placeholder", ""}});
  CollectorUnderTest c(ARPFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_arp_entries", {"eth0"}), 2);
  EXPECT_FALSE(run.Value("node_arp_entries", {"lo"}));
  EXPECT_EQ(run.metrics.size(), 1u);
  EXPECT_EQ(run.metrics[0].desc->help(), "ARP entries by device");
}

// Runs the collector with netlink switched off, so it reads the text table. Both eth0 rows count,
// including the one with flags 0x0 and an all-zero hardware address, giving 2, while the lo row is
// dropped by the exclude option.
TEST(Arp, ProcFileAndFilter) {
  FixtureTree tree(Entries{{"proc/net/arp",
                     "IP address       HW type     Flags       HW address            Mask     Device\n"
                     "10.0.0.1         0x1         0x2         00:11:22:33:44:55     *        eth0\n"
                     "10.0.0.2         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
                     "127.0.0.9        0x1         0x2         00:11:22:33:44:56     *        lo\n"}});
  ArpOptions o;
  o.netlink = false;
  o.device_exclude = "lo";
  CollectorUnderTest c(ARPFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_arp_entries", {"eth0"}), 2);
  EXPECT_EQ(run.metrics.size(), 1u);
  auto text = c.GatherText("arp");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // A row whose hardware address isn't hexadecimal fails the gather with a wrapped error; the row
  // isn't skipped and counted as zero.
  FixtureTree bad(Entries{{"proc/net/arp", "10.0.0.1 0x1 0x2 zz:11 * eth0\n"}});
  auto run2 = CollectorUnderTest(ARPFactory(o), bad.fs()).Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("could not get ARP entries: "));
  // A missing arp file is a real failure here. The NoData check separates it from the bonding,
  // InfiniBand and IPVS collectors, which report no data when their source is absent.
  FixtureTree none(Entries{{"proc/net/placeholder", ""}});
  auto run3 = CollectorUnderTest(ARPFactory(o), none.fs()).Update();
  EXPECT_FALSE(run3.status);
  EXPECT_FALSE(run3.NoData());
}

// bond0 keeps its slave status under lower_eth0 and lower_eth1, bond1 under slave_eth2, so both
// directory spellings have to be found. For bond0 two slaves are configured and one has mii_status
// "up", giving 2 and 1; bond1's active count of 1 shows that the slave_ path was read.
TEST(Bonding, SlavesAndFallbackPath) {
  FixtureTree tree(Entries{{"sys/class/net/bonding_masters", "bond0 bond1\n"},
                    {"sys/class/net/bond0/bonding/slaves", "eth0 eth1\n"},
                    {"sys/class/net/bond0/lower_eth0/bonding_slave/mii_status", "up\n"},
                    {"sys/class/net/bond0/lower_eth1/bonding_slave/mii_status", "down\n"},
                    {"sys/class/net/bond1/bonding/slaves", "eth2\n"},
                    {"sys/class/net/bond1/slave_eth2/bonding_slave/mii_status", "up\n"}});
  CollectorUnderTest c(NewBondingCollector, tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_bonding_slaves", {"bond0"}), 2);
  EXPECT_EQ(run.Value("node_bonding_active", {"bond0"}), 1);
  EXPECT_EQ(run.Value("node_bonding_active", {"bond1"}), 1);
  auto text = c.GatherText("bonding");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // bonding_masters names bond0 but the bond's own files don't exist. That counts as no data, not
  // as an error, and the debug line names the class directory instead of the file that could not
  // be read.
  FixtureTree missing(Entries{{"sys/class/net/bonding_masters", "bond0\n"}});
  CollectorUnderTest c2(NewBondingCollector, missing.fs());
  EXPECT_TRUE(c2.Update().NoData());
  EXPECT_THAT(c2.LogLines(log::Level::kDebug), Contains("Not collecting bonding, file does not exist file=/sys/class/net"));
}

// One adapter with one port, holding only some of the attributes. Data counters are multiplied by
// 4 (100 becomes 400, and 5 in the 64-bit extended file becomes 20), while VL15_dropped stays 3.
// The missing hca_type turns into an empty label, and the "N/A (no PMA)" counter must produce no
// series, since a zero would read as a real measurement.
TEST(InfiniBand, AdapterAndPortCounters) {
  const std::string p = "sys/class/infiniband/mlx4_0/ports/1/";
  FixtureTree tree(Entries{{"sys/class/infiniband/mlx4_0/fw_ver", "2.31.5050\n"},
                    {"sys/class/infiniband/mlx4_0/board_id", "SM_1141000001000\n"},
                    {p + "state", "4: ACTIVE\n"},
                    {p + "phys_state", "5: LinkUp\n"},
                    {p + "rate", "40 Gb/sec (4X QDR)\n"},
                    {p + "counters/port_rcv_data", "100\n"},
                    {p + "counters/symbol_error", "N/A (no PMA)\n"},
                    {p + "counters/VL15_dropped", "3\n"},
                    {p + "counters_ext/port_xmit_data_64", "5\n"}});
  CollectorUnderTest c(NewInfiniBandCollector, tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_infiniband_info", {"mlx4_0", "SM_1141000001000", "2.31.5050", ""}), 1);
  EXPECT_EQ(run.Value("node_infiniband_state_id", {"mlx4_0", "1"}), 4);
  EXPECT_EQ(run.Value("node_infiniband_physical_state_id", {"mlx4_0", "1"}), 5);
  EXPECT_EQ(run.Value("node_infiniband_rate_bytes_per_second", {"mlx4_0", "1"}), 5000000000.0);
  EXPECT_EQ(run.Value("node_infiniband_port_data_received_bytes_total", {"mlx4_0", "1"}), 400);
  EXPECT_EQ(run.Value("node_infiniband_legacy_data_transmitted_bytes_total", {"mlx4_0", "1"}), 20);
  EXPECT_EQ(run.Value("node_infiniband_vl15_dropped_total", {"mlx4_0", "1"}), 3);
  EXPECT_FALSE(run.Value("node_infiniband_symbol_error_total", {"mlx4_0", "1"}));
  auto text = c.GatherText("infiniband");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // Without the infiniband class directory the host simply has no such hardware, so the result is
  // no data.
  FixtureTree none(Entries{{"sys/class/net/placeholder", ""}});
  EXPECT_TRUE(CollectorUnderTest(NewInfiniBandCollector, none.fs()).Update().NoData());
  // The adapter directory exists but fw_ver doesn't. The gather has to fail even though the cause
  // is a missing file, and no metric may be sent before the failure, because the tree is read
  // completely before the first send.
  FixtureTree noFw(Entries{{p + "state", "4: ACTIVE\n"}});
  auto run2 = CollectorUnderTest(NewInfiniBandCollector, noFw.fs()).Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("error obtaining InfiniBand class info: "));
  EXPECT_TRUE(run2.metrics.empty());
}

const char* kIpvs =
    "IP Virtual Server version 1.2.1 (size=4096)\n"
    "Prot LocalAddress:Port Scheduler Flags\n"
    "  -> RemoteAddress:Port Forward Weight ActiveConn InActConn\n"
    "TCP  C0A80016:0CEA wlc\n"
    "  -> C0A85216:0CEA      Tunnel  100    248        2\n"
    "  -> C0A85215:0CEA      Tunnel  100    248        1\n"
    "FWM  10001000 wlc\n"
    "  -> C0A8321A:0CEA      Route   0      0          1\n";
// The totals are hexadecimal too, in the order connections, incoming packets, outgoing packets,
// incoming bytes, outgoing bytes. The byte total needs more than 32 bits, so a narrower parse
// would show up in the test.
const char* kIpvsStats =
    "   Total Incoming Outgoing         Incoming         Outgoing\n"
    "   Conns  Packets  Packets            Bytes            Bytes\n"
    "    23B3DC8  A2FE7DF        0      4C3A3E34C7        0\n";

// Covers the totals, the label choice and the failure paths. With all six labels the rows stay
// separate: the TCP backend has an empty mark, and the FWM backend has an empty local address,
// local port "0" and its mark kept as the text of the file.
TEST(Ipvs, TotalsBackendsAndLabelSelection) {
  FixtureTree tree(Entries{{"proc/net/ip_vs", kIpvs}, {"proc/net/ip_vs_stats", kIpvsStats}});
  CollectorUnderTest c(IPVSFactory("local_address,local_port,remote_address,remote_port,proto,local_mark"), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_ipvs_connections_total"), 0x23B3DC8);
  EXPECT_EQ(run.Value("node_ipvs_incoming_bytes_total"), static_cast<double>(0x4C3A3E34C7ull));
  EXPECT_EQ(run.Value("node_ipvs_backend_connections_active",
                      {"192.168.0.22", "3306", "192.168.82.22", "3306", "TCP", ""}), 248);
  EXPECT_EQ(run.Value("node_ipvs_backend_connections_inactive",
                      {"", "0", "192.168.50.26", "3306", "FWM", "10001000"}), 1);
  auto text = c.GatherText("ipvs");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // With fewer labels, rows that share the remaining values are added up: the two TCP backends
  // give 248 + 248 = 496 active connections and a weight of 100 + 100 = 200. The setting names the
  // port first, yet the expected values start with the address, because the full list's order
  // wins.
  CollectorUnderTest summed(IPVSFactory("local_port,local_address"), tree.fs());
  auto run2 = summed.Update();
  EXPECT_EQ(run2.Value("node_ipvs_backend_connections_active", {"192.168.0.22", "3306"}), 496);
  EXPECT_EQ(run2.Value("node_ipvs_backend_weight", {"192.168.0.22", "3306"}), 200);
  // An empty setting is valid and leaves no labels, so the three backends collapse into one
  // series: 2 + 1 + 1 = 4 inactive connections.
  CollectorUnderTest none(IPVSFactory(""), tree.fs());
  auto run3 = none.Update();
  EXPECT_EQ(run3.Value("node_ipvs_backend_connections_inactive"), 4);

  // Label names are checked when the collector is built, before any gather. The message lists just
  // the unknown names, in sorted order and not in that of the setting, and leaves out the valid
  // "proto".
  CollectorUnderTest bad(IPVSFactory("proto,zeta,alpha"), tree.fs());
  ASSERT_FALSE(bad.built());
  EXPECT_EQ(bad.built().error().message(), "unknown IPVS backend labels: \"alpha, zeta\"");

  FixtureTree absent(Entries{{"proc/net/placeholder", ""}});
  EXPECT_TRUE(CollectorUnderTest(IPVSFactory(""), absent.fs()).Update().NoData());
  // The totals parse and the backend table doesn't. The five totals have already been sent when
  // the error is returned, so a failed gather can still carry metrics.
  FixtureTree broken(Entries{{"proc/net/ip_vs_stats", kIpvsStats}, {"proc/net/ip_vs", "TCP zz\n"}});
  auto run4 = CollectorUnderTest(IPVSFactory(""), broken.fs()).Update();
  ASSERT_FALSE(run4.status);
  EXPECT_THAT(run4.status.error().message(), HasSubstr("could not get backend status: "));
  EXPECT_EQ(run4.metrics.size(), 5u);
}

// ---- routes, qdiscs, TCP states ----

TEST(NetworkRoute, UnicastRoutesAndMultipathHops) {
  std::vector<nltest::RouteSpec> routes(4);
  routes[0].dst_len = 0;  // default via 10.0.0.1 dev eth0
  routes[0].gateway = IPv4(10, 0, 0, 1);
  routes[0].oif = 2;
  routes[0].priority = 100;
  // Protocol 16 is the kernel's number for DHCP routes and shows up as "dhcp"; 99 below has no
  // name in the collector and becomes "unknown".
  routes[0].protocol = 16;
  routes[1].dst = IPv4(10, 0, 0, 0);
  routes[1].dst_len = 8;
  routes[1].prefsrc = IPv4(10, 0, 0, 5);
  routes[1].protocol = 99;
  // Each hop holds interface index, hop value and gateway. The kernel stores a weight as one less
  // than its value, so 1 is reported as weight "2" and 0 as "1". Index 7 isn't in the link table,
  // which leaves the second hop with an empty device label.
  routes[1].hops = {{2, 1, IPv4(10, 0, 0, 1)}, {7, 0, ""}};
  routes[2].type = RTN_LOCAL;
  routes[2].dst = IPv4(127, 0, 0, 1);
  routes[2].dst_len = 32;
  routes[3].type = RTN_BROADCAST;
  auto open = nltest::ScriptedNetlink(
      {{NETLINK_ROUTE, {{nltest::LinkDump(TwoLinks())[0], nltest::RouteDump(routes)}}}});
  FixtureTree tree;
  CollectorUnderTest c(NetworkRouteFactory(open), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_network_route_info", {"eth0", "", "default", "10.0.0.1", "100", "dhcp", ""}), 1);
  EXPECT_EQ(run.Value("node_network_route_info", {"eth0", "10.0.0.5", "10.0.0.0/8", "10.0.0.1", "0", "unknown", "2"}), 1);
  EXPECT_EQ(run.Value("node_network_route_info", {"", "10.0.0.5", "10.0.0.0/8", "", "0", "unknown", "1"}), 1);
  EXPECT_EQ(run.Named("node_network_route_info").size(), 3u);
  // Hops are counted per device: eth0 has the default route and the first hop, the unnamed device
  // has the second hop.
  EXPECT_EQ(run.Value("node_network_routes", {"eth0"}), 2);
  EXPECT_EQ(run.Value("node_network_routes", {""}), 1);
  auto text = c.GatherText("network_route");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // A prefix length of 0 gives "default" for a 16-byte IPv6 address as well. Other addresses are
  // written in compressed form with their length.
  EXPECT_EQ(networkRouteIPWithPrefixToString(std::string(16, '\0'), 0), "default");
  std::string v6(16, '\0');
  v6[0] = '\x20';
  v6[1] = '\x01';
  EXPECT_EQ(networkRouteIPWithPrefixToString(v6, 64), "2001::/64");
}

// Of the three entries only the first is reported: the second has a non-zero Parent and so isn't a
// root discipline, and lo is excluded. One entry gives seven metrics. Its byte count of 5000000000
// is above the 32-bit limit of 4294967295, so truncation would be noticed.
TEST(Qdisc, RootDisciplinesFromFixturesAndFactoryConflicts) {
  FixtureTree tree(Entries{{"fix/results.json",
                     R"([{"IfaceName":"eth0","Parent":0,"Handle":65536,"Kind":"fq_codel","Bytes":5000000000,
                          "Packets":10,"Drops":1,"Requeues":2,"Overlimits":3,"Qlen":4,"Backlog":5},
                         {"IfaceName":"eth0","Parent":65536,"Kind":"pfifo","Bytes":9},
                         {"IfaceName":"lo","Parent":0,"Kind":"noqueue"}])"}});
  QdiscOptions o;
  o.fixtures = "/fix";
  o.device_exclude = "^lo$";
  CollectorUnderTest c(QdiscFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.metrics.size(), 7u);
  EXPECT_EQ(run.Value("node_qdisc_bytes_total", {"eth0", "fq_codel"}), 5000000000.0);
  EXPECT_EQ(run.Value("node_qdisc_backlog", {"eth0", "fq_codel"}), 5);
  EXPECT_EQ(run.Named("node_qdisc_current_queue_length")[0].type, prom::ValueType::kGauge);
  EXPECT_EQ(run.Named("node_qdisc_requeues_total")[0].desc->help(),
            "Number of packets dequeued, not transmitted, and requeued.");
  auto text = c.GatherText("qdisc");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // A number where the interface name should be text is the wrong JSON type and fails the gather.
  FixtureTree broken(Entries{{"fix/results.json", R"([{"IfaceName": 5}])"}});
  EXPECT_FALSE(CollectorUnderTest(QdiscFactory(o), broken.fs()).Update().status);

  struct Case {
    std::string inc, exc, oldInc, oldExc, error;
  };
  // Two kinds of conflict, all found while building. The first two cases set the old and the new
  // spelling of the same option; the last two set include and exclude together, once by the new
  // options and once by the old ones, with the same message. The texts are compared whole, so any
  // change of wording has to be made here too.
  for (const Case& k : std::vector<Case>{
           {"a", "", "b", "", "--collector.qdisk.device-include and --collector.qdisc.device-include are mutually exclusive"},
           {"", "a", "", "b", "--collector.qdisk.device-exclude and --collector.qdisc.device-exclude are mutually exclusive"},
           {"a", "b", "", "", "collector.qdisc.device-include and collector.qdisc.device-exclude are mutaly exclusive"},
           {"", "", "a", "b", "collector.qdisc.device-include and collector.qdisc.device-exclude are mutaly exclusive"}}) {
    QdiscOptions q;
    q.device_include = k.inc;
    q.device_exclude = k.exc;
    q.old_include = k.oldInc;
    q.old_exclude = k.oldExc;
    CollectorUnderTest cq(QdiscFactory(q), tree.fs());
    ASSERT_FALSE(cq.built());
    EXPECT_EQ(cq.built().error().message(), k.error);
  }
  // An old option used alone is still accepted: the collector is built, and a warning points to
  // the replacement.
  QdiscOptions dep;
  dep.old_include = "eth";
  CollectorUnderTest cd(QdiscFactory(dep), tree.fs());
  EXPECT_TRUE(cd.built());
  EXPECT_THAT(cd.LogLines(log::Level::kWarn),
              Contains("--collector.qdisk.device-include is DEPRECATED and will be removed in 2.0.0, use "
                       "--collector.qdisc.device-include"));
}

// Each socket is given as state, receive queue and send queue. The presence of proc/net/tcp6 asks
// for a second dump, and both are added up: established is 1 + 1 = 2, received bytes 3 + 0 = 3,
// sent bytes 0 + 5 = 5. States 10 and 6 are listen and time_wait.
TEST(TcpStat, StatesAndQueueSumsOverBothFamilies) {
  auto open = nltest::ScriptedNetlink({{NETLINK_SOCK_DIAG,
                                        {nltest::TcpDump({{1, 3, 0}, {10, 0, 0}}),
                                         nltest::TcpDump({{1, 0, 5}, {6, 0, 0}})}}});
  FixtureTree tree(Entries{{"proc/net/tcp6", ""}});
  CollectorUnderTest c(TCPStatFactory(open), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"established"}), 2);
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"listen"}), 1);
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"time_wait"}), 1);
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"rx_queued_bytes"}), 3);
  EXPECT_EQ(run.Value("node_tcp_connection_states", {"tx_queued_bytes"}), 5);
  auto text = c.GatherText("tcpstat");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // Without tcp6 only the IPv4 dump is made; with no sockets nothing is sent.
  auto open2 = nltest::ScriptedNetlink({{NETLINK_SOCK_DIAG, {nltest::TcpDump({})}}});
  FixtureTree v4only(Entries{{"proc/net/placeholder", ""}});
  auto run2 = CollectorUnderTest(TCPStatFactory(open2), v4only.fs()).Update();
  ASSERT_TRUE(run2.status) << run2.status.error().message();
  EXPECT_TRUE(run2.metrics.empty());

  // An empty script offers no connection, so opening netlink fails, and the error has to carry
  // both the collector's prefix and the connection's.
  auto failing = nltest::ScriptedNetlink({});
  auto run3 = CollectorUnderTest(TCPStatFactory(failing), v4only.fs()).Update();
  ASSERT_FALSE(run3.status);
  EXPECT_THAT(run3.status.error().message(), HasSubstr("couldn't get tcpstats: couldn't connect netlink: "));
}

}  // namespace
}  // namespace zavo::collector::network
