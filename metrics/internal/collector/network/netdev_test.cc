// The network device and network class collectors on scripted netlink replies and fixture trees: names,
// help texts, types, labels, the legacy sums, filters and the deprecated settings, the netlink and class
// paths of netclass, and their descriptor caches under overlapping gathers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <thread>

#include "metrics/internal/collector/network/netclass.h"
#include "metrics/internal/collector/network/netdev.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "metrics/internal/collector/testing/network.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using ::testing::Contains;
using testing::FaultyFileSystem;
using testing::FixtureTree;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Entries = std::vector<testing::FixtureEntry>;
using nltest::LinkSpec;
using testing::PromtoolAccepts;

// The counters are chosen so that the classic sums can be told apart from their parts: drops 5 + 2
// missed give 7, the four frame-type errors 2 + 3 + 4 + 1 give 10, and aborted plus carrier errors
// 1 + 1 give 2. The expectations of several tests rest on these numbers, so a change here has to
// be carried into them. Slots not set stay 0 through the value-initialised record.
LinkSpec Eth0() {
  LinkSpec l;
  l.index = 2;
  l.name = "eth0";
  l.stats64 = netlink::LinkStats{};
  auto& s = *l.stats64;
  s[0] = 10;    // rx_packets
  s[2] = 1000;  // rx_bytes
  s[6] = 5;     // rx_dropped
  s[8] = 4;     // multicast
  s[10] = 2;    // rx_length_errors
  s[11] = 3;    // rx_over_errors
  s[12] = 4;    // rx_crc_errors
  s[13] = 1;    // rx_frame_errors
  s[15] = 2;    // rx_missed_errors
  s[16] = 1;    // tx_aborted_errors
  s[17] = 1;    // tx_carrier_errors
  return l;
}

// Scripts one routing-netlink dump of the given links and leaves the other options at their
// defaults, so the netlink source and the classic names apply unless the caller changes them.
NetDevOptions Opts(std::vector<LinkSpec> links) {
  NetDevOptions o;
  o.open_netlink = nltest::ScriptedNetlink({{NETLINK_ROUTE, {nltest::LinkDump(std::move(links))}}});
  return o;
}

// Covers four shapes of link in one dump: a 64-bit record, a 32-bit record, a named link without
// statistics and a message without attributes. The last two must be skipped with a debug line
// while the gather still succeeds.
TEST(NetDev, LegacyNamesFromTheLinkDump) {
  LinkSpec lo;
  lo.index = 1;
  lo.name = "lo";
  lo.stats32 = netlink::LinkStats{};  // only the 32-bit record
  (*lo.stats32)[0] = 7;
  // With no stats64 or stats32 set, this link has a name but nothing to count, which leads to the
  // "No netlink stats" line checked below.
  LinkSpec bare;
  bare.index = 3;
  bare.name = "nostats";
  LinkSpec noattrs;
  noattrs.no_attributes = true;
  FixtureTree tree;
  CollectorUnderTest c(NetDevFactory(Opts({Eth0(), lo, bare, noattrs})), tree.fs());
  ASSERT_TRUE(c.built());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // rx_dropped 5 + rx_missed_errors 2 = 7.
  EXPECT_EQ(run.Value("node_network_receive_drop_total", {"eth0"}), 7);
  // Length 2 + over 3 + crc 4 + frame 1 = 10; a result of 1 would mean that rx_frame_errors was
  // passed on without the sum.
  EXPECT_EQ(run.Value("node_network_receive_frame_total", {"eth0"}), 10);
  EXPECT_EQ(run.Value("node_network_transmit_carrier_total", {"eth0"}), 2);
  EXPECT_EQ(run.Value("node_network_receive_multicast_total", {"eth0"}), 4);
  EXPECT_EQ(run.Value("node_network_receive_packets_total", {"lo"}), 7);
  // The missed errors are already inside receive_drop. Exporting them under their own name as well
  // would count them twice for anyone adding up the series.
  EXPECT_TRUE(run.Named("node_network_receive_missed_errors_total").empty());
  // 17 keys per device, the same for the 32-bit record.
  const std::vector<std::string> legacy = {"receive_packets",     "transmit_packets", "receive_bytes",
                                           "transmit_bytes",      "receive_errs",     "transmit_errs",
                                           "receive_drop",        "transmit_drop",    "receive_multicast",
                                           "transmit_colls",      "receive_frame",    "receive_fifo",
                                           "transmit_carrier",    "transmit_fifo",    "receive_compressed",
                                           "transmit_compressed", "receive_nohandler"};
  // Compares the full set of names for each device, so a missing, an additional or a repeated
  // series fails the test, which single value checks would not notice. The device is the first
  // label value.
  for (const char* dev : {"eth0", "lo"}) {
    std::vector<std::string> got;
    for (const auto& m : run.metrics)
      if (m.label_values[0] == dev) got.push_back(m.desc->name());
    std::vector<std::string> want;
    for (const auto& k : legacy) want.push_back("node_network_" + k + "_total");
    EXPECT_THAT(got, UnorderedElementsAreArray(want)) << dev;
  }
  auto m = run.Named("node_network_receive_bytes_total");
  // Stops the test before m[0] is read from an empty vector.
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].desc->help(), "Network device statistic receive_bytes.");
  EXPECT_EQ(m[0].type, prom::ValueType::kCounter);
  EXPECT_THAT(c.LogLines(log::Level::kDebug), Contains("No netlink stats, skipping"));
  EXPECT_THAT(c.LogLines(log::Level::kDebug), Contains("No netlink attributes, skipping"));
  auto text = c.GatherText("netdev");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));
}

