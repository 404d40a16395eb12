// The storage collectors on this machine: disk statistics agree with /proc/diskstats read before and after
// the gather, file-system sizes agree with statfs of the same mount points, and a gather of every storage
// collector is an exposition promtool accepts. Smoke tests mount a fresh ext4, btrfs and XFS image on a
// loop device inside a private mount namespace and find it in the gather. Only /proc and /sys are read;
// nothing of the host is written.
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "metrics/internal/collector/storage/bcache.h"
#include "metrics/internal/collector/storage/btrfs.h"
#include "metrics/internal/collector/storage/diskstats.h"
#include "metrics/internal/collector/storage/drbd.h"
#include "metrics/internal/collector/storage/fibrechannel.h"
#include "metrics/internal/collector/storage/filesystem.h"
#include "metrics/internal/collector/storage/mdadm.h"
#include "metrics/internal/collector/storage/mountstats.h"
#include "metrics/internal/collector/storage/nfs.h"
#include "metrics/internal/collector/storage/nfsd.h"
#include "metrics/internal/collector/storage/nvme.h"
#include "metrics/internal/collector/storage/tapestats.h"
#include "metrics/internal/collector/storage/xfs.h"
#include "metrics/internal/collector/storage/zfs.h"
#include "metrics/internal/collector/testing/storage.h"
#include "platform/process/runner.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// Maps each device name to its record. An unreadable file gives an empty map, which the test below
// turns into a skip; a file that reads but does not parse fails the test as well as giving an
// empty map.
std::map<std::string, DiskstatsRecord> ReadDiskstats() {
  auto text = RealFileSystem()->ReadFile("/proc/diskstats");
  std::map<std::string, DiskstatsRecord> out;
  if (!text) return out;
  auto recs = ParseDiskstats(*text);
  EXPECT_TRUE(recs.has_value());
  if (recs)
    for (auto& r : *recs) out[r.name] = r;
  return out;
}

TEST(StorageLive, DiskStatisticsAgreeWithTheKernelTable) {
  // The gather must run between the two snapshots. The counters checked here grow as the disks
  // work, so the earlier table gives the lower bound for each sample and the later one the upper
  // bound.
  const auto before = ReadDiskstats();
  if (before.empty()) GTEST_SKIP() << "this machine has no /proc/diskstats";
  DiskstatsOptions opts;
  opts.deviceExclude = "^$";  // every device, loop and RAM disks included
  opts.deviceExcludeSet = true;
  auto c = NewDiskstatsCollectorWith(EnvOf(RealFileSystem()), opts);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  const auto after = ReadDiskstats();
  // One metric to check: its name, the position of its source in DiskstatsRecord::counters, and
  // the factor from the kernel's unit to the metric's. The kernel counts sectors of 512 bytes and
  // milliseconds, so 8 sectors read become 4096 bytes and 1500 ms of I/O become 1.5 seconds.
  struct Row {
    const char* name;
    size_t index;
    double factor;
  };
  int checked = 0;
  for (const Row row :
       {Row{"node_disk_reads_completed_total", 0, 1}, Row{"node_disk_read_bytes_total", 2, 512},
        Row{"node_disk_writes_completed_total", 4, 1}, Row{"node_disk_written_bytes_total", 6, 512},
        Row{"node_disk_io_time_seconds_total", 9, 0.001}}) {
    for (const auto& m : ch.Named(row.name)) {
      const std::string dev(m.label_values[0]);
      // A device that came or went between the snapshots has no bounds, so the test stops here,
      // before at() would throw.
      ASSERT_TRUE(before.contains(dev) && after.contains(dev)) << dev;
      // Both bounds are inclusive, because an idle device shows the same count before and after.
      EXPECT_GE(m.value, static_cast<double>(before.at(dev).counters[row.index]) * row.factor)
          << row.name << dev;
      EXPECT_LE(m.value, static_cast<double>(after.at(dev).counters[row.index]) * row.factor)
          << row.name << dev;
      ++checked;
    }
  }
  // With no samples the loops above would pass without comparing anything.
  EXPECT_GT(checked, 0);
  // One info sample is expected for each row of the table, which holds only because the exclusion
  // pattern was replaced above.
  EXPECT_EQ(ch.Named("node_disk_info").size(), before.size());
}

