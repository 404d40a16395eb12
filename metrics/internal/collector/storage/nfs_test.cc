// The nfs and nfsd collectors on fixture files: every series of a full file, absent lines as zeros, and
// the line-shape errors.
#include <cerrno>

#include "metrics/internal/collector/storage/nfs.h"
#include "metrics/internal/collector/storage/nfsd.h"
#include "metrics/internal/collector/testing/storage.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds a line whose announced count is right: Counted("proc3", 3) gives "proc3 3 1 2 3". A
// parser that rejects such a line does so for its length, not for a mismatch. With first = 0 each
// value equals its zero-based position.
std::string Counted(const std::string& name, int n, int first = 1) {
  std::string s = name + " " + std::to_string(n);
  for (int i = 0; i < n; ++i) s += " " + std::to_string(first + i);
  return s + "\n";
}

// Keeps the collector and logger along with the result, so a test can inspect the log or gather
// again after Gather has returned.
struct Run {
  Status status;
  RecordingChannel ch;
  std::shared_ptr<log::MemoryLogger> logger = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<Collector> collector;
};

// Runs one Update against a tree that holds a single file. Passing a different path, such as
// "proc/stat", is how the tests produce a missing statistics file. The status is stored and not
// checked here, because some callers expect a failure.
template <typename Factory>
std::unique_ptr<Run> Gather(Factory factory, const std::string& file, const std::string& text) {
  FixtureTree tree(Entries{{file, text}});
  auto run = std::make_unique<Run>();
  auto c = factory(EnvOf(tree.fs(), run->logger));
  EXPECT_TRUE(c.has_value());
  run->collector = *c;
  run->status = (*c)->Update(run->ch);
  return run;
}

TEST(Nfs, CurrentKernelFile) {
  std::string proc4 = "proc4 48";
  // Each counter equals its one-based position except the 45th and 46th, which are 7 and 9. These
  // two values show whether the parser exchanged GetDeviceInfo and LayoutGet.
  for (int i = 1; i <= 48; ++i) proc4 += " " + std::to_string(i == 45 ? 7 : i == 46 ? 9 : i);
  auto r = Gather(NewNfsCollector, "proc/net/rpc/nfs",
                  "net 10 4 6 2\nrpc 100 3 1\n" + Counted("proc3", 22) + proc4 + "\n");
  ASSERT_THAT(r->status, IsOk());
  // 2 packet series, 4 single counters and 18 + 22 + 59 procedures make 105; the 18 are present
  // although the file has no proc2 line.
  EXPECT_EQ(r->ch.metrics().size(), 105u);
  EXPECT_EQ(r->ch.Value("node_nfs_packets_total", {"udp"}), 4);
  EXPECT_EQ(r->ch.Value("node_nfs_packets_total", {"tcp"}), 6);
  EXPECT_EQ(r->ch.Value("node_nfs_connections_total"), 2);
  EXPECT_EQ(r->ch.Value("node_nfs_rpcs_total"), 100);
  EXPECT_EQ(r->ch.Value("node_nfs_rpc_retransmissions_total"), 3);
  EXPECT_EQ(r->ch.Value("node_nfs_rpc_authentication_refreshes_total"), 1);
  EXPECT_EQ(r->ch.Value("node_nfs_requests_total", {"2", "GetAttr"}), 0);  // no proc2 line
  // The first value after the count is 1; reading the count by mistake would give 22.
  EXPECT_EQ(r->ch.Value("node_nfs_requests_total", {"3", "Null"}), 1);
  EXPECT_EQ(r->ch.Value("node_nfs_requests_total", {"3", "Commit"}), 22);
  EXPECT_EQ(r->ch.Value("node_nfs_requests_total", {"4", "GetDeviceInfo"}), 7);
  EXPECT_EQ(r->ch.Value("node_nfs_requests_total", {"4", "LayoutGet"}), 9);
  EXPECT_EQ(r->ch.Value("node_nfs_requests_total", {"4", "Getattr"}), 19);
  EXPECT_EQ(r->ch.Value("node_nfs_requests_total", {"4", "Clone"}), 0);  // past the announced 48
  // LayoutCommit is entry 46 and takes the 47th counter, so the exchange does not shift what
  // follows it.
  EXPECT_EQ(r->ch.Value("node_nfs_requests_total", {"4", "LayoutCommit"}), 47);
  EXPECT_EQ(LabelNamesOf(r->ch, "node_nfs_packets_total"), std::vector<std::string>{"protocol"});
  EXPECT_EQ(HelpOf(r->ch, "node_nfs_requests_total"), "Number of NFS procedures invoked.");
  CheckedExposition(r->collector, "nfs");
}

