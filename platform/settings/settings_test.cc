/*
 * Exercises the settings binding from both of its sources: JSON text decoded into a record, and
 * flag values merged into one. The decode tests go through one helper that binds a copy of the
 * record, so a failing document can be checked for leaving the caller's record as it was. The
 * merge tests declare rows with flags, define those flags from a record of defaults, parse a
 * command line and then merge the result, or hand typed values straight to the merge. Rows and
 * flags meet by name only, so the binding that defines the flags and the one that receives the
 * values may belong to different records.
 */
#include "platform/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::settings {
namespace {

using namespace std::chrono_literals;

// A record shaped like the connector's: a flattened TLS group whose "caCert" differs from the own field
// "CaCert" only by case, a custom level field and a list.
struct Record {
  // Most text fields start out non-empty, so that a kept default, a replaced value and a value
  // replaced by an empty text can be told apart.
  std::string address = "mqtts://hub:8883";
  std::string tls_ca = "iothub.crt";
  // Starts empty so that a value meant for tls_ca but written here would show at once.
  std::string own_ca;
  std::string log_file = "/var/log/x.log";
  int64_t size = 2;
  uint64_t handle = 0;
  int port = 0;
  bool generic = false;
  double ratio = 0.5;
  std::vector<std::string> alpn;
  std::chrono::nanoseconds wait{0};
  // Differs from both results of the custom decoder (5 and 1), so an untouched level is
  // recognizable.
  int level = 4;
  std::string mapper = "m.json";
};

// The order of the rows is part of the test: caCert is declared before CaCert, so a key such as
// CACERT, which matches neither exactly, must select tls_ca. The rows hold pointers into r and the
// level decoder captures it by reference, so r has to outlive b.
void Declare(Binding& b, Record& r) {
  b.Text("address", &r.address)
      .Text("caCert", &r.tls_ca)
      .Text("logFile", &r.log_file, "LogFile")
      .Int64("logFileSize", &r.size, "LogFileSize")
      .Uint64("tpmHandle", &r.handle)
      .Int("port", &r.port)
      .Bool("generic", &r.generic)
      .Double("ratio", &r.ratio)
      .TextList("alpn", &r.alpn)
      .Duration("wait", &r.wait)
      .Custom("logLevel", "level",
              [&r](const nlohmann::json& v) -> Status {
                // Null arrives here too, because a custom row sees it, and is refused like a
                // number; dump() puts the offending JSON into the message, as in "unrecognized log
                // level: 4".
                if (!v.is_string()) return Fail("unrecognized log level: " + v.dump());
                r.level = v.get<std::string>() == "TRACE" ? 5 : 1;
                return kOk;
              })
      .Text("MessageMapperConfig", &r.mapper)
      .Text("CaCert", &r.own_ca);
}

// DecodeRecord passes Declare a copy of *r, so the rows point into the copy and *r is assigned
// only once the whole text has decoded.
Status DecodeText(std::string_view text, Record* r) { return DecodeRecord(text, r, Declare); }

TEST(SettingsDecode, KeysMatchWithoutCaseExactFirst) {
  struct Case {
    std::string json;
    std::string tls_ca, own_ca, log_file, mapper;
  };
  // Each row gives the expected value of all four fields, not just the one addressed, so a key
  // landing in the wrong field fails the case. The document "null" counts as success and changes
  // nothing, just as a null value does for a single field.
  const Case cases[] = {
      {R"({"caCert":"a"})", "a", "", "/var/log/x.log", "m.json"},
      {R"({"CaCert":"b"})", "iothub.crt", "b", "/var/log/x.log", "m.json"},
      {R"({"caCert":"a","CaCert":"b"})", "a", "b", "/var/log/x.log", "m.json"},
      // Neither exact: the first declared field that matches by case wins.
      {R"({"CACERT":"c"})", "c", "", "/var/log/x.log", "m.json"},
      {R"({"LOGFILE":"/l"})", "iothub.crt", "", "/l", "m.json"},
      {R"({"messagemapperconfig":"n.json"})", "iothub.crt", "", "/var/log/x.log", "n.json"},
      {R"({"unknown":1,"version":true})", "iothub.crt", "", "/var/log/x.log", "m.json"},
      {R"({"logFile":""})", "iothub.crt", "", "", "m.json"},                  // present and empty replaces
      {R"({"logFile":null})", "iothub.crt", "", "/var/log/x.log", "m.json"},  // null keeps
      {"null", "iothub.crt", "", "/var/log/x.log", "m.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh record for each case, since a value left by an earlier document would pass for a
    // default.
    Record r;
    ASSERT_THAT(DecodeText(c.json, &r), IsOk());
    EXPECT_EQ(r.tls_ca, c.tls_ca);
    EXPECT_EQ(r.own_ca, c.own_ca);
    EXPECT_EQ(r.log_file, c.log_file);
    EXPECT_EQ(r.mapper, c.mapper);
  }
}

TEST(SettingsDecode, Kinds) {
  Record r;
  // The two large integers are the maxima of int64 and uint64, the last values accepted before the
  // range check refuses. A double takes the JSON integer 2, whereas an integer field refuses even
  // 4.0. The wait is a count of nanoseconds: 1500000000 is 1.5 s.
  ASSERT_THAT(DecodeText(R"({"logFileSize":9223372036854775807,"tpmHandle":18446744073709551615,
                            "port":-1,"generic":true,"ratio":2,"alpn":["h2","x"],"wait":1500000000,
                            "logLevel":"TRACE"})",
                         &r),
              IsOk());
  EXPECT_EQ(r.size, INT64_MAX);
  EXPECT_EQ(r.handle, UINT64_MAX);
  EXPECT_EQ(r.port, -1);
  EXPECT_TRUE(r.generic);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_THAT(r.alpn, ::testing::ElementsAre("h2", "x"));
  EXPECT_EQ(r.wait, 1500ms);
  EXPECT_EQ(r.level, 5);
}

