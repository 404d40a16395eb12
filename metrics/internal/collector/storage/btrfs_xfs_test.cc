// The btrfs and xfs collectors on fixture trees, btrfs with a fake of its ioctls.
#include <cerrno>
#include <map>
#include <mutex>

#include "metrics/internal/collector/storage/btrfs.h"
#include "metrics/internal/collector/storage/xfs.h"
#include "metrics/internal/collector/testing/storage.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The text form of the fsid bytes that FakeIoctl::Open hands out. The two must stay equal, since
// the tests look up metrics from both the sysfs files and the ioctls under this one UUID.
const std::string kUUID = "0abb23a9-579b-43e6-ad30-227ef47fcb9d";
const std::string kFs = "sys/fs/btrfs/" + kUUID + "/";

// Lays out the sysfs files of one file system plus the mount table of process 1; an empty
// mountinfo leaves the file system unmounted. The label holds a byte that is not valid UTF-8, and
// "weird" is a layout without a known ratio. Sysfs lists four devices where FakeHandle reports
// two, so the tests can tell which source a metric came from.
Entries BtrfsTree(const std::string& mountinfo) {
  return {
      {kFs + "metadata_uuid", kUUID + "\n"},
      {kFs + "label", "fixture \xff label\n"},
      {kFs + "allocation/global_rsv_size", "16777216\n"},
      {kFs + "commit_stats",
       "commits 258051\nlast_commit_ms 250\nmax_commit_ms 51462\ntotal_commit_ms 47836090\n"},
      {kFs + "allocation/data/bytes_reserved", "0\n"},
      {kFs + "allocation/data/raid5/total_bytes", "644087808\n"},
      {kFs + "allocation/data/raid5/used_bytes", "329158656\n"},
      {kFs + "allocation/data/weird/total_bytes", "1\n"},
      {kFs + "allocation/data/weird/used_bytes", "1\n"},
      {kFs + "allocation/metadata/bytes_reserved", "16384\n"},
      {kFs + "allocation/metadata/raid6/total_bytes", "429391872\n"},
      {kFs + "allocation/metadata/raid6/used_bytes", "16384\n"},
      {kFs + "allocation/system/bytes_reserved", "0\n"},
      {kFs + "allocation/system/raid6/total_bytes", "16777216\n"},
      {kFs + "allocation/system/raid6/used_bytes", "16384\n"},
      {kFs + "devices/loop22/size", "20971520\n"},
      {kFs + "devices/loop23/size", "20971520\n"},
      {kFs + "devices/loop24/size", "20971520\n"},
      {kFs + "devices/loop25/size", "20971520\n"},
      {"proc/1/mountinfo", mountinfo},
  };
}

// Formats one mountinfo line. BtrfsMount(2, "/mnt/a", "/dev/loop21") gives "2 1 0:42 / /mnt/a rw -
// btrfs /dev/loop21 rw".
std::string BtrfsMount(int id, const std::string& mp, const std::string& source) {
  return fmt::format("{} 1 0:{} / {} rw - btrfs {} rw\n", id, 40 + id, mp, source);
}

class FakeHandle final : public BtrfsHandle {
 public:
  explicit FakeHandle(std::array<uint8_t, 16> fsid) : fsid_(fsid) {}
  // The highest ID is 3 but there are only two devices, so a walk over the IDs has to cross the
  // gap at 2.
  Result<BtrfsFsInfo> FsInfo() override { return BtrfsFsInfo{3, 2, fsid_}; }
  Result<BtrfsDevInfo> DevInfo(uint64_t id) override {
    if (id == 0 || id == 2) return Fail(ErrBtrfsNoSuchDevice);  // a removed device leaves a gap
    BtrfsDevInfo d;
    // Values follow from the ID, so expectations can be worked out by hand: device 1 has a UUID
    // starting with a1, 100 of 1000 bytes used and the path /dev/loop21.
    d.uuid[0] = static_cast<uint8_t>(0xa0 + id);
    d.bytesUsed = 100 * id;
    d.totalBytes = 1000 * id;
    d.path = "/dev/loop" + std::to_string(20 + id);
    return d;
  }
  // For device 1 the five kinds come out as 1, 2, 3, 4 and 5, so a swapped pair of counters would
  // show.
  Result<BtrfsDevStats> DevStats(uint64_t id) override { return BtrfsDevStats{id, 2 * id, 3, 4, 5}; }

 private:
  std::array<uint8_t, 16> fsid_;
};

