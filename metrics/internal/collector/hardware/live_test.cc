// The time, kernel clock and uname collectors on this machine's real clock, system calls and /sys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/hardware/time.h"
#include "metrics/internal/collector/testing/channel.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

TEST(HardwareLive, TimeOnThisMachine) {
  auto c =
      std::make_shared<timeCollector>(RealFileSystem(), TimeSeams{}, std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  const auto before = std::chrono::system_clock::now();
  ASSERT_THAT(c->Update(ch), IsOk());
  const double now = *ch.Value("node_time_seconds");
  // The lower bound is read before the gather, and a second of slack allows for rounding or a
  // small step back of the clock: with a start at 1000.4, any value from 999.4 passes.
  EXPECT_GE(now, std::chrono::duration<double>(before.time_since_epoch()).count() - 1);
  EXPECT_EQ(ch.Named("node_time_zone_offset_seconds").size(), 1u);
  testing::ExpectPromtoolAccepts(testing::GatherText("time", c).text);
}

TEST(HardwareLive, TimexOnThisMachine) {
  auto c = std::make_shared<timexCollector>(RealAdjtimex, std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  auto st = c->Update(ch);
  // Only the no-data error skips the test, since a machine may refuse the call; another error
  // falls through to the assertion below and fails.
  if (!st && IsNoDataError(st.error())) GTEST_SKIP() << "adjtimex refused here";
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(ch.metrics().size(), 17u);
  // The tick length depends on the kernel, so just its sign is checked.
  EXPECT_GT(*ch.Value("node_timex_tick_seconds"), 0);
  testing::ExpectPromtoolAccepts(testing::GatherText("timex", c).text);
}

TEST(HardwareLive, UnameOnThisMachine) {
  auto c = std::make_shared<unameCollector>(RealUname, std::make_shared<log::NullLogger>());
  testing::RecordingChannel ch;
  ASSERT_THAT(c->Update(ch), IsOk());
  struct utsname u{};
  // A direct system call gives the expected values, so the test holds on whatever machine runs it.
  ASSERT_EQ(uname(&u), 0);
  auto m = ch.Named("node_uname_info");
  ASSERT_EQ(m.size(), 1u);
  // Labels are compared by position, so reordering them in the collector breaks this: index 0 is
  // the system name, index 4 the node name.
  EXPECT_EQ(m[0].label_values[0], u.sysname);
  EXPECT_EQ(m[0].label_values[4], u.nodename);
  testing::ExpectPromtoolAccepts(testing::GatherText("uname", c).text);
}

}  // namespace
}  // namespace zavo::collector
