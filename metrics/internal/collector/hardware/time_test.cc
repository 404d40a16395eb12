// The time, kernel clock and uname collectors with a fake clock, zone and system calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/hardware/time.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;

// Pins the clock to a time with a nanosecond part, so the conversion to fractional seconds is
// exercised too. The zone fake ignores its argument and answers UTC with offset 0.
TimeSeams FixedTime() {
  TimeSeams s;
  s.now = [] {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
  };
  s.zone = [](auto) { return ZoneInfo{0, "UTC"}; };
  return s;
}

TEST(TimeCollector, TimeZoneAndClockSources) {
  // The trailing blank and newline check that splitting yields three names and no empty fourth
  // one, and that the current name loses its newline before it becomes a label.
  FixtureTree tree(
      Entries{{"sys/devices/system/clocksource/clocksource0/available_clocksource", "tsc hpet acpi_pm \n"},
              {"sys/devices/system/clocksource/clocksource0/current_clocksource", "tsc\n"}});
  auto c = std::make_shared<timeCollector>(tree.fs(), FixedTime(), std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_DOUBLE_EQ(*ch.Value("node_time_seconds"), 1700000000.123456789);
  EXPECT_EQ(ch.Value("node_time_zone_offset_seconds", {"UTC"}), 0);
  for (const char* name : {"tsc", "hpet", "acpi_pm"}) {
    EXPECT_EQ(ch.Value("node_time_clocksource_available_info", {"0", name}), 1) << name;
  }
  EXPECT_EQ(ch.Value("node_time_clocksource_current_info", {"0", "tsc"}), 1);
  // Time, zone offset, three available sources and one current source make six.
  EXPECT_EQ(ch.metrics().size(), 6u);
  auto g = testing::GatherText("time", c);
  testing::ExpectPromtoolAccepts(g.text);
}

// Twelve devices are needed because numeric and lexical order only part ways from index 10 on.
// Each source is named after its directory number, so a label can be traced back to its directory.
TEST(TimeCollector, DeviceLabelIsThePositionInLexicalOrder) {
  Entries e;
  for (int i = 0; i < 12; ++i) {
    const std::string d = "sys/devices/system/clocksource/clocksource" + std::to_string(i) + "/";
    e.push_back({d + "available_clocksource", "cs" + std::to_string(i) + "\n"});
    e.push_back({d + "current_clocksource", "cs" + std::to_string(i) + "\n"});
  }
  FixtureTree tree(e);
  timeCollector c(tree.fs(), FixedTime(), std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c.Update(ch), IsOk());
  // Lexical order runs 0, 1, 10, 11, 2 and so on, which puts cs10 at position 2 and cs2 at
  // position 4.
  EXPECT_EQ(ch.Value("node_time_clocksource_current_info", {"2", "cs10"}), 1);
  EXPECT_EQ(ch.Value("node_time_clocksource_current_info", {"4", "cs2"}), 1);
}

TEST(TimeCollector, FailuresAfterTheTimeSamples) {
  FixtureTree nosys;  // no /sys at all
  {
    timeCollector c(nosys.fs(), FixedTime(), std::make_shared<log::NullLogger>());
    testing::RecordingChannel ch;
    EXPECT_THAT(c.Update(ch), HasErrorContaining("failed to open sysfs: could not read \"/sys\""));
    // The clock and zone samples were sent before sysfs was opened, so they remain on the channel
    // although Update failed.
    EXPECT_EQ(ch.metrics().size(), 2u);
  }
  // Here sysfs opens but holds no clocksource directory, which must count as success with just the
  // two time samples.
  FixtureTree empty(Entries{{"sys/devices", "", false, true}});
  {
    timeCollector c(empty.fs(), FixedTime(), std::make_shared<log::NullLogger>());
    testing::RecordingChannel ch;
    EXPECT_THAT(c.Update(ch), IsOk());
    EXPECT_EQ(ch.metrics().size(), 2u);
  }
  // The directory matches the glob and its first file reads well, but current_clocksource is
  // absent, so the second read is the one that fails.
  FixtureTree broken(Entries{{"sys/devices/system/clocksource/clocksource0/available_clocksource", "tsc\n"}});
  {
    timeCollector c(broken.fs(), FixedTime(), std::make_shared<log::NullLogger>());
    testing::RecordingChannel ch;
    EXPECT_THAT(c.Update(ch), HasErrorContaining("couldn't get clocksources: open "));
  }
}

// Each case sets just the fields it needs and leaves the rest zero, then looks at one metric. The
// later blocks cover the two error paths: permission errors and all others.
TEST(TimexCollector, ConversionsAndOutcomes) {
  struct Case {
    const char* what;
    TimexRecord rec;
    const char* metric;
    double want;
  };
  TimexRecord nano;
  // This is the bit that switches the offset to nanoseconds; the micro record has the same offset
  // without it, so the expected values differ by a factor of 1000.
  nano.status = 0x2000;
  nano.offset = 1500;
  TimexRecord micro;
  micro.offset = 1500;
  TimexRecord freq;
  freq.freq = 65536;
  TimexRecord error_state;
  error_state.state = 5;
  TimexRecord ok_state;
  ok_state.jitcnt = 7;
  ok_state.tai = 37;
  ok_state.tick = 10000;
  // The expected values follow from the divisors: 1500 / 1e9, 1500 / 1e6, 1 + 65536 / 65536e6 and,
  // for the tick, 10000 / 1e6.
  const Case cases[] = {
      {"nano offset", nano, "node_timex_offset_seconds", 0.0000015},
      {"micro offset", micro, "node_timex_offset_seconds", 0.0015},
      {"frequency", freq, "node_timex_frequency_adjustment_ratio", 1.000001},
      {"error state", error_state, "node_timex_sync_status", 0},
      {"ok state", ok_state, "node_timex_sync_status", 1},
      {"jitter count", ok_state, "node_timex_pps_jitter_total", 7},
      {"tai", ok_state, "node_timex_tai_offset_seconds", 37},
      {"tick", ok_state, "node_timex_tick_seconds", 0.01},
  };
  for (const auto& c : cases) {
    // The init capture gives the fake its own copy of the record, so it does not depend on the
    // loop variable.
    auto col = std::make_shared<timexCollector>([r = c.rec]() -> Result<TimexRecord> { return r; },
                                                std::make_shared<log::NullLogger>());
    testing::RecordingChannel ch;
    ASSERT_THAT(col->Update(ch), IsOk());
    // Every metric is sent even when its field is zero, so the count is the same for all cases. A
    // metric added to or removed from Update has to change this number.
    EXPECT_EQ(ch.metrics().size(), 17u);
    EXPECT_EQ(ch.metrics()[0].desc->name(), "node_timex_sync_status");
    EXPECT_DOUBLE_EQ(*ch.Value(c.metric), c.want) << c.what;
  }
  auto g = testing::GatherText(
      "timex", std::make_shared<timexCollector>([]() -> Result<TimexRecord> { return TimexRecord{}; },
                                                std::make_shared<log::NullLogger>()));
  testing::ExpectPromtoolAccepts(g.text);

  // Both errno values must map to the permission kind, giving the no-data error and an empty
  // channel.
  for (int e : {EPERM, EACCES}) {
    timexCollector col([e]() -> Result<TimexRecord> { return FailErrno(e, "adjtimex"); },
                       std::make_shared<log::NullLogger>());
    testing::RecordingChannel ch;
    auto st = col.Update(ch);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsNoDataError(st.error()));
    EXPECT_TRUE(ch.metrics().empty());
  }
  timexCollector col([]() -> Result<TimexRecord> { return FailErrno(EINVAL, "adjtimex"); },
                     std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  EXPECT_THAT(col.Update(ch), HasError("failed to retrieve adjtimex stats: adjtimex: Invalid argument"));
}

TEST(UnameCollector, LabelsInOrderAndFailure) {
  auto c = std::make_shared<unameCollector>(
      []() -> Result<UnameRecord> {
        // The record is filled in member order, with the node name second, while the expected
        // labels below have it fifth; a mix-up of the two orders would show here.
        return UnameRecord{"Linux", "edge-1", "6.1.0", "#1 SMP", "x86_64", "(none)"};
      },
      std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  EXPECT_EQ(ch.Value("node_uname_info", {"Linux", "6.1.0", "#1 SMP", "x86_64", "edge-1", "(none)"}), 1);
  testing::ExpectPromtoolAccepts(testing::GatherText("uname", c).text);
  unameCollector bad([]() -> Result<UnameRecord> { return FailErrno(EFAULT, "uname"); },
                     std::make_shared<log::NullLogger>());
  // The collector adds no prefix of its own, so the text holds "uname" once, from the failed call.
  EXPECT_THAT(bad.Update(ch), HasError("uname: Bad address"));
}

}  // namespace
}  // namespace zavo::collector
