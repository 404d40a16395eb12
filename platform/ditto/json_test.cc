/*
 * Pins the JSON encoder and decoders to exact bytes, number kinds and error texts. Expected
 * results come from three places: literals, a byte-at-a-time model of text escaping, and the
 * nlohmann parser run on the repaired text. Encoding tests compare whole texts, and head tests
 * compare against prefixes of them. Decoding tests turn a value or its error into one string, so a
 * single equality covers success and failure alike. The variants that take over or rewrite their
 * input are held to what DecodeJson makes of an untouched copy.
 */
#include "platform/ditto/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "platform/base/text.h"
#include "testing/matchers.h"

namespace zavo::ditto {
namespace {

// One value and the exact text expected for it. The name is printed on failure, since the number
// cases would be hard to tell apart by their texts.
struct EncodeCase {
  const char* name;
  Json value;
  const char* want;
};

TEST(DittoEncodeJson, WritesTheGoEncodersText) {
  // Pairs sit on both sides of each switch of form: 0.000001 stays fixed while 0.0000001 becomes
  // 1e-7, and 1e20 stays fixed while 1e21 becomes 1e+21. 9007199254740993 is 2^53 + 1, which no
  // double holds, so an integer that passed through a double would come out as a different number.
  // Literals with hex escapes are split before a letter such as "b", because C++ would otherwise
  // read it as a further hex digit.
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

// The byte-at-a-time rules of a text's escaping that every faster path must follow exactly (the text
// is repaired first, each maximal run of bytes that are no UTF-8 becoming one U+FFFD).
std::string ModelEscaped(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Repairing first means the loop meets only well-formed sequences, so it can copy bytes from
  // 0x80 upwards singly without checking them.
  const std::string text = RepairUtf8(raw);
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // The separators are the three bytes E2 80 A8 and E2 80 A9. The loop's own step passes the
      // first byte and the extra 2 passes the rest. A neighbour such as E2 80 A7 falls through to
      // the last branch and is copied byte by byte.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TEST(DittoEncodeJson, EscapesTrickyTextsByteForByte) {
  // The first input gives its length, 11, because it starts with a NUL and would be an empty
  // string if built from the bare literal.
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"control characters", std::string("\x00\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f", 11),
       R"("\u0000\u0001\u0007\u0008\t\n\u000b\u000c\r\u001b\u001f")"},
      {"quote, backslash, slash, DEL", "\"\\/\x7f", "\"\\\"\\\\/\x7f\""},
      {"html characters", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"neighbours of the separators stay", "\xE2\x80\xA7\xE2\x80\xAA\xE2\x81\xA8",
       "\"\xE2\x80\xA7\xE2\x80\xAA\xE2\x81\xA8\""},
      {"separator cut at the end", "x\xE2\x80", "\"x\xEF\xBF\xBD\""},
      {"separators back to back", "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA8", R"("\u2028\u2029\u2028")"},
      {"multi-byte characters stay", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"invalid bytes become one replacement per run", "a\xff\xfe<\xC0\x80>\xED\xA0\x80",
       "\"a\xEF\xBF\xBD\\u003c\xEF\xBF\xBD\\u003e\xEF\xBF\xBD\""},
      {"truncated sequences",
       "\xC3"
       "1\xE2\x82"
       "2\xF0\x9F\x98",
       "\"\xEF\xBF\xBD"
       "1\xEF\xBF\xBD"
       "2\xEF\xBF\xBD\""},
      {"replacement next to a separator", "\xFF\xE2\x80\xA8", "\"\xEF\xBF\xBD\\u2028\""},
      {"already a replacement character", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    auto got = EncodeJson(Json(c.in));
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // Checking the model against the same literals earns it its place as the reference in the next
    // test, where the inputs are too many to write out their results.
    EXPECT_EQ(ModelEscaped(c.in), c.want) << c.name;
  }
  // Member names are escaped the same way.
  EXPECT_EQ(*EncodeJson(Json{{"<k\n\xff", 1}}), "{\"\\u003ck\\n\xEF\xBF\xBD\":1}");
}

TEST(DittoEncodeJson, EscapingHoldsAtEveryOffsetOfLongTexts) {
  std::vector<std::string> pieces;
  // Built by count and character so that the NUL becomes a piece of length one. The multi-byte
  // pieces below hold no NUL and can come from plain literals.
  for (int c = 0; c < 0x20; ++c) pieces.emplace_back(1, static_cast<char>(c));
  for (const char* p :
       {"\"", "\\", "<", ">", "&", "/", "\x7f", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80", "\xC3\xA9",
        "\xF0\x9F\x98\x80", "\xFF", "\x80\x80", "\xED\xA0\x80", "\xC3", "\xF4\x90\x80\x80"})
    pieces.emplace_back(p);
  for (const auto& piece : pieces) {
    // Forty start positions and eight tail lengths put each piece on either side of any 8, 16 or
    // 32 byte boundary and close to the end of the text. An encoder that scans in blocks and
    // treats a block edge or a short tail differently would depart from the model here.
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {0, 1, 2, 7, 8, 15, 16, 33}) {
        const std::string in = std::string(before, 'a') + piece + std::string(after, 'z');
        auto got = EncodeJson(Json(in));
        ASSERT_THAT(got, IsOk());
        ASSERT_EQ(*got, ModelEscaped(in)) << Quote(in);
      }
    }
  }
  std::string big;
  // A fixed seed makes the text the same on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps modulo 2^32, which the language defines.
  uint32_t x = 99;
  for (int i = 0; i < 1 << 20; ++i) {
    x = x * 1103515245 + 12345;
    // Ten bits give r from 0 to 1023, so about one step in 128 (r below 8) inserts a special
    // piece. The other steps add a character from 0x20 to 0x7E, a range that itself holds quotes,
    // backslashes and the HTML characters.
    const unsigned r = (x >> 16) & 0x3FF;
    big += r < 8 ? pieces[(x >> 8) % pieces.size()] : std::string(1, static_cast<char>(' ' + r % 95));
  }
  EXPECT_EQ(*EncodeJson(Json(big)), ModelEscaped(big));
}

