// The route, qdisc and TCP-state collectors on fixture trees and scripted netlink replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/internal/collector/network/routing.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "metrics/internal/collector/testing/network.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using ::testing::Contains;
using testing::FixtureTree;
using ::testing::HasSubstr;
using Entries = std::vector<testing::FixtureEntry>;
using nltest::IPv4;
using testing::PromtoolAccepts;

// Follows four routes through the collector: a default route, a two-hop route, and two of types
// that must be skipped.
TEST(NetworkRoute, UnicastRoutesAndMultipathHops) {
  std::vector<nltest::RouteSpec> routes(4);
  routes[0].dst_len = 0;  // default via 10.0.0.1 dev eth0
  routes[0].gateway = IPv4(10, 0, 0, 1);
  routes[0].oif = 2;
  routes[0].priority = 100;
  routes[0].protocol = 16;
  routes[1].dst = IPv4(10, 0, 0, 0);
  routes[1].dst_len = 8;
  routes[1].prefsrc = IPv4(10, 0, 0, 5);
  // A protocol number missing from the name table, expected to come out as "unknown".
  routes[1].protocol = 99;
  // Each hop is interface index, hops value and gateway. Index 7 matches no scripted link, so its
  // device label is empty; hops 1 and 0 must come out as weights 2 and 1.
  routes[1].hops = {{2, 1, IPv4(10, 0, 0, 1)}, {7, 0, ""}};
  routes[2].type = RTN_LOCAL;
  routes[2].dst = IPv4(127, 0, 0, 1);
  routes[2].dst_len = 32;
  routes[3].type = RTN_BROADCAST;
  // Replies are consumed in order, links before routes, matching the sequence of dumps in
  // Update().
  auto open = nltest::ScriptedNetlink(
      {{NETLINK_ROUTE, {{nltest::LinkDump(nltest::TwoLinks())[0], nltest::RouteDump(routes)}}}});
  FixtureTree tree;
  CollectorUnderTest c(NetworkRouteFactory(open), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_network_route_info", {"eth0", "", "default", "10.0.0.1", "100", "dhcp", ""}), 1);
  EXPECT_EQ(run.Value("node_network_route_info",
                      {"eth0", "10.0.0.5", "10.0.0.0/8", "10.0.0.1", "0", "unknown", "2"}),
            1);
  EXPECT_EQ(run.Value("node_network_route_info", {"", "10.0.0.5", "10.0.0.0/8", "", "0", "unknown", "1"}), 1);
  // One sample from the default route plus two from the hops; the local and broadcast routes add
  // none.
  EXPECT_EQ(run.Named("node_network_route_info").size(), 3u);
  // The default route and the first hop both leave through eth0; the hop with the unknown index is
  // counted under the empty name.
  EXPECT_EQ(run.Value("node_network_routes", {"eth0"}), 2);
  EXPECT_EQ(run.Value("node_network_routes", {""}), 1);
  auto text = c.GatherText("network_route");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // A full 16-byte address still gives "default", since the length is tested before the address.
  EXPECT_EQ(networkRouteIPWithPrefixToString(std::string(16, '\0'), 0), "default");
  std::string v6(16, '\0');
  v6[0] = '\x20';
  v6[1] = '\x01';
  EXPECT_EQ(networkRouteIPWithPrefixToString(v6, 64), "2001::/64");
}

// Covers record filtering, decode errors and the option checks of the factory, without live
// netlink.
TEST(Qdisc, RootDisciplinesFromFixturesAndFactoryConflicts) {
  // Three records, of which one should survive: the pfifo entry has a parent, and lo matches the
  // exclude pattern set below.
  FixtureTree tree(
      Entries{{"fix/results.json",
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
  // Larger than 2^32 (4294967296), so a byte count squeezed into 32 bits would fail here.
  EXPECT_EQ(run.Value("node_qdisc_bytes_total", {"eth0", "fq_codel"}), 5000000000.0);
  EXPECT_EQ(run.Value("node_qdisc_backlog", {"eth0", "fq_codel"}), 5);
  EXPECT_EQ(run.Named("node_qdisc_current_queue_length")[0].type, prom::ValueType::kGauge);
  EXPECT_EQ(run.Named("node_qdisc_requeues_total")[0].desc->help(),
            "Number of packets dequeued, not transmitted, and requeued.");
  auto text = c.GatherText("qdisc");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // The options are still valid, so the collector builds; the number in place of a name fails only
  // when Update() decodes the file.
  FixtureTree broken(Entries{{"fix/results.json", R"([{"IfaceName": 5}])"}});
  EXPECT_FALSE(CollectorUnderTest(QdiscFactory(o), broken.fs()).Update().status);

  struct Case {
    std::string inc, exc, oldInc, oldExc, error;
  };
  // The last case gives only deprecated forms. Its error names the current options because the old
  // values have been folded into them before the check.
  for (const Case& k : std::vector<Case>{
           {"a", "", "b", "",
            "--collector.qdisk.device-include and --collector.qdisc.device-include are mutually exclusive"},
           {"", "a", "", "b",
            "--collector.qdisk.device-exclude and --collector.qdisc.device-exclude are mutually exclusive"},
           {"a", "b", "", "",
            "collector.qdisc.device-include and collector.qdisc.device-exclude are mutaly exclusive"},
           {"", "", "a", "b",
            "collector.qdisc.device-include and collector.qdisc.device-exclude are mutaly exclusive"}}) {
    QdiscOptions q;
    q.device_include = k.inc;
    q.device_exclude = k.exc;
    q.old_include = k.oldInc;
    q.old_exclude = k.oldExc;
    CollectorUnderTest cq(QdiscFactory(q), tree.fs());
    // The conflict must stop the build itself, so no Update() is needed to see it.
    ASSERT_FALSE(cq.built());
    EXPECT_EQ(cq.built().error().message(), k.error);
  }
  // A deprecated option on its own is accepted with a warning. Only the build is checked; Update()
  // is not called, so the real opener stays unused.
  QdiscOptions dep;
  dep.old_include = "eth";
  CollectorUnderTest cd(QdiscFactory(dep), tree.fs());
  EXPECT_TRUE(cd.built());
  EXPECT_THAT(cd.LogLines(log::Level::kWarn),
              Contains("--collector.qdisk.device-include is DEPRECATED and will be removed in 2.0.0, use "
                       "--collector.qdisc.device-include"));
}

TEST(TcpStat, StatesAndQueueSumsOverBothFamilies) {
  // The first dump answers the IPv4 request and the second the IPv6 one. Each socket is state,
  // receive queue, send queue.
  auto open = nltest::ScriptedNetlink(
      {{NETLINK_SOCK_DIAG,
        {nltest::TcpDump({{1, 3, 0}, {10, 0, 0}}), nltest::TcpDump({{1, 0, 5}, {6, 0, 0}})}}});
  // An empty file is enough, as the collector tests only that it exists.
  FixtureTree tree(Entries{{"proc/net/tcp6", ""}});
  CollectorUnderTest c(TCPStatFactory(open), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // One established socket from each family. Listen (10) comes from IPv4 alone and time_wait (6)
  // from IPv6 alone, which checks that the merge keeps keys found on one side.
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

  // With nothing scripted the opener itself fails. The message shows both wraps, the outer context
  // from Update() first and then the one from getTCPStats().
  auto failing = nltest::ScriptedNetlink({});
  auto run3 = CollectorUnderTest(TCPStatFactory(failing), v4only.fs()).Update();
  ASSERT_FALSE(run3.status);
  EXPECT_THAT(run3.status.error().message(), HasSubstr("couldn't get tcpstats: couldn't connect netlink: "));
}

}  // namespace
}  // namespace zavo::collector::network
