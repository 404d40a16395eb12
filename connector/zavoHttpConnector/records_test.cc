/*
 * Checks the JSON readers and the feedback writer on literal texts, without a server. The reading
 * tests cover unset against empty members, key case and rejected kinds; the writing tests compare
 * the exact bytes of the body and the enumeration words.
 */
#include "connector/zavoHttpConnector/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::ddi {
namespace {

TEST(RecordsTest, BaseResourceKeepsAbsentAndPresentApart) {
  auto b = ReadBaseResource(R"({"_links":{"deploymentBase":{"href":"http://x/7"}}})");
  ASSERT_THAT(b, IsOk());
  ASSERT_TRUE(b->links.deploymentBase);
  EXPECT_EQ(b->links.deploymentBase->href, "http://x/7");
  EXPECT_FALSE(b->links.deploymentBase->chunks);
  EXPECT_FALSE(b->links.cancelAction);
  EXPECT_FALSE(b->links.confirmationBase);
  EXPECT_FALSE(b->links.configData);

  auto empty = ReadBaseResource("{}");
  ASSERT_THAT(empty, IsOk());
  EXPECT_FALSE(empty->links.deploymentBase);
}

// The second chunk has only a null name, which shows that null and absent members both end up
// unset. The unknown key "extra" must not disturb the read.
TEST(RecordsTest, ChunkMembersAndKeyCase) {
  auto a = ReadActionResponse(R"({"id":"5","deployment":{"chunks":[
      {"NAME":"FOO","value":"","removed":false,"artifacts":[{"a":1},2],"metadata":{"m":[1]}, "extra":1},
      {"name":null}]}})");
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->id, "5");
  const auto& chunks = *a->deployment->chunks;
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].name, "FOO");     // matched without letter case
  EXPECT_EQ(chunks[0].value, "");       // present and empty
  EXPECT_EQ(chunks[0].removed, false);  // present and false
  EXPECT_EQ(chunks[0].artifacts->size(), 2u);
  EXPECT_EQ(chunks[0].metadata->dump(), R"({"m":[1]})");
  EXPECT_FALSE(chunks[1].name);  // null: unset
  EXPECT_FALSE(chunks[1].removed);
}

// Each case pairs a text with a part of the expected message. The first pins the full wording,
// including the number and the field path; the last is cut off mid-value, so it fails in the
// decoder before any kind check.
TEST(RecordsTest, WrongKindsFailTheWholeRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":5})", "json: cannot unmarshal number 5 into field Response.id of type string"},
      {R"({"deployment":{"chunks":[{"removed":"yes"}]}})", "type bool"},
      {R"({"deployment":{"chunks":{}}})", "type []Chunk"},
      {R"({"deployment":"x"})", "type Deployment"},
      {R"([1])", "type Response"},
      {R"({"id":)", "parse"},
  };
  for (const auto& c : cases) EXPECT_THAT(ReadActionResponse(c.text), HasErrorContaining(c.error)) << c.text;
  EXPECT_THAT(ReadActionResponse("{}"), IsOk());  // a missing id reads as ""
  EXPECT_THAT(ReadCancel(R"({"cancelAction":{"stopId":9}})"), HasErrorContaining("type string"));
}

TEST(RecordsTest, ComponentList) {
  auto list = ReadComponents(
      R"([{"tenant":"t","controllerId":"c","dsType":"env","version":"1","actionId":42,"name":"A","value":"1"},
          {"name":"B"}])");
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].actionId, 42);
  EXPECT_EQ((*list)[1].actionId, 0);
  EXPECT_EQ((*list)[1].name, "B");
  auto null = ReadComponents("null");
  ASSERT_THAT(null, IsOk());
  EXPECT_TRUE(null->empty());
  // In order: a string, a fraction, an exponent, the int64 maximum plus one, and an object where
  // the list should be. The exponent case is whole in value, 1000, and must fail all the same.
  for (const char* bad : {R"([{"actionId":"1"}])", R"([{"actionId":1.5}])", R"([{"actionId":1e3}])",
                          R"([{"actionId":9223372036854775808}])", R"({"a":1})"}) {
    EXPECT_FALSE(ReadComponents(bad).has_value()) << bad;
  }
}

TEST(RecordsTest, FeedbackIsWrittenSortedCompactAndEscaped) {
  DdiActionFeedback f;
  f.status.execution = "closed";
  f.status.result.finished = "failure";
  EXPECT_EQ(MarshalJSON(f), R"({"status":{"execution":"closed","result":{"finished":"failure"}}})");
  // A set but empty list must appear as "details":[], whereas the unset one above is left out. Its
  // place before "execution" shows the sorting.
  f.status.details = std::vector<std::string>{};
  EXPECT_EQ(MarshalJSON(f),
            R"({"status":{"details":[],"execution":"closed","result":{"finished":"failure"}}})");
  f.status.details = std::vector<std::string>{"a<b>&\"c\""};
  EXPECT_EQ(
      MarshalJSON(f),
      R"({"status":{"details":["a\u003cb\u003e\u0026\"c\""],"execution":"closed","result":{"finished":"failure"}}})");
}

TEST(RecordsTest, EnumerationWords) {
  EXPECT_EQ(String(Execution::kClosed), "closed");
  EXPECT_EQ(String(Execution::kResumed), "resumed");
  // 6 is one past kResumed, the last enumerator; the -1 below tries the lower bound.
  EXPECT_EQ(String(static_cast<Execution>(6)), std::nullopt);
  EXPECT_EQ(String(Finished::kNone), "none");
  EXPECT_EQ(String(static_cast<Finished>(-1)), std::nullopt);
}

}  // namespace
}  // namespace zavo::ddi
