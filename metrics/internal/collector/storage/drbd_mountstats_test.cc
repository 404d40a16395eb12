// The drbd and mountstats collectors, both disabled by default, built directly as their enable settings
// would build them.
#include <cerrno>

#include "metrics/internal/collector/storage/drbd.h"
#include "metrics/internal/collector/storage/mountstats.h"
#include "metrics/internal/collector/testing/storage.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fixture has header words before the first device, one device with a peer and one without.
// Each sample must carry the device named last before it, so "al:3" in the header goes to
// "unknown" and the later "al:4" to drbd0.
TEST(DRBD, DevicesRolesAndCounters) {
  FixtureTree tree(Entries{{"proc/drbd",
                            "version: 8.4.11 (api:1/proto:86-101)\nsrcversion: 1\nal:3\n"
                            " 0: cs:Connected ro:Primary/Secondary ds:UpToDate/Inconsistent C r-----\n"
                            "    ns:10 nr:10 dw:2 dr:3 al:4 bm:5 lo:6 pe:7 ua:8 ap:9 ep:1 wo:f oos:11\n"
                            " 1: cs:StandAlone ro:Secondary ds:Diskless\n"}});
  auto logger = std::make_shared<log::MemoryLogger>();
  auto c = newDRBDCollector(EnvOf(tree.fs(), logger));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_drbd_activitylog_writes_total", {"unknown"}), 3);
  EXPECT_EQ(ch.Value("node_drbd_connected", {"drbd0"}), 1);
  EXPECT_EQ(ch.Value("node_drbd_node_role_is_primary", {"drbd0", "local"}), 1);
  // The part after the slash is judged by the same word as the part before it: "Primary/Secondary"
  // gives 1 for local and 0 for remote.
  EXPECT_EQ(ch.Value("node_drbd_node_role_is_primary", {"drbd0", "remote"}), 0);
  EXPECT_EQ(ch.Value("node_drbd_disk_state_is_up_to_date", {"drbd0", "local"}), 1);
  EXPECT_EQ(ch.Value("node_drbd_disk_state_is_up_to_date", {"drbd0", "remote"}), 0);
  // The file counts in KiB here, so 10 becomes 10 * 1024 bytes.
  EXPECT_EQ(ch.Value("node_drbd_network_sent_bytes_total", {"drbd0"}), 10240);
  EXPECT_EQ(ch.Value("node_drbd_network_received_bytes_total", {"drbd0"}), 10);
  EXPECT_EQ(ch.Value("node_drbd_out_of_sync_bytes", {"drbd0"}), 11 * 1024);
  EXPECT_EQ(TypeOf(ch, "node_drbd_remote_pending"), "gauge");
  EXPECT_EQ(ch.Value("node_drbd_connected", {"drbd1"}), 0);
  // No peer in the value: the local series only.
  EXPECT_EQ(ch.Value("node_drbd_node_role_is_primary", {"drbd1", "local"}), 0);
  // An absent series differs from a value of 0, which would claim that a peer exists and is not
  // primary.
  EXPECT_EQ(ch.Value("node_drbd_node_role_is_primary", {"drbd1", "remote"}), std::nullopt);
  // Raised by words such as "wo:f", a well-formed pair with a key in neither table.
  EXPECT_TRUE(logger->Contains("unhandled key-value pair"));
  // Raised by words without exactly one colon, such as "C" or "(api:1/proto:86-101)".
  EXPECT_TRUE(logger->Contains("skipping invalid key:value pair"));
  CheckedExposition(*c, "drbd");
}

// A missing status file must give the no-data error, while a file with a bad number must give a
// failure after whatever was already sent.
TEST(DRBD, MissingFileAndBadNumbers) {
  FixtureTree none(Entries{{"proc/stat", ""}});
  auto c = newDRBDCollector(EnvOf(none.fs()));
  RecordingChannel ch;
  auto st = (*c)->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));

  FixtureTree bad(Entries{{"proc/drbd", " 0: ns:10 nr:x dw:1\n"}});
  auto b = newDRBDCollector(EnvOf(bad.fs()));
  RecordingChannel out;
  EXPECT_FALSE((*b)->Update(out).has_value());
  EXPECT_EQ(out.Value("node_drbd_network_sent_bytes_total", {"drbd0"}), 10240);  // sent before the failure
  // Only "ns" was sent: reading stops at "nr:x", so the valid "dw:1" after it is never reached.
  EXPECT_EQ(out.metrics().size(), 1u);
}

