// The storage collectors on this machine: disk statistics agree with /proc/diskstats read before and after
// the gather, file-system sizes agree with statfs of the same mount points, and a gather of every storage
// collector is an exposition promtool accepts. One smoke test mounts a fresh ext4 image on a loop device
// inside a private mount namespace and finds it in the gather. Only /proc and /sys are read; nothing of
// the host is written.
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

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
#include "metrics/internal/collector/storage/storage_testing.h"
#include "metrics/internal/collector/storage/tapestats.h"
#include "metrics/internal/collector/storage/xfs.h"
#include "metrics/internal/collector/storage/zfs.h"
#include "platform/process/runner.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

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
  struct Row {
    const char* name;
    size_t index;
    double factor;
  };
  int checked = 0;
  for (const Row row : {Row{"node_disk_reads_completed_total", 0, 1}, Row{"node_disk_read_bytes_total", 2, 512},
                        Row{"node_disk_writes_completed_total", 4, 1}, Row{"node_disk_written_bytes_total", 6, 512},
                        Row{"node_disk_io_time_seconds_total", 9, 0.001}}) {
    for (const auto& m : ch.Named(row.name)) {
      const auto& dev = m.label_values[0];
      ASSERT_TRUE(before.contains(dev) && after.contains(dev)) << dev;
      EXPECT_GE(m.value, static_cast<double>(before.at(dev).counters[row.index]) * row.factor) << row.name << dev;
      EXPECT_LE(m.value, static_cast<double>(after.at(dev).counters[row.index]) * row.factor) << row.name << dev;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
  EXPECT_EQ(ch.Named("node_disk_info").size(), before.size());
}

TEST(StorageLive, FileSystemSizesAgreeWithStatfs) {
  auto c = NewFilesystemCollectorWith(EnvOf(RealFileSystem()), FilesystemOptions{});
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  int checked = 0;
  for (const auto& m : ch.Named("node_filesystem_size_bytes")) {
    const std::string& mp = m.label_values[1];
    struct statfs st {};
    ASSERT_EQ(::statfs(mp.c_str(), &st), 0) << mp;
    EXPECT_EQ(m.value, static_cast<double>(st.f_blocks) * static_cast<double>(st.f_bsize)) << mp;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no mount of this machine passes the default filters";
}

TEST(StorageLive, GatherOfEveryStorageCollectorPassesPromtool) {
  std::map<std::string, std::shared_ptr<Collector>> all;
  const auto env = EnvOf(RealFileSystem(), std::make_shared<log::NullLogger>());
  const std::map<std::string, Factory> factories = {
      {"diskstats", NewDiskstatsCollector}, {"filesystem", NewFilesystemCollector}, {"mdadm", NewMdadmCollector},
      {"bcache", NewBcacheCollector},       {"btrfs", NewBtrfsCollector},           {"xfs", NewXFSCollector},
      {"zfs", NewZFSCollector},             {"drbd", newDRBDCollector},             {"nfs", NewNfsCollector},
      {"nfsd", NewNFSdCollector},           {"mountstats", NewMountStatsCollector}, {"fibrechannel", NewFibreChannelCollector},
      {"nvme", NewNVMeCollector},           {"tapestats", NewTapestatsCollector}};
  for (const auto& [name, f] : factories) {
    auto c = f(env);
    ASSERT_THAT(c, IsOk()) << name;
    all[name] = *c;
  }
  prom::Registry reg;
  ASSERT_TRUE(reg.Register(std::make_shared<NodeCollector>(all, std::make_shared<log::NullLogger>())).has_value());
  auto r = reg.Gather();
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  const std::string text = prom::FormatText(r.families);
  auto check = prom::testing::PromtoolCheck(text);
  ASSERT_TRUE(check.ran) << check.output;
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_THAT(text, ::testing::HasSubstr("node_scrape_collector_success{collector=\"diskstats\"} 1"));
  EXPECT_THAT(text, ::testing::HasSubstr("node_scrape_collector_success{collector=\"filesystem\"} 1"));
}

// Runs in the child that the smoke test starts inside its own mount namespace, where the image is mounted
// on ZAVO_LOOP_MOUNT.
TEST(StorageLoopSmoke, InsideNamespace) {
  const char* mnt = std::getenv("ZAVO_LOOP_MOUNT");
  if (mnt == nullptr) GTEST_SKIP() << "runs only inside the loop-mount smoke test's namespace";
  // The host's table (process 1) does not show this namespace's mounts: read our own.
  auto fs = std::make_shared<FaultyFileSystem>(RealFileSystem());
  fs->FailRead("/proc/1/mountinfo", ENOENT);
  auto c = NewFilesystemCollectorWith(EnvOf(fs), FilesystemOptions{});
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  std::string device;
  for (const auto& m : ch.Named("node_filesystem_size_bytes")) {
    if (m.label_values[1] != mnt) continue;
    EXPECT_EQ(m.label_values[2], "ext4");
    device = m.label_values[0];
    struct statfs st {};
    ASSERT_EQ(::statfs(mnt, &st), 0);
    EXPECT_EQ(m.value, static_cast<double>(st.f_blocks) * static_cast<double>(st.f_bsize));
  }
  ASSERT_FALSE(device.empty()) << "the loop mount is not in the gather";
  EXPECT_EQ(ch.Value("node_filesystem_device_error", {device, mnt, "ext4", ""}), 0);
  EXPECT_EQ(ch.Value("node_filesystem_readonly", {device, mnt, "ext4", ""}), 0);
  CheckedExposition(*c, "filesystem");

  // The loop device shows in the disk statistics once the default exclusion of loop devices is lifted.
  DiskstatsOptions opts;
  opts.deviceInclude = "^loop";
  auto d = NewDiskstatsCollectorWith(EnvOf(RealFileSystem()), opts);
  ASSERT_THAT(d, IsOk());
  RecordingChannel dch;
  ASSERT_THAT((*d)->Update(dch), IsOk());
  const std::string loop = device.substr(device.rfind('/') + 1);
  EXPECT_TRUE(dch.Value("node_disk_reads_completed_total", {loop}).has_value()) << loop;
}

TEST(StorageLoopSmoke, LoopMountedExt4InAPrivateMountNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mount namespaces";
  process::RealRunner runner;
  for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/mkfs.ext4", "/usr/bin/mount"})
    if (!stdfs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  FixtureTree tmp(Entries{{"mnt", "", false, true}});
  const std::string img = tmp.root() + "/disk.img";
  {
    std::ofstream(img).close();
    stdfs::resize_file(img, 16 << 20);
  }
  auto mkfs = runner.Run({{"/usr/sbin/mkfs.ext4", "-q", "-F", img}, std::chrono::seconds(60)});
  ASSERT_TRUE(mkfs.has_value() && mkfs->ok()) << (mkfs ? mkfs->err : mkfs.error().message());
  auto self = RealFileSystem()->ReadLink("/proc/self/exe");
  ASSERT_THAT(self, IsOk());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("ZAVO_LOOP_MOUNT=" + tmp.root() + "/mnt");
  auto run = runner.Run({{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                          "mount -o loop \"$1\" \"$2\" || exit 77; exec \"$3\" --gtest_filter=StorageLoopSmoke.InsideNamespace",
                          "sh", img, tmp.root() + "/mnt", *self},
                         std::chrono::seconds(120),
                         env});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  if (run->exit_code == 77) GTEST_SKIP() << "this machine cannot mount a loop device: " << run->err;
  EXPECT_TRUE(run->ok()) << run->out << run->err;
  EXPECT_THAT(run->out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_THAT(run->out, ::testing::Not(::testing::HasSubstr("SKIPPED")));
}

}  // namespace
}  // namespace zavo::collector::storage
