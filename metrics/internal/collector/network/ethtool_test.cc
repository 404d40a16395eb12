// The ethtool collector through a scripted Ethtool seam, and the wireless collector on fixture
// directories and a kernel without the nl80211 family.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "metrics/internal/collector/network/ethtool.h"
#include "metrics/internal/collector/network/wifi.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "metrics/internal/collector/testing/network.h"

namespace zavo::collector::network {
namespace {

using testing::CollectorUnderTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FixtureTree;
using ::testing::HasSubstr;
using Entries = std::vector<testing::FixtureEntry>;
using testing::PromtoolAccepts;

// Answers from tables; an interface missing from a table fails that query with EOPNOTSUPP.
class FakeEthtool final : public Ethtool {
 public:
  std::map<std::string, EthtoolDrvInfo> drv;
  std::map<std::string, EthtoolLinkInfo> link;
  std::map<std::string, std::map<std::string, uint64_t>> stats;
  Result<EthtoolDrvInfo> DriverInfo(const std::string& i) override {
    if (!drv.count(i)) return FailErrno(EOPNOTSUPP, "ethtool driver info", i);
    return drv[i];
  }
  Result<EthtoolLinkInfo> LinkInfo(const std::string& i) override {
    if (!link.count(i)) return FailErrno(EOPNOTSUPP, "ethtool link settings", i);
    return link[i];
  }
  Result<std::map<std::string, uint64_t>> Stats(const std::string& i) override {
    if (!stats.count(i)) return FailErrno(EOPNOTSUPP, "ethtool stats", i);
    return stats[i];
  }
};

// Builds options whose open function makes a fresh FakeEthtool on each call and lets fill write
// its tables, so a test states only the answers it needs. The default metrics pattern matches
// every name.
EthtoolOptions With(std::function<void(FakeEthtool&)> fill, std::string metrics = ".*") {
  EthtoolOptions o;
  o.metrics_include = std::move(metrics);
  // fill is captured by value, because the returned options keep this function after With and its
  // parameters are gone.
  o.open = [fill] {
    auto e = std::make_unique<FakeEthtool>();
    fill(*e);
    return Result<std::unique_ptr<Ethtool>>(std::move(e));
  };
  return o;
}

std::vector<testing::FixtureEntry> Ifaces() {
  // The last field marks a directory. bonding_masters goes without it, because sysfs keeps that
  // name as a plain file among the interfaces, and a collector has to cope with an entry that is
  // no device.
  return {{"sys/class/net/eth0", "", false, true},
          {"sys/class/net/lo", "", false, true},
          {"sys/class/net/bonding_masters", ""}};
}

TEST(Ethtool, LinkModesDriverInfoAndStatistics) {
  FixtureTree tree(Ifaces());
  auto opts = With([](FakeEthtool& e) {
    // The first mask holds the supported modes, the second the advertised ones. Bit 13 is set in
    // the second alone, which is why pause is expected below as 0 for supported and 1 for
    // advertised.
    e.link["eth0"] = {(1u << 5) | (1u << 7) | (1u << 6), (1u << 5) | (1u << 13), 1};
    e.drv["eth0"] = {"e1000e", "3.2.6-k", "0.13-4", "0000:00:19.0", ""};
    // The keys mix dashes, dots, spaces and capitals to exercise the name builder. rx-errors and
    // rx_errors differ only in a character that it replaces, so they meet under one built name.
    e.stats["eth0"] = {{"rx_bytes", 11}, {"tx-timeout", 7}, {"port.rx_bytes", 5},  {"RX CRC Errors", 1},
                       {"rx-errors", 2}, {"rx_errors", 3},  {"supported_speed", 4}};
  });
  CollectorUnderTest c(EthtoolFactory(opts), tree.fs());
  ASSERT_TRUE(c.built()) << c.built().error().message();
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // 1000 Mbit/s is 1000 * 1000000 / 8 = 125000000 bytes per second.
  EXPECT_EQ(run.Value("node_network_supported_speed_bytes", {"eth0", "full", "1000baseT"}), 125000000);
  // Three bits are set in the supported mask but only one of them is a speed; the other two must
  // not yield speed series.
  EXPECT_EQ(run.Named("node_network_supported_speed_bytes").size(), 1u);
  EXPECT_EQ(run.Value("node_network_supported_port_info", {"eth0", "TP"}), 1);
  EXPECT_EQ(run.Value("node_network_autonegotiate_supported", {"eth0"}), 1);
  EXPECT_EQ(run.Value("node_network_pause_supported", {"eth0"}), 0);
  EXPECT_EQ(run.Value("node_network_pause_advertised", {"eth0"}), 1);
  EXPECT_EQ(run.Value("node_network_autonegotiate", {"eth0"}), 1);
  // The label order is not that of the struct. It was filled as driver, version, firmware, bus
  // address and an empty string, and comes out as bus address, interface, driver, the empty
  // string, firmware, version.
  EXPECT_EQ(run.Value("node_ethtool_info", {"0000:00:19.0", "eth0", "e1000e", "", "0.13-4", "3.2.6-k"}), 1);
  // rx_bytes has a fixed entry with its own name and help text, unlike tx-timeout below, whose
  // help is put together from the cleaned statistic name.
  auto rx = run.Named("node_ethtool_received_bytes_total");
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].value, 11);
  EXPECT_EQ(rx[0].desc->help(), "Network interface bytes received");
  EXPECT_EQ(rx[0].type, prom::ValueType::kUntyped);
  EXPECT_EQ(run.Value("node_ethtool_transmitted_timeout", {"eth0"}), 7);
  EXPECT_EQ(run.Named("node_ethtool_transmitted_timeout")[0].desc->help(), "Network interface tx_timeout");
  EXPECT_EQ(run.Value("node_ethtool_port_received_bytes", {"eth0"}), 5);
  EXPECT_EQ(run.Value("node_ethtool_received_crc_errors", {"eth0"}), 1);
  // rx-errors and rx_errors collide: neither is sent.
  EXPECT_TRUE(run.Named("node_ethtool_received_errors_total").empty());
  // The plain built name is checked as well as the one with _total, since a colliding value could
  // slip out under either.
  EXPECT_TRUE(run.Named("node_ethtool_received_errors").empty());
  EXPECT_THAT(c.LogLines(log::Level::kDebug),
              Contains(HasSubstr(
                  "dropping duplicate metric name device=eth0 metricFQName=node_ethtool_received_errors")));
  // A statistic named like a fixed entry with more labels still gets sent, under its own name.
  EXPECT_EQ(run.Value("node_ethtool_supported_speed", {"eth0"}), 4);
  // Statistics of one interface in ascending name order.
  std::vector<std::string> order;
  // Untyped marks the series that come from driver statistics, which keeps the link and driver
  // info series out of the order check.
  for (const auto& m : run.metrics)
    if (m.type == prom::ValueType::kUntyped) order.push_back(m.desc->name());
  // The first name is left out of the sorted range. Stepping past begin() needs a non-empty
  // vector, which the received_bytes_total series checked above provides.
  EXPECT_TRUE(std::is_sorted(order.begin() + 1, order.end())) << "after received_bytes_total, by built name";
  // lo answers nothing: three debug lines, no metric, success.
  int loLines = 0;
  // 95 is EOPNOTSUPP on Linux, the errno FakeEthtool returns for lo, whose name is in none of its
  // three tables. One line is expected per failed query.
  for (const auto& l : c.LogLines(log::Level::kDebug))
    if (l.find("device=lo") != std::string::npos && l.find("errno=95") != std::string::npos) ++loLines;
  EXPECT_EQ(loLines, 3);
  for (const auto& m : run.metrics) EXPECT_THAT(m.label_values, ::testing::Not(Contains("lo")));
  auto text = c.GatherText("ethtool");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text));
}

