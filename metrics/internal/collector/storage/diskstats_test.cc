// The diskstats collector on fixture trees: the device filter and its settings, the statistic rows a
// line of each length gives, udev properties and what their absence changes, malformed tables.
#include "metrics/internal/collector/storage/diskstats.h"

#include <cerrno>

#include "metrics/internal/collector/testing/storage.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a 20-field table line from its three identifying fields. Each of the 17 counters holds
// its own 1-based position, so an expected value shows which column it was read from: 14 can only
// come from the fourteenth counter.
std::string Line20(const std::string& major_minor_name) {
  return major_minor_name + " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n";
}

// Builds through NewDiskstatsCollectorWith, so a test passes its settings as a struct and reads
// none from the command line. With the default options the default exclude pattern applies and
// counts as not explicitly given.
Result<std::shared_ptr<Collector>> Build(std::shared_ptr<FileSystem> fs, DiskstatsOptions opts = {},
                                         std::shared_ptr<log::Logger> logger = nullptr) {
  return NewDiskstatsCollectorWith(EnvOf(std::move(fs), std::move(logger)), opts);
}

// The default pattern needs a known prefix followed by digits up to the end of the name. "sda1"
// matches as "sda" plus "1" and is dropped, while "sda" has no digits and stays. "nvme0n1" stays
// because the nvme branch demands a "p" before the last digits, and "mmcblk0" and "dm-0" match no
// branch at all.
TEST(Diskstats, DefaultFilterKeepsWholeDisksAndDropsPartitionsAndVirtualDevices) {
  std::string table;
  const std::vector<std::string> names = {"sda",   "nvme0n1",   "mmcblk0", "dm-0", "sda1",  "vdb2",
                                          "xvda1", "nvme0n1p1", "loop0",   "ram0", "zram0", "fd0"};
  int minor = 0;
  // Every row gets major 8 and its own minor, loop and ram devices included, so the names alone
  // set the rows apart for the filter.
  for (const auto& n : names) table += Line20("8 " + std::to_string(minor++) + " " + n);
  FixtureTree tree({{"proc/diskstats", table},
                    {"sys/block", "", false, true},
                    {"run/udev/data", "", false, true},
                    {"sys", "", false, true}});
  auto c = Build(tree.fs());
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  std::vector<std::string> reported;
  // One information sample is sent for each kept device with the device name as its first label,
  // which makes this list the set of devices that passed the filter.
  for (const auto& m : ch.Named("node_disk_info")) reported.emplace_back(m.label_values[0]);
  // ElementsAre also fixes the order: devices are reported in the order of the table.
  EXPECT_THAT(reported, ElementsAre("sda", "nvme0n1", "mmcblk0", "dm-0"));
}

// The number of statistics is the field count less the three identifying fields: 14 fields give 11
// rows, 18 give 15 and 20 give 17. The 13-field line has ten valid counters but is below the
// minimum, so nothing is sent for it.
TEST(Diskstats, LineLengthDecidesWhichStatisticsAreSent) {
  FixtureTree tree({{"proc/diskstats",
                     "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n"               // 14 fields
                     "8 16 sdb 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"  // 18 fields
                     "8 32 sdc 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"
                     "8 48 sdd 1 2 3 4 5 6 7 8 9 10\n"},  // 13 fields: dropped
                    {"run/udev/data", "", false, true},
                    {"sys", "", false, true}});
  auto c = Build(tree.fs());
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // Counts the samples whose only label is the device. The information sample is left out by name,
  // and the fixture has no udev entries that could add property samples to the count.
  auto rows = [&](const std::string& dev) {
    int n = 0;
    for (const auto& m : ch.metrics())
      if (m.desc->name() != "node_disk_info" && m.label_values == std::vector<std::string>{dev}) ++n;
    return n;
  };
  EXPECT_EQ(rows("sda"), 11);
  EXPECT_EQ(rows("sdb"), 15);
  EXPECT_EQ(rows("sdc"), 17);
  EXPECT_EQ(rows("sdd"), 0);
  // One each for sda, sdb and sdc; the dropped line yields no information sample either.
  EXPECT_TRUE(ch.Named("node_disk_info").size() == 3);

  // Units: sectors to bytes, milliseconds to seconds; discarded sectors stay sectors.
  EXPECT_EQ(ch.Value("node_disk_reads_completed_total", {"sdc"}), 1);
  // The third counter is a number of 512-byte sectors, so 3 becomes 1536 bytes.
  EXPECT_EQ(ch.Value("node_disk_read_bytes_total", {"sdc"}), 3 * 512);
  // The fourth counter is in milliseconds, so 4 becomes 0.004 seconds.
  EXPECT_EQ(ch.Value("node_disk_read_time_seconds_total", {"sdc"}), 0.004);
  EXPECT_EQ(ch.Value("node_disk_written_bytes_total", {"sdc"}), 7 * 512);
  EXPECT_EQ(ch.Value("node_disk_io_now", {"sdc"}), 9);
  EXPECT_EQ(ch.Value("node_disk_io_time_weighted_seconds_total", {"sdc"}), 0.011);
  EXPECT_EQ(ch.Value("node_disk_discarded_sectors_total", {"sdc"}), 14);
  EXPECT_EQ(ch.Value("node_disk_flush_requests_total", {"sdc"}), 16);
  EXPECT_EQ(ch.Value("node_disk_flush_requests_time_seconds_total", {"sdc"}), 0.017);
  // The number of requests in progress can fall as well as rise, hence a gauge among counters.
  EXPECT_EQ(TypeOf(ch, "node_disk_io_now"), "gauge");
  EXPECT_EQ(TypeOf(ch, "node_disk_writes_merged_total"), "counter");
  EXPECT_EQ(HelpOf(ch, "node_disk_flush_requests_total"),
            "The total number of flush requests completed successfully");
  EXPECT_EQ(HelpOf(ch, "node_disk_writes_merged_total"), "The number of writes merged.");
  CheckedExposition(*c, "diskstats");
}

