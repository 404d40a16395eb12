// The OS release collector on fixture trees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/internal/collector/hardware/os_release.h"
#include "metrics/internal/collector/hardware/test_util.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::FixtureTree;
using Entries = std::vector<testing::FixtureEntry>;

// The escapes are read twice, by C++ and by the parser: the VERSION value reaches ParseEnvText as
// "3.3 \"edge\" \$HOME" and loses its backslashes there.
TEST(OSReleaseCollector, EnvTextQuotingAndErrors) {
  auto env = ParseEnvText(
      "# comment\n\n  NAME=\"Morva Linux\"  \nexport ID=morva\nPRETTY_NAME='It''s \"x\"'\n"
      "VERSION=\"3.3 \\\"edge\\\" \\$HOME\"\nA.b/c_1=plain\\ text\nEMPTY=\n");
  ASSERT_THAT(env, IsOk());
  EXPECT_EQ((*env)["NAME"], "Morva Linux");
  EXPECT_EQ((*env)["ID"], "morva");
  EXPECT_EQ((*env)["PRETTY_NAME"], "Its \"x\"");
  EXPECT_EQ((*env)["VERSION"], "3.3 \"edge\" $HOME");
  EXPECT_EQ((*env)["A.b/c_1"], "plain text");
  EXPECT_EQ((*env)["EMPTY"], "");
  // Line numbers start at 1, and the good first line does not save the text: the result is an
  // error, not a partial map.
  EXPECT_THAT(ParseEnvText("A=1\nno equals\n"), HasError("line 2: missing ="));
  EXPECT_THAT(ParseEnvText("1A=x\n"), HasErrorContaining("line 1: invalid key"));
  EXPECT_THAT(ParseEnvText("A-B=x\n"), HasErrorContaining("invalid key"));
  EXPECT_THAT(ParseEnvText("A=\"open\n"), HasErrorContaining("unterminated double-quoted string"));
  EXPECT_THAT(ParseEnvText("A='open\n"), HasErrorContaining("unterminated single-quoted string"));
  // With no newline after it, the backslash is the last character of the value and has nothing to
  // escape.
  EXPECT_THAT(ParseEnvText("A=x\\"), HasErrorContaining("unterminated escape"));
}