// Detailed mode skips the folding done by legacy(): multicast, collisions and the missed errors
// appear under their own names. The include pattern is a regular expression, here anchored at the
// start, and it drops lo.
TEST(NetDev, DetailedNamesAndFilters) {
  FixtureTree tree;
  LinkSpec lo;
  lo.index = 1;
  lo.name = "lo";
  lo.stats64 = netlink::LinkStats{};
  auto o = Opts({Eth0(), lo});
  o.detailed = true;
  o.device_include = "^eth";
  CollectorUnderTest c(NetDevFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.Value("node_network_multicast_total", {"eth0"}), 4);
  EXPECT_EQ(run.Value("node_network_collisions_total", {"eth0"}), 0);
  EXPECT_EQ(run.Value("node_network_receive_missed_errors_total", {"eth0"}), 2);
  EXPECT_TRUE(run.Named("node_network_receive_multicast_total").empty());
  // One series for each of the 24 counters of the link record. The classic names give 17 for the
  // same link, since the sums fold seven counters into others; lo getting through the filter would
  // double the figure to 48.
  EXPECT_EQ(run.metrics.size(), 24u);  // eth0 only
  EXPECT_THAT(c.LogLines(log::Level::kDebug), Contains("Ignoring device device=lo"));
  EXPECT_THAT(c.LogLines(log::Level::kInfo),
              Contains("Parsed Flag --collector.netdev.device-include flag=^eth"));

  // The same two links with the filter turned round: excluding lo has to leave eth0 as the device
  // of each remaining sample.
  auto ex = Opts({Eth0(), lo});
  ex.device_exclude = "lo";
  CollectorUnderTest c2(NetDevFactory(ex), tree.fs());
  auto run2 = c2.Update();
  for (const auto& m : run2.metrics) EXPECT_EQ(m.label_values[0], "eth0");
}

