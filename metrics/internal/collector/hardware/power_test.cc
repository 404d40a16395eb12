// The power supply, RAPL and thermal-zone collectors on fixture trees with injected errno values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "metrics/internal/collector/hardware/power.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::FaultyFileSystem;
using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;

using testing::EnvOf;

// No leading slash here: fixture entries are relative to the root of the tree, while the paths
// given to FailRead are absolute, as "/sys/class/power_supply/BAT0/capacity".
const std::string kPs = "sys/class/power_supply/";

// One battery and one mains supply, with values that cover different parsing cases: scaled
// integers, a hexadecimal count, a blank text and a byte that is not valid UTF-8. BAT0 has no type
// and AC has no status, so their information metrics must carry different labels.
Entries Supplies() {
  return Entries{{kPs + "BAT0/energy_now", "45000000\n"},
                 {kPs + "BAT0/temp", "325\n"},
                 {kPs + "BAT0/capacity", "87\n"},
                 {kPs + "BAT0/cycle_count", "0x10\n"},
                 {kPs + "BAT0/status", "Discharging\n"},
                 {kPs + "BAT0/serial_number", "\n"},
                 {kPs + "BAT0/manufacturer", "ACME\xff\n"},
                 {kPs + "BAT0/uevent", "POWER_SUPPLY_NAME=BAT0\n"},
                 {kPs + "BAT0/power_avg", "5\n"},
                 {kPs + "AC/online", "1\n"},
                 {kPs + "AC/type", "Mains\n"}};
}

// Covers the path from attribute files to metrics: unit scaling, integer parsing, the labels of
// the information metric, and the ignore pattern both when it matches a supply and when it does
// not compile.
TEST(PowerSupplyCollector, AttributesUnitsAndInfo) {
  FixtureTree tree(Supplies());
  auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
  faulty->FailRead("/sys/class/power_supply/BAT0/capacity", ENODEV);  // absent, not an error
  // The pattern "^$" matches just the empty name, so no supply is ignored here.
  auto c = NewPowerSupplyClassCollectorWith(EnvOf(faulty), "^$");
  ASSERT_THAT(c, IsOk());
  testing::RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  // The file counts in millionths: 45000000 / 1000000 = 45.
  EXPECT_EQ(ch.Value("node_power_supply_energy_watthour", {"BAT0"}), 45);
  // The file counts in tenths of a degree: 325 / 10 = 32.5.
  EXPECT_EQ(ch.Value("node_power_supply_temp_celsius", {"BAT0"}), 32.5);
  // The file holds "0x10", so the parser has to honour the base prefix; 16 is the hexadecimal
  // reading.
  EXPECT_EQ(ch.Value("node_power_supply_cyclecount", {"BAT0"}), 16);
  // The fixture does hold a capacity of 87, so it is the injected ENODEV that removes this metric
  // while the rest of BAT0 is still sent.
  EXPECT_FALSE(ch.Value("node_power_supply_capacity", {"BAT0"}).has_value());
  EXPECT_EQ(ch.Value("node_power_supply_online", {"AC"}), 1);
  // The help text carries the literal placeholder <power_supply> and not "AC", which keeps it the
  // same for supplies that share the metric.
  EXPECT_EQ(ch.Named("node_power_supply_online")[0].desc->help(),
            "online value of /sys/class/power_supply/<power_supply>.");
  // Label names depend on which texts a supply has, so the two supplies are compared separately.
  // The blank serial_number of BAT0 must not become a label.
  for (const auto& m : ch.Named("node_power_supply_info")) {
    if (m.label_values[0] == "BAT0") {
      EXPECT_EQ(m.desc->variable_labels(),
                (std::vector<std::string>{"power_supply", "manufacturer", "status"}));
      // The trailing newline is trimmed, and the lone byte 0xff becomes U+FFFD, which is EF BF BD
      // in UTF-8.
      EXPECT_EQ(m.label_values, (std::vector<std::string>{"BAT0", "ACME\xEF\xBF\xBD", "Discharging"}));
    } else {
      EXPECT_EQ(m.label_values, (std::vector<std::string>{"AC", "Mains"}));
    }
  }
  testing::ExpectPromtoolAccepts(testing::GatherText("powersupplyclass", *c).text);

  auto ignoring = NewPowerSupplyClassCollectorWith(EnvOf(tree.fs()), "^AC$");
  testing::RecordingChannel without;
  ASSERT_THAT((*ignoring)->Update(without), IsOk());
  // The first label of these metrics is the supply name, so this one check covers numbers and
  // information metrics alike.
  for (const auto& m : without.metrics()) EXPECT_NE(m.label_values[0], "AC");
  // A pattern that does not compile is refused by the factory, before there is a collector to
  // gather from.
  EXPECT_THAT(NewPowerSupplyClassCollectorWith(EnvOf(tree.fs()), "(("),
              HasErrorContaining("error parsing regexp"));
}

