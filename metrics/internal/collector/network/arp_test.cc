// The ARP collector on scripted netlink replies and on /proc/net/arp fixtures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/internal/collector/network/arp.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "metrics/internal/collector/testing/network.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using testing::FixtureTree;
using ::testing::HasSubstr;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;

// Index 2 carries two countable entries, index 1 only a NOARP one, and index 9 contributes no
// metric. A single gauge must remain.
TEST(Arp, NetlinkCountsIPv4EntriesExceptNoarp) {
  ArpOptions o;
  o.open_netlink = nltest::ScriptedNetlink(
      {{NETLINK_ROUTE,
        {{nltest::NeighDump({{2, NUD_PERMANENT}, {2, NUD_REACHABLE}, {1, NUD_NOARP}, {9, NUD_STALE}}),
          nltest::LinkDump(nltest::TwoLinks())[0]}}}});
  // The proc tree has no net/arp, so a successful gather shows that the counts came from netlink.
  FixtureTree tree(Entries{{"proc/net/placeholder", ""}});
  CollectorUnderTest c(ARPFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_arp_entries", {"eth0"}), 2);
  // The device is absent, not zero: a name enters the map only when an entry is counted for it.
  EXPECT_FALSE(run.Value("node_arp_entries", {"lo"}));
  EXPECT_EQ(run.metrics.size(), 1u);
  EXPECT_EQ(run.metrics[0].desc->help(), "ARP entries by device");
}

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
  // The row with flags 0x0 and an all-zero address counts as well, which makes two for eth0.
  EXPECT_EQ(run.Value("node_arp_entries", {"eth0"}), 2);
  EXPECT_EQ(run.metrics.size(), 1u);
  auto text = c.GatherText("arp");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // This row has the required six fields, so it passes the field count and fails at the hardware
  // address, where zz is not hex.
  FixtureTree bad(Entries{{"proc/net/arp", "10.0.0.1 0x1 0x2 zz:11 * eth0\n"}});
  auto run2 = CollectorUnderTest(ARPFactory(o), bad.fs()).Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("could not get ARP entries: "));
  // A missing net/arp is reported as a real failure, unlike collectors that turn a missing file
  // into "no data".
  FixtureTree none(Entries{{"proc/net/placeholder", ""}});
  auto run3 = CollectorUnderTest(ARPFactory(o), none.fs()).Update();
  EXPECT_FALSE(run3.status);
  EXPECT_FALSE(run3.NoData());
}

}  // namespace
}  // namespace zavo::collector::network
