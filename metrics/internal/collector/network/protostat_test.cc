// The protocol, socket and queue statistics collectors and the network cache and IPsec collectors on
// fixture trees: selection by the field pattern, sums, page-size conversion, absent files and malformed
// input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/internal/collector/network/netcache.h"
#include "metrics/internal/collector/network/protostat.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "platform/base/text.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using ::testing::Contains;
using testing::FaultyFileSystem;
using testing::FixtureTree;
using ::testing::HasSubstr;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;

// TCPAbortOnData is the one field here that the default pattern leaves out. The others match
// through its TcpExt and IpExt parts, so a single text covers both selection and refusal.
const char* kNetstat =
    "TcpExt: SyncookiesSent ListenOverflows ListenDrops TCPAbortOnData\n"
    "TcpExt: 0 3 4 9\n"
    "IpExt: InOctets OutOctets\n"
    "IpExt: 100 200\n";
// The -1 values show that counters are read as signed numbers. Icmp InErrors must come out as -1,
// while Tcp MaxConn, also -1, is dropped by the pattern and not for its sign.
const char* kSnmp =
    "Ip: Forwarding DefaultTTL InReceives\n"
    "Ip: 1 64 10\n"
    "Icmp: InMsgs InErrors\n"
    "Icmp: 5 -1\n"
    "Tcp: MaxConn CurrEstab InSegs\n"
    "Tcp: -1 7 99\n";
// Each name is cut after its first 6: UdpLite6InErrors becomes protocol UdpLite6 and field
// InErrors, which the pattern takes through its general InErrors part. "nosix" has no 6 to cut at
// and must not fail the gather.
const char* kSnmp6 = "Ip6InOctets 1000\nUdp6RcvbufErrors 2\nUdpLite6InErrors 3\nnosix 1\n";

// One gather has to merge all three files under the same naming scheme, so the expectations take
// at least one field from each of them.
TEST(NetStat, DefaultPatternSelectsFieldsAcrossTheThreeFiles) {
  FixtureTree tree(
      Entries{{"proc/net/netstat", kNetstat}, {"proc/net/snmp", kSnmp}, {"proc/net/snmp6", kSnmp6}});
  CollectorUnderTest c(NetStatFactory(std::string(kDefaultNetstatFields)), tree.fs());
  auto run = c.Update();
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // status that holds no error.
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_netstat_Tcp_CurrEstab"), 7);
  EXPECT_EQ(run.Value("node_netstat_TcpExt_ListenOverflows"), 3);
  EXPECT_EQ(run.Value("node_netstat_Udp6_RcvbufErrors"), 2);
  EXPECT_EQ(run.Value("node_netstat_Icmp_InErrors"), -1);
  EXPECT_EQ(run.Value("node_netstat_Ip_Forwarding"), 1);
  EXPECT_EQ(run.Value("node_netstat_Ip6_InOctets"), 1000);
  EXPECT_EQ(run.Value("node_netstat_UdpLite6_InErrors"), 3);
  // Value gives an empty optional for a metric that was not sent. A counter sent as 0 would still
  // fail this check, because the optional would hold a value.
  EXPECT_FALSE(run.Value("node_netstat_Tcp_MaxConn"));
  EXPECT_FALSE(run.Value("node_netstat_TcpExt_TCPAbortOnData"));
  auto m = run.Named("node_netstat_TcpExt_ListenDrops");
  // This has to be an ASSERT, since m[0] is indexed next and would be out of range if the metric
  // were missing.
  ASSERT_EQ(m.size(), 1u);
  // The help text joins protocol and field without the underscore that the metric name puts
  // between them.
  EXPECT_EQ(m[0].desc->help(), "Statistic TcpExtListenDrops.");
  EXPECT_EQ(m[0].type, prom::ValueType::kUntyped);
  auto text = c.GatherText("netstat");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text, {"camelCase"}));  // the kernel's field names
}