// Separates three outcomes: a real failure, no data because the class directory is missing, and
// success with nothing to send.
TEST(PowerSupplyCollector, FailuresAndAbsence) {
  FixtureTree tree(Supplies());
  // A numeric attribute that holds a word fails the whole gather. Nothing may have been sent by
  // then, not even for AC, so reading has to finish before sending starts.
  tree.Add({kPs + "BAT0/voltage_now", "high\n"});
  testing::RecordingChannel ch;
  EXPECT_THAT((*NewPowerSupplyClassCollectorWith(EnvOf(tree.fs()), "^$"))->Update(ch),
              HasError("could not get power_supply class info: error obtaining power_supply class info: "
                       "strconv.ParseInt: parsing \"high\": invalid syntax"));
  EXPECT_TRUE(ch.metrics().empty());

  FixtureTree ok(Supplies());
  auto faulty = std::make_shared<FaultyFileSystem>(ok.fs());
  // EIO is a true read failure and ends the gather, in contrast to the ENODEV of the test above,
  // which just drops the attribute.
  faulty->FailRead("/sys/class/power_supply/AC/online", EIO);
  EXPECT_THAT((*NewPowerSupplyClassCollectorWith(EnvOf(faulty), "^$"))->Update(ch),
              HasErrorContaining("failed to read file \"/sys/class/power_supply/AC/online\": "));

  // A tree with nothing in it and one with sys/class but no power_supply must both report no data.
  // The list holds raw pointers because elements of an initializer list cannot be moved out; own
  // takes over each tree inside the loop.
  for (auto* t : {new FixtureTree(), new FixtureTree(Entries{{"sys/class", "", false, true}})}) {
    std::unique_ptr<FixtureTree> own(t);
    auto st = (*NewPowerSupplyClassCollectorWith(EnvOf(t->fs()), "^$"))->Update(ch);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsNoDataError(st.error()));
  }
  // A class directory that exists but is empty is a success, unlike a missing one.
  FixtureTree empty(Entries{{"sys/class/power_supply", "", false, true}});
  EXPECT_THAT((*NewPowerSupplyClassCollectorWith(EnvOf(empty.fs()), "^$"))->Update(ch), IsOk());
}

const std::string kCap = "sys/class/powercap/";

// Two packages with one dram zone each. Both subzones share the name "dram", so the index and path
// labels must tell them apart. Their range of 1 lies far below their energy values, and the tests
// still expect the full 3 and 4 joules, so a reading is not limited by the range.
Entries Zones() {
  return Entries{{kCap + "intel-rapl", "", false, true},  // a control type without a name
                 {kCap + "intel-rapl:0/name", "package-0\n"},
                 {kCap + "intel-rapl:0/max_energy_range_uj", "262143328850\n"},
                 {kCap + "intel-rapl:0/energy_uj", "1500000\n"},
                 {kCap + "intel-rapl:1/name", "package-1\n"},
                 {kCap + "intel-rapl:1/max_energy_range_uj", "262143328850\n"},
                 {kCap + "intel-rapl:1/energy_uj", "2500000\n"},
                 {kCap + "intel-rapl:0:0/name", "dram\n"},
                 {kCap + "intel-rapl:0:0/max_energy_range_uj", "1\n"},
                 {kCap + "intel-rapl:0:0/energy_uj", "3000000\n"},
                 {kCap + "intel-rapl:1:0/name", "dram\n"},
                 {kCap + "intel-rapl:1:0/max_energy_range_uj", "1\n"},
                 {kCap + "intel-rapl:1:0/energy_uj", "4000000\n"}};
}

// Builds the collector directly, without its factory, so that a test can choose zoneLabel: false
// puts the zone name into the metric name, true puts it into a third label.
std::shared_ptr<Collector> Rapl(std::shared_ptr<FileSystem> fs, bool zoneLabel) {
  return std::make_shared<raplCollector>(RootReader(std::move(fs), "/sys"), zoneLabel,
                                         std::make_shared<log::NullLogger>());
}

