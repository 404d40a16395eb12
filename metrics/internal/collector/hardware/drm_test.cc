// The GPU collector on fixture trees with injected errno values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "metrics/internal/collector/hardware/drm.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::FaultyFileSystem;
using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;

// Fixture paths are relative to the tree's root, so this is the directory that the collector,
// reading under /sys, sees as /sys/class/drm/card0/device.
const std::string kCard0 = "sys/class/drm/card0/device/";

// Only card0 yields metrics. Its sizes mix decimal, hexadecimal and unparsable text, and it has no
// mem_info_vis_vram_used file, so one card covers the parsed, garbled and missing cases.
Entries Cards() {
  return Entries{{kCard0 + "uevent", "DRIVER=amdgpu\nPCI_ID=1002:687F\n"},
                 {kCard0 + "gpu_busy_percent", "4\n"},
                 {kCard0 + "mem_info_gtt_total", "8573157376\n"},
                 {kCard0 + "mem_info_gtt_used", "144560128\n"},
                 {kCard0 + "mem_info_vis_vram_total", "8573157376\n"},
                 {kCard0 + "mem_info_vram_total", "0x200000000\n"},
                 {kCard0 + "mem_info_vram_used", "garbage\n"},
                 {kCard0 + "mem_info_vram_vendor", "samsung\n"},
                 {kCard0 + "power_dpm_force_performance_level", "manual\n"},
                 {kCard0 + "unique_id", "0123456789abcdef\n"},
                 {"sys/class/drm/card0-DP-1/status", "connected\n"},
                 {"sys/class/drm/card1/device/uevent", "DRIVER=i915\n"},
                 {"sys/class/drm/card12/device/uevent", "DRIVER=amdgpu\n"}};
}

std::shared_ptr<Collector> Drm(std::shared_ptr<FileSystem> fs) {
  return std::make_shared<drmCollector>(RootReader(std::move(fs), "/sys"),
                                        std::make_shared<log::NullLogger>());
}

TEST(DrmCollector, AMDCardsOnly) {
  FixtureTree tree(Cards());
  auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
  // An unreadable unique_id must not drop the card: its label is expected to be empty while
  // card0's other values still arrive.
  faulty->FailRead("/sys/class/drm/card0/device/unique_id", EACCES);
  auto c = Drm(faulty);
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_drm_card_info", {"card0", "samsung", "manual", "", "amd"}), 1);
  EXPECT_EQ(ch.Value("node_drm_gpu_busy_percent", {"card0"}), 4);
  EXPECT_EQ(ch.Value("node_drm_memory_gtt_used_bytes", {"card0"}), 144560128);
  // The file holds 0x200000000, which is 2^33 = 8589934592, so the 0x prefix has to select base
  // 16.
  EXPECT_EQ(ch.Value("node_drm_memory_vram_size_bytes", {"card0"}), 8589934592.0);
  EXPECT_EQ(ch.Value("node_drm_memory_vram_used_bytes", {"card0"}), 0);      // does not parse
  EXPECT_EQ(ch.Value("node_drm_memory_vis_vram_used_bytes", {"card0"}), 0);  // absent
  // Eight is one info metric plus seven numeric gauges for card0, the two zeros included.
  EXPECT_EQ(ch.metrics().size(), 8u);  // card1 is not AMD, card12 and card0-DP-1 are not cards
  testing::ExpectPromtoolAccepts(testing::GatherText("drm", c).text);
}

TEST(DrmCollector, UeventFailures) {
  FixtureTree tree(Cards());
  auto nodata = std::make_shared<FaultyFileSystem>(tree.fs());
  // ENODATA on uevent passes the card over: Update succeeds and, with no other AMD card in the
  // tree, sends nothing.
  nodata->FailRead("/sys/class/drm/card0/device/uevent", ENODATA);
  testing::RecordingChannel ch;
  EXPECT_THAT(Drm(nodata)->Update(ch), IsOk());
  EXPECT_TRUE(ch.metrics().empty());
  auto broken = std::make_shared<FaultyFileSystem>(tree.fs());
  // EIO is treated differently: it fails the whole Update, even though card1 is not an AMD card.
  broken->FailRead("/sys/class/drm/card1/device/uevent", EIO);
  EXPECT_THAT(Drm(broken)->Update(ch),
              HasErrorContaining("/sys/class/drm/card1/device/uevent: Input/output error"));
  // card0 is readable here and still sends nothing, so metrics may go out only once the cards have
  // been read. The first half used the same channel and left it empty.
  EXPECT_TRUE(ch.metrics().empty());
}

}  // namespace
}  // namespace zavo::collector
