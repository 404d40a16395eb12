// The hardware monitor collector on fixture trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "metrics/internal/collector/hardware/hwmon.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;

// The real directory of the first chip, which the class entry hwmon0 reaches through a link.
const std::string kCore = "sys/devices/platform/coretemp.0/hwmon/hwmon0/";

// Each entry covers one source of a chip name: hwmon0 has a device link, hwmon1 only a name file,
// and hwmon2 neither, so it keeps its directory name. hwmon3 is a plain file and must be skipped.
// hwmon1 also holds the conversions, a value that does not parse, and a temp3_input whose garbage
// starts after 4 + 124 = 128 bytes, so that it reads as 5000 only if the read stops there.
Entries Chips() {
  return Entries{
      {"sys/class/hwmon/hwmon0", "../../devices/platform/coretemp.0/hwmon/hwmon0", true},
      {kCore + "device", "../..", true},
      {kCore + "name", "coretemp\n"},
      {kCore + "temp1_input", "45000\n"},
      {kCore + "temp1_label", "Core\xff 0\n"},
      {kCore + "temp1_crit_alarm", "0\n"},
      {kCore + "temp1_max", "80000\n"},
      {kCore + "uevent", "x\n"},
      {"sys/class/hwmon/hwmon1/name", "nct6775\n"},
      {"sys/class/hwmon/hwmon1/in0_input", "1000\n"},
      {"sys/class/hwmon/hwmon1/in0_alarm", "1\n"},
      {"sys/class/hwmon/hwmon1/fan1_input", "1200\n"},
      {"sys/class/hwmon/hwmon1/fan1_div", "2\n"},
      {"sys/class/hwmon/hwmon1/pwm1", "128\n"},
      {"sys/class/hwmon/hwmon1/beep_enable", "1\n"},
      {"sys/class/hwmon/hwmon1/update_interval", "1000\n"},
      {"sys/class/hwmon/hwmon1/vrm", "9.1\n"},
      {"sys/class/hwmon/hwmon1/temp1", "30000\n"},
      {"sys/class/hwmon/hwmon1/temp1_input", "31000\n"},
      {"sys/class/hwmon/hwmon1/temp1_type", "3\n"},
      {"sys/class/hwmon/hwmon1/temp3_input",
       "5000" + std::string(124, '\n') + "garbage beyond the first read"},
      {"sys/class/hwmon/hwmon1/temp4_input", "not a number\n"},
      {"sys/class/hwmon/hwmon1/power1_average", "15000000\n"},
      {"sys/class/hwmon/hwmon1/power1_accuracy", "50000\n"},
      {"sys/class/hwmon/hwmon1/power1_average_interval", "2000\n"},
      {"sys/class/hwmon/hwmon1/energy1_input", "2000000\n"},
      {"sys/class/hwmon/hwmon1/humidity1_input", "500000\n"},
      {"sys/class/hwmon/hwmon1/curr1_input", "1500\n"},
      {"sys/class/hwmon/hwmon1/freq1_input", "1000000000\n"},
      {"sys/class/hwmon/hwmon1/freq1_label", "sclk\n"},
      {"sys/class/hwmon/hwmon1/freq2_input", "5\n"},
      {"sys/class/hwmon/hwmon1/intrusion0_alarm", "0\n"},
      {"sys/class/hwmon/hwmon2/temp1_input", "20000\n"},
      {"sys/class/hwmon/hwmon3", "a plain file\n"},
  };
}

// The pointer to member lets a test set one filter by name and leave the other three at their
// defaults.
HwMonOptions With(std::string HwMonOptions::* field, std::string value) {
  HwMonOptions o;
  o.*field = std::move(value);
  return o;
}

std::shared_ptr<Collector> Build(std::shared_ptr<FileSystem> fs, HwMonOptions o = {}) {
  auto c = NewHwMonCollectorWith({std::make_shared<log::NullLogger>(), std::move(fs)}, o);
  EXPECT_THAT(c, IsOk());
  return *c;
}