TEST(DittoEncodeJson, WritesNumbersAsBefore) {
  // Digits stop as soon as they identify the double. 2^64 is exactly 18446744073709551616 but is
  // written 18446744073709552000: that number is only 384 away, while the nearest other doubles
  // are 2048 or more away, so it reads back the same. The integer cases go through the value's
  // integer kinds and keep all their digits.
  const EncodeCase cases[] = {
      {"negative zero", Json(-0.0), "-0"},
      {"zero", Json(0.0), "0"},
      {"smallest denormal", Json(5e-324), "5e-324"},
      {"largest double", Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      // Below 1e21 a double is written in fixed form with its shortest round-trip digits, padded with
      // zeros, as ECMAScript and Go's encoder print it.
      {"just under the exponent form", Json(9.999999999999999e20), "999999999999999900000"},
      {"two to the 64th", Json(18446744073709551616.0), "18446744073709552000"},
      {"negative, past 2^53", Json(-9007199254740993e3), "-9007199254740993000"},
      {"two to the 53rd", Json(9007199254740992.0), "9007199254740992"},
      {"just under 2^53", Json(9007199254740991.0), "9007199254740991"},
      {"a fraction", Json(123456.789), "123456.789"},
      {"shortest round trip", Json(0.1 + 0.2), "0.30000000000000004"},
      {"exponent with two digits", Json(1.25e-15), "1.25e-15"},
      {"exponent with three digits", Json(-2e-300), "-2e-300"},
      {"smallest integer", Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"integer zero", Json(0), "0"},
      {"booleans and null", Json::array({true, false, nullptr}), "[true,false,null]"},
      {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}}, R"({"a":[],"o":{}})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeJson(c.value);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DittoEncodeJson, SortedJsonKeepsItsKeyOrder) {
  // A plain json holds its members in a map ordered by key, so the order written here is lost
  // before encoding. This also exercises the overload for that type.
  nlohmann::json v = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(*EncodeJson(v), R"({"a":2,"b":1})");
}

TEST(DittoEncodeJson, RefusesNumbersJsonCannotCarry) {
  // One bad number stands inside an object and the other is the whole value, so the failure has to
  // come up through a container as well as from the root.
  EXPECT_THAT(EncodeJson(Json{{"x", std::numeric_limits<double>::quiet_NaN()}}),
              HasErrorContaining("unsupported"));
  EXPECT_THAT(EncodeJson(Json(std::numeric_limits<double>::infinity())), HasErrorContaining("unsupported"));
}

// The head of a value's text is the start of EncodeJson's text at any length, escapes and numbers cut
// through included, and the size is the whole text's.
TEST(DittoEncodeJson, HeadIsTheStartOfTheWholeText) {
  const Json values[] = {
      Json::parse(
          R"({"a":"x<y>&\"\\\n\u2028","n":[1,-2,1.5,1e300,18446744073709551615],"o":{"k":null,"t":true}})"),
      Json(std::string(5000, 'x') + "\"\u00fc\u20ac"),
      Json::array(),
      Json(nullptr),
  };
  for (const Json& v : values) {
    const std::string whole = *EncodeJson(v);
    // 4999 cuts inside the long run of "x" in the second value, and size() + 9 asks for more than
    // there is. For the latter substr gives the whole text, which is also what the head must hold.
    for (size_t max :
         {size_t{0}, size_t{1}, size_t{7}, size_t{20}, size_t{4999}, whole.size(), whole.size() + 9}) {
      SCOPED_TRACE(max);
      auto head = EncodeJsonHead(v, max);
      ASSERT_THAT(head, IsOk());
      EXPECT_EQ(head->head, whole.substr(0, max));
      EXPECT_EQ(head->size, whole.size());
    }
  }
  // The head asked for is just "[", yet the NaN after it must still fail the call: measuring the
  // whole text means that values beyond the head are visited too.
  EXPECT_THAT(EncodeJsonHead(Json::array({1, std::numeric_limits<double>::quiet_NaN()}), 1),
              HasErrorContaining("unsupported"));
}