TEST(Ethtool, MetricsIncludeAndTripleCollision) {
  FixtureTree tree(Ifaces());
  auto opts = With(
      [](FakeEthtool& e) {
        // The three rx spellings all build node_ethtool_received_errors. The third shows whether a
        // dropped name stays dropped: if it were forgotten after the first pair, the last spelling
        // would be sent as if it were new.
        e.stats["eth0"] = {
            {"rx-errors", 1}, {"rx_errors", 2}, {"rx.errors", 3}, {"tx_bytes", 4}, {"rx_packets", 5}};
      },
      "bytes|errors");
  CollectorUnderTest c(EthtoolFactory(opts), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status);
  std::vector<std::string> names;
  for (const auto& m : run.metrics) names.push_back(m.desc->name());
  EXPECT_THAT(names, ElementsAre("node_ethtool_transmitted_bytes_total"));
  int dup = 0;
  bool emptyFirst = false;
  for (const auto& l : c.LogLines(log::Level::kDebug)) {
    if (l.find("dropping duplicate metric name") == std::string::npos) continue;
    ++dup;
    // The space right after the equals sign means an empty value: at the second collision no
    // statistic stands behind the built name any more.
    if (l.find("metric1= ") != std::string::npos) emptyFirst = true;
  }
  // Three spellings give two collisions, as the second and the third each meet a name that is
  // already known.
  EXPECT_EQ(dup, 2);
  EXPECT_TRUE(emptyFirst);
  EXPECT_THAT(c.LogLines(log::Level::kInfo),
              Contains("Parsed flag --collector.ethtool.metrics-include flag=bytes|errors"));
}

