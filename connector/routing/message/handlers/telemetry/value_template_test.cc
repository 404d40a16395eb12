/*
 * Checks the value templates from the outside, comparing the exact JSON text or error they
 * produce. Most conversions go through one helper that parses the template and fixes the clock, so
 * only the inputs and the counter table can change a result. Tables of cases run in loops, with
 * the input or case name attached to each failure. A counter table keeps its counts between
 * conversions, so whether a test shares one or makes a new one decides the numbers it expects.
 */
#include "connector/routing/message/handlers/telemetry/value_template.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/matchers.h"

namespace zavo::connector::message {
namespace {

using nlohmann::json;

struct Converted {
  Result<std::optional<std::string>> result;
};

// Takes the overload that decodes text. The clock is constant, so a "timestamp()" member comes out
// as 1700000000123 on each run.
Result<std::optional<std::string>> Convert(const std::string& value, const std::string& templ,
                                           const FieldMappings& fields, CounterTable& counters) {
  return ConvertDittoValue(value, json::parse(templ), fields, counters,
                           [] { return int64_t{1700000000123}; });
}

TEST(ValueTemplate, WireText) {
  struct Case {
    std::string in, out;
  };
  // The inputs sit on rounding and notation edges: 9007199254740993 is 2^53 + 1, which a double
  // can't hold, and -1e-400 underflows to negative zero.
  const Case cases[] = {
      {R"({"b":1,"a":[1.5,true,null,"x"]})", R"({"a":[1.5,true,null,"x"],"b":1})"},
      {"9007199254740993", "9007199254740992"},  // integers travel as doubles
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"-0.5", "-0.5"},
      {"-0.0", "0"},  // ECMAScript prints negative zero as 0
      {R"({"z":[-0.0,-1e-400,-0]})", R"({"z":[0,0,0]})"},
      {R"("<a&b>")", R"("\u003ca\u0026b\u003e")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WireText(AsWireValue(json::parse(c.in))).value_or("?"), c.out) << c.in;
    // ordered_json keeps "b" before "a" as parsed, so here the sorted output depends on
    // AsWireValue rebuilding the object as a json, whose members are held in key order.
    EXPECT_EQ(WireText(AsWireValue(nlohmann::ordered_json::parse(c.in))).value_or("?"), c.out) << c.in;
  }
}

TEST(ValueTemplate, Conversions) {
  // The outer keys are whole reference texts, "$" included, because the lookup uses the template's
  // text unchanged. For "$nodefault" the value "z" matches no entry and there is no "default", so
  // null is written.
  const FieldMappings fields = {
      {"$result.code", {{"1", "on"}, {"default", "off"}}},
      {"$state", {{"idle", "_"}, {"busy", 7}}},
      {"$nodefault", {{"a", "A"}}},
  };
  struct Case {
    std::string name, value, templ, out;  // out "skip" means the conversion says skip
  };
  // Expected members are in key order, not template order: the template is a parsed json, so t, n,
  // l comes out as l, n, t.
  const Case cases[] = {
      {"references from the root", R"({"req_id":"r1","result":{"code":"1","text":"ok"}})",
       R"({"id":"$req_id","inner":{"code":"$result.code","text":"$result.text","lit":"x"},"n":5})",
       R"({"id":"r1","inner":{"code":"on","lit":"x","text":"ok"},"n":5})"},
      {"only texts are translated", R"({"result":{"code":1}})", R"({"c":"$result.code"})", R"({"c":"off"})"},
      {"missing, not an object, null: removed", R"({"a":null,"result":[1,2]})",
       R"({"a":"$a","b":"$b","c":"$result.code","d":"$a.b","keep":"text"})", R"({"keep":"text"})"},
      {"value null: references go, the rest stays", "null",
       R"j({"a":"$a","t":"timestamp()","n":"++null_count","l":"lit"})j",
       R"({"l":"lit","n":1,"t":1700000000123})"},
      {"a referenced _ skips", R"({"x":"_"})", R"({"x":"$x"})", "skip"},
      {"a literal _ does not", R"({"x":"y"})", R"({"x":"_"})", R"({"x":"_"})"},
      {"a translation to _ skips", R"({"state":"idle"})", R"({"s":"$state"})", "skip"},
      {"a translation to a number", R"({"state":"busy"})", R"({"s":"$state"})", R"({"s":7})"},
      {"a skip inside a nested object", R"({"x":"_"})", R"({"o":{"x":"$x"},"a":"b"})", "skip"},
      {"no default gives null", R"({"nodefault":"z"})", R"({"v":"$nodefault"})", R"({"v":null})"},
      {"lists are not walked", R"({"a":"A"})", R"({"l":["$a",{"x":"$a"}]})", R"({"l":["$a",{"x":"$a"}]})"},
      {"any value kind is taken", R"({"o":{"k":[1,{"z":2}]}})", R"({"v":"$o"})",
       R"({"v":{"k":[1,{"z":2}]}})"},
      {"$ alone refers to the empty key", R"({"":3})", R"({"v":"$"})", R"({"v":3})"},
      {"empty template", R"({"a":1})", "{}", "{}"},
      // These name a value more than once: each member writes it.
      {"one value named twice", R"({"r":"long text"})", R"({"a":"$r","o":{"b":"$r"}})",
       R"({"a":"long text","o":{"b":"long text"}})"},
      {"a value and parts of it", R"({"result":{"code":"1","text":"t"}})",
       R"({"c":"$result.code","w":"$result","z":"$result.text"})",
       R"({"c":"on","w":{"code":"1","text":"t"},"z":"t"})"},
      {"a part named before its holder", R"({"r":{"t":"x"}})", R"({"a":"$r.t","b":"$r"})",
       R"({"a":"x","b":{"t":"x"}})"},
      {"names alike but apart", R"({"r":"1","rr":"2"})", R"({"a":"$r","b":"$rr"})", R"({"a":"1","b":"2"})"},
  };
  for (const auto& c : cases) {
    // A new table for each case keeps "++null_count" at 1 wherever its case stands in the list.
    CounterTable counters;
    auto r = Convert(c.value, c.templ, fields, counters);
    ASSERT_THAT(r, IsOk()) << c.name;
    // A skip is a successful result holding no text, which is why the check for success comes
    // first.
    if (c.out == "skip") {
      EXPECT_FALSE(r->has_value()) << c.name;
    } else {
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ(**r, c.out) << c.name;
    }
  }
}

TEST(ValueTemplate, ValuesThatAreNoObjects) {
  CounterTable counters;
  // The text null is left out since it counts as an empty object and converts without error.
  for (const std::string v : {"\"text\"", "5", "[1]", "true"}) {
    EXPECT_THAT(Convert(v, R"({"a":"$a"})", {}, counters),
                HasErrorContaining("cannot deserialize Ditto value '" + v + "': json: cannot unmarshal"))
        << v;
  }
}

TEST(ValueTemplate, CountersRiseOncePerUse) {
  CounterTable counters;
  // Members are written in key order, so "a" takes 1 and "b" takes 2 from the same counter. A bare
  // "++" uses the counter whose name is empty.
  auto r = Convert("{}", R"({"a":"++n","b":"++n","c":"++","o":{"d":"++m"}})", {}, counters);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(counters.Value("n"), 2);
  EXPECT_EQ(counters.Value(""), 1);
  EXPECT_EQ(counters.Value("m"), 1);
  auto again = Convert("{}", R"({"a":"++n"})", {}, counters);
  // The count goes on from 2 because the table outlives the first conversion.
  EXPECT_EQ(again->value_or("?"), R"({"a":3})");

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 250; ++j) counters.Increment("shared");
    });
  for (auto& t : threads) t.join();
  // Four threads adding 250 each make 1000; an update lost between threads would leave the count
  // lower.
  EXPECT_EQ(counters.Value("shared"), 1000);
}

TEST(ValueTemplate, TheTemplateIsNotChanged) {
  CounterTable counters;
  const std::string text = R"({"a":"$a","o":{"b":"$b"}})";
  const json templ = json::parse(text);
  // Called directly, because Convert parses a template of its own that the test could not look at
  // afterwards.
  auto r = ConvertDittoValue(R"({"a":1})", templ, {}, counters, [] { return int64_t{0}; });
  ASSERT_THAT(r, IsOk());
  // The missing "$b" removes only its member; the enclosing "o" has already been opened and stays
  // as an empty object.
  EXPECT_EQ(r->value_or("?"), R"({"a":1,"o":{}})");
  EXPECT_EQ(templ, json::parse(text));
}

}  // namespace
}  // namespace zavo::connector::message
