// The zfs collector on fixture trees of kstat files.
#include "metrics/internal/collector/storage/zfs.h"

#include <cerrno>

#include "metrics/internal/collector/testing/storage.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Relative to the fixture's root, without a leading slash; the fault injection further down adds
// one to get the absolute path.
const std::string kZ = "proc/spl/kstat/zfs/";
// A line of numbers and then the column header, as the parsers meet them; it also proves that the
// first line is skipped.
constexpr const char* kKstatHead =
    "6 1 0x01 91 4368 5266997922 97951858082072\nname                            type data\n";

// One row or file per rule: a signed value, a text value, a row that is too short, a field name
// with a dash, a dataset name with a blank, one that is a single letter, and a pool whose state is
// not in the known list. pool2 has only a state file, so its missing io and objset files must not
// matter.
Entries Pool() {
  return {
      {kZ + "arcstats", std::string(kKstatHead) + "hits                            4    123\n"
                                                  "p                               3    -5\n"
                                                  "name_str                        7    text\n"
                                                  "short 4\n"},
      {kZ + "fm", std::string(kKstatHead) + "erpt-dropped                    4    18\n"},
      {kZ + "pool1/io",
       "12 3 0x00 1 80 2225326830828 32953476980628\n"
       "nread    nwritten reads    writes   wtime    wlentime wupdate  rtime    rlentime rupdate  wcnt     "
       "rcnt\n"
       "1884160  3206144  22       132      7155162  104112268 32953476980628 1230519 10436700 "
       "32953476980629 0 0\n"},
      {kZ + "pool1/objset-0x36",
       "49 1 0x01 7 2160 5214787391 74985931356512\nname                            type data\n"
       "dataset_name                    7    pool1/my data\n"
       "writes                          4    409570\n"
       "nwritten                        4    2325\n"},
      {kZ + "pool1/objset-0x37",
       "49 1 0x01 7 2160 5214787391 74985931356512\nname                            type data\n"
       "dataset_name                    7    d\n"
       "reads                           4    7\n"},
      {kZ + "pool1/state", "ONLINE\n"},
      {kZ + "pool2/state", "RESILVERING\n"},
  };
}

// Runs a full gather and checks names, types, help texts and labels. Most files of the module
// table are missing from the fixture, so success also shows that they are skipped.
TEST(ZFS, ModuleAndPoolStatistics) {
  FixtureTree tree(Pool());
  auto logger = std::make_shared<log::MemoryLogger>();
  auto c = NewZFSCollector(EnvOf(tree.fs(), logger));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_zfs_arc_hits"), 123);
  EXPECT_EQ(TypeOf(ch, "node_zfs_arc_hits"), "untyped");
  EXPECT_EQ(HelpOf(ch, "node_zfs_arc_hits"), "kstat.zfs.misc.arcstats.hits");
  EXPECT_EQ(ch.Value("node_zfs_arc_p"), -5);
  // Type 7 is text, so the row yields no sample and no error.
  EXPECT_THAT(ch.Named("node_zfs_arc_name_str"), IsEmpty());
  EXPECT_EQ(ch.Value("node_zfs_fm_erpt_dropped"), 18);
  EXPECT_EQ(ch.Value("node_zfs_zpool_nread", {"pool1"}), 1884160);
  EXPECT_EQ(HelpOf(ch, "node_zfs_zpool_nread"), "kstat.zfs.misc.io.nread");
  // The value differs by one from the wupdate column, so a shifted column would be noticed. It is
  // far below 2^53, which makes the comparison of doubles exact.
  EXPECT_EQ(ch.Value("node_zfs_zpool_rupdate", {"pool1"}), 32953476980629);
  EXPECT_EQ(ch.Value("node_zfs_zpool_dataset_writes", {"pool1", "pool1/my data"}), 409570);
  EXPECT_EQ(HelpOf(ch, "node_zfs_zpool_dataset_writes"), "kstat.zfs.misc.objset.writes");
  // A dataset whose name also occurs earlier in its line keeps just its name.
  EXPECT_EQ(ch.Value("node_zfs_zpool_dataset_reads", {"pool1", "d"}), 7);
  EXPECT_EQ(ch.Value("node_zfs_zpool_state", {"pool1", "online"}), 1);
  EXPECT_EQ(ch.Value("node_zfs_zpool_state", {"pool1", "faulted"}), 0);
  // Two pools with seven states each.
  EXPECT_EQ(ch.Named("node_zfs_zpool_state").size(), 14u);
  // RESILVERING matches none of the states, so all seven samples of pool2 must be 0 while still
  // being present.
  double sum = 0;
  for (const auto& m : ch.Named("node_zfs_zpool_state"))
    if (m.label_values[0] == "pool2") sum += m.value;
  EXPECT_EQ(sum, 0);
  // Files of older modules that are absent are skipped.
  EXPECT_TRUE(logger->Contains("ZFS / ZFS statistics are not available"));
  CheckedExposition(*c, "zfs");
}

