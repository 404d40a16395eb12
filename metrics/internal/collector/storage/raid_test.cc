// The mdadm and bcache collectors on fixture trees.
#include <cerrno>

#include "metrics/internal/collector/storage/bcache.h"
#include "metrics/internal/collector/storage/mdadm.h"
#include "metrics/internal/collector/testing/storage.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Covers an idle array (md127), a recovery with a failed and a spare disk (md0), a resync (md1), a
// delayed one (md2), an inactive array without a [n/m] pair (md3), a check on an auto-read-only
// array (md4) and a reshape (md5). Some arrays end in a blank line and others run straight into
// the next header.
constexpr const char* kMdstat =
    "Personalities : [raid1] [raid6] [raid5] [raid4]\n"
    "md127 : active raid1 sdb1[1] sda1[0]\n"
    "      976630464 blocks super 1.2 [2/2] [UU]\n"
    "      bitmap: 0/8 pages [0KB], 65536KB chunk\n"
    "\n"
    "md0 : active raid5 sdd1[3](S) sdc1[2] sdb1[1] sda1[0](F)\n"
    "      1953260544 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [UU_]\n"
    "      [===>.................]  recovery = 17.5% (171136/976630272) finish=85.4min speed=152K/sec\n"
    "\n"
    "md1 : active raid1 sdf1[1] sde1[0]\n"
    "      1000 blocks [2/2] [UU]\n"
    "      [=>...................]  resync =  5.0% (50/1000) finish=1.0min speed=1K/sec\n"
    "md2 : active raid1 sdh1[1] sdg1[0]\n"
    "      2000 blocks [2/2] [UU]\n"
    "        resync=DELAYED\n"
    "md3 : inactive sdi[0](S)\n"
    "      1953514496 blocks super external:imsm\n"
    "md4 : active (auto-read-only) raid1 sdj[0]\n"
    "      3000 blocks [2/1] [U_]\n"
    "      [==>..]  check = 10.0% (300/3000) finish=1min speed=1K/sec\n"
    "md5 : active raid5 sdk[0] sdl[1] sdm[2]\n"
    "      4000 blocks [3/3] [UUU]\n"
    "      [==>..]  reshape = 10.0% (400/4000) finish=1min speed=1K/sec\n"
    "\n"
    "unused devices: <none>\n";

// Maps state to value for one device. The device is a variable label, but the state is a constant
// label of the descriptor, so it is read through m.desc. A device without samples gives an empty
// map.
std::map<std::string, double> States(const RecordingChannel& ch, const std::string& dev) {
  std::map<std::string, double> out;
  for (const auto& m : ch.Named("node_md_state"))
    if (m.label_values[0] == dev) out[m.desc->const_labels()[0].value] = m.value;
  return out;
}