// Checks how the factory resolves its four device patterns. A deprecated name given alone still
// builds and logs a warning, a deprecated name together with its replacement is refused, and so
// are include and exclude together. No gather is run, so the default opener is never asked for a
// connection by Update.
TEST(NetDev, FactorySettingConflictsAndDeprecatedAliases) {
  struct Case {
    std::string include, exclude, whitelist, blacklist;
    std::string error;    // empty: built
    std::string warning;  // expected warning line
  };
  // Fields run include, exclude, whitelist, blacklist, error, warning. The last row is an unclosed
  // group, which shows that a pattern that does not compile fails at construction and not at the
  // first gather.
  const std::vector<Case> cases = {
      {"a", "", "b", "",
       "--collector.netdev.device-whitelist and --collector.netdev.device-include are mutually exclusive",
       ""},
      {"", "a", "", "b",
       "--collector.netdev.device-blacklist and --collector.netdev.device-exclude are mutually exclusive",
       ""},
      {"a", "b", "", "", "device-exclude & device-include are mutually exclusive", ""},
      {"", "", "eth", "", "",
       "--collector.netdev.device-whitelist is DEPRECATED and will be removed in 2.0.0, use "
       "--collector.netdev.device-include"},
      {"", "", "", "lo", "",
       "--collector.netdev.device-blacklist is DEPRECATED and will be removed in 2.0.0, use "
       "--collector.netdev.device-exclude"},
      {"(", "", "", "", "missing )", ""},
  };
  FixtureTree tree;
  for (const auto& k : cases) {
    NetDevOptions o;
    o.device_include = k.include;
    o.device_exclude = k.exclude;
    o.device_whitelist = k.whitelist;
    o.device_blacklist = k.blacklist;
    CollectorUnderTest c(NetDevFactory(o), tree.fs());
    if (k.error.empty()) {
      EXPECT_TRUE(c.built());
      EXPECT_THAT(c.LogLines(log::Level::kWarn), Contains(k.warning));
    } else {
      // Has to be an ASSERT: the next line takes the error out of the result, which exists only
      // when the build failed. It also ends the whole test, so later rows are not tried.
      ASSERT_FALSE(c.built());
      EXPECT_THAT(c.built().error().message(), HasSubstr(k.error));
    }
  }
}

// Reads the text table in place of netlink. The eth0 row has a different number in almost each
// column, so a column shifted by one shows up as a wrong value.
TEST(NetDev, ProcNetDevFile) {
  FixtureTree tree(Entries{{"proc/net/dev",
                            "Inter-|   Receive                                                |  Transmit\n"
                            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                            "packets errs drop fifo colls carrier compressed\n"
                            "    lo:  100   2    0    0    0     0          0         0      100   2    0    "
                            "0    0     0       0          0\n"
                            "  eth0: 5000  50    1    2    3     4          5         6     6000  60    7    "
                            "8    9    10      11         12\n"}});
  NetDevOptions o;
  // Switches the source to /proc/net/dev; no scripted connection is needed on this path.
  o.netlink = false;
  CollectorUnderTest c(NetDevFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // The fifth receive column is fifo (3) and the sixth is frame (4). On the transmit side the
  // sixth is colls (10), so the two halves of a row need separate column names.
  EXPECT_EQ(run.Value("node_network_receive_fifo_total", {"eth0"}), 3);
  EXPECT_EQ(run.Value("node_network_receive_frame_total", {"eth0"}), 4);
  EXPECT_EQ(run.Value("node_network_transmit_colls_total", {"eth0"}), 10);
  EXPECT_EQ(run.Value("node_network_receive_errs_total", {"eth0"}), 1);
  // Two devices with 8 receive and 8 transmit columns each: 2 * 16 = 32. The link dump gives 17
  // per device because the file has no column for receive_nohandler.
  EXPECT_EQ(run.metrics.size(), 32u);

  // Two header lines and then a row that is too short and holds a non-number. The gather must fail
  // and send nothing, not even the values that could be read.
  FixtureTree bad(Entries{{"proc/net/dev", "h1\nh2\n eth0: 1 2 x\n"}});
  CollectorUnderTest cb(NetDevFactory(o), bad.fs());
  auto runb = cb.Update();
  ASSERT_FALSE(runb.status);
  EXPECT_THAT(runb.status.error().message(),
              HasSubstr("couldn't get netstats: failed to parse /proc/net/dev: "));
  EXPECT_TRUE(runb.metrics.empty());
}

// With the ifalias label on, each device must carry the label, empty where no alias can be found,
// because series of one metric need the same label names.
TEST(NetDev, IfaliasLabelAlsoForDevicesWithoutAClassDirectory) {
  // The alias ends in two bytes that are not valid UTF-8, and bonding_masters is a plain file
  // among the device directories, so it must not be taken for an interface.
  FixtureTree tree(
      Entries{{"sys/class/net/eth0/ifalias", "uplink \xff\xfe\n"}, {"sys/class/net/bonding_masters", ""}});
  LinkSpec late = Eth0();
  late.name = "veth9";  // appeared after the class directory was read
  auto o = Opts({Eth0(), late});
  o.label_ifalias = true;
  CollectorUnderTest c(NetDevFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // The newline is trimmed and the run of two invalid bytes becomes a single U+FFFD (EF BF BD in
  // UTF-8), as label values have to be valid UTF-8.
  EXPECT_EQ(run.Value("node_network_receive_bytes_total", {"eth0", "uplink \xEF\xBF\xBD"}), 1000);
  EXPECT_EQ(run.Value("node_network_receive_bytes_total", {"veth9", ""}), 1000);
  auto text = c.GatherText("netdev");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));
}