TEST(SettingsDecode, WrongKindFailsWholeDocumentAndKeepsRecord) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Most cases put a valid address next to the bad value. Address is also the first row and sorts
  // first among the keys, so decoding straight into the record would have stored "x" before the
  // failure. The range cases sit just outside their types: 9223372036854775808 is INT64_MAX + 1,
  // and 4294967296 is 2^32, which would become 0 if cut to 32 bits.
  const Case cases[] = {
      {R"({"address":"x","logFileSize":"2"})",
       "json: cannot unmarshal string into field logFileSize of type int64"},
      {R"({"address":"x","logFileSize":2.5})",
       "json: cannot unmarshal number 2.5 into field logFileSize of type int64"},
      {R"({"address":"x","logFileSize":4.0})",
       "json: cannot unmarshal number 4.0 into field logFileSize of type int64"},
      {R"({"address":"x","logFileSize":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field logFileSize of type int64"},
      {R"({"address":"x","tpmHandle":-1})",
       "json: cannot unmarshal number -1 into field tpmHandle of type uint64"},
      {R"({"address":"x","port":4294967296})",
       "json: cannot unmarshal number 4294967296 into field port of type int"},
      {R"({"address":1})", "json: cannot unmarshal number into field address of type string"},
      {R"({"address":"x","generic":"true"})",
       "json: cannot unmarshal string into field generic of type bool"},
      {R"({"address":"x","alpn":"h2"})", "json: cannot unmarshal string into field alpn of type []string"},
      {R"({"address":"x","alpn":["h2",3]})", "json: cannot unmarshal number into field alpn of type string"},
      {R"({"address":"x","logLevel":4})", "unrecognized log level: 4"},
      {R"({"address":"x","logLevel":null})", "unrecognized log level: null"},  // custom fields see null
      {R"([1,2])", "json: cannot unmarshal array into a settings object"},
      {R"("text")", "json: cannot unmarshal string into a settings object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Record r;
    EXPECT_THAT(DecodeText(c.json, &r), HasError(c.error));
    EXPECT_EQ(r.address, "mqtts://hub:8883");  // nothing of the failed document stays
  }
}

TEST(SettingsDecode, SyntaxErrorsAndBadBytesNeverThrow) {
  Record r;
  EXPECT_THAT(DecodeText("{", &r), HasErrorContaining("parse error"));
  EXPECT_THAT(DecodeText("", &r), HasErrorContaining("parse error"));
  EXPECT_THAT(DecodeText(R"({"address":"a",})", &r), HasErrorContaining("parse error"));
  // Invalid UTF-8 inside a string becomes U+FFFD rather than an exception.
  ASSERT_THAT(DecodeText("{\"address\":\"a\xff\xfe"
                         "b\"}",
                         &r),
              IsOk());
  // The two bad bytes in a row, FF and FE, yield a single U+FFFD, encoded as EF BF BD. The literal
  // is split before "b" because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(r.address,
            "a\xEF\xBF\xBD"
            "b");
  // The bad byte is in a key this time and the object is not closed: the bytes are repaired first,
  // so the missing brace is what gets reported.
  EXPECT_THAT(DecodeText("{\"addr\xff\":1", &r), HasErrorContaining("parse error"));
  // What follows a NUL is not skipped: the file is refused, the record left as it was.
  r.address = "kept";
  // The length 31 is given because the constructor would otherwise stop at the NUL: 15 bytes of
  // the first object, the NUL, 15 bytes of the second. The NUL is therefore byte 16, the column
  // named in the error.
  EXPECT_THAT(DecodeText(std::string("{\"address\":\"a\"}\0{\"address\":\"b\"}", 31), &r),
              HasErrorContaining("line 1, column 16: syntax error while parsing value - invalid literal"));
  EXPECT_EQ(r.address, "kept");
}

