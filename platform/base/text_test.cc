#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zavo {
namespace {

TEST(TextTest, RepairUtf8ReplacesEachMaximalInvalidRunOnce) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\xff\xfe"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xff", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"x\xC3", "x\xEF\xBF\xBD"},        // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF"
       "ok\xFF",
       "\xEF\xBF\xBDok\xEF\xBF\xBD"},  // overlong form, then a second run
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepairUtf8(c.in), c.want) << Quote(c.in);
    EXPECT_TRUE(IsValidUtf8(RepairUtf8(c.in)));
  }
}

// The reference the UTF-8 checks are held to, from RFC 3629's definition rather than from the byte
// ranges the code uses: a sequence is valid when it is the encoding (section 3's table of bit patterns) of
// a scalar value, a code point up to U+10FFFF that is no surrogate. Every other byte sequence is not.
std::string EncodeScalar(uint32_t cp, int length) {
  std::string out;
  if (length == 1) {
    out += static_cast<char>(cp);
    return out;
  }
  // The lead byte: `length` ones, a zero, then the top bits; each tail byte 10xxxxxx.
  const auto lead_bits = static_cast<unsigned>(0xFF00 >> length) & 0xFF;
  out += static_cast<char>(lead_bits | (cp >> (6 * (length - 1))));
  for (int k = length - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
  return out;
}
// The shortest encoding's length (section 3's table), 0 above U+10FFFF.
int EncodedLength(uint32_t cp) {
  if (cp <= 0x7F) return 1;
  if (cp <= 0x7FF) return 2;
  if (cp <= 0xFFFF) return 3;
  if (cp <= 0x10FFFF) return 4;
  return 0;
}
bool IsScalar(uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// The length of the valid sequence at s[i], or 0: the bits are read by the lead byte's pattern, and
// the bytes are valid exactly when they are the one encoding of the scalar value they carry.
size_t ReferenceSeqLen(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int length = 0;
  while (length < 8 && (b0 & (0x80 >> length)) != 0) ++length;
  if (length == 0) return 1;
  if (length == 1 || length > 4 || i + length > s.size()) return 0;
  uint32_t cp = b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (!IsScalar(cp) || EncodedLength(cp) != length) return 0;
  return static_cast<size_t>(length);
}
bool ReferenceValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = ReferenceSeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}
std::string ReferenceRepair(std::string_view s) {
  std::string out;
  bool bad = false;
  for (size_t i = 0; i < s.size();) {
    const size_t n = ReferenceSeqLen(s, i);
    if (n == 0) {
      if (!bad) out += "\xEF\xBF\xBD";
      bad = true;
      ++i;
      continue;
    }
    bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Every code point in every length its bit pattern can take: the shortest encoding of each scalar value
// is valid, alone and between ASCII; a surrogate's, a longer (overlong) one and any above U+10FFFF are
// not. Each is also checked at an offset where the fast paths read it in words.
TEST(TextTest, Utf8AcceptsExactlyTheEncodingsOfScalarValues) {
  for (uint32_t cp = 0; cp <= 0x1FFFFF; ++cp) {
    for (int length = std::max(1, EncodedLength(cp)); length <= 4; ++length) {
      if (length == 1 && cp > 0x7F) continue;
      if (cp >= (1u << (length == 1 ? 7 : 5 * length + 1))) continue;  // does not fit the pattern
      const std::string bytes = EncodeScalar(cp, length);
      const bool valid = IsScalar(cp) && length == EncodedLength(cp);
      ASSERT_EQ(IsValidUtf8(bytes), valid) << std::hex << "U+" << cp << " in " << length << " bytes";
      if (cp % 97 == 0) {
        const std::string inside = std::string(13, 'a') + bytes + std::string(11, 'b');
        ASSERT_EQ(IsValidUtf8(inside), valid) << std::hex << "U+" << cp << " in " << length << " bytes";
        ASSERT_EQ(RepairUtf8(inside), ReferenceRepair(inside)) << std::hex << "U+" << cp;
      }
    }
  }
}

// Every sequence of one, two and three bytes, and every four-byte one that starts like a four-byte form,
// against the reference: each byte of each boundary the table has (the lowest and highest lead bytes,
// the tails that make a form overlong, a surrogate, or too large) is among them.
TEST(TextTest, Utf8AgreesWithTheReferenceOnEveryShortSequence) {
  std::string s(3, '\0');
  for (unsigned a = 0; a < 256; ++a) {
    s.resize(1);
    s[0] = static_cast<char>(a);
    ASSERT_EQ(IsValidUtf8(s), ReferenceValid(s)) << Quote(s);
    for (unsigned b = 0; b < 256; ++b) {
      s.resize(2);
      s[1] = static_cast<char>(b);
      ASSERT_EQ(IsValidUtf8(s), ReferenceValid(s)) << Quote(s);
      if (a < 0xC0) continue;  // three bytes from an ASCII or tail byte are covered by the shorter ones
      for (unsigned c = 0; c < 256; ++c) {
        s.resize(3);
        s[2] = static_cast<char>(c);
        ASSERT_EQ(IsValidUtf8(s), ReferenceValid(s)) << Quote(s);
        if (a < 0xF0 || a > 0xF7) continue;
        for (const unsigned d : {0x00u, 0x7Fu, 0x80u, 0xBFu, 0xC0u, 0xFFu}) {
          s.resize(4);
          s[3] = static_cast<char>(d);
          ASSERT_EQ(IsValidUtf8(s), ReferenceValid(s)) << Quote(s);
        }
      }
    }
  }
}

constexpr const char* kFFFD = "\xEF\xBF\xBD";

TEST(TextTest, Utf8CheckAndRepairCoverEveryKindOfSequence) {
  const std::string r = kFFFD;
  const struct {
    const char* name;
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"empty", "", true, ""},
      {"every ASCII byte",
       [] {
         std::string a;
         for (int c = 0; c < 0x80; ++c) a += static_cast<char>(c);
         return a;
       }(),
       true, ""},
      {"smallest and largest two-byte", "\xC2\x80\xDF\xBF", true, "\xC2\x80\xDF\xBF"},
      {"overlong two-byte C0", "\xC0\x80", false, r},
      {"overlong two-byte C1",
       "a\xC1\xBF"
       "b",
       false, "a" + r + "b"},
      {"smallest three-byte", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
      {"overlong three-byte", "\xE0\x9F\xBF", false, r},
      {"last before the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"high surrogate", "\xED\xA0\x80", false, r},
      {"low surrogate", "x\xED\xBF\xBFy", false, "x" + r + "y"},
      {"surrogate pair as two sequences", "\xED\xA0\xBD\xED\xB8\x80", false, r},
      {"U+FFFF", "\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
      {"smallest four-byte", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, r},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r},
      {"F5 lead", "\xF5\x80\x80\x80", false, r},
      {"five-byte form", "\xF8\x88\x80\x80\x80", false, r},
      {"six-byte form", "\xFC\x84\x80\x80\x80\x80", false, r},
      {"FE and FF", "\xFE\xFF", false, r},
      {"lone continuation bytes",
       "a\x80"
       "b\xBF",
       false, "a" + r + "b" + r},
      {"two-byte cut at the end", "ok\xC3", false, "ok" + r},
      {"three-byte cut at the end", "ok\xE2\x82", false, "ok" + r},
      {"four-byte cut at the end", "ok\xF0\x9F\x98", false, "ok" + r},
      {"cut sequence before ASCII", "\xE2\x82x", false, r + "x"},
      {"lead then ASCII", "\xC3(", false, r + "("},
      {"bad run split by ASCII", "\xE2(\xA1", false, r + "(" + r},
      {"bad run then a valid character", "\xFF\xC3\xA9", false, r + "\xC3\xA9"},
      {"runs between valid characters", "\xC3\xA9\xFF\xFE\xE2\x82\xAC\x80", false,
       "\xC3\xA9" + r + "\xE2\x82\xAC" + r},
      {"emoji", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"NUL inside", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << c.name;
    EXPECT_EQ(RepairUtf8(c.in), c.valid ? c.in : c.repaired) << c.name;
  }
}

TEST(TextTest, Utf8RulesHoldAtEveryOffsetOfLongTexts) {
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC",      "\xF0\x9F\x98\x80", "\xFF",
                                "\x80",     "\xC0\x80",          "\xED\xA0\x80",     "\xF4\x90\x80\x80",
                                "\xC3",     "\xE2\x82",          "\xF0\x9F\x98",     "\xE2\x80\xA8",
                                "\x7F",     std::string(1, '\0')};
  for (const auto& piece : pieces) {
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {0, 1, 7, 8, 9, 31}) {
        const std::string in = std::string(before, 'a') + piece + std::string(after, 'b');
        ASSERT_EQ(IsValidUtf8(in), ReferenceValid(in)) << Quote(in);
        ASSERT_EQ(RepairUtf8(in), ReferenceRepair(in)) << Quote(in);
      }
    }
  }
  // One long text with bad and good bytes scattered over it.
  std::string big;
  uint32_t x = 12345;
  for (int i = 0; i < 1 << 20; ++i) {
    x = x * 1103515245 + 12345;
    const unsigned r = (x >> 16) & 0x3FF;
    if (r < 3) {
      big += pieces[(x >> 8) % std::size(pieces)];
    } else {
      big += static_cast<char>('a' + r % 26);
    }
  }
  EXPECT_EQ(IsValidUtf8(big), ReferenceValid(big));
  EXPECT_EQ(RepairUtf8(big), ReferenceRepair(big));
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
      {0s, "0s"},       {5s, "5s"},       {90s, "1m30s"}, {2h, "2h0m0s"},
      {250ms, "250ms"}, {1500ms, "1.5s"}, {-5s, "-5s"},   {nanoseconds(7), "7ns"},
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

TEST(TextTest, ParseDoubleReadsWhatFromCharsReads) {
  // Plain digits take a shorter way; every text must still read as the standard conversion reads it,
  // past 2^53 (where doubles skip integers) and at the edges of 19 and 20 digits.
  for (const std::string_view text : {"0", "007", "42", "9007199254740993", "9007199254740995",
                                      "9999999999999999999", "12345678901234567891", "18446744073709551615",
                                      "18446744073709551616", "1e3", "1.5", "-5", "inf", "nan"}) {
    double want = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_TRUE(ec == std::errc() && p == text.data() + text.size()) << text;
    const auto got = ParseDouble(text);
    ASSERT_TRUE(got.has_value()) << text;
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(*got)) << text;
    } else {
      EXPECT_EQ(*got, want) << text;
    }
  }
  EXPECT_EQ(ParseDouble("+12"), 12.0);
  for (const std::string_view bad : {"", "+", "12a", " 1", "1 ", "--1"})
    EXPECT_EQ(ParseDouble(bad), std::nullopt) << bad;
}

// The texts Go's strconv.ParseFloat and ParseInt refuse are refused here too: a second sign, a signed
// NaN, the C library's "nan(...)"; a number below the range of a double reads as zero, as in Go.
TEST(TextTest, NumbersReadAsGoReadsThem) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::string_view text;
    std::optional<double> want;  // NaN for NaN
    NumberFault fault = NumberFault::kSyntax;
  } floats[] = {
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {"+nan", std::nullopt},
      {"-nan", std::nullopt},
      {"-NaN", std::nullopt},
      {"nan(1)", std::nullopt},
      {"NaN", NAN},
      {"nan", NAN},
      {"nAn", NAN},
      {"+Inf", kInf},
      {"-inf", -kInf},
      {"Infinity", kInf},
      {"-INFINITY", -kInf},
      {"infin", std::nullopt},
      {"infinityx", std::nullopt},
      {"+.5", 0.5},
      {"-5.", -5},
      {"1E+5", 1e5},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1_000", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1e-400", 0.0},
      {"0.0e99999", 0.0},
      {"1e309", std::nullopt, NumberFault::kRange},
      {"-1.7976931348623159e308", std::nullopt, NumberFault::kRange},
      {"-12345678901234567890123", -1.2345678901234568e22},
  };
  for (const auto& c : floats) {
    NumberFault fault{};
    const auto got = ParseDouble(c.text, &fault);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.text;
      EXPECT_EQ(fault, c.fault) << c.text;
    } else if (std::isnan(*c.want)) {
      EXPECT_TRUE(got && std::isnan(*got)) << c.text;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // Zero keeps its sign, also when the number is below the range.
  for (const std::string_view text : {"-0", "-1e-400"})
    EXPECT_TRUE(std::signbit(ParseDouble(text).value())) << text;

  const struct {
    std::string_view text;
    std::optional<int64_t> want;
  } ints[] = {
      {"+-9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"+9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : ints) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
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
  // Every ASCII white-space byte separates; the bytes just outside that range, and bytes above 0x7f, do not.
  EXPECT_EQ(Fields("a\vb\fc\rd\010e\016\240f"),
            (std::vector<std::string_view>{"a", "b", "c", "d\010e\016\240f"}));
  // Fields are scanned eight bytes at a time: a separator, a control byte that is none, and bytes just
  // above and below 0x21 at every place within and across a word, against a byte-by-byte split.
  for (const std::string_view odd : std::initializer_list<std::string_view>{
           " ", "\t", "\r", "\001", "\037", "!", "\200", "\377", std::string_view("\0", 1)}) {
    for (size_t at = 0; at < 20; ++at) {
      std::string line = "abcdefghijklmnopqrstuvwxyz0123";
      line.replace(at, 1, odd);
      line.insert(0, at % 3, ' ');
      std::vector<std::string_view> want;
      size_t i = 0;
      const auto sep = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (i < line.size()) {
        while (i < line.size() && sep(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !sep(line[i])) ++i;
        if (i > start) want.push_back(std::string_view(line).substr(start, i - start));
      }
      EXPECT_EQ(Fields(line), want) << at << " " << static_cast<int>(odd[0]);
    }
  }
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split(",a,", ','), (std::vector<std::string_view>{"", "a", ""}));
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
      {"ab\xc3\xa9z", 3, "ab... (5 bytes)"},  // é would be split: cut before it
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9... (5 bytes)"},
      {"\xff\xfe", 8, "\xef\xbf\xbd"},  // repaired
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(Excerpt(std::string(400 * 1024, 'x')).size(),
            kExcerptBytes + std::string("... (409600 bytes)").size());
}

// The whole user information goes: a user name may be the credential itself, beside an empty password
// ("https://TOKEN:@repo/") or alone ("https://TOKEN@repo/").
TEST(TextTest, RedactedUrlMasksTheWholeUserInformation) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"tcp://user:secret@127.0.0.1:1", "tcp://xxxxx@127.0.0.1:1"},
      {"ssl://u:p@hub.example:8883", "ssl://xxxxx@hub.example:8883"},
      {"ws://u:p@h:80/mqtt?x=1", "ws://xxxxx@h:80/mqtt?x=1"},
      {"https://u:pa:ss@h/a/b#f", "https://xxxxx@h/a/b#f"},  // a colon inside the password
      {"http://u:p@ss@h/", "http://xxxxx@h/"},               // an at sign inside the password
      {"tcp://user:@h", "tcp://xxxxx@h"},                    // an empty password
      {"https://TOKEN:@repo.example/debian", "https://xxxxx@repo.example/debian"},
      {"https://TOKEN@repo.example/debian", "https://xxxxx@repo.example/debian"},  // a user name alone
      {"https://a@b@h:8443/x?y=z@w", "https://xxxxx@h:8443/x?y=z@w"},  // the last at sign of the authority
      {"https://:p@h/", "https://xxxxx@h/"},
      {"https://@h/", "https://@h/"},  // nothing to hide
      {"tcp://[::1]:1883", "tcp://[::1]:1883"},
      {"https://h/path/u:p@x?q=a:b@c", "https://h/path/u:p@x?q=a:b@c"},  // '@' after the authority
      {"https://h/a@b", "https://h/a@b"},                                // an at sign in the path
      {"tcp://localhost:1883", "tcp://localhost:1883"},
      {"/run/mosquitto.sock", "/run/mosquitto.sock"},
      {"user:secret@h", "user:secret@h"},  // not an address with a scheme
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedUrl(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zavo