// The empty link dump leaves the address samples as the only output. The list mixes loopback,
// link-local, interface-local, global and unspecified addresses with one text that is no address
// and one interface without any.
TEST(NetDev, AddressInfo) {
  auto o = Opts({});
  o.address_info = true;
  o.list_interfaces = [] {
    return Result<std::vector<InterfaceAddrs>>(std::vector<InterfaceAddrs>{
        {"lo", {"127.0.0.1/8", "::1/128"}},
        {"eth0", {"192.168.1.5/24", "fe80::1/64", "garbage", "ff01::1/16", "::/0"}},
        {"dummy0", {}}});
  };
  FixtureTree tree;
  CollectorUnderTest c(NetDevFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status);
  // The label values are device, address, prefix length and scope. Loopback addresses count as
  // link-local here, for IPv4 and IPv6 alike.
  EXPECT_EQ(run.Value("node_network_address_info", {"lo", "127.0.0.1", "8", "link-local"}), 1);
  EXPECT_EQ(run.Value("node_network_address_info", {"lo", "::1", "128", "link-local"}), 1);
  EXPECT_EQ(run.Value("node_network_address_info", {"eth0", "192.168.1.5", "24", "global"}), 1);
  EXPECT_EQ(run.Value("node_network_address_info", {"eth0", "fe80::1", "64", "link-local"}), 1);
  EXPECT_EQ(run.Value("node_network_address_info", {"eth0", "ff01::1", "16", "interface-local"}), 1);
  // The unspecified address falls into none of the scopes and keeps an empty label; it is still
  // reported, unlike the unparsable entry.
  EXPECT_EQ(run.Value("node_network_address_info", {"eth0", "::", "0", ""}), 1);
  // Two from lo and four of the five from eth0: "garbage" is passed over without failing the
  // gather, and dummy0 adds nothing.
  EXPECT_EQ(run.Named("node_network_address_info").size(), 6u);
  EXPECT_EQ(run.Named("node_network_address_info")[0].desc->help(), "node network address by device");

  // The link dump still succeeds, so the failure can come only from the interface lister and must
  // reach the caller with its own prefix.
  o.open_netlink = Opts({}).open_netlink;
  o.list_interfaces = [] { return Result<std::vector<InterfaceAddrs>>(Fail("boom")); };
  CollectorUnderTest c2(NetDevFactory(o), tree.fs());
  auto run2 = c2.Update();
  ASSERT_FALSE(run2.status);
  EXPECT_EQ(run2.status.error().message(), "could not get network interfaces: boom");
}