TEST(Ethtool, NoClassDirectoryOrNoDevices) {
  // Here sys exists without class/net, which counts as no data. The existing but empty directory
  // further down is an error instead.
  FixtureTree none(Entries{{"sys/placeholder", ""}});
  CollectorUnderTest c(EthtoolFactory(With([](FakeEthtool&) {})), none.fs());
  EXPECT_TRUE(c.Update().NoData());
  EXPECT_THAT(c.LogLines(log::Level::kDebug), Contains(HasSubstr("Could not read netclass file")));
  FixtureTree empty(Entries{{"sys/class/net", "", false, true}});
  auto run = CollectorUnderTest(EthtoolFactory(With([](FakeEthtool&) {})), empty.fs()).Update();
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "no network devices found");
  EthtoolOptions broken = With([](FakeEthtool&) {});
  // The factory calls open while it builds the collector, so a failing open shows up in built()
  // and no Update is needed to see it.
  broken.open = [] { return Result<std::unique_ptr<Ethtool>>(FailErrno(EMFILE, "socket")); };
  CollectorUnderTest cb(EthtoolFactory(broken), empty.fs());
  ASSERT_FALSE(cb.built());
  EXPECT_THAT(cb.built().error().message(), HasSubstr("failed to initialize ethtool library: "));
}

TEST(Ethtool, DescriptorTableUnderOverlappingGathers) {
  FixtureTree tree(Ifaces());
  auto opts = With([](FakeEthtool& e) {
    // Both interfaces use the same 50 names, so overlapping updates ask for the same descriptors.
    // Each update should send 2 * 50 = 100 metrics; the link and driver tables stay empty and add
    // none.
    for (const char* i : {"eth0", "lo"}) {
      for (int k = 0; k < 50; ++k) e.stats[i]["queue_" + std::to_string(k) + "_drops"] = k;
    }
  });
  CollectorUnderTest c(EthtoolFactory(opts), tree.fs());
  ASSERT_TRUE(c.built());
  // One dereference is for the Result, the other for the pointer inside. The threads share this
  // one collector, while each update gets a channel of its own.
  auto& col = **c.built();
  // The threads only count failures, atomically; the total is checked once after they have joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        testing::RecordingChannel ch;
        if (!col.Update(ch) || ch.metrics().size() != 100u) ++failures;
      }
    });
  }
  // The joins must come before the end of the test body, because the threads hold col and failures
  // by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST(BuildEthtoolFQName, Renames) {
  EXPECT_EQ(buildEthtoolFQName("rx_queue_0_bytes"), "node_ethtool_received_queue_0_bytes");
  EXPECT_EQ(buildEthtoolFQName("tx-timeout"), "node_ethtool_transmitted_timeout");
  EXPECT_EQ(buildEthtoolFQName("RX CRC Errors"), "node_ethtool_received_crc_errors");
  // Leading underscores are dropped, and tx and rx are renamed where they stand as whole words.
  // The next line shows the limit: rxtx is one word and stays.
  EXPECT_EQ(buildEthtoolFQName("__tx_rx"), "node_ethtool_transmitted_received");
  EXPECT_EQ(buildEthtoolFQName("rxtx"), "node_ethtool_rxtx");
}

// ---- wifi ----

