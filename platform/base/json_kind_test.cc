/*
 * Runs one table of values through both vocabularies, and through both JsonKindName overloads for
 * the plain words.
 */
#include "platform/base/json_kind.h"

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(JsonKindName, BothVocabularies) {
  using J = nlohmann::ordered_json;
  struct Case {
    J value;
    const char* plain;
    const char* go;
  };
  const Case cases[] = {
      {J("x"), "string", "string"},
      {J(1), "number", "float64"},
      {J(-1), "number", "float64"},
      {J(1.5), "number", "float64"},
      {J(true), "bool", "bool"},
      {J::array(), "array", "[]interface {}"},
      {J::object(), "object", "map[string]interface {}"},
      {J(), "null", "<nil>"},
  };
  for (const auto& c : cases) {
    // Without a second argument the words are kPlain; the dumped value tells which row failed.
    EXPECT_EQ(JsonKindName(c.value), c.plain) << c.value.dump();
    EXPECT_EQ(JsonKindName(c.value, JsonWords::kGo), c.go) << c.value.dump();
    // The conversion to nlohmann::json selects the other overload, which has to agree with the
    // ordered one.
    EXPECT_EQ(JsonKindName(nlohmann::json(c.value)), c.plain) << "the unordered record names kinds alike";
  }
}

}  // namespace
}  // namespace zavo