TEST(RaplCollector, ZonesByNameOrByLabel) {
  FixtureTree tree(Zones());
  auto c = Rapl(tree.fs(), false);
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  // The name "package-0" is split: "package" goes into the metric name and 0 into the index label.
  // The value is in microjoules, so 1500000 gives 1.5.
  EXPECT_EQ(ch.Value("node_rapl_package_joules_total", {"0", "/sys/class/powercap/intel-rapl:0"}), 1.5);
  EXPECT_EQ(ch.Value("node_rapl_package_joules_total", {"1", "/sys/class/powercap/intel-rapl:1"}), 2.5);
  EXPECT_EQ(ch.Value("node_rapl_dram_joules_total", {"0", "/sys/class/powercap/intel-rapl:0:0"}), 3);
  EXPECT_EQ(ch.Value("node_rapl_dram_joules_total", {"1", "/sys/class/powercap/intel-rapl:1:0"}), 4);
  EXPECT_EQ(ch.Named("node_rapl_dram_joules_total")[0].desc->help(), "Current RAPL dram value in joules");
  EXPECT_EQ(ch.Named("node_rapl_dram_joules_total")[0].type, prom::ValueType::kCounter);
  testing::ExpectPromtoolAccepts(testing::GatherText("rapl", c).text);

  testing::RecordingChannel labelled;
  ASSERT_THAT(Rapl(tree.fs(), true)->Update(labelled), IsOk());
  // With the zone label the metric name is the same for all zones, and the label holds "package"
  // without its index.
  EXPECT_EQ(labelled.Value("node_rapl_joules_total", {"1", "/sys/class/powercap/intel-rapl:1", "package"}),
            2.5);
  // Two packages and two dram zones; the control type without a name file adds nothing and causes
  // no error.
  EXPECT_EQ(labelled.metrics().size(), 4u);
}

// The outcome depends on which file fails: a missing class directory or a refused energy counter
// counts as no data, while an I/O error during zone discovery is reported with its path.
TEST(RaplCollector, MissingOrRefusedFiles) {
  FixtureTree none(Entries{{"sys/class", "", false, true}});
  testing::RecordingChannel ch;
  auto st = Rapl(none.fs(), false)->Update(ch);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));

  FixtureTree tree(Zones());
  auto refused = std::make_shared<FaultyFileSystem>(tree.fs());
  // By name, intel-rapl:0 and intel-rapl:0:0 come before intel-rapl:1, so two metrics are out when
  // the refusal stops the gather. This collector sends while it reads.
  refused->FailRead("/sys/class/powercap/intel-rapl:1/energy_uj", EACCES);
  testing::RecordingChannel partial;
  st = Rapl(refused, false)->Update(partial);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));
  EXPECT_EQ(partial.metrics().size(), 2u);  // the zones before it stay sent

  auto broken = std::make_shared<FaultyFileSystem>(tree.fs());
  broken->FailRead("/sys/class/powercap/intel-rapl:0/max_energy_range_uj", EIO);
  EXPECT_THAT(
      Rapl(broken, false)->Update(ch),
      HasErrorContaining(
          "failed to retrieve rapl stats: open /sys/class/powercap/intel-rapl:0/max_energy_range_uj: "));
}

const std::string kTh = "sys/class/thermal/";

// The collector lists the class directory once for zones and cooling devices and picks the same entries, in
// the same order, as listing each pattern does.
TEST(ThermalZoneCollector, OneListingPicksWhatEachPatternLists) {
  Entries entries;
  // Zones 10 and 9 should be picked; the other three lack a digit after the prefix or have
  // something before it. String order and number order differ for 9 and 10, so a mismatch in
  // sorting would show.
  for (const char* zone :
       {"thermal_zone10", "thermal_zone9", "thermal_zonex", "thermal_zone", "xthermal_zone1"}) {
    entries.push_back({kTh + zone + "/type", std::string(zone) + "\n"});
    entries.push_back({kTh + zone + "/policy", "step_wise\n"});
    entries.push_back({kTh + zone + "/temp", "1000\n"});
  }
  // Devices 2 and 11 should be picked; the other two have a letter in place of the number or a
  // leading dot.
  for (const char* dev : {"cooling_device2", "cooling_device11", "cooling_devicea", ".cooling_device1"}) {
    entries.push_back({kTh + dev + "/type", std::string(dev) + "\n"});
    entries.push_back({kTh + dev + "/max_state", "3\n"});
    entries.push_back({kTh + dev + "/cur_state", "1\n"});
  }
  FixtureTree tree(entries);
  thermalZoneCollector c(RootReader(tree.fs(), "/sys"), std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c.Update(ch), IsOk());
  // The two readers list the directory separately and serve as the reference for what Update sent.
  auto zones = ReadThermalZones(*tree.fs(), "/sys");
  auto devices = ReadCoolingDevices(*tree.fs(), "/sys");
  ASSERT_THAT(zones, IsOk());
  ASSERT_THAT(devices, IsOk());
  std::vector<std::string> listed, sent;
  // Zones go before devices because Update sends them in that order and the lists are compared
  // element by element.
  for (const auto& z : *zones) listed.push_back("zone " + z.Name + " " + z.Type);
  for (const auto& d : *devices) listed.push_back("device " + d.Name + " " + d.Type);
  for (const auto& m : ch.metrics()) {
    // A device sends both a current and a maximum state; leaving out the maximum gives one entry
    // per device, to match the reference.
    if (m.desc->name() == "node_cooling_device_max_state") continue;
    const bool zone = m.desc->name() == "node_thermal_zone_temp";
    sent.push_back(std::string(zone ? "zone " : "device ") + std::string(m.label_values[0]) + " " +
                   std::string(m.label_values[1]));
  }
  EXPECT_EQ(sent, listed);
  // Two zones and two devices. Without this check, two empty lists would also compare equal.
  EXPECT_EQ(listed.size(), 4u);
}