// Texts of every kind of escape and special byte, around the place where a head may be cut.
TEST(DittoEncodeJson, HeadHoldsAtEveryCutOfALongText) {
  for (const char* piece : {"\"", "\\", "\n", "\x01", "<", "&", "\xE2\x80\xA8", "\xE2\x80\xA9",
                            "\xE2\x82\xAC", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF"}) {
    for (size_t before = 0; before < 12; ++before) {
      std::string text = std::string(before, 'a');
      for (int i = 0; i < 6; ++i) text += std::string(piece) + "bc";
      const Json v = Json::array({text, Json::object({{"k", text}})});
      const std::string whole = *EncodeJson(v);
      for (size_t max = 0; max < 60; ++max) {
        auto head = EncodeJsonHead(v, max);
        ASSERT_THAT(head, IsOk());
        ASSERT_EQ(head->head, whole.substr(0, max)) << text << " " << max;
        ASSERT_EQ(head->size, whole.size()) << text << " " << max;
      }
    }
  }
}

TEST(DittoDecodeJson, RepairsInvalidUtf8AndNeverThrows) {
  // C3 opens a two-byte sequence, but "(" cannot continue it. The bad run is therefore C3 alone,
  // and the "(" must survive after the replacement character.
  auto v = DecodeJson("{\"k\":\"a\xC3(b\"}");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ((*v)["k"], "a\xEF\xBF\xBD(b");

  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\\ud800\"x"}) {
    EXPECT_FALSE(DecodeJson(bad).has_value()) << bad;
  }
}