TEST(ZFS, AbsentModuleAndStateFiles) {
  // The tree has a proc directory but no kstat directory, which is the case of a module that is
  // not loaded.
  FixtureTree none(Entries{{"proc/stat", ""}});
  auto c = NewZFSCollector(EnvOf(none.fs()));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  auto st = (*c)->Update(ch);
  ASSERT_FALSE(st.has_value());
  // The kind of error matters here: absence must be reported as no data, not as a failed gather.
  EXPECT_TRUE(IsNoDataError(st.error()));

  // An empty io file has no column row and passes without samples, which lets the gather reach the
  // search for state files.
  FixtureTree nostate(Entries{{kZ + "pool1/io", ""}});
  auto logger = std::make_shared<log::MemoryLogger>();
  auto n = NewZFSCollector(EnvOf(nostate.fs(), logger));
  ASSERT_THAT((*n)->Update(ch), IsOk());
  EXPECT_TRUE(logger->Contains("No pool state files found"));
}

// Each entry puts one bad file into a tree of its own. The other module files are then absent and
// skipped, so the reported error can only come from that file.
TEST(ZFS, MalformedFilesFailTheGather) {
  struct Case {
    std::string file, text, error;
  };
  // The expected texts are parts of the message. The row "1 2 3" ends before the fourth column,
  // hence the error names writes. In the headerless objset case pool and dataset are still empty,
  // which leaves three blanks in a row. The name of 70000 characters is above the 65536 allowed
  // for a line.
  const std::vector<Case> cases = {
      {kZ + "arcstats", std::string(kKstatHead) + "hits 4 -5\n",
       "could not parse expected unsigned integer value for \"kstat.zfs.misc.arcstats.hits\": parsing "
       "\"-5\": invalid syntax"},
      {kZ + "arcstats", std::string(kKstatHead) + "p 3 x\n",
       "could not parse expected signed integer value for \"kstat.zfs.misc.arcstats.p\""},
      {kZ + "arcstats", "hits 4 5\n", "did not parse a single \"arcstats\" metric"},
      {kZ + "p/io",
       "nread nwritten reads writes wtime wlentime wupdate rtime rlentime rupdate wcnt rcnt\n1 2 3\n",
       "could not parse expected integer value for \"kstat.zfs.misc.io.writes\""},
      {kZ + "p/objset-1", "name type data\ndataset_name 7 p/x\nwrites 4 w\n",
       "could not parse expected integer value for \"kstat.zfs.misc.objset.writes\""},
      {kZ + "p/objset-1", "dataset_name 7 p/x\n", "did not parse a single   metric"},
      {kZ + "arcstats", std::string(kKstatHead) + std::string(70000, 'x') + " 4 1\n",
       "kstat line longer than"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    FixtureTree tree(Entries{{tc.file, tc.text}});
    auto c = NewZFSCollector(EnvOf(tree.fs()));
    RecordingChannel ch;
    auto st = (*c)->Update(ch);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr(tc.error));
  }
  // A pool file that cannot be read fails the gather with the "not available" value.
  FixtureTree tree(Pool());
  // Wraps the complete fixture so that a single read fails while the file is still found by the
  // glob.
  auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
  fs->FailRead("/" + kZ + "pool1/io", EIO);
  auto c = NewZFSCollector(EnvOf(fs));
  RecordingChannel ch;
  // The same value that makes Update skip a module file ends the gather when it comes from a pool
  // file.
  EXPECT_THAT((*c)->Update(ch), HasError("ZFS / ZFS statistics are not available"));
}

}  // namespace
}  // namespace zavo::collector::storage
