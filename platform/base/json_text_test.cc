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

}  // namespace
}  // namespace zavo