// A protocol named again stands with the fields of its last naming alone (a later pair of lines, or
// snmp after netstat, snmp6 after both); a field named twice keeps its last value; the lines of one
// protocol in snmp6 add up to one naming.
TEST(NetStat, LaterNamingsOfAProtocolStandInPlaceOfEarlierOnes) {
  // Tcp is named twice in netstat, so A=1 and B=2 go, and of B=4 and B=5 the last stays. Ip C
  // gives way to D from snmp, and Udp6 E to F and G from snmp6. Icmp's second naming has no
  // fields, which still displaces H, so nothing of Icmp is sent.
  FixtureTree tree(Entries{
      {"proc/net/netstat", "Tcp: A B\nTcp: 1 2\nIp: C\nIp: 3\nTcp: B B\nTcp: 4 5\nIcmp: H\nIcmp: 11\n"},
      {"proc/net/snmp", "Ip: D\nIp: 6\nUdp6: E\nUdp6: 7\nIcmp:\nIcmp:\n"},
      {"proc/net/snmp6", "Udp6F 8\nUdp6G 9\nUdp6F 10\n"}});
  // The pattern takes every name, so a field absent from the result was displaced by a later
  // naming and not filtered out.
  CollectorUnderTest c(NetStatFactory(".*"), tree.fs());
  using Sent = std::vector<std::pair<std::string, double>>;
  // Sorting makes the comparison independent of the order of sending. Duplicates are kept, so a
  // field sent twice would show.
  auto sent = [&c] {
    auto run = c.Update();
    // EXPECT is used because ASSERT returns from the enclosing function without a value, which a
    // lambda that returns one cannot do.
    EXPECT_TRUE(run.status) << run.status.error().message();
    Sent out;
    for (const auto& m : run.metrics) out.emplace_back(m.desc->name(), m.value);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sent(), (Sent{{"node_netstat_Ip_D", 6},
                          {"node_netstat_Tcp_B", 5},
                          {"node_netstat_Udp6_F", 10},
                          {"node_netstat_Udp6_G", 9}}));
  // The same collector once the files name other fields (a kernel upgraded under a running agent).
  tree.Add({"proc/net/netstat", "Tcp: A B\nTcp: 1 2\nIcmp: H\nIcmp: 11\n"});
  // Ip D keeps its name and value but now stands at another position among the fields, because
  // netstat before it has three fields where it had six.
  tree.Add({"proc/net/snmp", "Ip: D\nIp: 6\n"});
  // Without snmp6 the Udp6 metrics must vanish, not linger from the gather before.
  tree.Remove("proc/net/snmp6");
  // Tcp A and Icmp H were displaced in the first gather and are in force now. A collector that
  // reused its first decision about which positions to send would miss them or send the wrong
  // ones.
  EXPECT_EQ(sent(), (Sent{{"node_netstat_Icmp_H", 11},
                          {"node_netstat_Ip_D", 6},
                          {"node_netstat_Tcp_A", 1},
                          {"node_netstat_Tcp_B", 2}}));
}

// Comparing a kept layout with the stats of a gather gives what comparing the built layouts gives.
TEST(NetStat, HasLayoutIsLayoutEquality) {
  // The stats hold views into the texts and not copies. That works here because the callers pass
  // string literals, which outlive the returned object; a temporary std::string would leave the
  // views dangling.
  auto stats = [](std::string_view netstat, std::string_view snmp6) {
    auto s = std::make_unique<ProtocolStats>();
    EXPECT_TRUE(s->AddNetStats(netstat, "netstat"));
    s->AddSNMP6Stats(snmp6);
    return s;
  };
  const auto base = stats("Tcp: A B\nTcp: 1 2\n", "Udp6F 8\n");
  // The layout is an owning string, so it can be kept after the stats and the texts it was built
  // from are gone.
  const std::string layout = base->Layout();
  EXPECT_TRUE(stats("Tcp: A B\nTcp: 3 4\n", "Udp6F 9\n")->HasLayout(layout));  // other values
  // Each entry differs from base in names or number of fields, so none of them may be taken for
  // the same layout.
  std::vector<std::unique_ptr<ProtocolStats>> others;
  others.push_back(stats("Tcp: A C\nTcp: 1 2\n", "Udp6F 8\n"));           // another field name
  others.push_back(stats("Tcp: A\nTcp: 1\n", "Udp6F 8\n"));               // a field fewer
  others.push_back(stats("Tcp: A B\nTcp: 1 2\n", "Udp6F 8\nUdp6G 1\n"));  // a field more
  others.push_back(stats("Tcp: A B\nTcp: 1 2\n", ""));                    // no snmp6
  // Both directions are checked because the lengths differ both ways: against base, one entry has
  // a field fewer and another a field more, and neither a shorter nor a longer walk may pass as
  // equal.
  for (const auto& other : others) {
    EXPECT_EQ(other->HasLayout(layout), other->Layout() == layout);
    EXPECT_FALSE(other->HasLayout(layout));
    EXPECT_FALSE(base->HasLayout(other->Layout()));
  }
  // A kept layout that merely starts with the walked one is not equal, and neither is one that
  // stops a byte early. The comparison has to use up the whole layout exactly.
  EXPECT_FALSE(base->HasLayout(layout + "x"));
  EXPECT_FALSE(base->HasLayout(layout.substr(0, layout.size() - 1)));
}

