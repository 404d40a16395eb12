// The DMI, EDAC and watchdog collectors on fixture trees with injected errno values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "metrics/internal/collector/hardware/dmi_edac_watchdog.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::FaultyFileSystem;
using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;

using testing::EnvOf;

// Fixture paths have no leading slash because they are relative to the tree's root, while the
// paths given to FailRead are absolute.
const std::string kDmi = "sys/class/dmi/id/";

// Each entry takes a different route through ReadDMI: bytes to repair, two refused files, a
// renamed label, an empty value, a file outside the table, a name skipped outright and a
// subdirectory.
TEST(DMICollector, PresentAttributesOnlyAndRootOnlyFilesLeftOut) {
  FixtureTree tree(Entries{{kDmi + "bios_vendor", "  Vendor\xff Inc.\n"},
                           {kDmi + "board_serial", "S123\n"},
                           {kDmi + "product_uuid", "uuid\n"},
                           {kDmi + "sys_vendor", "Acme\n"},
                           {kDmi + "chassis_asset_tag", "\n"},
                           {kDmi + "chassis_type", "3\n"},
                           {kDmi + "modalias", "dmi:x\n"},
                           {kDmi + "power/control", "auto\n"}});
  auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
  // EACCES and EPERM must both count as lack of permission, so each is injected on one file.
  faulty->FailRead("/sys/class/dmi/id/board_serial", EACCES);
  faulty->FailRead("/sys/class/dmi/id/product_uuid", EPERM);
  auto c = NewDMICollector(EnvOf(faulty));
  ASSERT_THAT(c, IsOk());
  testing::RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  auto info = ch.Named("node_dmi_info");
  ASSERT_EQ(info.size(), 1u);
  // The order is that of the attribute table. The refused files, chassis_type, modalias and power
  // leave no label, while the empty chassis_asset_tag keeps its own.
  EXPECT_EQ(info[0].desc->variable_labels(),
            (std::vector<std::string>{"bios_vendor", "chassis_asset_tag", "system_vendor"}));
  // The surrounding whitespace is gone, and the invalid byte 0xFF has become U+FFFD, which is EF
  // BF BD in UTF-8.
  EXPECT_EQ(info[0].label_values, (std::vector<std::string>{"Vendor\xEF\xBF\xBD Inc.", "", "Acme"}));
  testing::ExpectPromtoolAccepts(testing::GatherText("dmi", *c).text);

  // EIO is not a permission error, so the same kind of read now prevents construction, and the
  // message carries the context added at both levels.
  auto broken = std::make_shared<FaultyFileSystem>(tree.fs());
  broken->FailRead("/sys/class/dmi/id/sys_vendor", EIO);
  EXPECT_THAT(
      NewDMICollector(EnvOf(broken)),
      HasErrorContaining("failed to read Desktop Management Interface (DMI) information: failed to read file "
                         "\"/sys/class/dmi/id/sys_vendor\": "));
}

TEST(DMICollector, MissingDirectoryIsNoDataAtEveryGather) {
  FixtureTree tree(Entries{{"sys/class", "", false, true}});
  auto c = NewDMICollector(EnvOf(tree.fs()));
  ASSERT_THAT(c, IsOk());
  // Two rounds show that the no-data state persists, since the missing directory is noticed only
  // when the collector is built.
  for (int i = 0; i < 2; ++i) {
    testing::RecordingChannel ch;
    auto st = (*c)->Update(ch);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsNoDataError(st.error()));
  }
  // Without a sys directory, opening sysfs already fails, and that error is not softened into no
  // data.
  FixtureTree nosys;
  EXPECT_THAT(NewDMICollector(EnvOf(nosys.fs())),
              HasErrorContaining("failed to open sysfs: could not read \"/sys\""));
}

const std::string kMc = "sys/devices/system/edac/mc/";