// One gather serves the checks below. Comparing whole maps for md127 and md5 also shows that a
// device has exactly these five states.
TEST(Mdadm, ArraysWithTheirStatesDisksAndProgress) {
  FixtureTree tree(Entries{{"proc/mdstat", kMdstat}});
  auto c = NewMdadmCollector(EnvOf(tree.fs()));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  const std::map<std::string, double> active{
      {"active", 1}, {"inactive", 0}, {"recovering", 0}, {"resync", 0}, {"check", 0}};
  EXPECT_EQ(States(ch, "md127"), active);
  EXPECT_EQ(ch.Value("node_md_blocks", {"md127"}), 976630464);
  // Without a progress line the array counts as fully synced, so this equals the block total.
  EXPECT_EQ(ch.Value("node_md_blocks_synced", {"md127"}), 976630464);
  EXPECT_EQ(ch.Value("node_md_disks_required", {"md127"}), 2);

  // A running recovery replaces the active state, although the header line says active.
  EXPECT_EQ(States(ch, "md0")["recovering"], 1);
  EXPECT_EQ(States(ch, "md0")["active"], 0);
  // The first number of (171136/976630272). The disk counts below match [3/2], the (F) on sda1 and
  // the (S) on sdd1.
  EXPECT_EQ(ch.Value("node_md_blocks_synced", {"md0"}), 171136);
  EXPECT_EQ(ch.Value("node_md_disks", {"md0", "active"}), 2);
  EXPECT_EQ(ch.Value("node_md_disks", {"md0", "failed"}), 1);
  EXPECT_EQ(ch.Value("node_md_disks", {"md0", "spare"}), 1);
  EXPECT_EQ(ch.Value("node_md_disks_required", {"md0"}), 3);

  EXPECT_EQ(States(ch, "md1")["resync"], 1);
  EXPECT_EQ(ch.Value("node_md_blocks_synced", {"md1"}), 50);
  // A delayed resync has no progress numbers, yet still counts as resync.
  EXPECT_EQ(States(ch, "md2")["resync"], 1);
  EXPECT_EQ(ch.Value("node_md_blocks_synced", {"md2"}), 0);  // delayed
  EXPECT_EQ(States(ch, "md3")["inactive"], 1);
  EXPECT_EQ(ch.Value("node_md_disks", {"md3", "spare"}), 1);
  EXPECT_EQ(States(ch, "md4")["check"], 1);
  // Reshaping is none of the five states.
  EXPECT_EQ(States(ch, "md5"),
            (std::map<std::string, double>{
                {"active", 0}, {"inactive", 0}, {"recovering", 0}, {"resync", 0}, {"check", 0}}));
  EXPECT_EQ(HelpOf(ch, "node_md_disks"), "Number of active/failed/spare disks of device.");
  CheckedExposition(*c, "mdadm");
}

// A table without arrays succeeds with no metrics, a missing file gives the no-data error and a
// log entry, and a malformed table fails with a parse error before sending anything.
TEST(Mdadm, EmptyMissingAndMalformedTables) {
  FixtureTree empty(Entries{{"proc/mdstat", "Personalities : \nunused devices: <none>\n"}});
  auto c = NewMdadmCollector(EnvOf(empty.fs()));
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_THAT(ch.metrics(), IsEmpty());

  // The proc directory exists here but mdstat does not, so the gather has to detect the missing
  // file.
  FixtureTree none(Entries{{"proc/stat", ""}});
  auto logger = std::make_shared<log::MemoryLogger>();
  auto n = NewMdadmCollector(EnvOf(none.fs(), logger));
  auto st = (*n)->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));
  EXPECT_TRUE(logger->Contains("Not collecting mdstat, file does not exist"));

  // In order: a block count that is not a number, a header with no line after it, a header with
  // too few fields, a synced count that is not a number, and a progress line cut off before its
  // slash.
  for (const std::string bad :
       {"md0 : active raid1 sda[0]\n      x blocks [1/1] [U]\n", "md0 : active raid1 sda[0]\n",
        "md0 :\n      10 blocks\n",
        "md0 : active raid1 sda[0]\n      10 blocks [1/1] [U]\n      recovery = 1% (x/10)\n",
        "md0 : active raid1 sda[0]\n      10 blocks [1/1] [U]\n      recovery = 1% (1\n"}) {
    SCOPED_TRACE(bad);
    FixtureTree t(Entries{{"proc/mdstat", bad}});
    auto m = NewMdadmCollector(EnvOf(t.fs()));
    RecordingChannel out;
    auto r = (*m)->Update(out);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("error parsing mdstatus: "));
    EXPECT_THAT(out.metrics(), IsEmpty());
  }
}