// A collector that kept the plan of one kernel's texts reads every later text as a collector reading it
// for the first time does: the same samples, or the same error, whatever changed.
TEST(NetStat, AKeptPlanReadsChangedTextsAsAFirstReadDoes) {
  struct Texts {
    std::string netstat, snmp;
    // An empty optional means the file does not exist, which is a different case from a file that
    // exists with no text.
    std::optional<std::string> snmp6;
  };
  // The run of spaces and the tab before the last value make sure that padding between an snmp6
  // name and its value is accepted on the first read and on later ones alike.
  const Texts base{
      "TcpExt: SyncookiesSent ListenOverflows ListenDrops\nTcpExt: 0 3 4\n"
      "IpExt: InOctets OutOctets\nIpExt: 100 200\n",
      "Ip: Forwarding DefaultTTL\nIp: 1 64\nTcp: CurrEstab InSegs\nTcp: 7 99\n",
      "Ip6InOctets 1000\nUdp6RcvbufErrors                \t2\n"};
  // Works on a copy of base, so a case differs from it only by its own change and the cases do not
  // affect each other.
  auto with = [&base](auto change) {
    Texts t = base;
    change(t);
    return t;
  };
  const std::vector<std::pair<std::string, Texts>> cases = {
      {"other values", with([](Texts& t) {
         // Only the values differ, so the layout is that of base and what was kept still applies;
         // the new numbers must come through.
         t.snmp = "Ip: Forwarding DefaultTTL\nIp: 2 63\nTcp: CurrEstab InSegs\nTcp: 8 100\n";
       })},
      {"a field more", with([](Texts& t) {
         t.snmp = "Ip: Forwarding DefaultTTL InErrors\nIp: 1 64 5\nTcp: CurrEstab InSegs\nTcp: 7 99\n";
       })},
      {"a field fewer on both lines",
       with([](Texts& t) { t.snmp = "Ip: Forwarding\nIp: 1\nTcp: CurrEstab InSegs\nTcp: 7 99\n"; })},
      {"pairs moved", with([](Texts& t) {
         // The same names and values in another order. A value picked by its old position would
         // land under the wrong name.
         t.snmp = "Tcp: CurrEstab InSegs\nTcp: 7 99\nIp: Forwarding DefaultTTL\nIp: 1 64\n";
       })},
      {"a pair more", with([](Texts& t) { t.netstat += "Tcp: CurrEstab\nTcp: 9\n"; })},
      {"a value fewer", with([](Texts& t) {
         // One value for two names is a field count mismatch. The collector with a kept plan must
         // report it with the same words as a new one, and not read on into the next line.
         t.snmp = "Ip: Forwarding DefaultTTL\nIp: 1\nTcp: CurrEstab InSegs\nTcp: 7 99\n";
       })},
      {"a value more", with([](Texts& t) {
         // The header is unchanged, so only the value line shows the difference. Checking names
         // alone would not notice the extra 5.
         t.netstat =
             "TcpExt: SyncookiesSent ListenOverflows ListenDrops\nTcpExt: 0 3 4 5\nIpExt: InOctets "
             "OutOctets\nIpExt: 100 200\n";
       })},
      {"a value not a number", with([](Texts& t) {
         // The names still match, so the kept plan applies up to the point where x has to be
         // refused as an invalid value.
         t.snmp = "Ip: Forwarding DefaultTTL\nIp: 1 x\nTcp: CurrEstab InSegs\nTcp: 7 99\n";
       })},
      {"values of every form a number takes", with([](Texts& t) {
         // 9999999999999999999 has nineteen digits and is past the signed 64-bit maximum of
         // 9223372036854775807, though it fits an unsigned 64-bit integer. A quick integer path
         // must not wrap on it.
         t.snmp =
             "Ip: Forwarding DefaultTTL\nIp: -5 +6\nTcp: CurrEstab InSegs\nTcp: 1.5 9999999999999999999\n";
       })},
      {"values of twenty digits", with([](Texts& t) {
         // Both Ip values have twenty digits, yet the first is just 1 and the second is 2^64, one
         // past the largest unsigned 64-bit integer. Digit count alone therefore does not tell
         // whether a value fits.
         t.snmp =
             "Ip: Forwarding DefaultTTL\nIp: 00000000000000000001 18446744073709551616\nTcp: CurrEstab "
             "InSegs\nTcp: 1e3 inf\n";
       })},
      {"an empty value", with([](Texts& t) {
         // The space after 1 is kept, so the line ends where the second value should begin.
         t.snmp = "Ip: Forwarding DefaultTTL\nIp: 1 \nTcp: CurrEstab InSegs\nTcp: 7 99\n";
       })},
      {"a header without its values", with([](Texts& t) { t.netstat += "Tcp: CurrEstab\n"; })},
      {"a pair skipped", with([](Texts& t) { t.snmp += " Udp: InErrors\n Udp: 3\n"; })},
      {"another protocol word", with([](Texts& t) {
         // Only one byte of the header's protocol word changes and its length stays the same, so
         // comparing lengths or field names would not reveal it.
         t.snmp = "Ip; Forwarding DefaultTTL\nIp: 1 64\nTcp: CurrEstab InSegs\nTcp: 7 99\n";
       })},
      {"no line end", with([](Texts& t) { t.snmp.pop_back(); })},
      {"snmp6 gone", with([](Texts& t) { t.snmp6.reset(); })},
      {"snmp6 empty", with([](Texts& t) { t.snmp6 = ""; })},
      {"snmp6 line more", with([](Texts& t) { *t.snmp6 += "Udp6InErrors 4\n"; })},
      {"snmp6 line renamed", with([](Texts& t) { t.snmp6 = "Ip6InOctets 1000\nUdp6InErrors 2\n"; })},
      {"snmp6 line of three fields",
       with([](Texts& t) { t.snmp6 = "Ip6InOctets 1000 7\nUdp6RcvbufErrors 2\n"; })},
      {"snmp6 line without a 6", with([](Texts& t) { *t.snmp6 += "nosix 1\n"; })},
      {"snmp6 line indented", with([](Texts& t) { t.snmp6 = " Ip6InOctets 1000\nUdp6RcvbufErrors 2\n"; })},
      {"snmp6 value not a number",
       with([](Texts& t) { t.snmp6 = "Ip6InOctets 1e3\nUdp6RcvbufErrors two\n"; })},
  };
  // Removing snmp6 matters because the kept tree is laid several times: a file from the texts
  // before would otherwise stay behind in the cases that have none.
  auto lay = [](FixtureTree& tree, const Texts& t) {
    tree.Add({"proc/net/netstat", t.netstat});
    tree.Add({"proc/net/snmp", t.snmp});
    if (t.snmp6) {
      tree.Add({"proc/net/snmp6", *t.snmp6});
    } else {
      tree.Remove("proc/net/snmp6");
    }
  };
  for (const auto& [name, texts] : cases) {
    SCOPED_TRACE(name);
    // Two trees, because the warm collector must see its own files change under it while each
    // comparison collector starts with no history.
    FixtureTree kept, fresh;
    lay(kept, base);
    lay(fresh, texts);
    CollectorUnderTest warm(NetStatFactory(".*"), kept.fs());
    // The first gather has to succeed on the base texts, or there would be no plan for the rest of
    // the case to test.
    ASSERT_TRUE(warm.Update().status);
    ASSERT_TRUE(warm.Update().status);  // now from the kept plan
    lay(kept, texts);
    // The collector is a temporary, so it has nothing kept from before. Its transcript is stored
    // once and serves both comparisons below.
    const std::string first = CollectorUnderTest(NetStatFactory(".*"), fresh.fs()).Update().Transcript();
    EXPECT_EQ(warm.Update().Transcript(), first);
    EXPECT_EQ(warm.Update().Transcript(), first);  // and with whatever it kept of these texts
    // Going back to base checks that a failed or different gather in between leaves nothing behind
    // that spoils later reads.
    lay(kept, base);
    lay(fresh, base);
    EXPECT_EQ(warm.Update().Transcript(),
              CollectorUnderTest(NetStatFactory(".*"), fresh.fs()).Update().Transcript());
  }
}

