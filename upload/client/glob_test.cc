/*
 * Pins the answers of the pattern matcher and the expansion of patterns over real directories.
 * Tables pair a pattern and a name with the expected answer, and malformed patterns go through
 * both CheckPattern and MatchPattern. Glob runs on temporary trees. A star-heavy pattern holds the
 * matcher to its work bound.
 */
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
      {"/var/log/*", "/var/log/syslog", true},
      {"/var/log/*", "/var/log/apt/term.log", false},
      {"/var/log/*", "/var/log/", true},
      {"*.log", ".hidden.log", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[!a-c]x", "!x", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"/var/log/*/*", "/var/log/apt/history.log", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    auto m = MatchPattern(c.pattern, c.name);
    // ASSERT rather than EXPECT: the next line dereferences the result, which needs a value.
    ASSERT_THAT(m, IsOk()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " ~ " << c.name;
  }
  // Inside a class an unquoted "-" or "]" cannot stand as a bound: "[a-]" lacks its upper one,
  // "[-a]" its lower one, and in "[]a]" the leading "]" is refused rather than closing the class.
  for (const char* bad : {"[", "a[b", "x\\", "[a-]", "[-a]", "[]a]"}) {
    EXPECT_THAT(CheckPattern(bad), HasError("syntax error in pattern")) << bad;
    EXPECT_THAT(MatchPattern(bad, "a"), HasError("syntax error in pattern")) << bad;
  }
}

// What the matcher answers, pinned over every construct it knows, so a change of algorithm keeps them.
TEST(Glob, EveryConstructKeepsItsAnswer) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // "*aab" on "aaab" keeps positions 0 to 3 alive after the third "a", so the "b" reaches the end
  // without backtracking. "[.-0]" spans "/" by character code, yet a class refuses "/" before
  // looking at its ranges. "[c-a]" is an empty range, so its negation takes whatever is not "/".
  const std::vector<Case> cases = {
      // stars: any run without "/", "**" is no different, a trailing one stops at a "/"
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"**", "abc", true},
      {"**", "a/b", false},
      {"a**b", "axyb", true},
      {"a/**/b", "a/x/y/b", false},
      {"a/**/b", "a/xy/b", true},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"*a", "bbba", true},
      {"*a", "bbbab", false},
      {"a*", "a", true},
      {"*a*", "xxaxx", true},
      {"*ab*ab", "abxab", true},
      {"*ab*ab", "abab", true},
      {"*ab*ab", "aba", false},
      {"*aab", "aaab", true},
      {"a*a*a", "aa", false},
      {"a*a*a", "aaa", true},
      {"*.log", "x.log.1", false},
      {"*/", "a/", true},
      {"*/", "a", false},
      {"a*/b", "a/b", true},
      {"a*/b", "ax/y/b", false},
      // "?": one character, never "/"; a byte of a multi-byte character counts alone
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"??", "\xc3\xa9", true},
      {"?", "/", false},
      {"*?", "", false},
      {"*?", "ab", true},
      {"?*?", "a", false},
      {"a?*", "a/b", false},
      // classes: ranges, several items, "^" negation ("!" is a plain member), escapes
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]", "c", true},
      {"[a-cx-z]", "y", true},
      {"[a-cx-z]", "m", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "a", false},
      {"[^a-c]", "/", false},
      {"[!]", "!", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[\\^]", "^", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "b", false},
      {"[\\a-\\c]", "b", true},
      {"[c-a]", "b", false},
      {"[^c-a]", "b", true},
      {"[/]", "/", false},
      {"[.-0]", "/", false},
      {"[^x]", "", false},
      {"[\x80-\xff]", "\xc3", true},
      {"[\x80-\xff]", "a", false},
      {"[a-z]*[0-9]", "abc1", true},
      {"[a-z]*[0-9]", "abc1x", false},
      {"*[0-9]", "x/1", false},
      // escapes: the next character as itself, also "/" and a plain letter
      {"\\*", "*", true},
      {"\\?", "?", true},
      {"\\?", "a", false},
      {"\\[", "[", true},
      {"\\\\", "\\", true},
      {"\\a", "a", true},
      {"a\\/b", "a/b", true},
      {"\\**", "*abc", true},
      {"\\**", "abc", false},
      // paths: "/" only by itself, literally
      {"/", "/", true},
      {"//", "/", false},
      {"/a/*/c", "/a/b/c", true},
      {"/a/*/c", "/a//c", true},
      {"/a/*/c", "/a/b/d/c", false},
      {"/a/?/c", "/a//c", false},
      {"", "a", false},
      {"a", "", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
  };
  for (const Case& c : cases) {
    auto m = MatchPattern(c.pattern, c.name);
    ASSERT_THAT(m, IsOk()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " ~ " << c.name;
  }
  // "[a--]" fails since its upper bound is an unquoted "-", "[a-\\" since nothing follows the
  // backslash, and "\\*[z" since a sound start does not excuse the unclosed class.
  for (const char* bad : {"[^]", "[^", "[a-", "[a-\\", "[\\", "a*[", "*\\", "[a--]", "[]", "\\*[z"}) {
    EXPECT_THAT(CheckPattern(bad), HasError("syntax error in pattern")) << bad;
    EXPECT_THAT(MatchPattern(bad, "zzz"), HasError("syntax error in pattern")) << bad;
  }
}

// Many stars before a character the name lacks: a matcher that tries every way to split the name
// among the stars never ends here.
TEST(Glob, ManyStarsBeforeAMissingCharacterEndAtOnce) {
  std::string pattern;
  // Each "*?" needs at least one character, so the 24 pairs take no fewer than 24 before the tail.
  for (int i = 0; i < 24; ++i) pattern += "*?";
  const std::string name(80, 'a');
  for (const std::string& tail : {std::string("#"), std::string("[#]"), std::string("\\#")}) {
    // The fallback is the wrong answer in each of these checks, so an error result fails the test
    // as well.
    EXPECT_EQ(MatchPattern(pattern + tail, name).value_or(true), false) << tail;
    EXPECT_EQ(MatchPattern(pattern + tail, name + "#").value_or(false), true) << tail;
    // 23 letters and "#" make 24 characters: the pairs use them all up, "#" included, and the tail
    // finds nothing left.
    EXPECT_EQ(MatchPattern(pattern + tail, std::string(23, 'a') + "#").value_or(true), false) << tail;
  }
  zavo::testing::TempTree t;
  for (int i = 0; i < 20; ++i)
    ASSERT_THAT(t.WriteFile(std::string(60, static_cast<char>('a' + i)), ""), IsOk());
  auto m = Glob(t.root() + "/" + pattern + "#");
  ASSERT_THAT(m, IsOk());
  EXPECT_TRUE(m->empty());
}

TEST(Glob, ExpandsInNameOrderWithinEachDirectory) {
  zavo::testing::TempTree t({{"b/2.log", ""}, {"b/1.log", ""}, {"a/3.log", ""}, {"a/x.txt", ""}});
  auto m = Glob(t.root() + "/*/*.log");
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT(*m, ::testing::ElementsAre(t.Path("a/3.log"), t.Path("b/1.log"), t.Path("b/2.log")));
  EXPECT_THAT(*Glob(t.Path("a/x.txt")), ::testing::ElementsAre(t.Path("a/x.txt")));
  // A missing directory gives an empty list, not an error, while the malformed "[" below fails
  // before any directory is read.
  EXPECT_TRUE(Glob(t.Path("none/*"))->empty());
  EXPECT_THAT(Glob(t.root() + "/[/*"), HasError("syntax error in pattern"));
}

}  // namespace
}  // namespace zavo::upload