TEST(NetDev, MalformedAndForeignRepliesNeverCrash) {
  // A truncated datagram from the kernel fails the gather; a forged one from another process is dropped.
  NetDevOptions o;
  // Cutting 30 bytes off the end leaves a message whose header announces more than the datagram
  // holds. The parser has to compare the two lengths instead of reading on past the buffer.
  o.open_netlink = nltest::ScriptedNetlink({{NETLINK_ROUTE, {{[](uint32_t seq) {
                                               std::string b = nltest::LinkBytes(seq, Eth0());
                                               b.resize(b.size() - 30);
                                               return netlink::Datagram{b, 0, false};
                                             }}}}});
  FixtureTree tree;
  CollectorUnderTest c(NetDevFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_FALSE(run.status);
  EXPECT_THAT(run.status.error().message(),
              HasSubstr("couldn't get netstats: netlink link dump: malformed message"));

  NetDevOptions forged;
  forged.open_netlink = nltest::ScriptedNetlink(
      {{NETLINK_ROUTE,
        {{[](uint32_t seq) {
            // The forged datagram carries the right sequence number and even its own end marker,
            // so the sender's port, 77 where the kernel has 0, is what gives it away. Had it been
            // accepted, eth0 samples would appear.
            return netlink::Datagram{nltest::LinkBytes(seq, Eth0()) + netlink::testing::Done(seq), 77, false};
          },
          [](uint32_t seq) { return netlink::testing::FromKernel(netlink::testing::Done(seq)); }}}}});
  // The second scripted datagram is the kernel's own end marker. Reading must go on after the
  // dropped one and finish there, which makes an empty but successful gather.
  CollectorUnderTest c2(NetDevFactory(forged), tree.fs());
  auto run2 = c2.Update();
  ASSERT_TRUE(run2.status);
  EXPECT_THAT(run2.metrics, IsEmpty());
}

TEST(NetDev, DescriptorCacheUnderOverlappingGathers) {
  // Each gather opens its own (scripted) connection; the cache is the only shared state.
  NetDevOptions o;
  // Builds a new reply queue and transport on each call. A queue shared by the threads would be a
  // data race in the test itself and would hide what is being tested.
  o.open_netlink = [](int) {
    std::deque<netlink::testing::Reply> r = {[](uint32_t seq) {
      LinkSpec a = Eth0();
      LinkSpec b = Eth0();
      b.name = "eth1";
      b.index = 3;
      return netlink::testing::FromKernel(nltest::LinkBytes(seq, a) + nltest::LinkBytes(seq, b) +
                                          netlink::testing::Done(seq));
    }};
    return Result<netlink::Conn>(
        netlink::Conn(std::make_unique<netlink::testing::FakeTransport>(std::move(r))));
  };
  FixtureTree tree;
  CollectorUnderTest c(NetDevFactory(o), tree.fs());
  ASSERT_TRUE(c.built());
  // Uses the collector directly, so that the threads call Update on one object with one descriptor
  // cache.
  auto& col = **c.built();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // 8 threads with 20 gathers each make 160 runs, the first of which compete to fill the empty
  // cache. Failures are counted in an atomic and checked once at the end.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        testing::RecordingChannel ch;
        // Two links with 17 classic series each make 34; a lost or doubled descriptor would change
        // the count. Each run has its own channel, so the samples of different threads never mix.
        if (!col.Update(ch) || ch.metrics().size() != 34u) ++failures;
      }
    });
  }
  // The threads hold references to col, failures and the other locals, so they must be finished
  // before the count is read and before the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// ---- netclass ----

