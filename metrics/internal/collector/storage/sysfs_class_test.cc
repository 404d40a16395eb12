// The fibrechannel, nvme and tapestats collectors on fixture sysfs trees.
#include <cerrno>

#include "metrics/internal/collector/storage/fibrechannel.h"
#include "metrics/internal/collector/storage/nvme.h"
#include "metrics/internal/collector/storage/sysfs_class.h"
#include "metrics/internal/collector/storage/tapestats.h"
#include "metrics/internal/collector/testing/storage.h"

namespace zavo::collector::storage {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Relative, as the fixture entries need it; a "/" is put in front where a read is made to fail,
// because the collector asks for absolute paths.
const std::string kHost = "sys/class/fc_host/host0/";

// One host whose counters cover the cases that matter: hexadecimal, octal, all bits set, and a
// reset_statistics file that holds no number and must not disturb the gather.
Entries FcTree() {
  return {
      {kHost + "speed", "16 Gbit\n"},
      {kHost + "port_state", "Online\n"},
      {kHost + "port_type", "Point-To-Point (direct nport connection)\n"},
      {kHost + "node_name", "0x2000e0071bce95f2\n"},
      {kHost + "port_id", "0x000002\n"},
      {kHost + "port_name", "0x1000e0071bce95f2\n"},
      {kHost + "dev_loss_tmo", "30\n"},
      {kHost + "symbolic_name", "Emulex SN1100E2P\n"},
      {kHost + "supported_classes", "Class 3\n"},
      {kHost + "supported_speeds", "4 Gbit, 8 Gbit, 16 Gbit\n"},
      {kHost + "statistics/dumped_frames", "0xffffffffffffffff\n"},
      {kHost + "statistics/error_frames", "0x0\n"},
      {kHost + "statistics/tx_frames", "0x10\n"},
      {kHost + "statistics/rx_words", "017\n"},
      {kHost + "statistics/fcp_packet_aborts", "0xffffffffffffffff\n"},
      {kHost + "statistics/reset_statistics", "x\n"},
      {kHost + "statistics/fc_xid_not_found", "0x5\n"},
  };
}

TEST(FibreChannel, HostInfoAndCounters) {
  FixtureTree tree(FcTree());
  auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
  fs->FailRead("/" + kHost + "statistics/error_frames", EOPNOTSUPP);  // skipped, not a failure
  auto c = NewFibreChannelCollector(EnvOf(fs));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // The identifiers are expected without the "0x" they have in the files, so "0x000002" becomes
  // "000002".
  EXPECT_EQ(
      ch.Value("node_fibrechannel_info",
               {"host0", "16 Gbit", "Online", "Point-To-Point (direct nport connection)", "000002",
                "1000e0071bce95f2", "", "Emulex SN1100E2P", "Class 3", "4 Gbit, 8 Gbit, 16 Gbit", "30"}),
      1);
  // The base follows the prefix: "0x10" is 16, and "017" in the next check is octal, 1 * 8 + 7 =
  // 15.
  EXPECT_EQ(ch.Value("node_fibrechannel_tx_frames_total", {"host0"}), 16);
  EXPECT_EQ(ch.Value("node_fibrechannel_rx_words_total", {"host0"}), 15);
  // Four reasons for a missing sample: the first two counters have all 64 bits set, error_frames
  // cannot be read, and nos has no file in the tree. None of them may show up as a number.
  EXPECT_THAT(ch.Named("node_fibrechannel_fcp_packet_aborts_total"), IsEmpty());
  EXPECT_THAT(ch.Named("node_fibrechannel_dumped_frames_total"), IsEmpty());
  EXPECT_THAT(ch.Named("node_fibrechannel_error_frames_total"), IsEmpty());
  EXPECT_THAT(ch.Named("node_fibrechannel_nos_total"), IsEmpty());
  EXPECT_EQ(HelpOf(ch, "node_fibrechannel_tx_frames_total"), "Number of frames transmitted by host port");
  CheckedExposition(*c, "fibrechannel");
}

TEST(FibreChannel, MissingClassIsNoDataAndBadValuesFail) {
  FixtureTree none(Entries{{"sys/class", "", false, true}});
  auto c = NewFibreChannelCollector(EnvOf(none.fs()));
  // The same channel serves all three collectors in this test, so the emptiness check further down
  // covers the first two updates together.
  RecordingChannel ch;
  auto st = (*c)->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));

  FixtureTree tree(FcTree());
  // Overrides the good value from FcTree. One counter that is not a number fails the whole update,
  // and no sample of the host's other attributes goes out.
  tree.Add({kHost + "statistics/tx_frames", "lots\n"});
  auto b = NewFibreChannelCollector(EnvOf(tree.fs()));
  st = (*b)->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("error obtaining FibreChannel class info: "));
  EXPECT_THAT(ch.metrics(), IsEmpty());

  FixtureTree t2(FcTree());
  auto fs = std::make_shared<FaultyFileSystem>(t2.fs());
  // EIO on an attribute is a real failure, in contrast to the EOPNOTSUPP that the test above
  // expects to be skipped.
  fs->FailRead("/" + kHost + "speed", EIO);
  auto e = NewFibreChannelCollector(EnvOf(fs));
  EXPECT_THAT((*e)->Update(ch),
              HasError("error obtaining FibreChannel class info: failed to read file "
                       "\"/sys/class/fc_host/host0/speed\": open /sys/class/fc_host/host0/speed: "
                       "Input/output error"));
}