TEST(StorageLive, FileSystemSizesAgreeWithStatfs) {
  auto c = NewFilesystemCollectorWith(EnvOf(RealFileSystem()), FilesystemOptions{});
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  int checked = 0;
  for (const auto& m : ch.Named("node_filesystem_size_bytes")) {
    const std::string mp(m.label_values[1]);
    // The second label is the mount point, so the same path can be handed straight to statfs.
    struct statfs st{};
    ASSERT_EQ(::statfs(mp.c_str(), &st), 0) << mp;
    // Exact equality works because the total size stays put while files come and go, unlike free
    // space. Each factor is made a double before multiplying: 262144 blocks of 4096 bytes give
    // 1073741824.
    EXPECT_EQ(m.value, static_cast<double>(st.f_blocks) * static_cast<double>(st.f_bsize)) << mp;
    ++checked;
  }
  // Skipping comes last because only the loop can tell whether any mount was checked; the gather
  // itself has to succeed either way.
  if (checked == 0) GTEST_SKIP() << "no mount of this machine passes the default filters";
}

TEST(StorageLive, GatherOfEveryStorageCollectorPassesPromtool) {
  std::map<std::string, std::shared_ptr<Collector>> all;
  const auto env = EnvOf(RealFileSystem(), std::make_shared<log::NullLogger>());
  const std::map<std::string, Factory> factories = {{"diskstats", NewDiskstatsCollector},
                                                    {"filesystem", NewFilesystemCollector},
                                                    {"mdadm", NewMdadmCollector},
                                                    {"bcache", NewBcacheCollector},
                                                    {"btrfs", NewBtrfsCollector},
                                                    {"xfs", NewXFSCollector},
                                                    {"zfs", NewZFSCollector},
                                                    {"drbd", newDRBDCollector},
                                                    {"nfs", NewNfsCollector},
                                                    {"nfsd", NewNFSdCollector},
                                                    {"mountstats", NewMountStatsCollector},
                                                    {"fibrechannel", NewFibreChannelCollector},
                                                    {"nvme", NewNVMeCollector},
                                                    {"tapestats", NewTapestatsCollector}};
  // Every factory must succeed even on a machine that lacks the hardware or file system concerned.
  // The map's key is also the name the collector label carries in the exposition.
  for (const auto& [name, f] : factories) {
    auto c = f(env);
    ASSERT_THAT(c, IsOk()) << name;
    all[name] = *c;
  }
  prom::Registry reg;
  // All collectors share one registry here, so a clash between the metrics of two of them can
  // surface, which a check of each collector alone would not show.
  ASSERT_TRUE(
      reg.Register(std::make_shared<NodeCollector>(all, std::make_shared<log::NullLogger>())).has_value());
  auto r = reg.Gather();
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  const std::string text = prom::FormatText(r.families);
  auto check = prom::testing::PromtoolCheck(text);
  // The exit code means something only if promtool ran, so that is asserted first; a promtool that
  // cannot be run fails this test instead of skipping it.
  ASSERT_TRUE(check.ran) << check.output;
  EXPECT_EQ(check.exit_code, 0) << check.output;
  // Success is demanded of these two collectors only. The others may find nothing to report on
  // this machine, and their success samples are not looked at.
  EXPECT_THAT(text, ::testing::HasSubstr("node_scrape_collector_success{collector=\"diskstats\"} 1"));
  EXPECT_THAT(text, ::testing::HasSubstr("node_scrape_collector_success{collector=\"filesystem\"} 1"));
}