// A decoded value with the kind of every number: "u5", "i-5" and "f0.5" tell unsigned, signed and
// floating point apart, which equality of values does not.
std::string Kinds(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      return "u" + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_integer:
      return "i" + std::to_string(v.get<int64_t>());
    case Json::value_t::number_float:
      return "f" + FormatDouble(v.get<double>());
    case Json::value_t::array: {
      // Each element and member is followed by a comma, the last one included. That is why the
      // wanted strings below read like [u1,] for a text of [1].
      std::string out = "[";
      for (const auto& e : v) out += Kinds(e) + ",";
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (auto it = v.begin(); it != v.end(); ++it)
        out += Json(it.key()).dump() + ":" + Kinds(it.value()) + ",";
      return out + "}";
    }
    // Texts, booleans and null have a single kind each, so the library's own text of them is
    // enough.
    default:
      return v.dump();
  }
}

// What the library's own parser makes of the text (repaired first, as DecodeJson does): the kinds, or
// the error text.
std::string Reference(std::string_view raw) {
  // The library has to see the repaired bytes because its errors give column numbers, which shift
  // when a bad run is replaced by the three bytes of U+FFFD.
  const std::string text = RepairUtf8(raw);
  try {
    return Kinds(Json::parse(text.begin(), text.end()));
  } catch (const std::exception& e) {
    // Catches the library's number overflow as well as its syntax errors. The prefix is the one
    // DecodeJson's messages carry, so both sides can be compared whole.
    return std::string("json: ") + e.what();
  }
}
std::string Decoded(std::string_view text) {
  // Either the kinds or the message, in the same shape as Reference gives, so that a wrong success
  // and a wrong error both show up as unequal strings.
  auto v = DecodeJson(text);
  return v ? Kinds(*v) : v.error().message();
}