// Entries are found by device number, not by name: sda at 8:0 reads "b8:0" and dm-0 at 253:0 reads
// "b253:0", while sdb at 8:16 has no entry. The sda entry also carries lines that must be passed
// over: one with another prefix, one without a prefix and one "E:" line without "=".
TEST(Diskstats, UdevPropertiesFillInfoAndPropertyMetrics) {
  FixtureTree tree({
      {"proc/diskstats", Line20("8 0 sda") + Line20("253 0 dm-0") + Line20("8 16 sdb")},
      {"sys/block/sda/queue/rotational", "1\n"},
      {"run/udev/data/b8:0",
       "S:disk/by-id/x\nE:ID_PATH=pci-0000:00:1f.2-ata-1\nE:ID_WWN=0x5000\nE:ID_MODEL=Disk\n"
       "E:SCSI_IDENT_SERIAL=\nE:ID_SERIAL_SHORT=abc\nE:ID_REVISION=1.0\nE:ID_FS_TYPE=ext4\n"
       "E:ID_FS_USAGE=filesystem\nE:ID_FS_UUID=u-1\nE:ID_FS_VERSION=1.0\nE:ID_ATA=1\n"
       "E:ID_ATA_WRITE_CACHE=1\nE:ID_ATA_ROTATION_RATE_RPM=fast\nnoequals\nE:NOEQUALS\n"},
      {"run/udev/data/b253:0",
       "E:DM_NAME=vg-root\nE:DM_UUID=LVM-a=b=c\nE:DM_VG_NAME=vg\nE:DM_LV_NAME=root\n"
       "E:ID_ATA=\nE:ID_ATA_ROTATION_RATE_RPM=0\n"},
  });
  auto logger = std::make_shared<log::MemoryLogger>();
  auto c = Build(tree.fs(), {}, logger);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // SCSI_IDENT_SERIAL is present but empty, so the serial label falls back to ID_SERIAL_SHORT,
  // "abc". The last label is the queue's rotational flag with its newline removed.
  EXPECT_EQ(ch.Value("node_disk_info",
                     {"sda", "8", "0", "pci-0000:00:1f.2-ata-1", "0x5000", "Disk", "abc", "1.0", "1"}),
            1);
  // No udev entry and no queue directory: empty labels and rotational "0", no property metrics.
  EXPECT_EQ(ch.Value("node_disk_info", {"sdb", "8", "16", "", "", "", "", "", "0"}), 1);
  EXPECT_EQ(ch.Value("node_disk_filesystem_info", {"sda", "ext4", "filesystem", "u-1", "1.0"}), 1);
  // The value is cut at the first "=" only, which keeps "LVM-a=b=c" whole. The last label stays
  // empty because the entry has no property for it.
  EXPECT_EQ(ch.Value("node_disk_device_mapper_info", {"dm-0", "vg-root", "LVM-a=b=c", "vg", "root", ""}), 1);
  // Each of these samples depends on the device's own properties: dm-0 has no file-system ones and
  // sda no device-mapper ones, so one sample of each kind remains.
  EXPECT_EQ(ch.Named("node_disk_filesystem_info").size(), 1u);
  EXPECT_EQ(ch.Named("node_disk_device_mapper_info").size(), 1u);
  // ATA: present value sent, unparsable value logged and left out, absent property logged; ID_ATA empty
  // sends none of the three.
  EXPECT_EQ(ch.Value("node_disk_ata_write_cache", {"sda"}), 1);
  // Zero covers both devices. The value "fast" on sda does not parse, and dm-0 has a valid rate of
  // 0 that must still be held back because its ID_ATA is empty.
  EXPECT_EQ(ch.Named("node_disk_ata_rotation_rate_rpm").size(), 0u);
  EXPECT_EQ(ch.Named("node_disk_ata_write_cache_enabled").size(), 0u);
  EXPECT_TRUE(logger->Contains("Failed to parse ATA value"));
  EXPECT_TRUE(logger->Contains("Udev attribute does not exist"));
  // The factory logs the exclude pattern in effect even when it is the default.
  EXPECT_TRUE(logger->Contains("Parsed flag --collector.diskstats.device-exclude"));
  CheckedExposition(*c, "diskstats");
}