// Runs in the child that a smoke test starts inside its own mount namespace, where a fresh image of the
// type ZAVO_LOOP_FSTYPE is mounted on ZAVO_LOOP_MOUNT.
TEST(StorageLoopSmoke, InsideNamespace) {
  // In an ordinary run of the test binary the variables are unset and the test skips. Both are
  // needed, since the pointers are used as strings further down.
  const char* mnt = std::getenv("ZAVO_LOOP_MOUNT");
  const char* type = std::getenv("ZAVO_LOOP_FSTYPE");
  if (mnt == nullptr || type == nullptr)
    GTEST_SKIP() << "runs only inside a loop-mount smoke test's namespace";
  // The host's table (process 1) does not show this namespace's mounts: read our own.
  auto fs = std::make_shared<FaultyFileSystem>(RealFileSystem());
  fs->FailRead("/proc/1/mountinfo", ENOENT);
  auto c = NewFilesystemCollectorWith(EnvOf(fs), FilesystemOptions{});
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // Filled from the row of the loop mount, and also the sign that the row was found, because the
  // other mounts of the machine are in the same gather.
  std::string device;
  for (const auto& m : ch.Named("node_filesystem_size_bytes")) {
    if (m.label_values[1] != mnt) continue;
    EXPECT_EQ(m.label_values[2], type);
    device = m.label_values[0];
    struct statfs st{};
    ASSERT_EQ(::statfs(mnt, &st), 0);
    EXPECT_EQ(m.value, static_cast<double>(st.f_blocks) * static_cast<double>(st.f_bsize));
  }
  // Everything below builds on the device name, so the test cannot go on without it.
  ASSERT_FALSE(device.empty()) << "the loop mount is not in the gather";
  // These comparisons also fail when the sample is absent, since an empty optional does not equal
  // 0.
  EXPECT_EQ(ch.Value("node_filesystem_device_error", {device, mnt, type, ""}), 0);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {device, mnt, type, ""}), 0);
  CheckedExposition(*c, "filesystem");
  // Turns "/dev/loop3" into "loop3", the form used by /proc/diskstats and sysfs. Without a slash,
  // rfind gives npos, adding 1 wraps to 0, and the whole string is kept.
  const std::string loop = device.substr(device.rfind('/') + 1);

  // The loop device shows in the disk statistics once the default exclusion of loop devices is lifted.
  DiskstatsOptions opts;
  opts.deviceInclude = "^loop";
  auto d = NewDiskstatsCollectorWith(EnvOf(RealFileSystem()), opts);
  ASSERT_THAT(d, IsOk());
  RecordingChannel dch;
  ASSERT_THAT((*d)->Update(dch), IsOk());
  // Only the presence of the sample is checked, because the number of reads depends on what mkfs
  // and mount did.
  EXPECT_TRUE(dch.Value("node_disk_reads_completed_total", {loop}).has_value()) << loop;

  // The string_view makes this a comparison of text; comparing the char pointer with the literal
  // would compare addresses.
  if (std::string_view(type) == "btrfs") {
    // The file system's sysfs directory is the one listing the loop device; the kernel's ioctls answer
    // for the mount found in this namespace's table.
    std::string uuid;
    for (const auto& e : stdfs::directory_iterator("/sys/fs/btrfs")) {
      // The name of the matching directory is the file system's UUID. Entries with no devices
      // directory, such as features, simply do not match.
      if (stdfs::exists(e.path() / "devices" / loop)) uuid = e.path().filename();
    }
    ASSERT_FALSE(uuid.empty()) << "no /sys/fs/btrfs directory lists " << loop;
    // Uses the same file system wrapper as above, with process 1's mount table failing, so that
    // the mount in this namespace can be found.
    auto b = NewBtrfsCollectorWith(EnvOf(fs), BtrfsOptions{});
    ASSERT_THAT(b, IsOk());
    RecordingChannel bch;
    ASSERT_THAT((*b)->Update(bch), IsOk());
    EXPECT_EQ(bch.Value("node_btrfs_info", {uuid, ""}), 1);
    bool seen = false;
    for (const auto& m : bch.Named("node_btrfs_device_size_bytes")) {
      // The machine may have other btrfs file systems, and their samples say nothing about this
      // image.
      if (m.label_values[0] != uuid) continue;
      ASSERT_EQ(m.label_values.size(), 3u) << "the device sizes come from the ioctls, not from sysfs";
      EXPECT_EQ(m.label_values[1], loop);
      // The file system sits on one device and fills it, so the device size is the length of the
      // image file: 320 << 20 is 335544320 bytes.
      EXPECT_EQ(m.value, static_cast<double>(stdfs::file_size(std::getenv("ZAVO_LOOP_IMAGE"))));
      seen = true;
    }
    EXPECT_TRUE(seen) << "no device size for " << uuid;
    // A set ignores the order of the samples, and comparing it as a whole fails on a missing error
    // type as well as on an unexpected one.
    std::set<std::string> errorTypes;
    for (const auto& m : bch.Named("node_btrfs_device_errors_total")) {
      if (m.label_values[0] != uuid) continue;
      EXPECT_EQ(m.value, 0) << m.label_values[1];
      errorTypes.emplace(m.label_values[1]);
    }
    EXPECT_EQ(errorTypes, (std::set<std::string>{"corruption", "flush", "generation", "read", "write"}));
    EXPECT_FALSE(bch.Named("node_btrfs_used_bytes").empty());
    CheckedExposition(*b, "btrfs");
  }
  if (std::string_view(type) == "xfs") {
    auto x = NewXFSCollector(EnvOf(RealFileSystem()));
    ASSERT_THAT(x, IsOk());
    RecordingChannel xch;
    ASSERT_THAT((*x)->Update(xch), IsOk());
    EXPECT_TRUE(xch.Value("node_xfs_extent_allocation_extents_allocated_total", {loop}).has_value()) << loop;
    EXPECT_TRUE(xch.Value("node_xfs_block_mapping_reads_total", {loop}).has_value()) << loop;
    CheckedExposition(*x, "xfs");
  }
}