TEST(DittoDecodeJson, ValuesAndErrorsAsBefore) {
  // The kind of a number depends on how it is written and on its range. -0 is a signed integer and
  // loses its sign, while -0.0 is a double and keeps it. 18446744073709551615 still fits an
  // unsigned integer and one more becomes a double. 1e-400 sinks to 0, but 1e400 is an error. A
  // repeated key keeps its first place with its last value. The error strings carry the library's
  // wording, so a library that words them differently fails these cases.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":[true,false,null],"c":{}})", R"({"b":u1,"a":[true,false,null,],"c":{},})"},
      {" \t\r\n[1]\n ", "[u1,]"},
      {"-0", "i0"},
      {"0", "u0"},
      {"-5", "i-5"},
      {"18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "f18446744073709551616"},
      {"-9223372036854775808", "i-9223372036854775808"},
      {"-9223372036854775809", "f-9223372036854775808"},
      {"1.0", "f1"},
      {"1E2", "f100"},
      {"1e-2", "f0.01"},
      {"2.5E+3", "f2500"},
      {"-0.0", "f-0"},
      {"1e-400", "f0"},
      {"123456789.123456789e-3", "f123456.7891234568"},
      {R"("\u00e9\u20AC\ud83d\ude00\u0000")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u0000\""},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {"\"\xE2\x80\xA8\x7f\"", "\"\xE2\x80\xA8\x7f\""},
      {R"({"k":1,"k":2,"j":3})", R"({"k":u2,"j":u3,})"},
      {"\xEF\xBB\xBF[1]", "[u1,]"},
      {"",
       "json: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      {"[1,]",
       "json: [json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"nul",
       "json: [json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal; last read: 'nul'"},
      {"{\"a\":1} x",
       "json: [json.exception.parse_error.101] parse error at line 1, column 9: syntax error "
       "while parsing value - invalid literal; last read: '1} x'; expected end of input"},
      {"01",
       "json: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - unexpected number literal; expected end of input"},
      {"1e400", "json: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"\"\\ud800\"",
       "json: [json.exception.parse_error.101] parse error at line 1, column 8: syntax error "
       "while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"\"a\tb\"",
       "json: [json.exception.parse_error.101] parse error at line 1, column 3: syntax error while "
       "parsing value - invalid string: control character U+0009 (HT) must be escaped to "
       "\\u0009 or \\t; last read: '\"a<U+0009>'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decoded(c.in), c.want) << c.in;
  }
}

TEST(DittoDecodeJson, DecodesWhatTheLibraryDecodesAtEveryOffset) {
  // Valid and invalid tokens are mixed without stating which is which, since the library's parser
  // decides. A new entry needs no expected result.
  const std::string values[] = {
      "0",
      "-0",
      "7",
      "-7",
      "1.5",
      "-1.5e3",
      "1E+2",
      "1e-2",
      "0.000001",
      "4294967296",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e308",
      "1e309",
      "1e-400",
      "00",
      "-",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "0x1",
      "--1",
      "1.5.5",
      "Infinity",
      "NaN",
      "true",
      "false",
      "null",
      "tru",
      "nulll",
      "True",
      R"("")",
      R"("plain")",
      R"("\u0041\u00e9\u20ac\uD83D\uDE00")",
      R"("\uDE00")",
      R"("\uD83D")",
      R"("\uD83Dx")",
      R"("\uD83D\u0041")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\x41")",
      R"("\'")",
      "\"\\",
      "\"a\x01\"",
      "\"a\x1f\"",
      "\"a\x7f\"",
      "\"\xC3\xA9\"",
      "\"abc",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "[]",
      "{}",
      "[1,2,[3,[4]]]",
      R"({"a":{"b":[{}]}})",
      "[1 2]",
      "[,1]",
      "[1,]",
      R"({"a"})",
      R"({"a":})",
      R"({"a":1,})",
      R"({1:2})",
      R"({"a" : 1 , "b" :2})",
      "[\n1\r,\t2 ]",
      "[1]]",
      "{\"a\":1}}",
      " ",
      "\xC2\xA0[1]",
      "[1]\xC2\xA0",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "[\"\xEF\xBB\xBF\"]",
  };
  for (const auto& v : values) {
    ASSERT_EQ(Decoded(v), Reference(v)) << v;
    for (size_t pad = 0; pad < 20; ++pad) {
      // The padding moves the token through 20 start positions, and the wrapping changes what
      // follows it. The unterminated "abc swallows the closing bracket in the list, while in the
      // object it ends at the quote that opens "z", so the error comes from another place.
      const std::string wrapped = "[\"" + std::string(pad, 'p') + "\"," + v + "]";
      ASSERT_EQ(Decoded(wrapped), Reference(wrapped)) << wrapped;
      const std::string member = "{\"" + std::string(pad, 'k') + "\":" + v + ",\"z\":1}";
      ASSERT_EQ(Decoded(member), Reference(member)) << member;
    }
  }
  // Escapes and special bytes at every offset inside a long text.
  for (const char* piece : {"\\n", "\\\"", "\\\\", "\\u0000", "\\u00e9", "\\ud83d\\ude00", "<",
                            "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\x01", "\\q"}) {
    for (size_t before = 0; before < 40; ++before) {
      // The tail runs from 0 to 8 characters as the start moves, so the distance from the piece to
      // the closing quote varies as well.
      const std::string text = "\"" + std::string(before, 'a') + piece + std::string(before % 9, 'b') + "\"";
      ASSERT_EQ(Decoded(text), Reference(text)) << text;
    }
  }
}

// The same value with the same kinds throughout, as Kinds would write it, without writing the long
// texts out (the library's == takes 1 and 1.0 as equal).
bool SameKinds(const Json& a, const Json& b) {
  // The sizes must agree before the walks below: both stop at the end of a only, and would run
  // past the end of a shorter b.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), SameKinds);
  if (a.is_object()) {
    // Walks both objects in step, so the same members in another order count as different, as they
    // would in Kinds.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !SameKinds(x.value(), y.value())) return false;
    return true;
  }
  // Compares bits because == takes 0.0 and -0.0 as equal.
  if (a.is_number_float())
    return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
  return a == b;
}

// A text long enough to keep the buffer of the text it stands in, with the piece inside it.
std::string LongText(std::string_view piece, size_t at) {
  // The piece is JSON source, not the character it stands for, so it may be an escape or something
  // a decoder must refuse. The quotes are included, which lets callers place the result wherever a
  // value may stand.
  return "\"" + std::string(at, 'a') + std::string(piece) + std::string(70000, 'b') + "\"";
}