// Two mounts that are not NFS, two NFS mounts of the same export over tcp, and one over udp. The
// udp transport line has ten numbers and the tcp one thirteen, since udp leaves out the two
// connection values and the idle time. The first idle time is 2^53 + 5.
const char* kMountStats =
    "device rootfs mounted on / with fstype rootfs\n"
    "device sysfs mounted on /sys with fstype sysfs\n"
    "device 192.168.1.1:/srv mounted on /mnt/nfs with fstype nfs4 statvers=1.1\n"
    "\topts:\trw,vers=4.1\n"
    "\tage:\t13968\n"
    "\tcaps:\tcaps=0xfbffdf,wtmult=512\n"
    "\tevents:\t52 226 0 0 1 13 398 0 0 331 0 47 0 0 77 0 0 77 99 1 2 3 4 5 6 7 8\n"
    "\tbytes:\t1207640230 0 0 0 1210214218 0 295483 0\n"
    "\tRPC iostats version: 1.0  p/v: 100003/4 (nfs)\n"
    "\txprt:\ttcp 832 0 1 0 9007199254740997 6428 6428 0 12154 0 24 26 5726\n"
    "\tper-op statistics\n"
    "\t        NULL: 0 0 0 0 0 0 0 0\n"
    "\t        READ: 1298 1298 0 207680 1210292152 1500 79386 79407 0\n"
    "\n"
    "device 192.168.1.1:/srv mounted on /mnt/again with fstype nfs4 statvers=1.1\n"
    "\tage:\t1\n"
    "\txprt:\ttcp 832 0 1 0 11 6428 6428 0 12154 0 24 26 5726\n"
    "\n"
    "device srv2:/x mounted on /mnt/udp with fstype nfs statvers=1.1\n"
    "\tage:\t5\n"
    "\txprt:\tudp 832 0 6428 6428 0 12154 0 24 26 5726\n"
    "\n";

// Lists the same five mounts in the same order. The mount address label comes from the "addr"
// option, which the udp mount lacks.
const char* kMountInfo =
    "1 0 0:1 / / rw - rootfs rootfs rw\n"
    "2 1 0:2 / /sys rw - sysfs sysfs rw\n"
    "3 1 0:3 / /mnt/nfs rw - nfs4 192.168.1.1:/srv rw,vers=4.1,addr=192.168.1.1,clientaddr=192.168.1.5\n"
    "4 1 0:4 / /mnt/again rw - nfs4 192.168.1.1:/srv rw,vers=4.1,addr=192.168.1.1\n"
    "5 1 0:5 / /mnt/udp rw - nfs srv2:/x rw,vers=3\n";

// proc/self is a link to "4242" and the two files exist only under that directory, so the
// collector has to resolve the link to find them. The parameters let a test replace either file
// alone.
Entries MountStatsTree(const std::string& stats = kMountStats, const std::string& info = kMountInfo) {
  return {{"proc/self", "4242", true}, {"proc/4242/mountstats", stats}, {"proc/4242/mountinfo", info}};
}

// Checks that each number lands in the right metric with the right unit, and that two mounts with
// equal labels do not yield the same series twice.
TEST(MountStats, NfsMountsTheirOperationsAndDuplicates) {
  FixtureTree tree(MountStatsTree());
  auto logger = std::make_shared<log::MemoryLogger>();
  auto c = NewMountStatsCollector(EnvOf(tree.fs(), logger));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // Export, protocol and mount address. The mounts at /mnt/nfs and /mnt/again share all three, and
  // the mount point is not a label, so only the first can be sent.
  const std::vector<std::string> base{"192.168.1.1:/srv", "tcp", "192.168.1.1"};
  EXPECT_EQ(ch.Value("node_mountstats_nfs_age_seconds_total", base), 13968);
  EXPECT_EQ(ch.Named("node_mountstats_nfs_age_seconds_total").size(), 2u);  // the second mount is a duplicate
  EXPECT_TRUE(logger->Contains("Skipping duplicate device entry"));
  // The fifth number of the "bytes" line; the first, 1207640230, is a different count and must not
  // be taken for it.
  EXPECT_EQ(ch.Value("node_mountstats_nfs_total_read_bytes_total", base), 1210214218);
  EXPECT_EQ(ch.Value("node_mountstats_nfs_transport_idle_time_seconds", base), 5);  // modulo 2^53
  EXPECT_EQ(ch.Value("node_mountstats_nfs_transport_maximum_rpc_slots", base), 24);
  EXPECT_EQ(ch.Value("node_mountstats_nfs_transport_pending_queue_total", base), 5726);
  auto op = base;
  op.push_back("READ");
  // The sixth number of the READ line is 1500 milliseconds, sent as 1.5 seconds.
  EXPECT_EQ(ch.Value("node_mountstats_nfs_operations_queue_time_seconds_total", op), 1.5);
  EXPECT_EQ(ch.Value("node_mountstats_nfs_operations_received_bytes_total", op), 1210292152);
  EXPECT_EQ(ch.Value("node_mountstats_nfs_event_vfs_file_release_total", base), 77);
  // The 99 in nineteenth place is the skipped value. The numbers after it run from 1 to 8, so a
  // parser that is off by one place would show here and in the last event below.
  EXPECT_EQ(ch.Value("node_mountstats_nfs_event_truncation_total", base), 1);  // congestion wait skipped
  EXPECT_EQ(ch.Value("node_mountstats_nfs_event_pnfs_write_total", base), 8);
  // udp: no connections, no idle time; no "addr" option: empty mountaddr.
  const std::vector<std::string> udp{"srv2:/x", "udp", ""};
  EXPECT_EQ(ch.Value("node_mountstats_nfs_transport_connect_total", udp), 0);
  EXPECT_EQ(ch.Value("node_mountstats_nfs_transport_idle_time_seconds", udp), 0);
  // The udp line has no idle time before its send count. If it were read with the tcp layout, the
  // values from here on would be shifted.
  EXPECT_EQ(ch.Value("node_mountstats_nfs_transport_sends_total", udp), 6428);
  EXPECT_EQ(ch.Value("node_mountstats_nfs_transport_maximum_rpc_slots", udp), 24);
  EXPECT_EQ(HelpOf(ch, "node_mountstats_nfs_read_pages_total"),
            HelpOf(ch, "node_mountstats_nfs_event_vfs_read_page_total"));
  CheckedExposition(*c, "mountstats");
}

