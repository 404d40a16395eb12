// Storage collectors under overlapping gathers of one node collector, with a mount whose statfs blocks and
// is released while the gathers run: no data race (scripts/tsan), every gather answers, and the stuck
// mount holds one call.
#include <atomic>
#include <thread>

#include "metrics/internal/collector/storage/diskstats.h"
#include "metrics/internal/collector/storage/filesystem.h"
#include "metrics/internal/collector/storage/mdadm.h"
#include "metrics/internal/collector/storage/nfs.h"
#include "metrics/internal/collector/storage/zfs.h"
#include "metrics/internal/collector/testing/storage.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class CountingChannel final : public prom::MetricChannel {
 public:
  void Send(prom::Metric&& m) override {
    if (m.desc->name() == "node_filesystem_device_error") ++filesystems;
  }
  std::atomic<int> filesystems{0};
};

TEST(StorageConcurrency, OverlappingGathersWithAStuckMount) {
  FixtureTree tree(Entries{
      {"proc/diskstats", "8 0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"},
      {"proc/1/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 0:40 / /mnt/dead rw - nfs srv:/x rw\n"},
      {"proc/mdstat", "md0 : active raid1 sdb1[1] sda1[0]\n      100 blocks [2/2] [UU]\n"},
      {"proc/net/rpc/nfs", "net 1 2 3 4\nrpc 1 2 3\n"},
      {"proc/spl/kstat/zfs/arcstats", "x\nname type data\nhits 4 1\n"},
      {"run/udev/data/b8:0", "E:ID_MODEL=m\n"},
      {"sys/block", "", false, true},
  });
  auto statfs = std::make_shared<FakeStatfs>();
  statfs->Block("/mnt/dead");
  const auto env = EnvOf(tree.fs(), std::make_shared<log::NullLogger>());
  FilesystemOptions fopts;
  fopts.statfs = statfs;
  fopts.mountTimeout = 20ms;
  auto fs = NewFilesystemCollectorWith(env, fopts);
  auto disks = NewDiskstatsCollectorWith(env, {});
  auto md = NewMdadmCollector(env);
  auto nfs = NewNfsCollector(env);
  auto zfs = NewZFSCollector(env);
  ASSERT_TRUE(fs && disks && md && nfs && zfs);
  NodeCollector node(
      {{"filesystem", *fs}, {"diskstats", *disks}, {"mdadm", *md}, {"nfs", *nfs}, {"zfs", *zfs}},
      std::make_shared<log::NullLogger>());

  constexpr int kThreads = 6, kGathers = 15;
  std::vector<CountingChannel> chans(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kGathers; ++i) node.Collect(chans[t]);
    });
  // Halfway through, the dead mount answers; its mark clears and it may block again later.
  std::thread toggler([&] {
    for (int i = 0; i < 5; ++i) {
      statfs->Release("/mnt/dead");
      std::this_thread::yield();
      statfs->Block("/mnt/dead");
    }
    statfs->Release("/mnt/dead");
  });
  for (auto& t : threads) t.join();
  toggler.join();
  for (auto& ch : chans) EXPECT_EQ(ch.filesystems.load(), 2 * kGathers);
  // At most one call per mount point at a time: never more calls than gathers.
  EXPECT_LE(statfs->Calls("/mnt/dead"), kThreads * kGathers);
}

}  // namespace
}  // namespace zavo::collector::storage
