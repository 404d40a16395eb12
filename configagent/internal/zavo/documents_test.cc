#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configagent/internal/zavo/ini.h"
#include "configagent/internal/zavo/paths.h"
#include "configagent/internal/zavo/structured.h"
#include "testing/matchers.h"

namespace zavo::configagent {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(DocumentsTest, MergeRemoveAndOverlap) {
  log::NullLogger l;
  Json doc = J(R"({"a":1,"b":{"c":2}})");
  ASSERT_TRUE(replaceData(J(R"({"b":{"d":3},"e":[1]})"), doc, l));
  EXPECT_EQ(IndentJson(doc),
            "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": 2,\n    \"d\": 3\n  },\n  \"e\": [\n    1\n  ]\n}");
  Json kinds = J(R"({"b":{"c":2}})");
  ASSERT_TRUE(replaceData(J(R"({"b":"x"})"), kinds, l));
  EXPECT_EQ(kinds, J(R"({"b":"x"})"));

  struct Case {
    const char* remove;
    const char* from;
    bool ok;
    const char* result;
  };
  const Case cases[] = {
      {R"({"b":{"d":3}})", R"({"a":1,"b":{"c":2,"d":3}})", true, R"({"a":1,"b":{"c":2}})"},
      {R"({"b":{"c":0}})", R"({"b":{"c":2}})", true, R"({})"},
      {R"({"b":"x"})", R"({"b":1})", true, R"({})"},
      {R"({"b":"x"})", R"({"b":{"c":1}})", false, R"({"b":{"c":1}})"},
      {R"({"b":{}})", R"({"b":{"c":1}})", true, R"({"b":{"c":1}})"},
      {R"({"b":{}})", R"({"b":{}})", true, R"({})"},
      {R"([1])", R"([1,2])", true, R"([])"},
  };
  for (const auto& c : cases) {
    Json d = J(c.from);
    EXPECT_EQ(removeData(J(c.remove), d, l), c.ok) << c.remove << " from " << c.from;
    EXPECT_EQ(d, J(c.result)) << c.remove << " from " << c.from;
  }

  EXPECT_FALSE(CheckOverlap(J(R"({"a":{"x":1}})"), J(R"({"a":{"y":2}})"), l));
  EXPECT_TRUE(CheckOverlap(J(R"({"a":{"x":1}})"), J(R"({"a":{"x":5}})"), l));
  EXPECT_TRUE(CheckOverlap(J(R"({"a":1})"), J(R"({"a":{"x":1}})"), l));
  EXPECT_TRUE(CheckOverlap(J(R"([1])"), J(R"({"a":1})"), l));
}

TEST(DocumentsTest, YamlKindsAndLayout) {
  auto doc = Unmarshal("yaml", "a: 1\nb: 1.5\nc: '2'\nd: true\ne: 18446744073709551615\nf: ~\n");
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(handleDynamicValue((*doc)["a"]), "int");
  EXPECT_EQ(handleDynamicValue((*doc)["b"]), "float64");
  EXPECT_EQ(handleDynamicValue((*doc)["c"]), "string");
  EXPECT_EQ(handleDynamicValue((*doc)["d"]), "bool");
  EXPECT_EQ(handleDynamicValue((*doc)["e"]), "uint64");
  EXPECT_EQ(handleDynamicValue((*doc)["f"]), "nil");
  auto text = Marshal("yaml", J(R"({"top":{"k":"2","n":[1,2]}})"));
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, "top:\n    k: \"2\"\n    n:\n        - 1\n        - 2\n");
  log::NullLogger l;
  EXPECT_TRUE(CheckOverlap(*Unmarshal("yaml", "k: 1"), *Unmarshal("yaml", "k: 1.5"), l));
  auto unknown = Unmarshal("yaml", "1: a\n");
  ASSERT_THAT(unknown, IsOk());
  EXPECT_EQ(handleDynamicValue(*unknown), "unknown");
}

TEST(DocumentsTest, XmlRoundTripAndUnsupportedTypes) {
  auto doc = Unmarshal("xml", "<cfg a=\"1\"><x>1</x><y>2</y><y>3</y></cfg>");
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(*doc, J(R"({"cfg":{"-a":"1","x":"1","y":["2","3"]}})"));
  auto text = Marshal("xml", *doc);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, "<cfg a=\"1\">\n  <x>1</x>\n  <y>2</y>\n  <y>3</y>\n</cfg>\n");
  EXPECT_THAT(Unmarshal("toml", "x"), HasError("Unmarshal unsupported type: toml"));
  EXPECT_THAT(Marshal("toml", Json()), HasError("Marshal unsupported type: toml"));
  EXPECT_FALSE(Unmarshal("json", "").has_value());
}

// Nesting is bounded as for JSON, so a deep document is an error, not a stack overflow.
TEST(DocumentsTest, XmlNestingIsBounded) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  auto fine = Unmarshal("xml", nested(100));
  ASSERT_THAT(fine, IsOk());
  EXPECT_THAT(Marshal("xml", *fine), IsOk());
  EXPECT_THAT(Unmarshal("xml", nested(10000)), HasError("xml: nesting too deep"));
}

TEST(IniFileTest, KeepsWhatItDoesNotChange) {
  const std::string text =
      "; top comment\nroot = 1\n\n[main]\n# note\nname: \"old\"\nweird line\n[other]\nk=v\n";
  IniFile ini = IniFile::Parse(text);
  EXPECT_EQ(ini.Text(), text);
  EXPECT_EQ(ini.Get("main", "name"), "old");
  EXPECT_EQ(ini.Get("", "root"), "1");
  ini.Set("main", "name", "new");
  ini.Set("main", "added", "2");
  ini.Set("", "top", "3");
  ini.Set("fresh", "z", "9");
  ini.Delete("other", "k");
  EXPECT_EQ(ini.Text(),
            "; top comment\nroot = 1\ntop = 3\n\n[main]\n# note\nname: new\nadded = 2\nweird line\n[other]\n"
            "[fresh]\nz = 9\n");
}

}  // namespace
}  // namespace zavo::configagent
