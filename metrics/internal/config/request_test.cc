/*
 * Checks the decoding, normalising and printing of metrics requests on literal JSON and hand-built
 * values. Decoding is tested apart from Normalize, so the expected values there still have their
 * gaps. Several checks compare the text of FormatFilters instead of the structures, and so depend
 * on its exact spacing.
 */
#include "metrics/internal/config/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::metrics {
namespace {

using namespace std::chrono_literals;

// A case without a wanted duration must fail with exactly the given text. The quoted "30" fails
// for lack of a unit although the bare number 60 is read as seconds, and 1e30 and 9999999999h are
// too large for a count of nanoseconds.
TEST(DurationTest, TextsNumbersAndOtherValues) {
  struct Case {
    const char* json;
    std::optional<Duration> want;
    const char* error;
  } cases[] = {
      {R"("45s")", 45s, ""},
      {R"("1m30s")", 90s, ""},
      {"1.9", 1s, ""},
      {"-0.5", 0s, ""},
      {"60", 60s, ""},
      {R"("30")", std::nullopt, "time: invalid duration \"30\""},
      {"true", std::nullopt, "invalid duration: true"},
      {"null", std::nullopt, "invalid duration: <nil>"},
      {"[1]", std::nullopt, "invalid duration: [1]"},
      {"1e30", std::nullopt, "invalid duration: 1e+30"},
      {R"("9999999999h")", std::nullopt, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = DecodeDuration(nlohmann::json::parse(c.json));
    if (c.want) {
      ASSERT_THAT(d, IsOk()) << c.json;
      EXPECT_EQ(*d, *c.want) << c.json;
    } else {
      EXPECT_THAT(d, HasError(c.error)) << c.json;
    }
  }
  EXPECT_EQ(EncodeDuration(90s).dump(), R"("1m30s")");
  EXPECT_EQ(EncodeDuration(500ms).dump(), R"("500ms")");
}

TEST(RequestTest, DecodesWithoutRegardToCaseAndFailsOnWrongKinds) {
  auto r = DecodeRequest(nlohmann::json::parse(
      R"({"frequency":"45s","FILTER":[{"ID":["cpu."],"Originator":"APP"},{"id":["io."]}],"other":1})"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Frequency, 45s);
  ASSERT_EQ(r->Filter.size(), 2u);
  EXPECT_EQ(r->Filter[0].Originator, "APP");
  // The second filter has no originator, hence the space before its closing brace.
  EXPECT_EQ(FormatFilters(r->Filter), "[{[cpu.] APP} {[io.] }]");

  auto missing = DecodeRequest(nlohmann::json::parse(R"({"Filter":[]})"));
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(missing->Frequency, 0s) << "a request without frequency stops the pushes";

  // One wrong kind at each level: the request itself, the filter list, a filter, its IDs and the
  // frequency.
  for (const char* bad : {R"("text")", R"({"Filter":{}})", R"({"Filter":[1]})", R"({"Filter":[{"id":"x"}]})",
                          R"({"Frequency":true})"}) {
    EXPECT_FALSE(DecodeRequest(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

TEST(RequestTest, Normalisation) {
  // The filter lacks an originator, but a stopped request loses its list before any is filled in.
  Request stop{0s, {Filter{{"x"}, ""}}};
  Normalize(stop);
  EXPECT_TRUE(stop.Filter.empty());

  Request empty{30s, {}};
  Normalize(empty);
  EXPECT_EQ(FormatFilters(empty.Filter), "[{[cpu.utilization memory.utilization] SYSTEM}]");

  // Only the missing originator is filled; APP stays, and no default filter joins a list that has
  // entries.
  Request some{30s, {Filter{{"io."}, ""}, Filter{{"cpu."}, "APP"}}};
  Normalize(some);
  EXPECT_EQ(FormatFilters(some.Filter), "[{[io.] SYSTEM} {[cpu.] APP}]");

  Request builtin = BuiltInRequest();
  EXPECT_EQ(builtin.Frequency, 30s);
  EXPECT_EQ(FormatFilters(builtin.Filter), "[{[memory. cpu.utilization cpu.load io.] SYSTEM}]");
}

}  // namespace
}  // namespace zavo::metrics
