// The bonding collector on fixture trees of /sys/class/net.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/internal/collector/network/bonding.h"
#include "metrics/internal/collector/testing/collector_test.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using ::testing::Contains;
using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;

// bond0 has one slave up and one down under the lower_ names, while the slave of bond1 exists
// under slave_ only.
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
  // This count can be reached only through the second path, since bond1 has no lower_eth2.
  EXPECT_EQ(run.Value("node_bonding_active", {"bond1"}), 1);
  auto text = c.GatherText("bonding");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // The master is listed but its slaves file does not exist, so the error arises one level below
  // bonding_masters and must still end as "no data".
  FixtureTree missing(Entries{{"sys/class/net/bonding_masters", "bond0\n"}});
  CollectorUnderTest c2(NewBondingCollector, missing.fs());
  EXPECT_TRUE(c2.Update().NoData());
  // The logged path is the class directory that was searched, not the file that was missing.
  EXPECT_THAT(c2.LogLines(log::Level::kDebug),
              Contains("Not collecting bonding, file does not exist file=/sys/class/net"));
}

}  // namespace
}  // namespace zavo::collector::network