TEST(NetStat, FailuresAndMissingSnmp6) {
  // Only snmp6 may be absent without failing the gather; the last part of this test shows that a
  // missing snmp is an error.
  FixtureTree noV6(Entries{{"proc/net/netstat", kNetstat}, {"proc/net/snmp", kSnmp}});
  CollectorUnderTest ok(NetStatFactory(std::string(kDefaultNetstatFields)), noV6.fs());
  EXPECT_TRUE(ok.Update().status);

  // Tcp has two names and one value. The message must give both the file and the protocol, so the
  // whole text is compared.
  FixtureTree mismatch(Entries{{"proc/net/netstat", "Tcp: A B\nTcp: 1\n"}, {"proc/net/snmp", kSnmp}});
  CollectorUnderTest c(NetStatFactory(".*"), mismatch.fs());
  auto run = c.Update();
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(),
            "couldn't get netstats: mismatch field count mismatch in /proc/net/netstat: Tcp");

  FixtureTree bad(Entries{{"proc/net/netstat", "Foo: A\nFoo: x\n"}, {"proc/net/snmp", kSnmp}});
  CollectorUnderTest c2(NetStatFactory("^nothing$"), bad.fs());  // checked even when not selected
  auto run2 = c2.Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("invalid value x in netstats: "));

  FixtureTree noSnmp(Entries{{"proc/net/netstat", kNetstat}});
  CollectorUnderTest c3(NetStatFactory(".*"), noSnmp.fs());
  auto run3 = c3.Update();
  ASSERT_FALSE(run3.status);
  EXPECT_THAT(run3.status.error().message(), HasSubstr("couldn't get SNMP stats: "));
  // An invalid pattern is refused when the collector is built, before any gather and whatever
  // files exist.
  EXPECT_FALSE(CollectorUnderTest(NetStatFactory("("), noSnmp.fs()).built());
}

