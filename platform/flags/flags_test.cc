/*
 * Checks the parser from outside, through FlagSet's public methods and ParseInt64. Most parsing
 * tests build a fresh Defined, parse one argument list and read the results through the pointers
 * its definers returned, or compare the error text. The listing is compared as one whole string,
 * the exit paths run as death tests, and the number rules are tried directly, without a flag
 * around them.
 */
#include "platform/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::flags {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A set with one flag of every kind, as the programs define them.
struct Defined {
  // Has to stay the first member: members are initialised in declaration order, and the
  // initialisers below call set. FlagSet cannot be copied, so neither can Defined, and the
  // pointers keep referring to their own set.
  FlagSet set{"prog"};
  std::string* text = set.Text("text", "dflt", "a `file` to read");
  bool* flag = set.Bool("b", false, "a bool");
  bool* verbose = set.Bool("verbose", false, "be verbose");
  int64_t* count = set.Int64("count", 5, "how many");
  uint64_t* handle = set.Uint64("handle", 0, "a handle");
  nanoseconds* every = set.Duration("every", 30s, "how often");
  std::vector<std::string>* alpn = set.TextList("alpn", {}, "protocols space separated");
  std::string* url = set.Custom("url", "tcp://localhost:1883", "broker `url`",
                                [](std::string_view v) -> Result<std::string> {
                                  // Accepts text that contains "://" or starts with "/", which
                                  // covers both a broker address and a socket path; "hub" has
                                  // neither and is refused.
                                  if (v.find("://") == std::string_view::npos && (v.empty() || v[0] != '/'))
                                    return Fail("invalid URL");
                                  return std::string(v);
                                });
};

// Each row lists the arguments, then the expected text, bool and count, and last what Args()
// keeps. Values not mentioned in the arguments show their defaults.
TEST(FlagsParse, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool b;
    int64_t count;
    std::vector<std::string> rest;
  };
  // In the row with "-0b11" the dash does not make it a flag, since -count takes the next argument
  // as it is; the sign is stripped, binary 11 reads as 3 and the result is -3. "010" is octal and
  // gives 8.
  const Case cases[] = {
      {{}, "dflt", false, 5, {}},
      {{"-text", "x"}, "x", false, 5, {}},
      {{"--text", "x"}, "x", false, 5, {}},
      {{"-text=x"}, "x", false, 5, {}},
      {{"--text=x=y"}, "x=y", false, 5, {}},
      {{"-text="}, "", false, 5, {}},
      {{"-text", ""}, "", false, 5, {}},
      {{"-text", "-b"}, "-b", false, 5, {}},  // a value may look like a flag
      {{"-b"}, "dflt", true, 5, {}},
      {{"-b=true", "-b=false"}, "dflt", false, 5, {}},
      {{"-b", "false"}, "dflt", true, 5, {"false"}},  // a bool takes its value only after "="
      {{"-b=T"}, "dflt", true, 5, {}},
      {{"-count", "7", "-count=8"}, "dflt", false, 8, {}},  // the last occurrence wins
      {{"-count", "0x10"}, "dflt", false, 16, {}},
      {{"-count", "-0b11"}, "dflt", false, -3, {}},
      {{"-count", "010"}, "dflt", false, 8, {}},
      {{"-count", "1_000"}, "dflt", false, 1000, {}},
      {{"stop", "-b"}, "dflt", false, 5, {"stop", "-b"}},
      {{"-b", "--", "-count", "1"}, "dflt", true, 5, {"-count", "1"}},
      {{"-", "-b"}, "dflt", false, 5, {"-", "-b"}},  // "-" alone is not a flag
  };
  for (const auto& c : cases) {
    // Built anew for each row, because parsed values and the record of given flags stay in a set.
    Defined d;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_THAT(d.set.Parse(c.args), IsOk());
    EXPECT_EQ(*d.text, c.text);
    EXPECT_EQ(*d.flag, c.b);
    EXPECT_EQ(*d.count, c.count);
    EXPECT_EQ(d.set.Args(), c.rest);
  }
}