std::vector<testing::FixtureEntry> Eth0Class() {
  // The values exercise the number parser and the absent cases: hexadecimal flags and dev_id, a
  // speed of -1, a tx_queue_len with nothing but a newline, and lo without address, broadcast or
  // duplex. bonding_masters is a regular file, which ListNetClassDevices leaves out. Paths are
  // relative to the fixture root.
  return {
      {"sys/class/net/bonding_masters", "bond0\n"},
      {"sys/class/net/eth0/address", "01:02:03:04:05:06\n"},
      {"sys/class/net/eth0/broadcast", "ff:ff:ff:ff:ff:ff\n"},
      {"sys/class/net/eth0/duplex", "full\n"},
      {"sys/class/net/eth0/operstate", "up\n"},
      {"sys/class/net/eth0/ifalias", "\n"},
      {"sys/class/net/eth0/flags", "0x1003\n"},
      {"sys/class/net/eth0/mtu", "1500\n"},
      {"sys/class/net/eth0/speed", "-1\n"},
      {"sys/class/net/eth0/carrier_changes", "2\n"},
      {"sys/class/net/eth0/dev_id", "0x20\n"},
      {"sys/class/net/eth0/tx_queue_len", "\n"},
      {"sys/class/net/eth0/type", "1\n"},
      {"sys/class/net/lo/operstate", "unknown\n"},
      {"sys/class/net/lo/flags", "0x1002\n"},
      {"sys/class/net/lo/speed", "1000\n"},
  };
}

// Default options take the path through the class directory. IsAbsentAttribute counts the EACCES
// on lo's flags as an absent attribute, so lo loses that one sample and keeps the rest.
TEST(NetClass, ClassDirectory) {
  FixtureTree tree(Eth0Class());
  auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
  faulty->FailRead("/sys/class/net/lo/flags", EACCES);  // unreadable flags: adminstate unknown
  CollectorUnderTest c(NetClassFactory({}), faulty);
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_network_up", {"eth0"}), 1);
  // Follows the operstate text alone: "unknown" is not "up", so the value is 0 although the
  // loopback device may well be working.
  EXPECT_EQ(run.Value("node_network_up", {"lo"}), 0);
  // Seven labels here, including the administrative state, which is "up" because bit 0 (IFF_UP) is
  // set in 0x1003. The netlink path further down has six and no administrative state.
  EXPECT_EQ(run.Value("node_network_info",
                      {"eth0", "01:02:03:04:05:06", "ff:ff:ff:ff:ff:ff", "full", "up", "up", ""}),
            1);
  EXPECT_EQ(run.Value("node_network_info", {"lo", "", "", "", "unknown", "unknown", ""}), 1);
  // 0x1003 is 4096 + 3 = 4099; the prefix makes ParseSysfsNumber read base 16.
  EXPECT_EQ(run.Value("node_network_flags", {"eth0"}), 4099);
  // An unreadable number must leave no sample; a 0 would claim that no flag is set.
  EXPECT_TRUE(!run.Value("node_network_flags", {"lo"}));
  // The file holds megabits per second, so the value is multiplied by 1000000 / 8: -1 becomes
  // -125000 and 1000 becomes 125000000. Without ignore_invalid_speed the negative value is passed
  // on.
  EXPECT_EQ(run.Value("node_network_speed_bytes", {"eth0"}), -125000);
  EXPECT_EQ(run.Value("node_network_speed_bytes", {"lo"}), 125000000);
  EXPECT_EQ(run.Value("node_network_device_id", {"eth0"}), 32);
  EXPECT_EQ(run.Value("node_network_transmit_queue_length", {"eth0"}), 0);  // empty text reads 0
  auto cc = run.Named("node_network_carrier_changes_total");
  ASSERT_EQ(cc.size(), 1u);
  EXPECT_EQ(cc[0].type, prom::ValueType::kCounter);
  EXPECT_EQ(cc[0].desc->help(), "Network device property: carrier_changes_total");
  EXPECT_EQ(run.Named("node_network_info")[0].desc->help(),
            "Non-numeric data from /sys/class/net/<iface>, value is always 1.");
  EXPECT_EQ(run.Named("node_network_up")[0].desc->help(), "Value is 1 if operstate is 'up', 0 otherwise.");
  for (const auto& m : run.metrics) EXPECT_NE(m.label_values[0], "bonding_masters");
  auto text = c.GatherText("netclass");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));
}