// Hands out FakeHandles and counts the opens of each path. The lock keeps the interface's promise
// of thread safety.
class FakeIoctl final : public BtrfsIoctl {
 public:
  Result<std::unique_ptr<BtrfsHandle>> Open(const std::string& path) override {
    std::lock_guard lock(mu_);
    // Counted before the failure below, so failed opens are included.
    ++opens_[path];
    if (path == "/not-btrfs") return Fail("not a btrfs file system: " + path);
    std::array<uint8_t, 16> fsid{0x0a, 0xbb, 0x23, 0xa9, 0x57, 0x9b, 0x43, 0xe6,
                                 0xad, 0x30, 0x22, 0x7e, 0xf4, 0x7f, 0xcb, 0x9d};
    return std::unique_ptr<BtrfsHandle>(std::make_unique<FakeHandle>(fsid));
  }
  int Opens(const std::string& path) {
    std::lock_guard lock(mu_);
    // Indexing adds a zero entry for a path never opened, so even this lookup changes the map and
    // needs the lock.
    return opens_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> opens_;
};

// Three mounts share one source. The failed open of /not-btrfs must not mark that source as done,
// or /mnt/a would be skipped; once /mnt/a succeeds, /mnt/b must be.
TEST(Btrfs, MountedFileSystemUsesTheIoctlView) {
  FixtureTree tree(BtrfsTree(BtrfsMount(1, "/not-btrfs", "/dev/loop21") +
                             BtrfsMount(2, "/mnt/a", "/dev/loop21") +
                             BtrfsMount(3, "/mnt/b", "/dev/loop21")));
  auto ioctl = std::make_shared<FakeIoctl>();
  BtrfsOptions opts;
  opts.ioctl = ioctl;
  auto logger = std::make_shared<log::MemoryLogger>();
  auto c = NewBtrfsCollectorWith(EnvOf(tree.fs(), logger), opts);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_EQ(ioctl->Opens("/mnt/a"), 1);
  EXPECT_EQ(ioctl->Opens("/mnt/b"), 0);  // the same source, already done
  EXPECT_TRUE(logger->Contains("Error inspecting btrfs mountpoint"));

  // The invalid byte of the label arrives as U+FFFD, the replacement character.
  EXPECT_EQ(ch.Value("node_btrfs_info", {kUUID, "fixture \xEF\xBF\xBD label"}), 1);
  EXPECT_EQ(ch.Value("node_btrfs_global_rsv_size_bytes", {kUUID}), 16777216);
  // last_commit_ms is 250, reported in seconds.
  EXPECT_EQ(ch.Value("node_btrfs_last_commit_seconds", {kUUID}), 0.25);
  EXPECT_EQ(ch.Value("node_btrfs_commits_total", {kUUID}), 258051);
  // The ratio uses the four devices listed in sysfs: raid5 gives up one to parity, 4 / (4 - 1),
  // and raid6 two, 4 / (4 - 2) = 2. The ioctl's count of two would give 2 for raid5.
  EXPECT_EQ(ch.Value("node_btrfs_allocation_ratio", {kUUID, "data", "raid5"}), 4.0 / 3);
  EXPECT_EQ(ch.Value("node_btrfs_allocation_ratio", {kUUID, "metadata", "raid6"}), 2);
  EXPECT_EQ(ch.Value("node_btrfs_allocation_ratio", {kUUID, "data", "weird"}), 0);
  EXPECT_EQ(ch.Value("node_btrfs_reserved_bytes", {kUUID, "metadata"}), 16384);
  EXPECT_EQ(ch.Value("node_btrfs_used_bytes", {kUUID, "data", "raid5"}), 329158656);
  // Devices 1 and 3 (2 is a gap; the count of 2 stops the walk).
  const std::string dev1 = "a1000000-0000-0000-0000-000000000000";
  EXPECT_EQ(ch.Value("node_btrfs_device_size_bytes", {kUUID, "loop21", dev1}), 1000);
  EXPECT_EQ(ch.Value("node_btrfs_device_unused_bytes", {kUUID, "loop21", dev1}), 900);
  EXPECT_EQ(ch.Value("node_btrfs_device_errors_total", {kUUID, "read", "loop21", dev1}), 2);
  EXPECT_EQ(ch.Value("node_btrfs_device_errors_total",
                     {kUUID, "generation", "loop23", "a3000000-0000-0000-0000-000000000000"}),
            5);
  // Two, not six: the sysfs devices are not reported on top of those from the ioctls.
  EXPECT_EQ(ch.Named("node_btrfs_device_size_bytes").size(), 2u);
  EXPECT_EQ(HelpOf(ch, "node_btrfs_info"), "Filesystem information");
  CheckedExposition(*c, "btrfs");
}

// With no mount there is nothing to open, so sizes come from sysfs, without a device UUID label.
// Unused bytes and error counts come only from the ioctls and must be absent, not zero.
TEST(Btrfs, UnmountedFileSystemUsesTheSysfsView) {
  FixtureTree tree(BtrfsTree(""));
  BtrfsOptions opts;
  opts.ioctl = std::make_shared<FakeIoctl>();
  auto c = NewBtrfsCollectorWith(EnvOf(tree.fs()), opts);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // The sysfs size counts 512-byte sectors.
  EXPECT_EQ(ch.Value("node_btrfs_device_size_bytes", {kUUID, "loop22"}), 20971520.0 * 512);
  EXPECT_EQ(ch.Named("node_btrfs_device_size_bytes").size(), 4u);
  EXPECT_THAT(ch.Named("node_btrfs_device_unused_bytes"), IsEmpty());
  EXPECT_THAT(ch.Named("node_btrfs_device_errors_total"), IsEmpty());
  CheckedExposition(*c, "btrfs");
}

// A host without btrfs gathers successfully and sends nothing, while an unreadable number fails
// the gather. The channel is shared by both halves, so the last check also shows that the failing
// gather sent nothing.
TEST(Btrfs, NoBtrfsAndReadFailures) {
  FixtureTree none(Entries{{"sys/class", "", false, true}});
  auto c = NewBtrfsCollectorWith(EnvOf(none.fs()), {});
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_THAT(ch.metrics(), IsEmpty());

  FixtureTree tree(BtrfsTree(""));
  tree.Add({kFs + "allocation/global_rsv_size", "lots\n"});
  auto b = NewBtrfsCollectorWith(EnvOf(tree.fs()), {});
  auto st = (*b)->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              HasSubstr("failed to retrieve Btrfs stats from procfs: parsing \"lots\""));
  EXPECT_THAT(ch.metrics(), IsEmpty());
}