// A host without NFS mounts is a success with no samples, not a no-data error. Broken input must
// fail without sending anything.
TEST(MountStats, NoNfsMountIsAnEmptySuccessAndBrokenFilesFail) {
  FixtureTree plain(MountStatsTree("device rootfs mounted on / with fstype rootfs\n",
                                   "1 0 0:1 / / rw - rootfs rootfs rw\n"));
  auto c = NewMountStatsCollector(EnvOf(plain.fs()));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  EXPECT_THAT(ch.metrics(), IsEmpty());

  struct Case {
    std::string stats, error;
  };
  // Each entry breaks one kind of line: a wrong device line, statistics on a file system other
  // than NFS, too few numbers on the bytes, events, transport and operation lines, and an age that
  // is not a number.
  const std::vector<Case> cases = {
      {"device x mounted on\n", "failed to parse mountstats: Error Parsing File: Invalid device"},
      {"device x mounted on /y with fstype ext4 statvers=1.1\n",
       "failed to parse mountstats: Error Parsing File: Cannot parse MountStats for \"ext4\""},
      {"device x mounted on /y with fstype nfs statvers=1.1\n\tbytes:\t1 2 3\n", "invalid NFS bytes line"},
      {"device x mounted on /y with fstype nfs statvers=1.1\n\tevents:\t1 2\n", "invalid NFS events line"},
      {"device x mounted on /y with fstype nfs statvers=1.1\n\txprt:\ttcp 1 2\n",
       "invalid NFS transport line"},
      {"device x mounted on /y with fstype nfs statvers=1.1\n\tage:\tx\n", "malformed mountstats line"},
      {"device x mounted on /y with fstype nfs statvers=1.1\n\tper-op statistics\n\tREAD: 1 2\n",
       "invalid NFS operation line"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stats);
    FixtureTree t(MountStatsTree(tc.stats));
    auto m = NewMountStatsCollector(EnvOf(t.fs()));
    // The statistics are read by Update, so the factory succeeds even over a broken file.
    ASSERT_THAT(m, IsOk());
    RecordingChannel out;
    auto st = (*m)->Update(out);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr(tc.error));
    // Nothing may be sent before the whole file has been parsed; otherwise a failed gather would
    // leave partial data.
    EXPECT_THAT(out.metrics(), IsEmpty());
  }
  // Here the statistics are valid and only the mount table is broken. It too must be parsed before
  // the first sample goes out.
  FixtureTree badinfo(MountStatsTree(kMountStats, "1 2 3\n"));
  auto b = NewMountStatsCollector(EnvOf(badinfo.fs()));
  RecordingChannel out;
  EXPECT_THAT((*b)->Update(out),
              HasError("failed to parse mountinfo: malformed mount point information: \"1 2 3\""));
  EXPECT_THAT(out.metrics(), IsEmpty());

  // The link is resolved by the factory, so without proc/self the collector cannot even be built.
  FixtureTree noself(Entries{{"proc/stat", ""}});
  EXPECT_THAT(NewMountStatsCollector(EnvOf(noself.fs())),
              HasError("failed to open /proc/self: readlink /proc/self: No such file or directory"));
}

}  // namespace
}  // namespace zavo::collector::storage