// A rate of 0 is a value in its own right and must not be mistaken for an absent property. Only an
// empty or missing ID_ATA holds it back.
TEST(Diskstats, AtaRotationRateZeroIsSent) {
  FixtureTree tree({{"proc/diskstats", Line20("8 0 sda")},
                    {"run/udev/data/b8:0", "E:ID_ATA=1\nE:ID_ATA_ROTATION_RATE_RPM=0\n"},
                    {"sys", "", false, true}});
  auto c = Build(tree.fs());
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_disk_ata_rotation_rate_rpm", {"sda"}), 0);
}

// Whether udev is usable is settled when the collector is built and kept in a const member. A
// missing directory therefore gives one log line however often Update runs, and the gather itself
// still succeeds.
TEST(Diskstats, MissingUdevDirectoryIsLoggedOnceAndLeavesLabelsEmpty) {
  FixtureTree tree({{"proc/diskstats", Line20("8 0 sda")}, {"sys/block", "", false, true}});
  auto logger = std::make_shared<log::MemoryLogger>();
  auto c = Build(tree.fs(), {}, logger);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // The second gather is what would show a message repeated on each Update.
  ASSERT_THAT((*c)->Update(ch), IsOk());
  int lines = 0;
  for (const auto& e : logger->entries())
    if (e.message == "Failed to open directory, disabling udev device properties") ++lines;
  EXPECT_EQ(lines, 1);
  // Major and minor come from the table and are filled without udev; the labels taken from udev
  // are empty, and rotational falls back to "0".
  EXPECT_EQ(ch.Value("node_disk_info", {"sda", "8", "0", "", "", "", "", "", "0"}), 1);
}

