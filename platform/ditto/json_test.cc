#include "platform/ditto/json.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::ditto {
namespace {

struct EncodeCase {
  const char* name;
  Json value;
  const char* want;
};

TEST(DittoEncodeJson, WritesTheGoEncodersText) {
  const EncodeCase cases[] = {
      {"integral double", Json(1.0), "1"},
      {"fraction", Json(0.5), "0.5"},
      {"small fixed", Json(0.000001), "0.000001"},
      {"small exponent", Json(0.0000001), "1e-7"},
      {"large fixed", Json(1e20), "100000000000000000000"},
      {"large exponent", Json(1e21), "1e+21"},
      {"negative exponent", Json(-1.5e-10), "-1.5e-10"},
      {"integer above 2^53", Json(int64_t{9007199254740993}), "9007199254740993"},
      {"unsigned", Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"html characters", Json("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {"control characters", Json(std::string("a\x01\n\t\"\\", 6)), R"("a\u0001\n\t\"\\")"},
      {"line separators", Json("x\u2028y\u2029"), R"("x\u2028y\u2029")"},
      {"invalid utf-8",
       Json(std::string("a\xff\xfe"
                        "b")),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"insertion order", Json{{"z", 1}, {"a", nullptr}, {"m", Json::array({true, false})}},
       R"({"z":1,"a":null,"m":[true,false]})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeJson(c.value);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DittoEncodeJson, SortedJsonKeepsItsKeyOrder) {
  nlohmann::json v = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(*EncodeJson(v), R"({"a":2,"b":1})");
}

TEST(DittoEncodeJson, RefusesNumbersJsonCannotCarry) {
  EXPECT_THAT(EncodeJson(Json{{"x", std::numeric_limits<double>::quiet_NaN()}}),
              HasErrorContaining("unsupported"));
  EXPECT_THAT(EncodeJson(Json(std::numeric_limits<double>::infinity())), HasErrorContaining("unsupported"));
}

TEST(DittoDecodeJson, RepairsInvalidUtf8AndNeverThrows) {
  auto v = DecodeJson("{\"k\":\"a\xC3(b\"}");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)["k"], "a\xEF\xBF\xBD(b");

  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\\ud800\"x"}) {
    EXPECT_FALSE(DecodeJson(bad).has_value()) << bad;
  }
}

TEST(DittoDecodeJson, RefusesNestingTooDeepForTheStack) {
  std::string deep(100000, '[');
  EXPECT_THAT(DecodeJson(deep), HasErrorContaining("too deep"));
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_THAT(DecodeJson(ok), IsOk());
  // Brackets inside texts do not count.
  EXPECT_THAT(DecodeJson("\"" + deep + "\""), IsOk());
}

}  // namespace
}  // namespace zavo::ditto