TEST(DittoDecodeJson, TakingDecodesWhatDecodeJsonDecodes) {
  std::vector<std::string> texts;
  for (const char* piece : {"", "\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\xE2\x80\xA8", "\x01",
                            "\\q", "\\ud83d", "\xC3("}) {
    for (size_t at : {0, 1, 7, 8, 9, 70000}) {
      const std::string s = LongText(piece, at);
      // Three settings for each text: as the whole value, deep inside an object with members after
      // it, and twice in one list.
      texts.push_back(s);
      texts.push_back("{\"topic\":\"t\",\"value\":{\"json_str\":" + s + ",\"n\":1.5},\"status\":204}");
      texts.push_back("[" + s + "," + s + "]");  // the second is as long: it takes a copy
    }
  }
  // Its first 9 bytes are the opening quote, three "a", the escaped quote and three "b". The cut
  // at 9 used below therefore falls after the escape, and adding a closing quote gives a valid
  // short text.
  const std::string big = LongText("\\\"", 3);
  texts.insert(texts.end(),
               {
                   // A member named twice: the value that stood in the text may be the one replaced.
                   "{\"v\":" + big + ",\"v\":\"x\"}",
                   "{\"v\":{\"w\":" + big + "},\"u\":2,\"v\":[1]}",
                   "{\"v\":\"x\",\"v\":" + big + "}",
                   // Moved about by the lists and objects that grow around it.
                   "[1,2,3,4,5,6,7,8,9," + big + ",10,11,12,13,14,15,16,17,18,19,20,{\"a\":[" +
                       big.substr(0, 9) + "\"]}]",
                   "{\"a\":1,\"b\":2,\"c\":3,\"d\":[" + big + "],\"e\":4,\"f\":5,\"g\":6,\"h\":7,\"i\":8}",
                   // What the fast parse leaves to the library, and errors after the long text.
                   "\xEF\xBB\xBF[" + big + "]",
                   "[" + big + ",]",
                   "[" + big + "," + std::string(100000, '[') + "]",
                   "[" + big + "]  ",
                   big.substr(0, big.size() - 1),
               });
  for (const std::string& text : texts) {
    // Decodes a copy, because the call may use up its argument and the original is still needed
    // for DecodeJson.
    auto taken = DecodeJsonTaking(std::string(text));
    const auto want = DecodeJson(text);
    // Success counts as "ok" and failure as its message, so one comparison checks both. Past this
    // line, a taken value means that want holds one too.
    ASSERT_EQ(taken ? "ok" : taken.error().message(), want ? "ok" : want.error().message())
        << text.substr(0, 80);
    if (taken) {
      ASSERT_TRUE(SameKinds(*taken, *want)) << text.substr(0, 80) << "\n"
                                            << Kinds(*taken).substr(0, 200) << "\n"
                                            << Kinds(*want).substr(0, 200);
    }
  }
}

// A string keeps the text's buffer only when it is at least half the text once its escapes are resolved:
// one written in \uXXXX escapes, six times shorter than its escaped form, does not hold the buffer of the
// whole text (here ten times its bytes).
TEST(DittoDecodeJson, TakingKeepsNoBufferTooLargeForTheStringInIt) {
  std::string escaped;
  for (int i = 0; i < 100000; ++i) escaped += "\\u0041";
  // The escapes take 600,000 bytes and the whole text 1,000,007, but the first string shrinks to
  // 100,000 once resolved, far below half. The second string, of 400,000 bytes, stays below half
  // as well.
  const std::string text = "[\"" + escaped + "\",\"" + std::string(400000, 'x') + "\"]";
  auto taken = DecodeJsonTaking(std::string(text));
  ASSERT_TRUE(taken);
  // A reference to the string inside the value, since a copy would have a capacity of its own and
  // say nothing about the buffer that was kept.
  const auto& s = (*taken)[0].get_ref<const std::string&>();
  ASSERT_EQ(s, std::string(100000, 'A'));
  EXPECT_LT(s.capacity(), text.size());
}

