#include "upload/client/glob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::upload {
namespace {

TEST(Glob, MatchesAsTheShellDoesWithoutCrossingSlashes) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/var/log/*", "/var/log/syslog", true},     {"/var/log/*", "/var/log/apt/term.log", false},
      {"/var/log/*", "/var/log/", true},           {"*.log", ".hidden.log", true},
      {"a?c", "abc", true},                        {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},                      {"[^a-c]x", "bx", false},
      {"[!a-c]x", "!x", true},                     {"\\*", "*", true},
      {"\\*", "x", false},                         {"/var/log/*/*", "/var/log/apt/history.log", true},
      {"a*b*c", "axxbyyc", true},                  {"a*b*c", "axxbyy", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    auto m = MatchPattern(c.pattern, c.name);
    ASSERT_THAT(m, IsOk()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " ~ " << c.name;
  }
  for (const char* bad : {"[", "a[b", "x\\", "[a-]", "[-a]", "[]a]"}) {
    EXPECT_THAT(CheckPattern(bad), HasError("syntax error in pattern")) << bad;
    EXPECT_THAT(MatchPattern(bad, "a"), HasError("syntax error in pattern")) << bad;
  }
}

TEST(Glob, ExpandsInNameOrderWithinEachDirectory) {
  zavo::testing::TempTree t({{"b/2.log", ""}, {"b/1.log", ""}, {"a/3.log", ""}, {"a/x.txt", ""}});
  auto m = Glob(t.root() + "/*/*.log");
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT(*m, ::testing::ElementsAre(t.Path("a/3.log"), t.Path("b/1.log"), t.Path("b/2.log")));
  EXPECT_THAT(*Glob(t.Path("a/x.txt")), ::testing::ElementsAre(t.Path("a/x.txt")));
  EXPECT_TRUE(Glob(t.Path("none/*"))->empty());
  EXPECT_THAT(Glob(t.root() + "/[/*"), HasError("syntax error in pattern"));
}

}  // namespace
}  // namespace zavo::upload