// Runs one collector against a tree that changes between gathers, which works because it reads the
// files anew in each Update.
TEST(ThermalZoneCollector, ZonesAndCoolingDevices) {
  FixtureTree tree(Entries{{kTh + "thermal_zone0/type", "acpitz\n"},
                           {kTh + "thermal_zone0/policy", "step_wise\n"},
                           {kTh + "thermal_zone0/temp", "27800\n"},
                           {kTh + "thermal_zone0/mode", "enabled\n"},
                           {kTh + "thermal_zone1/type", "x86_pkg_temp\n"},
                           {kTh + "thermal_zone1/policy", "step_wise\n"},
                           {kTh + "thermal_zone1/temp", "-1500\n"},
                           {kTh + "thermal_zone2/type", "iwlwifi\n"},
                           {kTh + "thermal_zone2/policy", "step_wise\n"},
                           {kTh + "thermal_zone2/temp", "40000\n"},
                           {kTh + "cooling_device0/type", "Processor\n"},
                           {kTh + "cooling_device0/max_state", "3\n"},
                           {kTh + "cooling_device0/cur_state", "1\n"}});
  auto faulty = std::make_shared<FaultyFileSystem>(tree.fs());
  // ENODATA from a zone's temperature skips that zone without failing the gather, so two of the
  // three zones remain.
  faulty->FailRead("/sys/class/thermal/thermal_zone2/temp", ENODATA);
  auto c =
      std::make_shared<thermalZoneCollector>(RootReader(faulty, "/sys"), std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_thermal_zone_temp", {"0", "acpitz"}), 27.8);
  // Values are signed thousandths of a degree: -1500 / 1000 = -1.5.
  EXPECT_EQ(ch.Value("node_thermal_zone_temp", {"1", "x86_pkg_temp"}), -1.5);
  EXPECT_EQ(ch.Named("node_thermal_zone_temp").size(), 2u);
  EXPECT_EQ(ch.Value("node_cooling_device_cur_state", {"0", "Processor"}), 1);
  EXPECT_EQ(ch.Value("node_cooling_device_max_state", {"0", "Processor"}), 3);
  testing::ExpectPromtoolAccepts(testing::GatherText("thermal_zone", c).text);

  // An unreadable number fails the gather before even thermal_zone0 is sent, so the zones are all
  // read first.
  tree.Add({kTh + "thermal_zone1/temp", "hot\n"});
  testing::RecordingChannel bad;
  EXPECT_THAT(c->Update(bad), HasErrorContaining("parsing \"hot\""));
  EXPECT_TRUE(bad.metrics().empty());

  tree.Add({kTh + "thermal_zone1/temp", "1\n"});
  // cur_state is required: without it the gather fails, but by then the zones have been sent.
  tree.Remove(kTh + "cooling_device0/cur_state");
  testing::RecordingChannel cooling;
  EXPECT_FALSE(c->Update(cooling).has_value());
  EXPECT_EQ(cooling.Named("node_thermal_zone_temp").size(), 2u);  // zones stay sent

  FixtureTree none(Entries{{"sys/class", "", false, true}});
  testing::RecordingChannel empty;
  // A missing thermal directory is a success with no metrics, whereas the power supply and RAPL
  // collectors report no data in that case.
  EXPECT_THAT(
      thermalZoneCollector(RootReader(none.fs(), "/sys"), std::make_shared<log::NullLogger>()).Update(empty),
      IsOk());
  EXPECT_TRUE(empty.metrics().empty());
}

}  // namespace
}  // namespace zavo::collector