// The digit after the point counts in steps of 1/10.24 of the unit, not in tenths: 1.5k is (1 + 5
// / 10.24) * 1024 = 1024 + 500 = 1524, not 1536. An empty want marks input that must fail, such as
// one past the 64-bit maximum, a fraction without a unit, or a minus sign in the unsigned form.
TEST(Bcache, Dehumanize) {
  struct Case {
    const char* in;
    std::optional<uint64_t> want;
  };
  for (const auto& tc : std::vector<Case>{{"123", 123},
                                          {"1.5k", 1524},
                                          {"2M", 2u << 20},
                                          {"0.0k", 0},
                                          {"18446744073709551615", UINT64_MAX},
                                          {"18446744073709551616", std::nullopt},
                                          {"20Y", std::nullopt},
                                          {"1.5", std::nullopt},
                                          {"abc", std::nullopt},
                                          {"", std::nullopt},
                                          {"-1k", std::nullopt}}) {
    SCOPED_TRACE(tc.in);
    auto v = dehumanizeUnsigned(tc.in);
    if (tc.want) {
      ASSERT_THAT(v, IsOk());
      EXPECT_EQ(*v, *tc.want);
    } else {
      EXPECT_FALSE(v.has_value());
    }
  }
  // By the same rule, 19.9k is 19456 + 900 = 20356; the sign is applied after the cast has dropped
  // any fraction.
  EXPECT_EQ(*dehumanizeSigned("-19.9k"), -static_cast<int64_t>((19 + 9 / 10.24) * 1024));
}

// Has no leading slash, as the fixture entries are written without one; the fault paths and
// expected errors below add it. The trailing slash lets file names be appended directly.
const std::string kSet = "sys/fs/bcache/deaddd54-c735-46d5-868e-f331c5fd7c74/";

// A cache set with two backing devices and one cache device. bdev1 has a single file, which
// exercises absent files, and bdevx has no number in its name, so the collector must ignore it.
// writeback_rate_debug mixes unit suffixes, signs and /sec endings.
Entries BcacheTree() {
  return {
      {kSet + "average_key_size", "0\n"},
      {kSet + "btree_cache_size", "0.0k\n"},
      {kSet + "cache_available_percent", "100\n"},
      {kSet + "congested", "0\n"},
      {kSet + "root_usage_percent", "0\n"},
      {kSet + "tree_depth", "0\n"},
      {kSet + "internal/active_journal_entries", "1\n"},
      {kSet + "internal/btree_nodes", "2\n"},
      {kSet + "internal/btree_read_average_duration_us", "1000\n"},
      {kSet + "internal/cache_read_races", "0\n"},
      {kSet + "bdev0/dirty_data", "1.5k\n"},
      {kSet + "bdev0/stats_total/bypassed", "0\n"},
      {kSet + "bdev0/stats_total/cache_hits", "289\n"},
      {kSet + "bdev0/stats_total/cache_misses", "1\n"},
      {kSet + "bdev0/stats_total/cache_readaheads", "0\n"},
      {kSet + "bdev0/writeback_rate_debug",
       "rate:\t\t1.1M/sec\ndirty:\t\t20.4G\ntarget:\t\t20.4G\nproportional:\t-1.0k\nintegral:\t0\n"
       "change:\t\t-2/sec\nnext io:\t-1255ms\n"},
      {kSet + "bdev1/stats_total/cache_readaheads", "13\n"},
      {kSet + "cache0/io_errors", "0\n"},
      {kSet + "cache0/metadata_written", "512\n"},
      {kSet + "cache0/written", "0\n"},
      {kSet + "cache0/priority_stats", "Unused:\t\t99%\nClean:\t0%\nMetadata:\t\t1%\nAverage:\t10\n"},
      {kSet + "bdevx/dirty_data", "1\n"},
  };
}