// Two separate reasons for a missing speed: a negative value dropped on request by
// ignore_invalid_speed, and a file that cannot be read, which is left out under default options
// too.
TEST(NetClass, SpeedRules) {
  FixtureTree tree(Eth0Class());
  NetClassOptions o;
  o.ignore_invalid_speed = true;
  CollectorUnderTest c(NetClassFactory(o), tree.fs());
  auto run = c.Update();
  EXPECT_FALSE(run.Value("node_network_speed_bytes", {"eth0"}));
  EXPECT_EQ(run.Value("node_network_speed_bytes", {"lo"}), 125000000);
  // A speed read that fails with EINVAL (a link that is down) gives no speed sample at all.
  auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
  faulty->FailRead("/sys/class/net/lo/speed", EINVAL);
  CollectorUnderTest c2(NetClassFactory({}), faulty);
  auto run2 = c2.Update();
  ASSERT_TRUE(run2.status);
  EXPECT_FALSE(run2.Value("node_network_speed_bytes", {"lo"}));
}

// Separates the three outcomes: no class directory is "no data", an attribute failing with an
// unexpected error fails the gather, and a bad pattern prevents construction.
TEST(NetClass, AbsentOrBrokenClassDirectory) {
  FixtureTree empty(Entries{{"sys/placeholder", ""}});
  CollectorUnderTest c(NetClassFactory({}), empty.fs());
  auto run = c.Update();
  EXPECT_TRUE(run.NoData());
  EXPECT_TRUE(run.metrics.empty());
  EXPECT_FALSE(c.LogLines(log::Level::kDebug).empty());

  FixtureTree tree(Eth0Class());
  auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
  // EIO is not among the errors IsAbsentAttribute accepts, so it fails the read of the whole
  // directory. Even lo, which is readable, is not reported.
  faulty->FailRead("/sys/class/net/eth0/mtu", EIO);
  CollectorUnderTest c2(NetClassFactory({}), faulty);
  auto run2 = c2.Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("could not get net class info: "));
  EXPECT_TRUE(run2.metrics.empty());

  NetClassOptions bad;
  bad.ignored_devices = "(";
  CollectorUnderTest c3(NetClassFactory(bad), tree.fs());
  EXPECT_FALSE(c3.built());
}