TEST(NVMe, ControllerInfoAndMissingAttributes) {
  Entries nvme = {{"sys/class/nvme/nvme0/firmware_rev", "1B2QEXP7\n"},
                  {"sys/class/nvme/nvme0/model", "Samsung SSD 970 PRO 512GB\n"},
                  {"sys/class/nvme/nvme0/serial", "S680HF8N190894I\n"},
                  {"sys/class/nvme/nvme0/state", "live\n"},
                  {"sys/class/nvme/nvme0/cntlid", "1997\n"}};
  FixtureTree tree(nvme);
  auto c = NewNVMeCollector(EnvOf(tree.fs()));
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // The cntlid attribute is in the tree but not among the labels; the removal below shows that it
  // is required all the same.
  EXPECT_EQ(ch.Value("node_nvme_info",
                     {"nvme0", "1B2QEXP7", "Samsung SSD 970 PRO 512GB", "S680HF8N190894I", "live"}),
            1);
  CheckedExposition(*c, "nvme");

  // The collector made earlier is used again, which shows that attributes are read afresh on each
  // update. A missing attribute ends in "no data", not in an error about the class.
  tree.Remove("sys/class/nvme/nvme0/cntlid");
  auto st = (*c)->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));

  FixtureTree t2(nvme);
  auto f2 = std::make_shared<FaultyFileSystem>(t2.fs());
  // A file that exists but may not be read is reported as an error, unlike the missing one above.
  f2->FailRead("/sys/class/nvme/nvme0/model", EACCES);
  auto e = NewNVMeCollector(EnvOf(f2));
  auto st2 = (*e)->Update(ch);
  ASSERT_FALSE(st2.has_value());
  EXPECT_THAT(st2.error().message(), HasSubstr("error obtaining NVMe class info: failed to read file"));
}

// Each device has four of the ten known counters, plus an unknown file whose text is no number and
// must be ignored. The name nst0 is there to be passed over.
Entries TapeTree() {
  Entries e;
  for (const std::string d : {"st0", "st1", "nst0"}) {
    const std::string base = "sys/class/scsi_tape/" + d + "/stats/";
    e.push_back({base + "in_flight", "1\n"});
    e.push_back({base + "io_ns", "2500000000\n"});
    e.push_back({base + "read_cnt", "3\n"});
    e.push_back({base + "write_ns", "1000\n"});
    e.push_back({base + "unknown", "x\n"});
  }
  return e;
}

