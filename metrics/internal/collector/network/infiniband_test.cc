// The InfiniBand collector on fixture trees of /sys/class/infiniband.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/internal/collector/network/infiniband.h"
#include "metrics/internal/collector/testing/collector_test.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using testing::FixtureTree;
using ::testing::HasSubstr;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;

TEST(InfiniBand, AdapterAndPortCounters) {
  // Every port file of the fixture sits under this prefix; the adapter's own files are one level
  // up from ports.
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
  // The last label is empty because the adapter's directory has no file in the fixture besides
  // fw_ver and board_id.
  EXPECT_EQ(run.Value("node_infiniband_info", {"mlx4_0", "SM_1141000001000", "2.31.5050", ""}), 1);
  EXPECT_EQ(run.Value("node_infiniband_state_id", {"mlx4_0", "1"}), 4);
  EXPECT_EQ(run.Value("node_infiniband_physical_state_id", {"mlx4_0", "1"}), 5);
  // The rate text counts decimal gigabits: 40,000,000,000 bits over 8 is 5,000,000,000 bytes per
  // second.
  EXPECT_EQ(run.Value("node_infiniband_rate_bytes_per_second", {"mlx4_0", "1"}), 5000000000.0);
  // Port data counters count units of four bytes, so 100 in the file is sent as 400, and the 5 in
  // counters_ext as 20.
  EXPECT_EQ(run.Value("node_infiniband_port_data_received_bytes_total", {"mlx4_0", "1"}), 400);
  EXPECT_EQ(run.Value("node_infiniband_legacy_data_transmitted_bytes_total", {"mlx4_0", "1"}), 20);
  EXPECT_EQ(run.Value("node_infiniband_vl15_dropped_total", {"mlx4_0", "1"}), 3);
  // A counter file whose text is "N/A (no PMA)" leaves out its own sample, while the gather still
  // succeeds.
  EXPECT_FALSE(run.Value("node_infiniband_symbol_error_total", {"mlx4_0", "1"}));
  auto text = c.GatherText("infiniband");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // A tree without the infiniband class directory reports no data, not an error.
  FixtureTree none(Entries{{"sys/class/net/placeholder", ""}});
  EXPECT_TRUE(CollectorUnderTest(NewInfiniBandCollector, none.fs()).Update().NoData());
  // This adapter has a port but neither fw_ver nor board_id. The whole gather fails, and not even
  // the readable port state is sent.
  FixtureTree noFw(Entries{{p + "state", "4: ACTIVE\n"}});
  auto run2 = CollectorUnderTest(NewInfiniBandCollector, noFw.fs()).Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("error obtaining InfiniBand class info: "));
  EXPECT_TRUE(run2.metrics.empty());
}

}  // namespace
}  // namespace zavo::collector::network