// What ReadTextMembersInPlace must give for a text: the members as DecodeJson's value holds them, or
// nothing (with the text as it was) for anything else.
struct TextMembersCase {
  std::string text;
  bool read;  // the in-place reading takes it
};

TEST(DittoReadTextMembersInPlace, ReadsWhatDecodeJsonReadsOrLeavesTheTextAlone) {
  // Results come back by position: texts[0] is "id", texts[1] is "file" and lists[0] is "files".
  constexpr std::string_view kTexts[] = {"id", "file"};
  constexpr std::string_view kLists[] = {"files"};
  std::vector<TextMembersCase> cases = {
      {R"({"id":"r1","files":["/a","/b c","/d/\"e\"","\u00e9\ud83d\ude00","\\x\/y\n"],"other":{"k":[1,{"z":null}]}})",
       true},
      {R"( { "files" : [ ] , "id" : null , "file" : "/f" } )", true},
      {R"({"files":null,"n":-1.5e3,"t":true,"s":"x"})", true},
      {R"({})", true},
      {R"({"fil\u0065s":["/k"],"i\u0064":"\"q"})", true},
      {R"({"files":["a"],"files":["b"]})", false},
      {R"({"id":"a","id":"b"})", false},
      {R"({"files":"a"})", false},
      {R"({"files":["a",1]})", false},
      {R"({"files":["a",null]})", false},
      {R"({"id":5})", false},
      {R"({"files":["a"]} x)", false},
      {R"({"files":["a\q"]})", false},
      {R"({"files":["a)", false},
      {R"(["a"])", false},
      {"{\"files\":[\"a\xC3(\"]}", false},
      {"\xEF\xBB\xBF{\"files\":[\"a\"]}", false},
      {"{\"x\":" + std::string(100000, '[') + "}", false},
  };
  // Escapes at every offset of a long path, and many paths.
  for (const char* piece : {"\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\\n", "\\/"}) {
    std::string list;
    // Twenty paths in one list, each moving the escape one byte further. Resolving one path in
    // place must not disturb the paths after it.
    for (size_t before = 0; before < 20; ++before)
      list += (before ? "," : "") +
              ("\"" + std::string(before, 'a') + piece + std::string(before % 9, 'b') + "\"");
    cases.push_back({"{\"files\":[" + list + "],\"id\":\"i\"}", true});
  }
  for (const TextMembersCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // The reading changes this copy, and the views it returns point into it. It must stay
    // untouched until the lists have been compared.
    std::string text = c.text;
    auto read = ReadTextMembersInPlace(text, kTexts, kLists);
    ASSERT_EQ(read.has_value(), c.read);
    if (!read) {
      EXPECT_EQ(text, c.text);
      continue;
    }
    // Decodes the case's own text, since the working copy now holds resolved bytes and may no
    // longer be valid JSON.
    const Json want = *DecodeJson(c.text);
    for (size_t i = 0; i < std::size(kTexts); ++i) {
      const auto it = want.find(std::string(kTexts[i]));
      const bool absent = it == want.end() || it->is_null();
      EXPECT_EQ(read->texts[i], absent ? std::nullopt : std::optional(it->get<std::string>())) << kTexts[i];
    }
    const auto it = want.find("files");
    // Copies the views into strings, so that they can be compared with the list taken from the
    // decoded value.
    std::vector<std::string> got(read->lists[0].begin(), read->lists[0].end());
    EXPECT_EQ(got, it == want.end() || it->is_null() ? std::vector<std::string>{}
                                                     : it->get<std::vector<std::string>>());
  }
}