TEST(SockStat, CountsAndMemoryInBytes) {
  // "mem" counts pages and gets a second metric in bytes, while "memory" is sent as it stands. The
  // 0x10 shows that a value may carry a base prefix, and sockstat6 that the "sockets" line may be
  // missing.
  FixtureTree tree(Entries{{"proc/net/sockstat",
                            "sockets: used 230\n"
                            "TCP: inuse 5 orphan 0 tw 2 alloc 7 mem 3\n"
                            "UDP: inuse 1 mem 0x10\n"
                            "FRAG: inuse 0 memory 0\n"},
                           {"proc/net/sockstat6", "TCP6: inuse 4\nUDP6: inuse 2\n"}});
  // A fixed page size keeps the byte values below independent of the machine the test runs on.
  CollectorUnderTest c(SockStatFactory(4096), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_sockstat_sockets_used"), 230);
  EXPECT_EQ(run.Value("node_sockstat_TCP_mem"), 3);
  // 3 pages of 4096 bytes give 12288. The page count itself is still sent under its own name, as
  // checked above.
  EXPECT_EQ(run.Value("node_sockstat_TCP_mem_bytes"), 12288);
  EXPECT_EQ(run.Value("node_sockstat_UDP_mem_bytes"), 16 * 4096);
  EXPECT_EQ(run.Value("node_sockstat_FRAG_memory"), 0);
  EXPECT_FALSE(run.Value("node_sockstat_FRAG_mem_bytes"));
  EXPECT_EQ(run.Value("node_sockstat_UDP6_inuse"), 2);
  EXPECT_EQ(run.Named("node_sockstat_TCP_tw")[0].desc->help(), "Number of TCP sockets in state tw.");
  auto text = c.GatherText("sockstat");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // The placeholder makes proc/net exist with neither sockstat file in it. Both are optional, so
  // the gather succeeds and sends nothing.
  FixtureTree none(Entries{{"proc/net/placeholder", ""}});
  CollectorUnderTest c2(SockStatFactory(4096), none.fs());
  auto run2 = c2.Update();
  EXPECT_TRUE(run2.status);
  EXPECT_TRUE(run2.metrics.empty());
  EXPECT_THAT(c2.LogLines(log::Level::kDebug), Contains("IPv6 sockstat statistics not found, skipping"));

  // What follows the protocol must come in pairs of name and value; a name left without its value
  // is an error, not a count of 0.
  FixtureTree bad(Entries{{"proc/net/sockstat", "TCP: inuse\n"}});
  CollectorUnderTest c3(SockStatFactory(4096), bad.fs());
  auto run3 = c3.Update();
  ASSERT_FALSE(run3.status);
  EXPECT_THAT(run3.status.error().message(), HasSubstr("failed to get IPv4 sockstat data: "));
}

TEST(Softnet, ColumnsAndCpuIndex) {
  // The rows have 11, 13 and 9 columns, the lengths the parser must tell apart. A column that a
  // row lacks reads as 0, and a row without the 13th is numbered by its place in the file: the
  // first is CPU 0 and the last CPU 2.
  FixtureTree tree(Entries{
      {"proc/net/softnet_stat",
       "0000000a 00000001 00000002 00000000 00000000 00000000 00000000 00000000 00000003 00000004 00000005\n"
       "0000000b 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
       "00000009 00000007\n"
       "00000001 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n"}});
  auto c = CollectorUnderTest(NewSoftnetCollector, tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_softnet_processed_total", {"0"}), 10);
  // The collision count is column 9. Columns 10 and 11, which hold 4 and 5 in this row, are the
  // received RPS and flow limit counts.
  EXPECT_EQ(run.Value("node_softnet_cpu_collision_total", {"0"}), 3);
  EXPECT_EQ(run.Value("node_softnet_flow_limit_count_total", {"0"}), 5);
  EXPECT_EQ(run.Value("node_softnet_backlog_len", {"0"}), 0);
  EXPECT_EQ(run.Value("node_softnet_backlog_len", {"7"}), 9);  // the 13th column names the CPU
  EXPECT_EQ(run.Value("node_softnet_received_rps_total", {"2"}), 0);
  EXPECT_EQ(run.Named("node_softnet_times_squeezed_total")[0].desc->help(),
            "Number of times processing packets ran out of quota");
  auto text = c.GatherText("softnet");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  FixtureTree bad(Entries{{"proc/net/softnet_stat", "1 2 3\n"}});
  auto run2 = CollectorUnderTest(NewSoftnetCollector, bad.fs()).Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("could not get softnet statistics: "));
  // Unlike sockstat, an absent softnet_stat fails the gather.
  FixtureTree none(Entries{{"proc/net/placeholder", ""}});
  EXPECT_FALSE(CollectorUnderTest(NewSoftnetCollector, none.fs()).Update().status);
}

// The hexadecimal counters of the kernel's tables: every form the general hexadecimal reading takes, with
// its value, and every other refused with the field named.
TEST(Softnet, HexadecimalFields) {
  // An empty optional marks a field that must be refused. The characters @, `, / and : lie
  // directly beside the ranges A-F, a-f and 0-9. The literal with \xc1 is split in two because the
  // digits after it would otherwise be read as part of the escape.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"0", 0},
      {"0000000a", 10},
      {"0000000A", 10},
      {"DeadBeef", 0xdeadbeef},
      {"ffffffffffffffff", UINT64_MAX},
      {"00000000000000001", 1},             // 17 digits, leading zeros
      {"10000000000000000", std::nullopt},  // past 64 bits
      {"0x1", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"g", std::nullopt},
      {"1g", std::nullopt},
      // eight digits, as the kernel writes them: every digit and the bytes beside each range
      {"89abcdef", 0x89abcdef},
      {"ABCDEF01", 0xabcdef01},
      {"01234567", 0x01234567},
      {"000000000", 0},
      {"0000000G", std::nullopt},
      {"0000000g", std::nullopt},
      {"0000000@", std::nullopt},
      {"0000000`", std::nullopt},
      {"0000000/", std::nullopt},
      {"0000000:", std::nullopt},
      {"g0000000", std::nullopt},
      {"0000\xc1"
       "0000",
       std::nullopt},
  };
  for (const auto& [field, value] : cases) {
    // The field goes into the first of nine columns, the fewest a row may have, so that nothing
    // but the field itself can cause a refusal.
    const auto got = parseSoftnet(field + " 0 0 0 0 0 0 0 0\n");
    // The conntrack table's found column (the third of sixteen).
    const auto stats = parseConntrackStats("header\n0 0 " + field + " 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    if (value) {
      ASSERT_TRUE(got) << field << ": " << got.error().message();
      EXPECT_EQ(got->at(0).processed, *value) << field;
      ASSERT_TRUE(stats) << field << ": " << stats.error().message();
      EXPECT_EQ(stats->found, *value) << field;
    } else {
      ASSERT_FALSE(got) << field;
      // A value past 64 bits gets the same "invalid syntax" wording as a stray character; there is
      // no separate message for overflow.
      EXPECT_EQ(got.error().message(), "strconv.ParseUint: parsing " + Quote(field) + ": invalid syntax");
      ASSERT_FALSE(stats) << field;
      EXPECT_EQ(stats.error().message(), "strconv.ParseUint: parsing " + Quote(field) + ": invalid syntax");
    }
  }
  // Of two bad fields the first is named; a line of too few fields says so before naming one.
  const auto two = parseSoftnet("0 g 0 h 0 0 0 0 0\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "strconv.ParseUint: parsing \"g\": invalid syntax");
  const auto few = parseSoftnet("g 0 0\n");
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "3 columns were detected, but at least 9 were expected");
  const auto fewConntrack = parseConntrackStats("header\ng 0 0\n");
  ASSERT_FALSE(fewConntrack);
  EXPECT_EQ(fewConntrack.error().message(), "invalid conntrackstat entry, unexpected number of fields: 3");
}