// Checks names, labels, values and help texts against one table, then the total count, so both
// missing and surplus metrics show up.
TEST(HwMonCollector, ChipNamesSensorsAndConversions) {
  FixtureTree tree(Chips());
  auto c = Build(tree.fs());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  struct Want {
    const char* name;
    std::vector<std::string> labels;
    double value;
    const char* help;
  };
  // The coretemp rows depend on two links: hwmon0 leads to the real directory, and "../.." from
  // there leads to coretemp.0, whose parent is platform. On hwmon1, temp1 exists both plain and as
  // input, so it yields 30 without and 31 with the "_input" suffix. A null help means that the
  // text is not checked for that row.
  const Want wants[] = {
      {"node_hwmon_chip_names",
       {"platform_coretemp_0", "coretemp"},
       1,
       "Annotation metric for human-readable chip names"},
      {"node_hwmon_chip_names", {"nct6775", "nct6775"}, 1, nullptr},
      {"node_hwmon_temp_celsius",
       {"platform_coretemp_0", "temp1"},
       45,
       "Hardware monitor for temperature (input)"},
      {"node_hwmon_sensor_label",
       {"platform_coretemp_0", "temp1", "Core\xEF\xBF\xBD 0"},
       1,
       "Label for given chip and sensor"},
      {"node_hwmon_temp_crit_alarm_celsius",
       {"platform_coretemp_0", "temp1"},
       0,
       "Hardware monitor for temperature (crit_alarm)"},
      {"node_hwmon_temp_max_celsius",
       {"platform_coretemp_0", "temp1"},
       80,
       "Hardware monitor for temperature (max)"},
      {"node_hwmon_in_volts", {"nct6775", "in0"}, 1, "Hardware monitor for voltage (input)"},
      {"node_hwmon_in_alarm", {"nct6775", "in0"}, 1, "Hardware sensor alarm status (in)"},
      {"node_hwmon_fan_rpm",
       {"nct6775", "fan1"},
       1200,
       "Hardware monitor for fan revolutions per minute (input)"},
      {"node_hwmon_fan_div", {"nct6775", "fan1"}, 2, "Hardware monitor fan element div"},
      {"node_hwmon_pwm", {"nct6775", "pwm1"}, 128, "Hardware monitor pwm element "},
      {"node_hwmon_beep_enabled", {"nct6775", "beep_enable0"}, 1, "Hardware beep enabled"},
      {"node_hwmon_update_interval_seconds",
       {"nct6775", "update_interval0"},
       1,
       "Hardware monitor update interval"},
      {"node_hwmon_voltage_regulator_version", {"nct6775", "vrm0"}, 9.1, "Hardware voltage regulator"},
      {"node_hwmon_temp_celsius", {"nct6775", "temp1"}, 30, "Hardware monitor for temperature (input)"},
      {"node_hwmon_temp_input_celsius", {"nct6775", "temp1"}, 31, "Hardware monitor for temperature (input)"},
      {"node_hwmon_temp_type", {"nct6775", "temp1"}, 3, "Hardware monitor temp element type"},
      {"node_hwmon_temp_celsius", {"nct6775", "temp3"}, 5, nullptr},
      {"node_hwmon_power_average_watt",
       {"nct6775", "power1"},
       15,
       "Hardware monitor for power usage in watts (average)"},
      {"node_hwmon_power_accuracy",
       {"nct6775", "power1"},
       0.05,
       "Hardware monitor power meter accuracy, as a ratio"},
      {"node_hwmon_power_average_interval_seconds",
       {"nct6775", "power1"},
       2,
       "Hardware monitor power usage update interval (average_interval)"},
      {"node_hwmon_energy_joule_total",
       {"nct6775", "energy1"},
       2,
       "Hardware monitor for joules used so far (input)"},
      {"node_hwmon_humidity", {"nct6775", "humidity1"}, 0.5, nullptr},
      {"node_hwmon_curr_amps", {"nct6775", "curr1"}, 1.5, "Hardware monitor for current (input)"},
      {"node_hwmon_freq_freq_mhz", {"nct6775", "sclk"}, 1000, "Hardware monitor for GPU frequency in MHz"},
      {"node_hwmon_sensor_label", {"nct6775", "freq1", "sclk"}, 1, nullptr},
      {"node_hwmon_intrusion_alarm",
       {"nct6775", "intrusion0"},
       0,
       "Hardware sensor alarm status (intrusion)"},
      {"node_hwmon_temp_celsius", {"hwmon2", "temp1"}, 20, nullptr},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(ch.Value(w.name, w.labels), w.value) << w.name << " " << ::testing::PrintToString(w.labels);
    if (w.help == nullptr) continue;
    // The help text is compared on every sample of that name, not just on the row's own labels, so
    // chips that share a metric must also share its text.
    for (const auto& m : ch.Named(w.name)) EXPECT_EQ(m.desc->help(), w.help) << w.name;
  }
  EXPECT_EQ(ch.Named("node_hwmon_energy_joule_total")[0].type, prom::ValueType::kCounter);
  // Text that does not parse leaves the sample out; it must not appear as 0.
  EXPECT_FALSE(ch.Value("node_hwmon_temp_celsius", {"nct6775", "temp4"}).has_value());
  EXPECT_EQ(ch.Named("node_hwmon_freq_freq_mhz").size(), 1u);  // freq2 has no label
  // An equal count rules out anything beyond the table, such as a metric for uevent or for the
  // plain file hwmon3. A new fixture file that yields a metric therefore needs a row above.
  EXPECT_EQ(ch.metrics().size(), std::size(wants));

  // This gathers a second time from the same collector, which works because it keeps no readings
  // between calls.
  auto g = testing::GatherText("hwmon", c);
  EXPECT_TRUE(g.ok) << g.error;
  testing::ExpectPromtoolAccepts(g.text, /*lint_ok=*/true);
}