// Each case puts a valid net line before the bad one, so the empty channel shows that counters
// already parsed are not sent when a later line fails.
TEST(Nfs, MalformedFilesFailAndSendNothing) {
  struct Case {
    std::string text, error;
  };
  // The proc3 and proc2 cases have a matching count but too few counters, while "proc4 5 1 2" has
  // a count that disagrees with its two values. The last case exceeds 18446744073709551615, the
  // largest 64-bit unsigned number.
  const std::vector<Case> cases = {
      {Counted("proc3", 21),
       "failed to retrieve nfs stats: errors parsing NFS metric line: invalid V3Stats line \"[21 1 2 3 4 5 6 "
       "7 8 9 "
       "10 11 12 13 14 15 16 17 18 19 20 21]\""},
      {"proc4ops 1 2\n", "failed to retrieve nfs stats: unknown NFS metric line \"proc4ops\""},
      {"net 1 2 3\n",
       "failed to retrieve nfs stats: errors parsing NFS metric line: invalid Network line \"[1 2 3]\""},
      {"rpc 1 x 3\n",
       "failed to retrieve nfs stats: error parsing NFS metric line: parsing \"x\": invalid syntax"},
      {"rpc\n", "failed to retrieve nfs stats: invalid NFS metric line \"rpc\""},
      {"proc2 3 1 2 3\n",
       "failed to retrieve nfs stats: errors parsing NFS metric line: invalid V2Stats line \"[3 1 2 3]\""},
      {"proc4 5 1 2\n",
       "failed to retrieve nfs stats: errors parsing NFS metric line: invalid ClientV4Stats line \"[5 1 "
       "2]\""},
      {"rpc 1 2 99999999999999999999\n",
       "failed to retrieve nfs stats: error parsing NFS metric line: parsing \"99999999999999999999\": value "
       "out of range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = Gather(NewNfsCollector, "proc/net/rpc/nfs", "net 1 1 1 1\n" + tc.text);
    EXPECT_THAT(r->status, HasError(tc.error));
    EXPECT_THAT(r->ch.metrics(), IsEmpty());
  }
  // The tree has no net/rpc/nfs file, which must give the no-data error and a log entry instead of
  // a read failure.
  auto none = Gather(NewNfsCollector, "proc/stat", "");
  ASSERT_FALSE(none->status.has_value());
  EXPECT_TRUE(IsNoDataError(none->status.error()));
  EXPECT_TRUE(none->logger->Contains("Not collecting NFS metrics"));
}

// The proc2 and proc3 values equal their zero-based positions, so an expected value also names the
// entry it came from. There is no "ra" line, which lets the test check that absent lines read as
// zeros; the proc4ops line is added by the test.
constexpr const char* kNfsdFile =
    "rc 1 2 3\n"
    "fh 4 0 0 0 0\n"
    "io 5 6\n"
    "th 8 0 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000\n"
    "net 10 4 6 2\n"
    "rpc 20 1 2 3 4\n"
    "proc2 18 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"
    "proc3 22 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n"
    "proc4 2 7 8\n"
    "wdeleg_getattr 12\n";

TEST(Nfsd, FullFile) {
  // Gives 40 counters: 0, 0, 0, 5 and then 4 to 39. From position 4 on each value equals its
  // position, and the 5 at position 3 marks Access.
  std::string ops = "proc4ops 40 0 0 0 5";
  for (int i = 4; i < 40; ++i) ops += " " + std::to_string(i);
  auto r = Gather(NewNFSdCollector, "proc/net/rpc/nfsd", std::string(kNfsdFile) + ops + "\n");
  ASSERT_THAT(r->status, IsOk());
  EXPECT_EQ(r->ch.metrics().size(), 90u);
  EXPECT_EQ(r->ch.Value("node_nfsd_reply_cache_nocache_total"), 3);
  // The escaped bytes are the UTF-8 form of a single ellipsis character, not three dots.
  EXPECT_EQ(HelpOf(r->ch, "node_nfsd_reply_cache_nocache_total"),
            "Total number of NFSd Reply Cache non-idempotent operations (rename/delete/\xE2\x80\xA6).");
  EXPECT_EQ(r->ch.Value("node_nfsd_file_handles_stale_total"), 4);
  EXPECT_EQ(r->ch.Value("node_nfsd_server_threads"), 8);
  EXPECT_EQ(TypeOf(r->ch, "node_nfsd_server_threads"), "gauge");
  EXPECT_EQ(r->ch.Value("node_nfsd_read_ahead_cache_size_blocks"), 0);  // no "ra" line
  EXPECT_EQ(r->ch.Value("node_nfsd_read_ahead_cache_not_found_total"), 0);
  EXPECT_EQ(r->ch.Value("node_nfsd_packets_total", {"tcp"}), 6);
  // The rpc line is "20 1 2 3 4": cInt must be its last number, and the server total below its
  // first.
  EXPECT_EQ(r->ch.Value("node_nfsd_rpc_errors_total", {"cInt"}), 4);
  EXPECT_EQ(r->ch.Value("node_nfsd_server_rpcs_total"), 20);
  // No value at all means the series is not sent, unlike the client collector, which does send
  // Null.
  EXPECT_EQ(r->ch.Value("node_nfsd_requests_total", {"2", "Null"}), std::nullopt);
  EXPECT_EQ(r->ch.Value("node_nfsd_requests_total", {"2", "FsStat"}), 17);
  EXPECT_EQ(r->ch.Value("node_nfsd_requests_total", {"3", "Commit"}), 21);
  EXPECT_EQ(r->ch.Value("node_nfsd_requests_total", {"4", "Access"}), 5);
  EXPECT_EQ(r->ch.Value("node_nfsd_requests_total", {"4", "PutRootFH"}), std::nullopt);
  EXPECT_EQ(r->ch.Value("node_nfsd_requests_total", {"4", "RelLockOwner"}), 39);
  // Comes from the separate wdeleg_getattr line, not from a position in proc4ops.
  EXPECT_EQ(r->ch.Value("node_nfsd_requests_total", {"4", "WdelegGetattr"}), 12);
  CheckedExposition(r->collector, "nfsd");

  // A list of 39 counters, 0 to 38, is still accepted. Write is at position 38 and reads 38, while
  // RelLockOwner at position 39 has no counter and reads 0. The malformed cases below show that 38
  // counters are refused.
  auto short_ops = Gather(NewNFSdCollector, "proc/net/rpc/nfsd", Counted("proc4ops", 39, 0));
  ASSERT_THAT(short_ops->status, IsOk());
  EXPECT_EQ(short_ops->ch.Value("node_nfsd_requests_total", {"4", "RelLockOwner"}), 0);
  EXPECT_EQ(short_ops->ch.Value("node_nfsd_requests_total", {"4", "Write"}), 38);
}

TEST(Nfsd, MalformedFilesFailAndSendNothing) {
  struct Case {
    std::string text, error;
  };
  // "proc4 3 1 2 3" fails although its count agrees, whereas the full file's "proc4 2 7 8" passes;
  // the client parser has no such limit on its proc4 line. "th 8" and "io" stop at the field
  // count, so their errors quote the raw line and not a number list.
  const std::vector<Case> cases = {
      {"fh 1 2 3 4\n",
       "failed to retrieve nfsd stats: errors parsing NFSd metric line: invalid FileHandles, line \"[1 2 3 "
       "4]\""},
      {Counted("proc4ops", 38),
       "failed to retrieve nfsd stats: errors parsing NFSd metric line: invalid V4Ops line "},
      {"th 8\n", "failed to retrieve nfsd stats: invalid NFSd th metric line \"th 8\""},
      {"th x 0 0.1\n",
       "failed to retrieve nfsd stats: error parsing NFSd metric line: parsing \"x\": invalid syntax"},
      {"pool 1 2\n", "failed to retrieve nfsd stats: unknown NFSd metric line \"pool\""},
      {"proc4 3 1 2 3\n",
       "failed to retrieve nfsd stats: errors parsing NFSd metric line: invalid V4Stats line \"[3 1 2 3]\""},
      {"io\n", "failed to retrieve nfsd stats: invalid NFSd metric line \"io\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = Gather(NewNFSdCollector, "proc/net/rpc/nfsd", "rc 1 2 3\n" + tc.text);
    ASSERT_FALSE(r->status.has_value());
    // A substring match, because the expected text of the proc4ops case stops before the list of
    // numbers.
    EXPECT_THAT(r->status.error().message(), HasSubstr(tc.error));
    EXPECT_THAT(r->ch.metrics(), IsEmpty());
  }
  auto none = Gather(NewNFSdCollector, "proc/stat", "");
  ASSERT_FALSE(none->status.has_value());
  EXPECT_TRUE(IsNoDataError(none->status.error()));
}

}  // namespace
}  // namespace zavo::collector::storage