// Rows with flags, named after their keys: the connector's caCert lands in the TLS group, never in the
// own field CaCert (which has no flag); flags of no row are skipped.
void DeclareWithFlags(Binding& b, Record& r) {
  // The word in backquotes names the flag's value in the usage listing and is printed without the
  // quotes in the help text.
  b.Text("address", &r.address).Flag("Hub endpoint `url`");
  b.Text("caCert", &r.tls_ca).Flag("CA `file`");
  b.Int64("logFileSize", &r.size).Flag("size");
  b.Uint64("tpmHandle", &r.handle).Flag("handle");
  b.Bool("generic", &r.generic).Flag("generic");
  b.TextList("alpn", &r.alpn).Flag("alpn");
  // No setter is passed, so the flag's text reaches this decoder as a JSON string: -logLevel TRACE
  // arrives as "TRACE" and gives 5.
  b.Custom("logLevel", "level", [&r](const nlohmann::json& v) -> Status {
     if (!v.is_string()) return Fail("unrecognized log level: " + v.dump());
     r.level = v.get<std::string>() == "TRACE" ? 5 : 1;
     return kOk;
   }).Flag("level");
  b.Text("MessageMapperConfig", &r.mapper).Flag("mapper");
  b.Text("CaCert", &r.own_ca);
}

TEST(SettingsMerge, GivenFlagsLandInTheirRows) {
  Record defaults;
  Binding default_rows;
  DeclareWithFlags(default_rows, defaults);
  flags::FlagSet set("zavo-connector");
  DefineFlags(set, default_rows);
  // Defined by hand because no row has it; Parse needs to know the flag, and MergeFlags then has
  // to skip it.
  set.Text("configFile", "", "");
  ASSERT_THAT(
      set.Parse({"-address=", "-caCert", "ca.pem", "-messageMapperConfig", "n.json", "-configFile", "f",
                 "-logFileSize", "0", "-tpmHandle", "7", "-generic", "-alpn", "a b", "-logLevel", "TRACE"}),
      IsOk());
  Record r;
  // Set to a non-empty value so that -caCert straying into this field by a caseless match would be
  // seen.
  r.own_ca = "own.pem";
  Binding b;
  // A second binding, over r; the flags defined from default_rows find their fields here by name.
  DeclareWithFlags(b, r);
  ASSERT_THAT(MergeFlags(set, b), IsOk());
  EXPECT_EQ(r.address, "");  // written even when empty
  EXPECT_EQ(r.tls_ca, "ca.pem");
  EXPECT_EQ(r.own_ca, "own.pem");  // never the own field
  EXPECT_EQ(r.mapper, "n.json");
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.handle, 7u);
  EXPECT_TRUE(r.generic);
  EXPECT_THAT(r.alpn, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(r.level, 5);  // custom field without setter takes the flag value as JSON
  EXPECT_EQ(defaults.address, "mqtts://hub:8883") << "the defaults' record is only read";
}