// Link modes come from generic netlink, the link records from routing netlink and the assign types
// from files under the fixed class directory. Only eth0 has such files, yet odd0 must still be
// reported.
TEST(NetClass, NetlinkPath) {
  LinkSpec eth = Eth0();
  eth.operstate = 6;
  eth.mtu = 9000;
  // The explicit length is needed because the address contains zero bytes, at which a plain C
  // string would end after the first byte.
  eth.address = std::string("\x02\x00\x00\x00\x00\x01", 6);
  eth.alias = "wan";
  eth.carrier_changes = 3;
  LinkSpec odd;
  odd.index = 5;
  odd.name = "odd0";
  // Lies beyond the seven operational states, 0 to 6, that have a name; the number must be shown
  // in the label and not used as an index.
  odd.operstate = 42;
  odd.link = 2;
  NetClassOptions o;
  o.netlink = true;
  o.rtnl_with_stats = true;
  o.fixed_class_dir = "/fixed/class/net";
  o.open_netlink = nltest::ScriptedNetlink({
      {NETLINK_GENERIC, {nltest::EthtoolModes({{"eth0", 1000, 1}, {"odd0", -1, 255}})}},
      {NETLINK_ROUTE, {nltest::LinkDump({eth, odd})}},
  });
  FixtureTree tree(Entries{{"fixed/class/net/eth0/addr_assign_type", "0\n"},
                           {"fixed/class/net/eth0/name_assign_type", "4\n"},
                           {"sys/class/net/placeholder", "", false, true}});
  CollectorUnderTest c(NetClassFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // Guards the access to metrics[0] on the next line.
  ASSERT_FALSE(run.metrics.empty());
  EXPECT_EQ(run.metrics[0].desc->name(), "node_network_speed_bytes");  // link-mode speeds come first
  EXPECT_EQ(run.Value("node_network_speed_bytes", {"eth0"}), 125000000);
  EXPECT_FALSE(run.Value("node_network_speed_bytes", {"odd0"}));  // unknown speed, read as signed -1
  EXPECT_EQ(run.Value("node_network_info", {"eth0", "02:00:00:00:00:01", "", "Full", "up", "wan"}), 1);
  EXPECT_EQ(run.Value("node_network_info", {"odd0", "", "", "Unknown", "unknown(42)", ""}), 1);
  EXPECT_EQ(run.Value("node_network_up", {"eth0"}), 1);
  EXPECT_EQ(run.Value("node_network_mtu_bytes", {"eth0"}), 9000);
  EXPECT_EQ(run.Value("node_network_name_assign_type", {"eth0"}), 4);
  EXPECT_EQ(run.Value("node_network_iface_link", {"eth0"}), 2);  // its own index
  EXPECT_EQ(run.Value("node_network_iface_link", {"odd0"}), 2);
  EXPECT_EQ(run.Value("node_network_carrier_changes_total", {"eth0"}), 3);
  auto rb = run.Named("node_network_receive_bytes_total");
  // On this path the traffic counters are sent as gauges, unlike in netdev, and the help text is
  // that of a device property.
  ASSERT_EQ(rb.size(), 1u);  // odd0 has no statistics record
  EXPECT_EQ(rb[0].type, prom::ValueType::kGauge);
  EXPECT_EQ(rb[0].desc->help(), "Network device property: receive_bytes_total");
  EXPECT_EQ(run.Named("node_network_info")[0].desc->help(),
            "Non-numeric data of <iface>, value is always 1.");
  auto text = c.GatherText("netclass");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));
}

// An ENOENT reply to the generic-netlink request means the kernel has no ethtool family. That
// costs duplex and speed, not the gather.
TEST(NetClass, NetlinkPathWithoutEthtoolFamily) {
  NetClassOptions o;
  o.netlink = true;
  // The fixture tree has no such directory, so this also shows that missing assign-type files do
  // not fail the gather.
  o.fixed_class_dir = "/fixed/class/net";
  o.open_netlink = nltest::ScriptedNetlink({
      {NETLINK_GENERIC, {{[](uint32_t seq) {
         return netlink::testing::FromKernel(netlink::testing::ErrorReply(seq, ENOENT));
       }}}},
      {NETLINK_ROUTE, {nltest::LinkDump({Eth0()})}},
  });
  FixtureTree tree(Entries{{"sys/class/net/placeholder", "", false, true}});
  CollectorUnderTest c(NetClassFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_THAT(c.LogLines(log::Level::kInfo),
              Contains("ETHTOOL netlink interface unavailable, duplex and linkspeed are not scraped."));
  // Eth0() sets no address, operational state or alias, and without link modes the duplex label is
  // empty, not "Unknown" as for a device that reports an unknown mode.
  EXPECT_EQ(run.Value("node_network_info", {"eth0", "", "", "", "unknown", ""}), 1);

  // Any other link-mode failure is the gather's error.
  o.open_netlink = nltest::ScriptedNetlink({
      {NETLINK_GENERIC,
       {{[](uint32_t seq) { return netlink::testing::FromKernel(netlink::testing::ErrorReply(seq, EIO)); }}}},
  });
  // This script has no routing-netlink reply; the gather is expected to end at the link modes with
  // EIO, since ENOENT alone is tolerated there.
  CollectorUnderTest c2(NetClassFactory(o), tree.fs());
  auto run2 = c2.Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("could not get link modes: "));
}

}  // namespace
}  // namespace zavo::collector::network