// Raid6 on 6 devices keeps 4 for data, so 6 / 4 = 1.5. Raid5 on a single device would divide by 1
// - 1 and must give 0 instead.
TEST(BtrfsRatio, Layouts) {
  EXPECT_EQ(BtrfsAllocationRatio("single", 1), 1);
  EXPECT_EQ(BtrfsAllocationRatio("raid1c4", 4), 4);
  EXPECT_EQ(BtrfsAllocationRatio("raid6", 6), 1.5);
  EXPECT_EQ(BtrfsAllocationRatio("raid5", 1), 0);  // never Inf
  EXPECT_EQ(FormatBtrfsUUID({}), "<zero>");
}

// The values mostly count upwards through the file, so an expected number shows which column it
// came from: 15 is the last of blk_map. A test can replace the extent_alloc values to break just
// that line.
std::string XfsStats(const std::string& extentAlloc = "1 2 3 4") {
  return "extent_alloc " + extentAlloc +
         "\nabt 5 6 7 8\nblk_map 9 10 11 12 13 14 15\nbmbt 16 17 18 19\ndir 20 21 22 23\n"
         "trans 0 1 2\nig 24 25 26 27 28 29 30\nrw 31 32\nvnodes 33 34 35 36 37 38 39 40\n"
         "xpc 399724544 92823103 86219234\n";
}

// The statistics file directly under sys/fs/xfs is malformed on purpose: the gather succeeds only
// if that file is not taken for a device's.
TEST(XFS, CountersOfEveryFileSystem) {
  FixtureTree tree(
      Entries{{"sys/fs/xfs/sdb1/stats/stats", XfsStats()}, {"sys/fs/xfs/stats/stats", XfsStats("x")}});
  auto c = NewXFSCollector(EnvOf(tree.fs()));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  ASSERT_EQ(ch.metrics().size(), 39u);
  for (const auto& m : ch.metrics()) EXPECT_EQ(m.label_values, std::vector<std::string>{"sdb1"});
  EXPECT_EQ(ch.Value("node_xfs_extent_allocation_extents_allocated_total", {"sdb1"}), 1);
  EXPECT_EQ(ch.Value("node_xfs_block_mapping_extent_list_compares_total", {"sdb1"}), 15);
  EXPECT_EQ(ch.Value("node_xfs_inode_operation_attribute_changes_total", {"sdb1"}), 30);
  EXPECT_EQ(ch.Value("node_xfs_write_calls_total", {"sdb1"}), 32);
  EXPECT_EQ(ch.Value("node_xfs_vnode_remove_total", {"sdb1"}), 39);
  EXPECT_EQ(HelpOf(ch, "node_xfs_directory_operation_remove_total"),
            "Number of times an existing directory entry was created for a filesystem.");
  CheckedExposition(*c, "xfs");
}

// Covers too few values, too many, 4294967296, which is one more than 32 bits hold, and a negative
// number. The good sda1 stands beside the bad sdb1, so a collector that sent each file system as
// it was parsed would leave metrics in the channel and fail the test.
TEST(XFS, MalformedFilesFailTheGatherBeforeAnythingIsSent) {
  for (const std::string bad : {"1 2 3", "1 2 3 4 5", "1 2 3 4294967296", "1 2 -3 4"}) {
    SCOPED_TRACE(bad);
    FixtureTree tree(
        Entries{{"sys/fs/xfs/sda1/stats/stats", XfsStats()}, {"sys/fs/xfs/sdb1/stats/stats", XfsStats(bad)}});
    auto c = NewXFSCollector(EnvOf(tree.fs()));
    RecordingChannel ch;
    auto st = (*c)->Update(ch);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("failed to retrieve XFS stats: "));
    EXPECT_THAT(ch.metrics(), IsEmpty());
  }
  FixtureTree none(Entries{{"sys/class", "", false, true}});
  auto c = NewXFSCollector(EnvOf(none.fs()));
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_THAT(ch.metrics(), IsEmpty());
}

}  // namespace
}  // namespace zavo::collector::storage