TEST(UdpQueues, SumsPerVersionAndAbsentFiles) {
  // The fifth field of each row holds the two queue sizes in hexadecimal, joined by a colon:
  // transmit first, then receive.
  const char* udp =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
      "pointer drops\n"
      "  1: 00000000:0044 00000000:0000 07 00000010:00000001 00:00000000 00000000     0        0 1 2 0\n"
      "  2: 00000000:0045 00000000:0000 07 00000001:00000002 00:00000000 00000000     0        0 1 2 0\n";
  FixtureTree tree(Entries{{"proc/net/udp", udp}});
  CollectorUnderTest c(NewUDPqueuesCollector, tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // 0x10 + 0x1 = 17 bytes waiting to be sent over both sockets, and 1 + 2 = 3 waiting to be read.
  EXPECT_EQ(run.Value("node_udp_queues", {"tx", "v4"}), 17);
  EXPECT_EQ(run.Value("node_udp_queues", {"rx", "v4"}), 3);
  // Just the two v4 values: an absent udp6 file is skipped and does not produce zeros for v6.
  EXPECT_EQ(run.metrics.size(), 2u);
  EXPECT_THAT(c.LogLines(log::Level::kDebug), Contains("not collecting ipv6 based metrics"));

  // With both files absent the result is NoData, which callers can tell from a real failure.
  FixtureTree none(Entries{{"proc/net/placeholder", ""}});
  EXPECT_TRUE(CollectorUnderTest(NewUDPqueuesCollector, none.fs()).Update().NoData());
  // The fifth field, zz, has no colon to split at, so the file exists but cannot be read, and that
  // is an error.
  FixtureTree bad(Entries{{"proc/net/udp", "header\n 1: a b c zz\n"}});
  auto run3 = CollectorUnderTest(NewUDPqueuesCollector, bad.fs()).Update();
  ASSERT_FALSE(run3.status);
  EXPECT_THAT(run3.status.error().message(), HasSubstr("couldn't get udp queued bytes: "));
}

TEST(Conntrack, TableAndStatistics) {
  // Distinct values in the used columns reveal a column read from the wrong place: found is the
  // 3rd (1), insert_failed the 10th (5) and early_drop the 12th (7).
  const std::string line16 =
      "00000010 00000000 00000001 00000000 00000002 00000003 00000000 00000000 00000004 00000005 00000006 "
      "00000007 0 0 0 0\n";
  FixtureTree tree(Entries{
      {"proc/sys/net/netfilter/nf_conntrack_count", "123\n"},
      {"proc/sys/net/netfilter/nf_conntrack_max", "65536\n"},
      {"proc/net/stat/nf_conntrack", "entries searched found ...\n" + line16 +
                                         "00000010 0 00000001 0 0 0 0 0 0 0 0 0 0 0 0 0 00000008\n"}});
  CollectorUnderTest c(NewConntrackCollector, tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // The entry count comes from nf_conntrack_count. The first column of the statistics table says
  // 0x10, which is 16, and must not be used for it.
  EXPECT_EQ(run.Value("node_nf_conntrack_entries"), 123);
  EXPECT_EQ(run.Value("node_nf_conntrack_entries_limit"), 65536);
  // Rows are summed over the CPUs: 1 from the first and 1 from the second.
  EXPECT_EQ(run.Value("node_nf_conntrack_stat_found"), 2);
  EXPECT_EQ(run.Value("node_nf_conntrack_stat_insert_failed"), 5);
  EXPECT_EQ(run.Value("node_nf_conntrack_stat_early_drop"), 7);
  EXPECT_EQ(run.Value("node_nf_conntrack_stat_search_restart"), 8);  // 0 from the 16-field line
  auto text = c.GatherText("conntrack");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  FixtureTree none(Entries{{"proc/net/placeholder", ""}});
  CollectorUnderTest c2(NewConntrackCollector, none.fs());
  EXPECT_TRUE(c2.Update().NoData());
  EXPECT_THAT(c2.LogLines(log::Level::kDebug), Contains("conntrack probably not loaded"));

  // The count and limit are readable but the statistics row has too few fields, so the gather
  // fails after part of it has been sent.
  FixtureTree partial(Entries{{"proc/sys/net/netfilter/nf_conntrack_count", "1\n"},
                              {"proc/sys/net/netfilter/nf_conntrack_max", "2\n"},
                              {"proc/net/stat/nf_conntrack", "h\n1 2 3\n"}});
  auto run3 = CollectorUnderTest(NewConntrackCollector, partial.fs()).Update();
  ASSERT_FALSE(run3.status);
  EXPECT_THAT(run3.status.error().message(), HasSubstr("failed to retrieve conntrack stats: "));
  EXPECT_EQ(run3.metrics.size(), 2u);  // entries and limit stay sent
}

TEST(Lnstat, EveryColumnAndRow) {
  // The header gives the metric names and each later row one set of hexadecimal values, so 1f is
  // 31. The second label is the row's number within its own file, starting again at 0 for each.
  FixtureTree tree(
      Entries{{"proc/net/stat/arp_cache", "entries allocs\n0000001f 00000002\n00000003 00000004\n"},
              {"proc/net/stat/ndisc_cache", "entries\n00000001\n"}});
  CollectorUnderTest c(NewLnstatCollector, tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.Value("node_lnstat_entries_total", {"arp_cache", "0"}), 31);
  EXPECT_EQ(run.Value("node_lnstat_entries_total", {"arp_cache", "1"}), 3);
  EXPECT_EQ(run.Value("node_lnstat_allocs_total", {"arp_cache", "1"}), 4);
  EXPECT_EQ(run.Value("node_lnstat_entries_total", {"ndisc_cache", "0"}), 1);
  // Two columns by two rows in arp_cache plus one value in ndisc_cache make five.
  EXPECT_EQ(run.metrics.size(), 5u);
  EXPECT_EQ(run.metrics[0].desc->help(), "linux network cache stats");
  auto text = c.GatherText("lnstat");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  FixtureTree empty(Entries{{"proc/net/stat", "", false, true}});
  auto run2 = CollectorUnderTest(NewLnstatCollector, empty.fs()).Update();
  EXPECT_TRUE(run2.status);
  EXPECT_TRUE(run2.metrics.empty());

  // The first text has a value that is not hexadecimal, the second more values than the header has
  // names.
  for (const char* badText : {"entries\nzz\n", "a b\n1 2 3\n"}) {
    // A valid arp_cache stands beside the bad file, so the empty result below shows that one bad
    // table holds back the values of the others too.
    FixtureTree bad(
        Entries{{"proc/net/stat/arp_cache", "entries\n1\n"}, {"proc/net/stat/rt_cache", badText}});
    auto run3 = CollectorUnderTest(NewLnstatCollector, bad.fs()).Update();
    ASSERT_FALSE(run3.status) << badText;
    EXPECT_THAT(run3.status.error().message(), HasSubstr("lnstat error: "));
    EXPECT_TRUE(run3.metrics.empty());
  }
}

TEST(Xfrm, CountersInOrderWithMissingOnesZero) {
  // Only the first and the last of the known counters are given, plus one unknown name, which must
  // be ignored and not refused.
  FixtureTree tree(Entries{{"proc/net/xfrm_stat", "XfrmInError 1\nXfrmAcquireError 28\nSomethingNew 5\n"}});
  CollectorUnderTest c(NewXfrmCollector, tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // The number sent is fixed by the list of known counters and not by the lines in the file.
  // Counters the file lacks are sent as 0.
  ASSERT_EQ(run.metrics.size(), 28u);
  EXPECT_EQ(run.metrics.front().desc->name(), "node_xfrm_in_error_packets_total");
  EXPECT_EQ(run.metrics.front().value, 1);
  EXPECT_EQ(run.metrics.back().desc->name(), "node_xfrm_acquire_error_packets_total");
  EXPECT_EQ(run.metrics.back().desc->help(), "State hasn\u2019t been fully acquired before use");
  EXPECT_EQ(run.Value("node_xfrm_out_pol_dead_packets_total"), 0);
  auto text = c.GatherText("xfrm");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));

  // A name without a value, a value that is not a number and a line with one field too many: each
  // fails the gather before anything is sent.
  for (const char* badText : {"XfrmInError\n", "XfrmInError x\n", "XfrmInError 1 2\n"}) {
    FixtureTree bad(Entries{{"proc/net/xfrm_stat", badText}});
    auto run2 = CollectorUnderTest(NewXfrmCollector, bad.fs()).Update();
    EXPECT_FALSE(run2.status) << badText;
    EXPECT_TRUE(run2.metrics.empty());
  }
  FixtureTree none(Entries{{"proc/net/placeholder", ""}});
  auto run3 = CollectorUnderTest(NewXfrmCollector, none.fs()).Update();
  ASSERT_FALSE(run3.status);
  // A missing xfrm_stat is reported as an ordinary error, where the UDP queue and conntrack
  // collectors answer NoData for their missing files.
  EXPECT_FALSE(run3.NoData());
}

}  // namespace
}  // namespace zavo::collector::network
