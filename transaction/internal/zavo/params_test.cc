/*
 * Pins down how a parameter text becomes a Params and when its value is accepted. ParseParams gets
 * one text that touches most keys, whose result is checked field by field and then through the two
 * renderings, GoString and Json; a second test feeds it texts that must fail as a whole.
 * CheckParams is tried apart from parsing, on Params filled in by hand, with a MemoryLogger that
 * shows the reason it gave.
 */
#include "transaction/internal/zavo/params.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::transaction {
namespace {

// "NAME" and "Wipe_Data_Timeout" cover the matching without regard to case, and "other" an unknown
// key, ignored even though its value is an array.
TEST(TransactionParseParams, ReadsTextsAndPresence) {
  auto p = ParseParams(
      R"({"NAME":"n","command":"c","value_type":1,"value":"1.5","req_id":"r1","reboot_device_timeout":"",)"
      R"("shutdown_device_timeout":null,"Wipe_Data_Timeout":"false","intelligent_diagnosis":"x","other":[1,2]})");
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->Name, "n");
  EXPECT_EQ(p->Command, "c");
  EXPECT_EQ(p->ValueType, 1);
  EXPECT_EQ(p->Value, "1.5");
  EXPECT_EQ(p->Req, "r1");
  EXPECT_EQ(p->Root, "") << "an empty text counts as present";
  EXPECT_FALSE(p->Shutdown.has_value()) << "null leaves it absent";
  EXPECT_EQ(p->Wipe, "false");
  EXPECT_EQ(p->Diagnosis, "x");
  EXPECT_FALSE(p->Integrity.has_value());
  EXPECT_EQ(p->GoString(),
            R"(Params{Name:"n", Command:"c", ValueType:1, Value:"1.5", Req:"r1", Root:"", Shutdown:nil, )"
            R"(Wipe:"false", Diagnosis:"x", Integrity:nil})");
  // Keys come back in their lower-case spelling, whatever the input used. The present but empty
  // reboot text stays, while the null shutdown text is gone.
  EXPECT_EQ(
      p->Json(),
      R"({"name":"n","command":"c","value_type":1,"value":"1.5","req_id":"r1","reboot_device_timeout":"",)"
      R"("wipe_data_timeout":"false","intelligent_diagnosis":"x"})");
  // A value_type of 0 counts as empty and is left out as well.
  EXPECT_EQ(ParseParams("{}")->Json(), "{}");
}

TEST(TransactionParseParams, WrongKindsFailTheWholeText) {
  for (const char* bad : {"", "[]", "\"text\"", "null", "{", R"({"value_type":"1"})", R"({"value_type":1.5})",
                          R"({"value_type":true})", R"({"value":3})", R"({"req_id":{}})",
                          R"({"reboot_device_timeout":5})", R"({"integrity_check":false})"}) {
    EXPECT_FALSE(ParseParams(bad).has_value()) << bad;
  }
}

TEST(TransactionCheckParams, ValueMustFitItsKind) {
  struct Case {
    int64_t kind;
    const char* value;
    bool ok;
    const char* line;  // the log line, empty for none
  };
  // Kind 0 takes ASCII digits without a sign, kind 1 digits with at most one dot (so "." passes),
  // kind 2 free text, kind 3 exactly "true" or "false". Other kinds fail unless the value is
  // empty.
  const Case cases[] = {
      {0, "", true, "Value is empty"},
      {7, "", true, "Value is empty"},
      {0, "123", true, ""},
      {0, "-3", false, "invalid value type, want int, is: -3"},
      {0, "1.0", false, "invalid value type, want int, is: 1.0"},
      {0, "١", false, "invalid value type, want int, is: ١"},
      {1, "12.5", true, ""},
      {1, "12", true, ""},
      {1, ".", true, ""},
      {1, "1.2.3", false, "invalid value type, want float, is: 1.2.3"},
      {1, "1e5", false, "invalid value type, want float, is: 1e5"},
      {2, "anything at all", true, ""},
      {3, "true", true, ""},
      {3, "false", true, ""},
      {3, "True", false, "invalid value type, want bool, is: True"},
      {7, "1", false, "invalid value type: 7"},
      {-1, "1", false, "invalid value type: -1"},
  };
  for (const auto& c : cases) {
    log::MemoryLogger logger;
    Params p;
    p.ValueType = c.kind;
    p.Value = c.value;
    EXPECT_EQ(CheckParams(p, logger), c.ok) << c.kind << " " << c.value;
    auto entries = logger.entries();
    if (*c.line == '\0') {
      EXPECT_TRUE(entries.empty()) << c.value;
    } else {
      // An accepted empty value still logs one entry, at info level; a refusal logs one at error
      // level.
      ASSERT_EQ(entries.size(), 1u) << c.value;
      EXPECT_EQ(entries[0].message, c.line);
      EXPECT_EQ(entries[0].level, c.ok ? log::Level::kInfo : log::Level::kError);
    }
  }
}

}  // namespace
}  // namespace zavo::transaction
