#include "platform/base/json_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zavo {
namespace {

using namespace std::string_literals;

// A NUL byte after the value is refused as any other byte after it; one inside the value is the library's
// to refuse; text without one reads as the library reads it.
TEST(JsonTextTest, TextAfterANulIsRefused) {
  const struct {
    std::string text;
    const char* error;  // nullptr: the text parses
  } cases[] = {
      {"{\"a\":1}\0{\"b\":2}"s,
       "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing value - "
       "invalid literal; last read: '<U+0000>'; expected end of input"},
      {"{\"a\":1}\0"s, "line 1, column 8: "},
      {"12\0"s
       "3"s,
       "line 1, column 3: "},
      {"[1]\n \0"s, "line 2, column 2: "},
      {"[1,\0 2]"s, "unexpected end of input"},
      {"\"a\0b\""s, "control character U+0000 (NUL) must be escaped"},
      {"{\"a\":1} \n", nullptr},
      {"{\"a\":1} x", "expected end of input"},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_NO_THROW((void)ParseJsonText(c.text)) << c.text;
      EXPECT_FALSE(ParseJsonTextOrDiscarded<nlohmann::ordered_json>(c.text).is_discarded()) << c.text;
      continue;
    }
    try {
      (void)ParseJsonText<nlohmann::ordered_json>(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.error)) << c.text;
    }
    EXPECT_TRUE(ParseJsonTextOrDiscarded(c.text).is_discarded()) << c.text;
  }
  EXPECT_EQ(JsonTextRead("[1]\0[[["s), "[1]");
}

// The scan counts what the parser would build: values (each element, each member, the text itself) and
// the deepest nesting, outside texts only; it stops just past a bound.
TEST(JsonTextTest, MeasureCountsValuesAndNestingOutsideTexts) {
  constexpr size_t kAll = SIZE_MAX;
  const struct {
    std::string text;
    size_t values;
    int depth;
  } cases[] = {
      {"", 0, 0},
      {" 1 ", 1, 0},
      {"\"a,b[c{d\"", 1, 0},
      {"[]", 1, 1},
      {"{ }", 1, 1},
      {"[1,2,3]", 4, 1},
      {"[ [] , {} ]", 3, 2},
      {R"({"a":1,"b":[true,null],"c":{"d":"x"}})", 7, 2},
      {R"(["\"],[", "\\", "a\"b,"])", 4, 1},
      {"[[[1]],[[2,[3]]]]", 9, 4},
  };
  for (const auto& c : cases) {
    const JsonTextSize size = MeasureJsonText(c.text, 1000, kAll);
    EXPECT_EQ(size.values, c.values) << c.text;
    EXPECT_EQ(size.depth, c.depth) << c.text;
    // Each value counted is one the library builds.
    if (!c.text.empty()) {
      size_t built = 0;
      const auto count = [&](const nlohmann::ordered_json& j, const auto& self) -> void {
        ++built;
        if (j.is_structured())
          for (const auto& e : j) self(e, self);
      };
      count(ParseJsonText<nlohmann::ordered_json>(c.text), count);
      EXPECT_EQ(built, c.values) << c.text;
    }
  }
  // Past a bound the scan stops, one past it.
  std::string numbers = "[0";
  for (int i = 1; i < 500000; ++i) numbers += ",0";
  numbers += "]";
  EXPECT_EQ(MeasureJsonText(numbers, 512, kAll).values, 500001u);
  EXPECT_EQ(MeasureJsonText(numbers, 512, 10000).values, 10001u);
  EXPECT_EQ(MeasureJsonText(numbers, 512, 500001).values, 500001u);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(MeasureJsonText(deep, 512, kAll).depth, 513);
  EXPECT_EQ(MeasureJsonText(deep, 100000, kAll).depth, 100000);
  EXPECT_EQ(MeasureJsonText(deep, 100000, kAll).values, 100000u);
  // Only what the parser reads: up to a NUL.
  EXPECT_EQ(MeasureJsonText("[1]\0[[[,,,"s, 512, kAll).values, 2u);
}

// A value nested deeper than the bound is discarded before it is built: a text that is walked
// recursively afterwards (copied, compared, written) cannot exhaust the stack.
TEST(JsonTextTest, BoundedReaderDiscardsDeepValues) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(ParseJsonTextOrDiscarded(deep).is_discarded());
  EXPECT_TRUE(ParseJsonTextOrDiscarded(deep, kMaxJsonTextDepth).is_discarded());
  const std::string ok = std::string(kMaxJsonTextDepth, '[') + std::string(kMaxJsonTextDepth, ']');
  EXPECT_FALSE(ParseJsonTextOrDiscarded(ok, kMaxJsonTextDepth).is_discarded());
  EXPECT_TRUE(ParseJsonTextOrDiscarded("[" + ok + "]", kMaxJsonTextDepth).is_discarded());
  const std::string brackets = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(ParseJsonTextOrDiscarded("{\"a\":\"" + brackets + "\"}", kMaxJsonTextDepth).is_discarded());
  EXPECT_TRUE(ParseJsonTextOrDiscarded("{\"a\":1}\0"s, kMaxJsonTextDepth).is_discarded());
}

}  // namespace
}  // namespace zavo