TEST(Bcache, CacheSetsWithBackingAndCacheDevices) {
  FixtureTree tree(BcacheTree());
  // Both runs share the tree and the expectations, except that the priority statistics appear when
  // the flag is set.
  for (bool priority : {false, true}) {
    SCOPED_TRACE(priority);
    auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
    // At the default the expensive priority file is never opened.
    if (!priority) fs->FailRead("/" + kSet + "cache0/priority_stats", EIO);
    auto c = NewBcacheCollectorWith(EnvOf(fs), priority);
    ASSERT_THAT(c, IsOk());
    RecordingChannel ch;
    ASSERT_THAT((*c)->Update(ch), IsOk());
    const std::string uuid = "deaddd54-c735-46d5-868e-f331c5fd7c74";
    EXPECT_EQ(ch.Value("node_bcache_btree_read_average_duration_seconds", {uuid}), 1000 * 1e-9);
    EXPECT_EQ(ch.Value("node_bcache_active_journal_entries", {uuid}), 1);
    // Taken from the dirty_data file; the dirty entry in writeback_rate_debug is 20.4G.
    EXPECT_EQ(ch.Value("node_bcache_dirty_data_bytes", {uuid, "bdev0"}), 1524);
    // 20.4G is 20 GiB plus 400 MiB, or 21894266880 bytes.
    EXPECT_EQ(ch.Value("node_bcache_dirty_target_bytes", {uuid, "bdev0"}),
              static_cast<double>(static_cast<uint64_t>((20 + 4 / 10.24) * 1073741824.0)));
    // The rate terms can be negative, so they need the signed conversion; the change below also
    // loses its /sec ending.
    EXPECT_EQ(ch.Value("node_bcache_writeback_rate_proportional_term", {uuid, "bdev0"}), -1024);
    EXPECT_EQ(ch.Value("node_bcache_writeback_change", {uuid, "bdev0"}), -2);
    EXPECT_EQ(ch.Value("node_bcache_cache_hits_total", {uuid, "bdev0"}), 289);
    // A zero readahead total is left out; a missing file reads as 0.
    EXPECT_EQ(ch.Value("node_bcache_cache_readaheads_total", {uuid, "bdev0"}), std::nullopt);
    EXPECT_EQ(ch.Value("node_bcache_cache_readaheads_total", {uuid, "bdev1"}), 13);
    EXPECT_EQ(ch.Value("node_bcache_dirty_data_bytes", {uuid, "bdev1"}), 0);
    EXPECT_EQ(ch.Value("node_bcache_dirty_data_bytes", {uuid, "bdevx"}), std::nullopt);
    EXPECT_EQ(ch.Value("node_bcache_metadata_written_bytes_total", {uuid, "cache0"}), 512);
    EXPECT_EQ(ch.Value("node_bcache_priority_stats_unused_percent", {uuid, "cache0"}),
              priority ? std::optional<double>(99) : std::nullopt);
    EXPECT_EQ(ch.Value("node_bcache_priority_stats_metadata_percent", {uuid, "cache0"}),
              priority ? std::optional<double>(1) : std::nullopt);
    EXPECT_EQ(TypeOf(ch, "node_bcache_cache_read_races_total"), "counter");
    EXPECT_EQ(HelpOf(ch, "node_bcache_writeback_rate_integral_term"),
              "Current result of integral controller, part of writeback rate");
    CheckedExposition(*c, "bcache");
  }
}

// Having no cache set is a success without metrics, unlike the no-data error mdadm gives for a
// missing file. A file that exists but cannot be read or parsed fails the gather.
TEST(Bcache, NoCacheSetAndReadFailures) {
  FixtureTree none(Entries{{"sys/class", "", false, true}});
  auto c = NewBcacheCollectorWith(EnvOf(none.fs()), false);
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_THAT(ch.metrics(), IsEmpty());

  FixtureTree tree(BcacheTree());
  auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
  // Denied access must be an error, whereas an absent dirty_data file reads as 0, as for bdev1
  // above.
  fs->FailRead("/" + kSet + "bdev0/dirty_data", EACCES);
  auto f = NewBcacheCollectorWith(EnvOf(fs), false);
  EXPECT_THAT((*f)->Update(ch),
              HasError("failed to retrieve bcache stats: failed to read: /" + kSet + "bdev0/dirty_data"));
  // The rest of the tree is readable, so an empty channel shows that nothing is sent ahead of the
  // failure.
  EXPECT_THAT(ch.metrics(), IsEmpty());

  // Overrides the valid tree_depth with text that is not a number. This run uses the tree's own
  // file system, so the read fault set above does not apply.
  tree.Add({kSet + "tree_depth", "deep\n"});
  auto g = NewBcacheCollectorWith(EnvOf(tree.fs()), false);
  auto st = (*g)->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("tree_depth"));
  EXPECT_THAT(ch.metrics(), IsEmpty());
}

}  // namespace
}  // namespace zavo::collector::storage