// How a row's flag is listed: its own kind with the field's value as default, or a text ("value",
// the default unquoted), without a default, or a secret whose default is never shown.
TEST(SettingsFlags, ListedAsTheRowsSay) {
  std::string plain = "p", text = "t", none = "n", secret = "s3cret";
  int64_t count = 3;
  std::chrono::nanoseconds wait = 90s;
  std::vector<std::string> dirs = {"/a", "/b"};
  std::string file_only = "f";
  Binding b;
  b.Text("plain", &plain).Flag("Plain `file`");
  // TextFlag changes the row declared last, so it has to follow the row it is meant for. The key
  // "Text" yields the flag "text".
  b.Text("Text", &text).Flag("As text").TextFlag();
  b.Text("none", &none).Flag("No default").TextFlag().NoDefault();
  b.Text("secret", &secret).Flag("Secret").Secret();
  b.Int64("count", &count).Flag("Count").TextFlag();
  b.Duration("wait", &wait).Flag("Wait");
  b.TextList("dirs", &dirs).Flag("Dirs").TextFlag();
  b.Text("fileOnly", &file_only);
  flags::FlagSet set("x");
  DefineFlags(set, b);
  // The listing is sorted by flag name, not by row order: plain is declared first but comes
  // fourth. The row fileOnly has no flag and so no line, and the 90 s wait is written as 1m30s.
  EXPECT_EQ(set.Usage(),
            "Usage of x:\n"
            "  -count value\n    \tCount (default 3)\n"
            "  -dirs value\n    \tDirs (default /a /b)\n"
            "  -none value\n    \tNo default\n"
            "  -plain file\n    \tPlain file (default \"p\")\n"
            "  -secret string\n    \tSecret\n"
            "  -text value\n    \tAs text (default t)\n"
            "  -wait duration\n    \tWait (default 1m30s)\n");
  // A text flag is checked by its kind's reading of a text, and written into its field once merged.
  EXPECT_THAT(set.Parse({"-count", "x"}), HasError("invalid value \"x\" for flag -count: parse error"));
  // A single blank splits into no words, which the list's own check refuses; the plain text flag
  // -none accepts an empty value below.
  EXPECT_THAT(set.Parse({"-dirs", " "}),
              HasError("invalid value \" \" for flag -dirs: value cannot be empty"));
  // The same set is parsed again after two failures. The integer check also reads a hexadecimal
  // text, so 0x10 becomes 16 when merged.
  ASSERT_THAT(set.Parse({"-count", "0x10", "-dirs", "/c", "-none", "", "-text", "u"}), IsOk());
  EXPECT_EQ(count, 3) << "parsing leaves the record alone";
  ASSERT_THAT(MergeFlags(set, b), IsOk());
  EXPECT_EQ(count, 16);
  // The given list replaces the default /a /b instead of being appended to it.
  EXPECT_THAT(dirs, ::testing::ElementsAre("/c"));
  EXPECT_EQ(none, "");
  EXPECT_EQ(text, "u");
}

// The agents' rows: flag names are the keys with the first letter in lower case.
TEST(SettingsMerge, FlagNamesAreKeysWithTheFirstLetterLowered) {
  std::string broker = "tcp://localhost:1883";
  std::string log_file = "log/x.log";
  int64_t max_age = 28;
  std::chrono::nanoseconds frequency = 30s;
  Binding b;
  // The third argument is the name used in error texts; the flag still comes from the key,
  // "broker".
  b.Text("broker", &broker, "Broker").Flag("");
  b.Text("LogFile", &log_file).Flag("");
  b.Int64("LogFileMaxAge", &max_age).Flag("");
  b.Custom(
       "Frequency", "Duration", [](const nlohmann::json&) -> Status { return Fail("not from JSON"); },
       [&](const flags::Value& v) -> Status {
         // With a setter present the typed value comes here directly, and the JSON decoder, which
         // fails on purpose, must not be called. std::get requires the value to hold exactly
         // nanoseconds, hence the explicit conversion of 10min in the list below.
         frequency = std::get<std::chrono::nanoseconds>(v);
         return kOk;
       })
      .Flag("");
  // LOGFILE stands after logFile, so if it matched without regard to case it would overwrite
  // "l.log". The empty text and the zero check that given values are written even then, since both
  // fields start out otherwise.
  const std::vector<std::pair<std::string, flags::Value>> values = {
      {"broker", std::string("")},
      {"logFile", std::string("l.log")},
      {"logFileMaxAge", int64_t{0}},
      {"frequency", std::chrono::nanoseconds(10min)},
      {"version", true},                    // no field: dropped
      {"LOGFILE", std::string("ignored")},  // only the first letter is lowered
  };
  ASSERT_THAT(MergeValues(values, b), IsOk());
  EXPECT_EQ(broker, "");
  EXPECT_EQ(log_file, "l.log");
  EXPECT_EQ(max_age, 0);
  EXPECT_EQ(frequency, 10min);
}

TEST(SettingsMerge, KindMismatchFails) {
  int64_t size = 2;
  bool on = false;
  Binding b;
  b.Int64("LogFileSize", &size).Flag("").Bool("On", &on).Flag("");
  // A text is not read as a number for a row whose flag is of its own kind, even when it would
  // parse; only rows with TextFlag take texts that way.
  EXPECT_THAT(MergeValues({{"logFileSize", std::string("2")}}, b),
              HasError("field LogFileSize of type int64 cannot hold a value of kind text"));
  EXPECT_THAT(MergeValues({{"on", int64_t{1}}}, b),
              HasError("field On of type bool cannot hold a value of kind int64"));
  // The kind alone decides, with no conversion from uint64 to int64: UINT64_MAX forced into the
  // field would come out as -1.
  EXPECT_THAT(MergeValues({{"logFileSize", uint64_t{UINT64_MAX}}}, b),
              HasError("field LogFileSize of type int64 cannot hold a value of kind uint64"));
  EXPECT_EQ(size, 2);
}

}  // namespace
}  // namespace zavo::settings