TEST(FlagsParse, TypedValues) {
  Defined d;
  // The handle is the largest uint64_t, the last number before the overflow check trips. The
  // spaces around and between the protocols must yield two words and no empty ones, and the path
  // passes the url parser without "://".
  ASSERT_THAT(d.set.Parse({"-every", "1m30s", "-handle", "18446744073709551615", "-alpn", " h2  http/1.1 ",
                           "-url", "/run/mqtt.sock"}),
              IsOk());
  EXPECT_EQ(*d.every, 90s);
  EXPECT_EQ(*d.handle, UINT64_MAX);
  EXPECT_THAT(*d.alpn, ::testing::ElementsAre("h2", "http/1.1"));
  EXPECT_EQ(*d.url, "/run/mqtt.sock");
}

TEST(FlagsParse, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Unknown flags are reported with one dash and without their value, even for "--nope=1". "-1"
  // for the unsigned handle is a parse error and not a range error, because the unsigned parser
  // knows no sign. The count 9223372036854775808 is one above the int64_t maximum.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-count", "ten"}, "invalid value \"ten\" for flag -count: parse error"},
      {{"-count", "1.5"}, "invalid value \"1.5\" for flag -count: parse error"},
      {{"-count", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-count", "_1"}, "invalid value \"_1\" for flag -count: parse error"},
      {{"-count", "1__0"}, "invalid value \"1__0\" for flag -count: parse error"},
      {{"-handle", "-1"}, "invalid value \"-1\" for flag -handle: parse error"},
      {{"-handle", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -handle: value out of range"},
      {{"-every", "30"}, "invalid value \"30\" for flag -every: parse error"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-alpn", "  "}, "invalid value \"  \" for flag -alpn: value cannot be empty"},
      {{"-alpn="}, "invalid value \"\" for flag -alpn: value cannot be empty"},
      {{"-url", "hub"}, "invalid value \"hub\" for flag -url: invalid URL"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Defined d;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_THAT(d.set.Parse(c.args), HasError(c.error));
  }
}

TEST(FlagsParse, HelpIsItsOwnOutcome) {
  // One and two dashes must behave alike, since both are stripped before the name is looked up.
  for (const std::string arg : {"-h", "-help", "--help", "--h"}) {
    Defined d;
    const auto st = d.set.Parse({arg});
    // Stops the test here on an unexpected success, as the next line reads the error.
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(st.error().Is(kErrHelp)) << arg;
  }
  // A program that defines "h" itself gets its flag.
  FlagSet set("p");
  // The lookup in the defined flags comes before the help check, so this flag is set to true and
  // no help is reported.
  bool* h = set.Bool("h", false, "host mode");
  ASSERT_THAT(set.Parse({"-h"}), IsOk());
  EXPECT_TRUE(*h);
}

TEST(FlagsVisit, OnlyFlagsGivenInNameOrder) {
  Defined d;
  // "-count=5" and "-b=false" repeat the defaults and must still be visited: what counts is being
  // given, not being changed. The order on the command line differs from the expected name order.
  ASSERT_THAT(d.set.Parse({"-verbose", "-text", "", "-count=5", "-b=false"}), IsOk());
  std::vector<std::string> names;
  d.set.Visit([&](const Flag& f) { names.push_back(f.name); });
  EXPECT_THAT(names, ::testing::ElementsAre("b", "count", "text", "verbose"));
  EXPECT_TRUE(d.set.IsSet("text"));
  EXPECT_FALSE(d.set.IsSet("url"));
  const Flag* t = d.set.Lookup("text");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::get<std::string>(t->value), "");
  EXPECT_EQ(d.set.Lookup("nope"), nullptr);
  // This flag was not given, so its text form comes from the default.
  EXPECT_EQ(d.set.Lookup("every")->ValueText(), "30s");
}

TEST(FlagsUsage, GoLayout) {
  FlagSet set("zavo-config");
  set.Bool("version", false, "Prints current version and exits");
  set.Text("configFile", "", "Configuration `file` in JSON format with flags values");
  set.Text("broker", "tcp://localhost:1883", "Local MQTT broker address");
  set.Text("password", "qtvbrxhz", "Password for authorized local client");
  // The default is not empty and would be listed without this call.
  set.HideDefault("password");
  set.Int64("logFileSize", 2, "Log file size in MB before it gets rotated");
  set.Int64("zero", 0, "zero default");
  set.Uint64("tpmHandle", 0, "TPM2 storage root key handle");
  set.Duration("frequency", 30s, "Initial frequency, e.g. 30s, 10m");
  set.TextList("alpn", {}, "TLS application layer protocol negotiation options");
  // A null parser makes an empty TextParser, which is enough for a listing. The default appears
  // without quotes, unlike that of a Text flag.
  set.Custom("address", "mqtts://hub:8883", "Hub endpoint `url`", nullptr);
  set.Bool("v", true, "one letter");
  // Covers two rules at once: only the first quoted word names the argument, so `b` keeps its
  // quotes, and the line break in the help is followed by the same indent as the first line.
  set.Text("q", "", "uses `a` and `b`\nsecond line");
  EXPECT_EQ(set.Usage(),
            "Usage of zavo-config:\n"
            "  -address url\n"
            "    \tHub endpoint url (default mqtts://hub:8883)\n"
            "  -alpn value\n"
            "    \tTLS application layer protocol negotiation options\n"
            "  -broker string\n"
            "    \tLocal MQTT broker address (default \"tcp://localhost:1883\")\n"
            "  -configFile file\n"
            "    \tConfiguration file in JSON format with flags values\n"
            "  -frequency duration\n"
            "    \tInitial frequency, e.g. 30s, 10m (default 30s)\n"
            "  -logFileSize int\n"
            "    \tLog file size in MB before it gets rotated (default 2)\n"
            "  -password string\n"
            "    \tPassword for authorized local client\n"
            "  -q a\n"
            "    \tuses a and `b`\n"
            "    \tsecond line\n"
            "  -tpmHandle uint\n"
            "    \tTPM2 storage root key handle\n"
            "  -v\tone letter (default true)\n"
            "  -version\n"
            "    \tPrints current version and exits\n"
            "  -zero int\n"
            "    \tzero default\n");
}

TEST(FlagsExit, ErrorsExitTwoAndHelpZero) {
  // ParseOrExit ends the process, so the statement runs in a child whose exit status and standard
  // error are checked. The pattern expects the error line directly before the listing.
  EXPECT_EXIT(
      {
        FlagSet set("prog");
        set.Text("name", "", "a name");
        set.ParseOrExit({"-nope"});
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of prog:\n  -name string");
  // The anchors require the listing to be the entire output, with no error line before it; a set
  // without flags prints the heading alone.
  EXPECT_EXIT(
      {
        FlagSet set("prog");
        set.ParseOrExit({"-help"});
      },
      ::testing::ExitedWithCode(0), "^Usage of prog:\n$");
}

TEST(FlagsNumbers, Go_strconv_rules) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Rows with nullopt expect a failure of either sort. "08" fails since 8 is no octal digit, "1e3"
  // since 'e' stands for 14 in a decimal number, and "0x" since no digit follows. "0o17" is 8 + 7
  // = 15.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"0o17", 15},
      {"0X1f", 31},
      {"0b101", 5},
      {"0x_1F", 31},
      {"1_2_3", 123},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"1_", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = ParseInt64(c.text);
    // Asks whether a number is expected, not whether it is nonzero, so the rows wanting 0 take
    // this branch too.
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace zavo::flags
