// The IPVS collector on fixtures of /proc/net/ip_vs and /proc/net/ip_vs_stats.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/internal/collector/network/ipvs.h"
#include "metrics/internal/collector/testing/collector_test.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using testing::FixtureTree;
using ::testing::HasSubstr;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;

// Two TCP backends share one service, so their figures can be summed, and a firewall-mark service
// covers the case without a local address.
const char* kIpvs =
    "IP Virtual Server version 1.2.1 (size=4096)\n"
    "Prot LocalAddress:Port Scheduler Flags\n"
    "  -> RemoteAddress:Port Forward Weight ActiveConn InActConn\n"
    "TCP  C0A80016:0CEA wlc\n"
    "  -> C0A85216:0CEA      Tunnel  100    248        2\n"
    "  -> C0A85215:0CEA      Tunnel  100    248        1\n"
    "FWM  10001000 wlc\n"
    "  -> C0A8321A:0CEA      Route   0      0          1\n";
// The third line holds the totals, in hexadecimal without a prefix.
const char* kIpvsStats =
    "   Total Incoming Outgoing         Incoming         Outgoing\n"
    "   Conns  Packets  Packets            Bytes            Bytes\n"
    "    23B3DC8  A2FE7DF        0      4C3A3E34C7        0\n";

TEST(Ipvs, TotalsBackendsAndLabelSelection) {
  FixtureTree tree(Entries{{"proc/net/ip_vs", kIpvs}, {"proc/net/ip_vs_stats", kIpvsStats}});
  CollectorUnderTest c(IPVSFactory("local_address,local_port,remote_address,remote_port,proto,local_mark"),
                       tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_ipvs_connections_total"), 0x23B3DC8);
  EXPECT_EQ(run.Value("node_ipvs_incoming_bytes_total"), static_cast<double>(0x4C3A3E34C7ull));
  EXPECT_EQ(run.Value("node_ipvs_backend_connections_active",
                      {"192.168.0.22", "3306", "192.168.82.22", "3306", "TCP", ""}),
            248);
  // The mark is passed on as the text in the table, next to an empty local address and port 0.
  EXPECT_EQ(run.Value("node_ipvs_backend_connections_inactive",
                      {"", "0", "192.168.50.26", "3306", "FWM", "10001000"}),
            1);
  auto text = c.GatherText("ipvs");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // The labels are given in reverse, yet the values are expected with the address first. Both TCP
  // backends fall into one group: 248 + 248 = 496 active connections and a weight of 100 + 100 =
  // 200.
  CollectorUnderTest summed(IPVSFactory("local_port,local_address"), tree.fs());
  auto run2 = summed.Update();
  EXPECT_EQ(run2.Value("node_ipvs_backend_connections_active", {"192.168.0.22", "3306"}), 496);
  EXPECT_EQ(run2.Value("node_ipvs_backend_weight", {"192.168.0.22", "3306"}), 200);
  // Without labels all three backends form one group: 2 + 1 + 1 = 4 inactive connections.
  CollectorUnderTest none(IPVSFactory(""), tree.fs());
  auto run3 = none.Update();
  EXPECT_EQ(run3.Value("node_ipvs_backend_connections_inactive"), 4);

  // Only the unknown names are reported, in sorted order, and the failure comes from building the
  // collector, before any gather.
  CollectorUnderTest bad(IPVSFactory("proto,zeta,alpha"), tree.fs());
  ASSERT_FALSE(bad.built());
  EXPECT_EQ(bad.built().error().message(), "unknown IPVS backend labels: \"alpha, zeta\"");

  // The placeholder creates proc/net without ip_vs_stats, the case that must count as no data.
  FixtureTree absent(Entries{{"proc/net/placeholder", ""}});
  EXPECT_TRUE(CollectorUnderTest(IPVSFactory(""), absent.fs()).Update().NoData());
  // The service address "zz" has no colon, so parsing the backends fails. The totals are valid and
  // were sent earlier, which leaves exactly five metrics beside the error.
  FixtureTree broken(Entries{{"proc/net/ip_vs_stats", kIpvsStats}, {"proc/net/ip_vs", "TCP zz\n"}});
  auto run4 = CollectorUnderTest(IPVSFactory(""), broken.fs()).Update();
  ASSERT_FALSE(run4.status);
  EXPECT_THAT(run4.status.error().message(), HasSubstr("could not get backend status: "));
  EXPECT_EQ(run4.metrics.size(), 5u);
}

}  // namespace
}  // namespace zavo::collector::network