TEST(OSReleaseCollector, InfoVersionAndSupportEnd) {
  struct Case {
    const char* version_id;
    // Empty when no node_os_version series is expected: rolling leaves version_ at 0, which is not
    // sent.
    std::optional<double> version;
  };
  const Case cases[] = {
      {"22.04", 22.04}, {"\"22.04\"", 22.04}, {"2.3.1", 2.3}, {"11", 11}, {"rolling", std::nullopt}};
  for (const auto& c : cases) {
    // The byte \xff in BUILD_ID is not valid UTF-8; the label is expected to carry U+FFFD, the
    // bytes EF BF BD, in its place.
    FixtureTree tree(
        Entries{{"etc/os-release", std::string("NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=") +
                                       c.version_id + "\nSUPPORT_END=2027-04-30\nBUILD_ID=b\xff\n"}});
    auto col = std::make_shared<osReleaseCollector>(tree.fs(), "/", std::make_shared<log::NullLogger>());
    testing::RecordingChannel ch;
    ASSERT_THAT(col->Update(ch), IsOk());
    auto info = ch.Named("node_os_info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].label_values[0], "b\xEF\xBF\xBD");  // repaired
    EXPECT_EQ(info[0].label_values[1], "ubuntu");
    EXPECT_EQ(ch.Value("node_os_version", {"ubuntu", "debian", "Ubuntu"}), c.version) << c.version_id;
    // 2027-04-30 is 20938 days after 1970-01-01, and 20938 * 86400 = 1809043200.
    EXPECT_EQ(ch.Value("node_os_support_end_timestamp_seconds"), 1809043200);
  }
  // Without SUPPORT_END the metric must be missing rather than 0, which would read as a date in
  // 1970.
  FixtureTree tree(Entries{{"etc/os-release", "ID=x\nVERSION_ID=1\n"}});
  auto g = testing::GatherText(
      "os", std::make_shared<osReleaseCollector>(tree.fs(), "/", std::make_shared<log::NullLogger>()));
  EXPECT_THAT(g.text, ::testing::Not(::testing::HasSubstr("support_end")));
  testing::ExpectPromtoolAccepts(g.text);
}

TEST(OSReleaseCollector, CandidatesInOrderAndFailures) {
  auto log = std::make_shared<log::MemoryLogger>(log::Level::kDebug);
  {
    // None of the three candidates exists, so Update runs through the whole list and reports no
    // data.
    FixtureTree none;
    osReleaseCollector c(none.fs(), "/", log);
    testing::RecordingChannel ch;
    auto st = c.Update(ch);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsNoDataError(st.error()));
    EXPECT_TRUE(ch.metrics().empty());
    EXPECT_TRUE(log->Contains("no os-release file found"));
  }
  {
    // The missing /etc/os-release is passed over for the second candidate. Position 5 of the info
    // labels is name.
    FixtureTree usr(Entries{{"usr/lib/os-release", "NAME=fallback\n"}});
    osReleaseCollector c(usr.fs(), "/", log);
    testing::RecordingChannel ch;
    ASSERT_THAT(c.Update(ch), IsOk());
    EXPECT_EQ(ch.Named("node_os_info")[0].label_values[5], "fallback");
  }
  {
    // The plist parser fills neither ID nor IDLike, so both labels are empty; 14.2.1 is cut to
    // 14.2.
    FixtureTree mac(
        Entries{{"System/Library/CoreServices/SystemVersion.plist",
                 "<?xml version=\"1.0\"?><plist><dict><key>ProductName</key><string>macOS</string>"
                 "<key>ProductVersion</key><string>14.2.1</string><key>ProductBuildVersion</key>"
                 "<string>23C71</string></dict></plist>"}});
    osReleaseCollector c(mac.fs(), "/", log);
    testing::RecordingChannel ch;
    ASSERT_THAT(c.Update(ch), IsOk());
    EXPECT_EQ(ch.Value("node_os_version", {"", "", "macOS"}), 14.2);
  }
  // Each text fails in a different step: splitting a line, reading the support date, and
  // converting a version whose digits exceed the largest double, about 1.8e308.
  const std::pair<const char*, const char*> bad[] = {
      {"ID=x\nbroken line\n", "line 2: missing ="},
      {"SUPPORT_END=30.04.2027\n", "parsing time \"30.04.2027\""},
      {"VERSION_ID="
       "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "999\n",
       "value out of range"},
  };
  for (const auto& [text, error] : bad) {
    FixtureTree tree(Entries{{"etc/os-release", text}});
    osReleaseCollector c(tree.fs(), "/", log);
    testing::RecordingChannel ch;
    EXPECT_THAT(c.Update(ch), HasErrorContaining(error));
    // UpdateStruct's error ends Update before its first send, so a rejected file must leave the
    // channel empty.
    EXPECT_TRUE(ch.metrics().empty());
  }
}

// A collector that read one text of the file reads each later text as a collector reading it first does,
// also when the text comes back after a change or a failure, or moves to another candidate.
TEST(OSReleaseCollector, LaterTextsReadAsAFirstReadDoes) {
  // The two good texts differ in more than their values: b has no SUPPORT_END, so a date left over
  // from a would show.
  const std::string a = "NAME=\"A\"\nID=a\nVERSION_ID=1.2\nSUPPORT_END=2027-04-30\n";
  const std::string b = "NAME=\"B\"\nID=b\nVERSION_ID=3\n";
  const std::string bad = "NAME=\"C\"\nbroken line\n";
  // The order matters. Counting from 0, step 1 repeats a text and skips the parse, step 5 brings a
  // back after a failure, step 6 moves the same text to the other candidate, and step 8 is an
  // empty file, which parses to an empty record without error.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"etc/os-release", a},   {"etc/os-release", a}, {"etc/os-release", b},     {"etc/os-release", a},
      {"etc/os-release", bad}, {"etc/os-release", a}, {"usr/lib/os-release", a}, {"usr/lib/os-release", b},
      {"etc/os-release", ""},  {"etc/os-release", a}};
  FixtureTree kept;
  // This collector lives through the whole loop and carries its state from step to step; the one
  // it is compared with is built anew each time.
  testing::CollectorUnderTest warm(NewOSCollector, kept.fs());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [path, text] = steps[i];
    // Both names are cleared so that one candidate exists per step; a leftover /etc/os-release
    // would be read before the file under /usr/lib.
    kept.Remove("etc/os-release");
    kept.Remove("usr/lib/os-release");
    kept.Add({path, text});
    FixtureTree fresh(Entries{{path, text}});
    EXPECT_EQ(warm.Update().Transcript(),
              testing::CollectorUnderTest(NewOSCollector, fresh.fs()).Update().Transcript());
  }
}

}  // namespace
}  // namespace zavo::collector
