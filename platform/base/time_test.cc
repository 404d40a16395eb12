/*
 * Checks the parser against a table of accepted and refused texts, then the three formatters
 * against exact strings with the zone set to UTC, ending with a round trip through both
 * directions.
 */
#include "platform/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zavo {
namespace {

using namespace std::chrono;

TEST(Time, ParsesRFC3339AndRefusesEverythingElse) {
  const TimePoint base = sys_days(year(2026) / 1 / 2) + hours(15) + minutes(4) + seconds(5);
  struct Case {
    std::string text;
    std::optional<TimePoint> want;
  };
  // The offset cases name the same instant as base from both sides of UTC, so a wrong sign would
  // show up as hours of difference.
  const std::vector<Case> cases = {
      {"2026-01-02T15:04:05Z", base},
      {"2026-01-02T15:04:05.5Z", base + milliseconds(500)},
      {"2026-01-02T17:04:05.000000001+02:00", base + nanoseconds(1)},
      {"2026-01-02T14:04:05-01:00", base},
      {"2026-01-02 15:04:05Z", std::nullopt},
      {"2026-01-02T15:04:05", std::nullopt},
      {"2026-01-02T15:04Z", std::nullopt},
      {"2026-02-30T15:04:05Z", std::nullopt},
      {"2026-01-02T15:04:05.Z", std::nullopt},
      {"2026-01-02T15:04:05+0200", std::nullopt},
      {"2026-01-02T15:04:05Zjunk", std::nullopt},
      {"2999-01-01T00:00:00Z", std::nullopt},  // beyond what the clock holds: no wrap into 1829
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
}

TEST(Time, FormatsInLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is set before this because the formatters read the process's local zone; 250 ms also
  // shows trailing zeros being dropped.
  const TimePoint t = sys_days(year(2026) / 1 / 2) + hours(15) + minutes(4) + seconds(5) + milliseconds(250);
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-02T15:04:05.25Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-01-02T15:04:05Z");
  EXPECT_EQ(FormatTimeText(t), "2026-01-02 15:04:05.25 +0000 UTC");
  // Only the layout with a fraction can return t exactly; whole seconds would lose the 250 ms.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t);
}

}  // namespace
}  // namespace zavo