TEST(Tapestats, DrivesAndIgnoredDevices) {
  FixtureTree tree(TapeTree());
  auto logger = std::make_shared<log::MemoryLogger>();
  auto c = NewTapestatsCollectorWith(EnvOf(tree.fs(), logger), "^st1$");
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // 2500000000 ns * 1e-9 is 2.5 seconds.
  EXPECT_EQ(ch.Value("node_tape_io_time_seconds_total", {"st0"}), 2.5);
  EXPECT_EQ(ch.Value("node_tape_io_now", {"st0"}), 1);
  EXPECT_EQ(ch.Value("node_tape_reads_completed_total", {"st0"}), 3);
  // Written as the same multiplication the collector does, because the literal 1e-6 could differ
  // in the last bit and the comparison is exact.
  EXPECT_EQ(ch.Value("node_tape_write_time_seconds_total", {"st0"}), 1000 * 1e-9);
  EXPECT_EQ(ch.Value("node_tape_written_bytes_total", {"st0"}), 0);  // absent file
  EXPECT_EQ(ch.metrics().size(), 10u);                               // st1 ignored, nst0 never reported
  EXPECT_TRUE(logger->Contains("Ignoring device"));
  CheckedExposition(*c, "tapestats");

  auto d = NewTapestatsCollectorWith(EnvOf(tree.fs()), "^$");
  RecordingChannel all;
  ASSERT_THAT((*d)->Update(all), IsOk());
  // With nothing ignored, st0 and st1 give ten samples each.
  EXPECT_EQ(all.metrics().size(), 20u);

  // The unclosed group is not a valid pattern, and this shows when the collector is made, not at
  // the first update.
  EXPECT_FALSE(NewTapestatsCollectorWith(EnvOf(tree.fs()), "(").has_value());
  FixtureTree none(Entries{{"sys/class", "", false, true}});
  auto n = NewTapestatsCollectorWith(EnvOf(none.fs()), "^$");
  auto st = (*n)->Update(all);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));

  // The parser refuses a sign. The bad value in st0 also holds back the samples of st1, because
  // all drives are read before any sample is sent.
  tree.Add({"sys/class/scsi_tape/st0/stats/read_cnt", "-1\n"});
  auto b = NewTapestatsCollectorWith(EnvOf(tree.fs()), "^$");
  RecordingChannel bad;
  auto bs = (*b)->Update(bad);
  ASSERT_FALSE(bs.has_value());
  EXPECT_THAT(bs.error().message(), HasSubstr("error obtaining SCSITape class info: failed to read file"));
  EXPECT_THAT(bad.metrics(), IsEmpty());
}

// The largest 64-bit value parses, and one more hexadecimal digit is refused instead of wrapping.
// "09" fails because its leading 0 makes it octal, where 9 is no digit.
TEST(SysfsClass, NumberBases) {
  EXPECT_EQ(*ParseUintAutoBase("0x10"), 16u);
  EXPECT_EQ(*ParseUintAutoBase("010"), 8u);
  EXPECT_EQ(*ParseUintAutoBase("0o10"), 8u);
  EXPECT_EQ(*ParseUintAutoBase("0b101"), 5u);
  EXPECT_EQ(*ParseUintAutoBase("0"), 0u);
  EXPECT_EQ(*ParseUintAutoBase("0xffffffffffffffff"), UINT64_MAX);
  EXPECT_FALSE(ParseUintAutoBase("0x1ffffffffffffffff").has_value());
  EXPECT_FALSE(ParseUintAutoBase("09").has_value());
  EXPECT_FALSE(ParseUintAutoBase("").has_value());
  EXPECT_FALSE(ParseUintAutoBase("0x").has_value());
}

}  // namespace
}  // namespace zavo::collector::storage