// The first element of mkfs must be a full path, because LoopSmoke tests that this file exists
// before running it. The size is in bytes.
struct LoopFileSystem {
  std::string type;
  std::vector<std::string> mkfs;  // the image's path is appended
  uintmax_t size;
};

// Makes a fresh image of the type, mounts it on a loop device inside a private mount namespace and runs
// InsideNamespace there. Skips where the tools are missing or the machine cannot mount a loop device.
void LoopSmoke(const LoopFileSystem& lfs) {
  // A skip or failed assertion in here returns from this function only, so the tests below make
  // this call their last step.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mount namespaces";
  process::RealRunner runner;
  for (const std::string& tool :
       {std::string("/usr/bin/unshare"), lfs.mkfs.front(), std::string("/usr/bin/mount")})
    if (!stdfs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  FixtureTree tmp(Entries{{"mnt", "", false, true}});
  const std::string img = tmp.root() + "/disk.img";
  {
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(img).close();
    stdfs::resize_file(img, lfs.size);  // sparse: only what mkfs writes takes space
  }
  std::vector<std::string> mkfs = lfs.mkfs;
  mkfs.push_back(img);
  auto made = runner.Run({mkfs, std::chrono::seconds(60)});
  ASSERT_TRUE(made.has_value() && made->ok()) << (made ? made->err : made.error().message());
  // The link is resolved in this process, because inside the shell /proc/self/exe would name
  // another program.
  auto self = RealFileSystem()->ReadLink("/proc/self/exe");
  ASSERT_THAT(self, IsOk());
  std::vector<std::string> env;
  // The child's list starts from this process's own environment, which includes the PATH by which
  // the shell finds mount, and then gains the three variables InsideNamespace reads.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("ZAVO_LOOP_MOUNT=" + tmp.root() + "/mnt");
  env.push_back("ZAVO_LOOP_FSTYPE=" + lfs.type);
  env.push_back("ZAVO_LOOP_IMAGE=" + img);
  // The "sh" after the script becomes $0, so the image is $1, the mount point $2 and this binary
  // $3; passed this way, the paths need no shell quoting. Private propagation keeps the mount from
  // spreading to the host. The exec replaces the shell, so the exit code is the test's own, while
  // 77 is kept for a failed mount.
  auto run = runner.Run(
      {{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
        "mount -o loop \"$1\" \"$2\" || exit 77; exec \"$3\" --gtest_filter=StorageLoopSmoke.InsideNamespace",
        "sh", img, tmp.root() + "/mnt", *self},
       std::chrono::seconds(120),
       env});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // Must come before the check of ok(), or a machine that cannot mount a loop device would count
  // as a failure.
  if (run->exit_code == 77) GTEST_SKIP() << "this machine cannot mount a loop device: " << run->err;
  EXPECT_TRUE(run->ok()) << run->out << run->err;
  // A filter that matches no test also exits with 0, so the output has to show that one test
  // passed.
  EXPECT_THAT(run->out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
  // A skipped test exits with 0 too, which would hide variables that never reached the child.
  EXPECT_THAT(run->out, ::testing::Not(::testing::HasSubstr("SKIPPED")));
}

TEST(StorageLoopSmoke, LoopMountedExt4InAPrivateMountNamespace) {
  // 16 << 20 is 16 MiB. The -F option lets mkfs work on a regular file instead of a block device.
  LoopSmoke({"ext4", {"/usr/sbin/mkfs.ext4", "-q", "-F"}, 16 << 20});
}

// btrfs and XFS refuse images much smaller than 300 MB.
TEST(StorageLoopSmoke, LoopMountedBtrfsInAPrivateMountNamespace) {
  // 320 << 20 is computed as an int and fits; a size of 2048 << 20 or more would overflow before
  // it is widened to uintmax_t.
  LoopSmoke({"btrfs", {"/usr/sbin/mkfs.btrfs", "-q", "-f"}, 320 << 20});
}

TEST(StorageLoopSmoke, LoopMountedXfsInAPrivateMountNamespace) {
  LoopSmoke({"xfs", {"/usr/sbin/mkfs.xfs", "-q", "-f"}, 320 << 20});
}

}  // namespace
}  // namespace zavo::collector::storage