TEST(Wifi, FixtureDirectory) {
  // Keys appear both as Name and as name, and both spellings must be read. Hardware addresses are
  // base64 of the raw bytes: AAEC/wQF is expected back as 00:01:02:ff:04:05. The third interface
  // has an empty name and must be passed over.
  FixtureTree tree(Entries{
      {"wifi/interfaces.json",
       R"([{"Name":"wlan0","Type":2,"Frequency":2412},{"name":"wlan1","frequency":5180},{"Name":""}])"},
      {"wifi/wlan0/bss.json", R"({"SSID":"home","BSSID":"AAEC/wQF","Status":1})"},
      {"wifi/wlan0/stationinfo.json",
       R"([{"HardwareAddr":"AQIDBAUG","Connected":1500000000,"Inactive":8000000,
                          "ReceiveBitrate":128000000,"TransmitBitrate":164000000,"ReceivedBytes":257,
                          "TransmittedBytes":500,"Signal":-52,"TransmitRetries":10,"TransmitFailed":2,
                          "BeaconLoss":1}])"},
      {"wifi/wlan1/bss.json", R"({"SSID":"adhoc","Status":3})"}});
  WifiOptions o;
  o.fixtures = "/wifi";
  CollectorUnderTest c(WifiFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status) << run.status.error().message();
  // The fixture gives MHz and the series is in hertz, so 2412 becomes 2412 * 1000000.
  EXPECT_EQ(run.Value("node_wifi_interface_frequency_hertz", {"wlan0"}), 2412e6);
  EXPECT_EQ(run.Value("node_wifi_station_info", {"wlan0", "00:01:02:ff:04:05", "home", "client"}), 1);
  // The bss.json of wlan1 has no BSSID, which leaves that label empty without losing the series.
  // Its status 3 reads as ad-hoc, where the 1 of wlan0 reads as client.
  EXPECT_EQ(run.Value("node_wifi_station_info", {"wlan1", "", "adhoc", "ad-hoc"}), 1);
  const std::vector<std::string> sta = {"wlan0", "01:02:03:04:05:06"};
  // Durations are stored in nanoseconds: 1500000000 becomes 1.5 seconds, and the 8000000 of the
  // next check 0.008.
  EXPECT_EQ(run.Value("node_wifi_station_connected_seconds_total", sta), 1.5);
  EXPECT_EQ(run.Value("node_wifi_station_inactive_seconds", sta), 0.008);
  EXPECT_EQ(run.Value("node_wifi_station_signal_dbm", sta), -52);
  EXPECT_EQ(run.Value("node_wifi_station_beacon_loss_total", sta), 1);
  EXPECT_EQ(run.Named("node_wifi_station_receive_bytes_total")[0].type, prom::ValueType::kCounter);
  EXPECT_THAT(c.LogLines(log::Level::kDebug),
              Contains("station information not found for wifi device name=wlan1"));
  EXPECT_THAT(c.LogLines(log::Level::kDebug), Contains("probing wifi device with type wifi=wlan0 type=2"));
  // An empty name in a probe line would mean that the nameless interface had been probed.
  for (const auto& l : c.LogLines(log::Level::kDebug)) EXPECT_THAT(l, ::testing::Not(HasSubstr("wifi= ")));
  auto text = c.GatherText("wifi");
  ASSERT_TRUE(text);
  EXPECT_TRUE(PromtoolAccepts(*text, {"base unit"}));  // the bit rates are named in bits
}

TEST(Wifi, MissingAndBrokenSources) {
  // A missing bss.json and an empty station list are tolerated, the former with a debug line. A
  // file that is there but does not parse, as under bad and badsta, fails the gather.
  FixtureTree tree(Entries{{"wifi/interfaces.json", R"([{"Name":"wlan0","Frequency":2412}])"},
                           {"wifi/wlan0/stationinfo.json", "[]"},
                           {"bad/interfaces.json", R"([{"Name":5}])"},
                           {"badsta/interfaces.json", R"([{"Name":"wlan0"}])"},
                           {"badsta/wlan0/stationinfo.json", "{not json"}});
  WifiOptions o;
  o.fixtures = "/wifi";
  CollectorUnderTest c(WifiFactory(o), tree.fs());
  auto run = c.Update();
  ASSERT_TRUE(run.status);
  EXPECT_THAT(c.LogLines(log::Level::kDebug),
              Contains("BSS information not found for wifi device name=wlan0"));

  o.fixtures = "/nowhere";
  auto run2 = CollectorUnderTest(WifiFactory(o), tree.fs()).Update();
  ASSERT_FALSE(run2.status);
  EXPECT_THAT(run2.status.error().message(), HasSubstr("failed to retrieve wifi interfaces: "));
  o.fixtures = "/bad";
  EXPECT_FALSE(CollectorUnderTest(WifiFactory(o), tree.fs()).Update().status);
  o.fixtures = "/badsta";
  auto run4 = CollectorUnderTest(WifiFactory(o), tree.fs()).Update();
  ASSERT_FALSE(run4.status);
  EXPECT_THAT(run4.status.error().message(),
              HasSubstr("failed to retrieve station info for device \"wlan0\": "));

  // A kernel without nl80211, and one that refuses access.
  for (int err : {ENOENT, EPERM}) {
    WifiOptions live;
    // The script has a single step: the first generic netlink request is answered with an error
    // reply that carries its sequence number. Both errno values must end as no data, not as a
    // failed gather.
    live.open_netlink = nltest::ScriptedNetlink({{NETLINK_GENERIC, {{[err](uint32_t seq) {
                                                    return netlink::testing::FromKernel(
                                                        netlink::testing::ErrorReply(seq, err));
                                                  }}}}});
    CollectorUnderTest cl(WifiFactory(live), tree.fs());
    auto r = cl.Update();
    EXPECT_TRUE(r.NoData()) << err;
    EXPECT_TRUE(r.metrics.empty());
  }
}

}  // namespace
}  // namespace zavo::collector::network