TEST(DittoDecodeJson, RefusesNestingTooDeepForTheStack) {
  // The brackets are left unclosed, so the expected message also shows that depth is reported
  // ahead of the missing end.
  std::string deep(100000, '[');
  EXPECT_THAT(DecodeJson(deep), HasErrorContaining("too deep"));
  // Exactly the limit is still accepted; only a level beyond it is refused.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_THAT(DecodeJson(ok), IsOk());
  // Brackets inside texts do not count.
  EXPECT_THAT(DecodeJson("\"" + deep + "\""), IsOk());
  // Nor do brackets after a NUL, which the text is refused for.
  EXPECT_THAT(DecodeJson(std::string("[1]\0", 4) + deep), HasErrorContaining("line 1, column 4: "));
}

// A NUL after the value is refused as any other byte after it, by each way of decoding.
TEST(DittoDecodeJson, RefusesTextAfterANul) {
  // The length is 7 bytes, the NUL and 7 more. Without it the string would end at the NUL and be a
  // valid object.
  const std::string text("{\"a\":1}\0{\"b\":2}", 15);
  const char* const want =
      "json: [json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing "
      "value "
      "- invalid literal; last read: '<U+0000>'; expected end of input";
  EXPECT_THAT(DecodeJson(text), HasError(want));
  EXPECT_THAT(DecodeJsonTaking(std::string(text)), HasError(want));
  // An octal escape takes at most three digits, so \000 is the NUL and the 3 is a character of its
  // own: four bytes, with the error at the third.
  EXPECT_THAT(DecodeJson(std::string("12\0003", 4)), HasErrorContaining("line 1, column 3: "));
  std::string in_place = text;
  // A member that is merely absent gives a result with an empty entry. Asking for "x", which
  // neither object has, thus shows that the refusal comes from the text and not from the name.
  EXPECT_EQ(ReadTextMembersInPlace(in_place, std::array<std::string_view, 1>{"x"}, {}), std::nullopt);
}

// A bound on the values of a text refuses a larger one before anything of it is built, by each way of
// decoding; without one (the default) the same text decodes.
TEST(DittoDecodeJson, RefusesMoreValuesThanTheBound) {
  // 500,000 zeros make a text of about 1 MB with 500,001 values, counting the list itself.
  std::string numbers = "[0";
  for (int i = 1; i < 500000; ++i) numbers += ",0";
  numbers += "]";
  const JsonLimits bound{.max_values = 10000};
  EXPECT_THAT(DecodeJson(numbers, bound), HasError("json: more than 10000 values"));
  EXPECT_THAT(DecodeJsonTaking(std::string(numbers), bound), HasError("json: more than 10000 values"));
  EXPECT_THAT(DecodeJson(numbers), IsOk());
  // Up to the bound: the list and 9,999 numbers; one more is past it.
  std::string at = "[0";
  for (int i = 1; i < 9999; ++i) at += ",0";
  EXPECT_THAT(DecodeJson(at + "]", bound), IsOk());
  EXPECT_THAT(DecodeJson(at + ",0]", bound), HasError("json: more than 10000 values"));
  // Members count as values, texts as one each whatever they hold, and invalid UTF-8 changes nothing.
  std::string members = "{";
  // 10,000 members and the object around them make 10,001 values. Names are not counted, or half
  // as many members would be enough to pass the bound.
  for (int i = 0; i < 10000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  EXPECT_THAT(DecodeJson(members + "}", bound), HasError("json: more than 10000 values"));
  // Holds just two values, the list and its text. A count that took the commas inside the text for
  // separators would refuse it.
  const std::string text = "[\"" + std::string(100000, ',') + "\xff\"]";
  EXPECT_THAT(DecodeJson(text, bound), IsOk());
  // Dropping the first two bytes of "at" leaves 9,998 numbers. With the text in front, one more
  // number and the list, that makes 10,001, one past the bound.
  EXPECT_THAT(DecodeJson("[\"\xff\"" + at.substr(2) + ",0]", bound),
              HasError("json: more than 10000 values"));
  // Nesting past the depth limit is refused as before, bound or not.
  EXPECT_THAT(DecodeJson(std::string(100000, '[') + std::string(100000, ']'), bound),
              HasErrorContaining("too deep"));
}

}  // namespace
}  // namespace zavo::ditto