// The sensor filter is matched against "chip;sensor", so a pattern can also hit the chip part.
TEST(HwMonCollector, FiltersOnChipAndSensorText) {
  FixtureTree tree(Chips());
  tree.Add({"sys/class/hwmon/hwmon4/name", "k10temp\n"});
  // The sensor name in1 does not contain "temp", but "k10temp;in1" does, so this value has to
  // disappear as well.
  tree.Add({"sys/class/hwmon/hwmon4/in1_input", "500\n"});
  testing::RecordingChannel ch;
  ASSERT_THAT(Build(tree.fs(), With(&HwMonOptions::sensorExclude, "temp"))->Update(ch), IsOk());
  for (const auto& m : ch.metrics()) {
    // The chip name metric does not pass through the sensor filter, and its second label is a chip
    // name rather than a sensor.
    if (m.desc->name() == "node_hwmon_chip_names") continue;
    EXPECT_THAT(m.label_values[1], ::testing::Not(::testing::HasSubstr("temp"))) << m.desc->name();
    EXPECT_NE(m.label_values[0], "k10temp");
  }
  // Shows that the filter has not simply removed everything: "nct6775;in0" contains no "temp".
  EXPECT_TRUE(ch.Value("node_hwmon_in_volts", {"nct6775", "in0"}).has_value());

  testing::RecordingChannel only;
  ASSERT_THAT(Build(tree.fs(), With(&HwMonOptions::chipInclude, "^nct"))->Update(only), IsOk());
  // The chip filter acts before anything is sent for a chip, so this holds for the chip name
  // metric too.
  for (const auto& m : only.metrics()) EXPECT_EQ(m.label_values[0], "nct6775");
  // The unclosed bracket is reported when the collector is built, with RE2's own message, and not
  // at the first Update.
  EXPECT_THAT(NewHwMonCollectorWith({std::make_shared<log::NullLogger>(), tree.fs()},
                                    With(&HwMonOptions::chipExclude, "(")),
              HasErrorContaining("missing )"));
}

TEST(HwMonCollector, AbsentClassAndFailingChips) {
  // With no files at all the class directory is absent, which must give the no-data error and not
  // an ordinary failure.
  FixtureTree empty;
  testing::RecordingChannel none;
  auto st = Build(empty.fs())->Update(none);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsNoDataError(st.error()));

  FixtureTree tree(Chips());
  auto faulty = std::make_shared<testing::FaultyFileSystem>(tree.fs());
  // Only listing hwmon1 fails. Its name file stays readable, so the chip name is still derived and
  // the error comes from collecting the sensors.
  faulty->FailReadDir("/sys/class/hwmon/hwmon1", EACCES);
  testing::RecordingChannel ch;
  EXPECT_THAT(Build(faulty)->Update(ch), HasErrorContaining("/sys/class/hwmon/hwmon1: Permission denied"));
  // The chips on either side of the failing one are still sent, although Update returns the error.
  EXPECT_TRUE(ch.Value("node_hwmon_temp_celsius", {"hwmon2", "temp1"}).has_value());
  EXPECT_TRUE(ch.Value("node_hwmon_temp_celsius", {"platform_coretemp_0", "temp1"}).has_value());
  EXPECT_FALSE(ch.Value("node_hwmon_in_volts", {"nct6775", "in0"}).has_value());

  auto other = std::make_shared<testing::FaultyFileSystem>(tree.fs());
  // An EIO on the class directory itself is a real failure, unlike a missing directory, and its
  // own error text must come through.
  other->FailReadDir("/sys/class/hwmon", EIO);
  testing::RecordingChannel ch2;
  EXPECT_THAT(Build(other)->Update(ch2), HasErrorContaining("Input/output error"));
}

// These cases pin down the cleaning rules on which chip names, and so the labels of stored series,
// depend.
TEST(HwMonCollector, NameCleaning) {
  EXPECT_EQ(cleanMetricName("Platform/Coretemp.0"), "platform_coretemp_0");
  // The newline turns into "_" like any other character and then falls to the trimming at the
  // ends.
  EXPECT_EQ(cleanMetricName("__nct6775\n"), "nct6775");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xa9 escape; the same goes for the next case.
  EXPECT_EQ(cleanMetricName("a\xc3\xa9"
                            "b"),
            "a_b");  // one character, one underscore
  EXPECT_EQ(cleanMetricName("a\xff\xfe"
                            "b"),
            "a__b");  // two bad bytes, two underscores
  EXPECT_EQ(cleanMetricName("acpi:tz"), "acpi:tz");
  // Nothing is left after trimming, and the empty result is what sends hwmonName on to another
  // source.
  EXPECT_EQ(cleanMetricName("___"), "");
}

}  // namespace
}  // namespace zavo::collector
