#include "platform/base/text.h"

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(TextTest, RepairUtf8ReplacesEachMaximalInvalidRunOnce) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\xff\xfe" "b", "a\xEF\xBF\xBD" "b"},
      {"\xff", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"x\xC3", "x\xEF\xBF\xBD"},                   // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},             // surrogate
      {"\xC0\xAF" "ok\xFF", "\xEF\xBF\xBDok\xEF\xBF\xBD"},  // overlong form, then a second run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepairUtf8(c.in), c.want) << Quote(c.in);
    EXPECT_TRUE(IsValidUtf8(RepairUtf8(c.in)));
  }
}

TEST(TextTest, NextLineSplitsLikeTheKernelFilesNeed) {
  const struct {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\n\nb", {"a", "", "b"}}, {"\n", {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> got;
    std::string_view rest = c.in, line;
    while (NextLine(rest, line)) got.push_back(line);
    EXPECT_EQ(got, c.want) << Quote(c.in);
  }
}

TEST(TextTest, QuoteEscapesLikeGo) {
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote("\x01"), R"("\x01")");
  EXPECT_EQ(Quote("\xC3\xA9"), "\"\xC3\xA9\"");
}

TEST(TextTest, DurationsFormatAndParse) {
  using namespace std::chrono;
  const struct {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {0s, "0s"}, {5s, "5s"}, {90s, "1m30s"}, {2h, "2h0m0s"}, {250ms, "250ms"},
      {1500ms, "1.5s"}, {-5s, "-5s"}, {nanoseconds(7), "7ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    EXPECT_EQ(ParseDuration(c.text), c.d) << c.text;
  }
  EXPECT_EQ(ParseDuration("1h30m"), 90min);
  EXPECT_EQ(ParseDuration(".5s"), 500ms);
  for (const char* bad : {"", "5", "s", "5x", "9999999999999h", "1.s.", "--5s"}) {
    EXPECT_EQ(ParseDuration(bad), std::nullopt) << bad;
  }
}

TEST(TextTest, NumbersAndSplitting) {
  EXPECT_EQ(ParseInt("-12"), -12);
  EXPECT_EQ(ParseInt("12x"), std::nullopt);
  EXPECT_EQ(ParseUint("-1"), std::nullopt);
  EXPECT_EQ(ParseUint("ff", 16), 255u);
  EXPECT_EQ(FormatDouble(1.0), "1");
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(1e21), "1e+21");
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string_view>{"a", "b"}));
  // A kept vector holds only the last line's fields.
  std::vector<std::string_view> kept;
  FieldsInto("x y z", kept);
  FieldsInto(" u ", kept);
  EXPECT_EQ(kept, (std::vector<std::string_view>{"u"}));
  FieldsInto("   ", kept);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_TRUE(EqualFold("LogFile", "logfile"));
}

}  // namespace
}  // namespace zavo

namespace zavo {
namespace {

TEST(TextTest, ExcerptKeepsShortTextsAndCutsLongOnesAtACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"ab\xc3\xa9z", 3, "ab... (5 bytes)"},    // é would be split: cut before it
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9... (5 bytes)"},
      {"\xff\xfe", 8, "\xef\xbf\xbd"},          // repaired
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(Excerpt(std::string(400 * 1024, 'x')).size(), kExcerptBytes + std::string("... (409600 bytes)").size());
}

TEST(TextTest, RedactedUrlMasksOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"tcp://user:secret@127.0.0.1:1", "tcp://user:xxxxx@127.0.0.1:1"},
      {"ssl://u:p@hub.example:8883", "ssl://u:xxxxx@hub.example:8883"},
      {"ws://u:p@h:80/mqtt?x=1", "ws://u:xxxxx@h:80/mqtt?x=1"},
      {"https://u:pa:ss@h/a/b#f", "https://u:xxxxx@h/a/b#f"},  // a colon inside the password
      {"http://u:p@ss@h/", "http://u:xxxxx@h/"},               // an at sign inside the password
      {"tcp://user:@h", "tcp://user:xxxxx@h"},                 // an empty password is still one
      {"tcp://[::1]:1883", "tcp://[::1]:1883"},
      {"tcp://user@h:1883", "tcp://user@h:1883"},              // no password: nothing to hide
      {"https://h/path/u:p@x?q=a:b@c", "https://h/path/u:p@x?q=a:b@c"},  // '@' after the authority
      {"tcp://localhost:1883", "tcp://localhost:1883"},
      {"/run/mosquitto.sock", "/run/mosquitto.sock"},
      {"user:secret@h", "user:secret@h"},                      // not an address with a scheme
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedUrl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zavo