// Each case builds a collector from its own settings over one table of sda, sda1 and loop0. The
// default pattern would keep sda alone, so any other result shows that the default was replaced.
TEST(Diskstats, FilterSettings) {
  FixtureTree tree({{"proc/diskstats", Line20("8 0 sda") + Line20("8 1 sda1") + Line20("7 0 loop0")},
                    {"run/udev/data", "", false, true},
                    {"sys", "", false, true}});
  struct Case {
    const char* what;
    DiskstatsOptions opts;
    std::vector<std::string> want;  // empty with `error` set: the factory fails
    const char* error = nullptr;
  };
  // deviceExclude still holds the default here, but deviceExcludeSet is false. That flag is what
  // lets the include pattern take over instead of clashing with the default.
  DiskstatsOptions include_alone;
  include_alone.deviceInclude = "^sda";
  DiskstatsOptions both;
  both.deviceExclude = "loop";
  both.deviceExcludeSet = true;
  both.deviceInclude = "^sda";
  // The alias replaces the default pattern and does not add to it: only sda is dropped, and sda1
  // and loop0, which the default would remove, are reported.
  DiskstatsOptions alias;
  alias.ignoredDevices = "^sda$";
  // Only the flag differs from the previous case and the pattern is still the default text, so the
  // conflict is decided by deviceExcludeSet and not by comparing patterns.
  DiskstatsOptions alias_and_exclude = alias;
  alias_and_exclude.deviceExcludeSet = true;
  // An unclosed group, so compiling the pattern fails and the factory returns the error.
  DiskstatsOptions bad;
  bad.deviceExclude = "(";
  bad.deviceExcludeSet = true;
  const std::vector<Case> cases = {
      {"include given alone replaces the default exclude", include_alone, {"sda", "sda1"}},
      {"exclude and include together",
       both,
       {},
       "failed to parse device filter flags: device-exclude & device-include are mutually exclusive"},
      {"deprecated alias alone", alias, {"sda1", "loop0"}},
      {"deprecated alias with exclude",
       alias_and_exclude,
       {},
       "failed to parse device filter flags: --collector.diskstats.ignored-devices and "
       "--collector.diskstats.device-exclude are mutually exclusive"},
      {"pattern that does not compile",
       bad,
       {},
       "failed to parse device filter flags: error parsing regexp: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto logger = std::make_shared<log::MemoryLogger>();
    auto c = Build(tree.fs(), tc.opts, logger);
    // A case with an error text must fail in the factory, before there is a collector to run; the
    // others must build and report exactly the wanted devices.
    if (tc.error) {
      ASSERT_FALSE(c.has_value());
      EXPECT_THAT(c.error().message(), HasSubstr(tc.error));
      continue;
    }
    ASSERT_THAT(c, IsOk());
    RecordingChannel ch;
    ASSERT_THAT((*c)->Update(ch), IsOk());
    std::vector<std::string> got;
    for (const auto& m : ch.Named("node_disk_info")) got.emplace_back(m.label_values[0]);
    EXPECT_EQ(got, tc.want);
  }
  // No Update is run here: the deprecation warning has to come from building the collector.
  auto logger = std::make_shared<log::MemoryLogger>();
  ASSERT_THAT(Build(tree.fs(), alias, logger), IsOk());
  EXPECT_TRUE(logger->Contains(
      "--collector.diskstats.ignored-devices is DEPRECATED and will be removed in 2.0.0, use "
      "--collector.diskstats.device-exclude"));
}

// Every bad line follows a good one for sdz. The channel must still be empty afterwards, which
// holds only if the whole table is parsed before the first sample is sent.
TEST(Diskstats, MalformedTablesFailWithoutMadeUpValues) {
  struct Case {
    const char* what;
    std::string table;
  };
  // The two range cases are one above the largest value that fits: 2^64 for a counter and 2^32 for
  // a minor number. They must fail rather than wrap to 0.
  const std::vector<Case> cases = {
      {"non-number counter", "8 0 sda 1 2 x 4 5 6 7 8 9 10 11\n"},
      {"counter past 64 bits", "8 0 sda 1 2 3 4 5 6 7 8 9 10 18446744073709551616\n"},
      {"major number not a number", "a 0 sda 1 2 3 4 5 6 7 8 9 10 11\n"},
      {"minor past 32 bits", "8 4294967296 sda 1 2 3 4 5 6 7 8 9 10 11\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    FixtureTree tree({{"proc/diskstats", Line20("8 0 sdz") + tc.table},
                      {"run/udev/data", "", false, true},
                      {"sys", "", false, true}});
    auto c = Build(tree.fs());
    // The table is read by Update and not by the factory, so building succeeds even over a
    // malformed one.
    ASSERT_THAT(c, IsOk());
    RecordingChannel ch;
    auto st = (*c)->Update(ch);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("couldn't get diskstats: malformed diskstats line"));
    EXPECT_TRUE(ch.metrics().empty());
  }
  // Empty file, short lines and a device name of invalid UTF-8 are no failure.
  FixtureTree tree({{"proc/diskstats", std::string("\n8 0\n") + Line20("8 0 sd\xff\xfe")},
                    {"run/udev/data", "", false, true},
                    {"sys", "", false, true}});
  auto c = Build(tree.fs());
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // The two invalid bytes at the end of the name become a single U+FFFD replacement character, not
  // one each.
  EXPECT_EQ(ch.Value("node_disk_reads_completed_total", {"sd\xEF\xBF\xBD"}), 1);
  CheckedExposition(*c, "diskstats");
}

// The table is essential, so failing to read it fails the gather. The rotational flag and the udev
// entry only enrich labels, so their read errors are logged and the labels take their defaults.
TEST(Diskstats, UnreadableSourcesFailOrDegradeAsTheirRoleSays) {
  FixtureTree tree({{"proc/diskstats", Line20("8 0 sda")},
                    {"sys/block/sda/queue/rotational", "1\n"},
                    {"run/udev/data/b8:0", "E:ID_MODEL=m\n"}});
  auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
  // EIO and EACCES differ from a file that does not exist: both must leave a log line, where mere
  // absence is normal for many devices.
  fs->FailRead("/sys/block/sda/queue/rotational", EIO);
  fs->FailRead("/run/udev/data/b8:0", EACCES);
  auto logger = std::make_shared<log::MemoryLogger>();
  auto c = Build(fs, {}, logger);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // The fixture holds "1" for rotational and "m" for the model, so "0" and an empty label show
  // that the failed reads were replaced by defaults.
  EXPECT_EQ(ch.Value("node_disk_info", {"sda", "8", "0", "", "", "", "", "", "0"}), 1);
  EXPECT_TRUE(logger->Contains("Failed to get block device queue stats"));
  EXPECT_TRUE(logger->Contains("Failed to parse udev info"));

  // The fault is added after a successful gather by the same collector, which shows that the table
  // is read anew each time.
  fs->FailRead("/proc/diskstats", EACCES);
  RecordingChannel ch2;
  EXPECT_THAT((*c)->Update(ch2), HasError("couldn't get diskstats: open /proc/diskstats: Permission denied"));
}

}  // namespace
}  // namespace zavo::collector::storage