// The collector is kept across changes to the tree, which works because each Update reads the
// files afresh.
TEST(EdacCollector, ControllersRowsAndFirstFailure) {
  FixtureTree tree(Entries{{kMc + "mc0/ce_count", "1\n"},
                           {kMc + "mc0/ce_noinfo_count", "2\n"},
                           {kMc + "mc0/ue_count", "3\n"},
                           {kMc + "mc0/ue_noinfo_count", "4\n"},
                           {kMc + "mc1/ce_count", "10\n"},
                           {kMc + "mc1/ce_noinfo_count", "0\n"},
                           {kMc + "mc1/ue_count", "0\n"},
                           {kMc + "mc1/ue_noinfo_count", "0\n"},
                           {kMc + "mc1/csrow0/ce_count", "5\n"},
                           {kMc + "mc1/csrow0/ue_count", "6\n"}});
  auto c = std::make_shared<edacCollector>(tree.fs(), std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_edac_correctable_errors_total", {"0"}), 1);
  EXPECT_EQ(ch.Value("node_edac_csrow_correctable_errors_total", {"0", "unknown"}), 2);
  EXPECT_EQ(ch.Value("node_edac_uncorrectable_errors_total", {"0"}), 3);
  EXPECT_EQ(ch.Value("node_edac_csrow_uncorrectable_errors_total", {"0", "unknown"}), 4);
  // The labels are controller then csrow, so {"1", "0"} is row 0 of mc1.
  EXPECT_EQ(ch.Value("node_edac_csrow_correctable_errors_total", {"1", "0"}), 5);
  EXPECT_EQ(ch.Value("node_edac_csrow_uncorrectable_errors_total", {"1", "0"}), 6);
  // Two controllers with four samples each, plus two for csrow0 of mc1, make ten.
  EXPECT_EQ(ch.metrics().size(), 10u);
  EXPECT_EQ(ch.metrics()[0].type, prom::ValueType::kCounter);
  testing::ExpectPromtoolAccepts(testing::GatherText("edac", c).text);

  // Removing the second file of the second controller makes the read stop partway through mc1.
  tree.Remove(kMc + "mc1/ce_noinfo_count");
  testing::RecordingChannel partial;
  EXPECT_THAT(c->Update(partial), HasErrorContaining("couldn't get ce_noinfo_count for controller 1: open "));
  // The ce_count of mc1 is read before the missing file, so its sample has already been sent when
  // Update fails.
  EXPECT_EQ(partial.Value("node_edac_correctable_errors_total", {"1"}), 10);

  // The file exists again but holds no number, so the failure now comes from parsing rather than
  // opening.
  tree.Add({kMc + "mc1/ce_noinfo_count", "x\n"});
  testing::RecordingChannel bad;
  EXPECT_THAT(
      c->Update(bad),
      HasErrorContaining("couldn't get ce_noinfo_count for controller 1: parsing \"x\": invalid syntax"));

  // A tree without any controllers is a success with no samples, unlike the DMI collector's
  // no-data error.
  FixtureTree none;
  testing::RecordingChannel empty;
  EXPECT_THAT(edacCollector(none.fs(), std::make_shared<log::NullLogger>()).Update(empty), IsOk());
  EXPECT_TRUE(empty.metrics().empty());
}

const std::string kWd = "sys/class/watchdog/";

// Builds the collector directly on a RootReader, bypassing the factory and its check that sysfs
// can be opened.
std::shared_ptr<Collector> NewWatchdogCollectorForTest(std::shared_ptr<FileSystem> fs) {
  return std::make_shared<watchdogCollector>(RootReader(std::move(fs), "/sys"),
                                             std::make_shared<log::NullLogger>());
}

// The numeric files cover hexadecimal, decimal, octal and binary notation; several attributes are
// left out on purpose.
TEST(WatchdogCollector, NumbersInAnyBaseAndInfo) {
  FixtureTree tree(Entries{{kWd + "watchdog0/bootstatus", "0x20\n"},
                           {kWd + "watchdog0/timeout", "60\n"},
                           {kWd + "watchdog0/pretimeout", "010\n"},
                           {kWd + "watchdog0/nowayout", "0b1\n"},
                           {kWd + "watchdog0/identity", "iTCO_wdt\n"},
                           {kWd + "watchdog0/state", "active\n"},
                           {kWd + "watchdog0/options", "0x8380\n"}});
  auto c = NewWatchdogCollectorForTest(tree.fs());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_watchdog_bootstatus", {"watchdog0"}), 32);
  EXPECT_EQ(ch.Value("node_watchdog_timeout_seconds", {"watchdog0"}), 60);
  // The leading zero marks octal, so "010" is 8 and not 10.
  EXPECT_EQ(ch.Value("node_watchdog_pretimeout_seconds", {"watchdog0"}), 8);
  EXPECT_EQ(ch.Value("node_watchdog_nowayout", {"watchdog0"}), 1);
  // No timeleft file exists, so there must be no sample at all rather than a zero.
  EXPECT_FALSE(ch.Value("node_watchdog_timeleft_seconds", {"watchdog0"}).has_value());
  // The two trailing empty values stand for the absent status and pretimeout_governor. The options
  // text is passed through as written, not converted to a number.
  EXPECT_EQ(ch.Value("node_watchdog_info", {"watchdog0", "0x8380", "iTCO_wdt", "active", "", ""}), 1);
  EXPECT_EQ(ch.Named("node_watchdog_timeout_seconds")[0].desc->help(),
            "Value of /sys/class/watchdog/<watchdog>/timeout");
  testing::ExpectPromtoolAccepts(testing::GatherText("watchdog", c).text);

  // Text that is not a number is a real error, not no data, and it reaches the caller without the
  // file name.
  tree.Add({kWd + "watchdog0/timeleft", "soon\n"});
  testing::RecordingChannel bad;
  EXPECT_THAT(c->Update(bad), HasError("strconv.ParseInt: parsing \"soon\": invalid syntax"));
}

TEST(WatchdogCollector, RefusedOrMissingClassIsNoData) {
  FixtureTree tree(Entries{{kWd + "watchdog0/timeout", "60\n"}});
  // The errno decides the result: ENOENT on one attribute is tolerated, whereas EACCES and EINVAL
  // turn the entire Update into no data.
  for (int e : {ENOENT, EACCES, EINVAL}) {
    auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
    faulty->FailRead("/sys/class/watchdog/watchdog0/timeout", e);
    testing::RecordingChannel ch;
    auto st = NewWatchdogCollectorForTest(faulty)->Update(ch);
    if (e == ENOENT) {
      EXPECT_THAT(st, IsOk());  // a missing attribute is only absent
      continue;
    }
    ASSERT_FALSE(st.has_value()) << e;
    EXPECT_TRUE(IsNoDataError(st.error())) << e;
  }
  auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
  // EIO is outside the kinds mapped to no data, so the caller sees the read error itself.
  faulty->FailRead("/sys/class/watchdog/watchdog0/timeout", EIO);
  testing::RecordingChannel ch;
  EXPECT_THAT(NewWatchdogCollectorForTest(faulty)->Update(ch),
              HasErrorContaining("failed to read file \"/sys/class/watchdog/watchdog0/timeout\": "));
  // Here the class directory itself is missing, which does give no data, in contrast to a single
  // missing attribute.
  FixtureTree none(Entries{{"sys/class", "", false, true}});
  auto st = NewWatchdogCollectorForTest(none.fs())->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));
}

}  // namespace
}  // namespace zavo::collector
