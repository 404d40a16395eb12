// Every program started by systemd with its standard error on the journal (JOURNAL_STREAM names that
// stream) says why it cannot start at the journal's priority err: with a broken settings file each ends
// with status 1 and every line it writes there carries a priority, its error at err, so that
// `journalctl -p err` shows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::device {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kPrograms = {"zavo-connector",   "zavo-metrics",  "zavo-config",
                                            "zavo-transaction", "zavo-software", "zavo-upload"};

TEST(Journal, ABrokenSettingsFileIsAnErrorOnTheJournal) {
  testing::TempTree tree;
  ASSERT_THAT(tree.WriteFile("settings.json", "{\"logFile\": \"\", \"broker\": }\n"), IsOk());
  for (const auto& program : kPrograms) {
    for (const bool journal : {true, false}) {
      const std::string name = program + (journal ? ".journal" : ".file");
      const std::string err = tree.Path(name);
      testing::ProcessUnderTest::Launch launch;
      launch.program = "/bin/sh";
      // Standard output and error are one file, as systemd hands a service one stream; JOURNAL_STREAM
      // names it, or names no stream of this process (as for a program run from a service's shell).
      const std::string script =
          "exec >\"$1\" 2>&1; JOURNAL_STREAM=$(stat -L -c %d:%i \"$1\")$2; export JOURNAL_STREAM; "
          "shift 2; exec \"$@\"";
      launch.args = {"-c",
                     script,
                     "sh",
                     err,
                     journal ? "" : "0",
                     testing::BinPath(program),
                     "-configFile",
                     tree.Path("settings.json")};
      auto p = testing::ProcessUnderTest::Start(launch);
      ASSERT_THAT(p, IsOk()) << program;
      auto status = (*p)->Wait(30s);
      ASSERT_TRUE(status.has_value()) << program;
      EXPECT_EQ(status->exit_code, 1) << program << ": " << tree.Read(name);
      const std::string text = tree.Read(name);
      ASSERT_FALSE(text.empty()) << program;
      std::vector<std::string> lines;
      for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      for (const auto& line : lines) {
        if (journal) {
          EXPECT_THAT(line, ::testing::MatchesRegex("<[3467]>.*")) << program << ":\n" << text;
        } else {
          EXPECT_THAT(line, ::testing::Not(::testing::MatchesRegex("<[0-9]>.*"))) << program << ":\n" << text;
        }
      }
      if (journal) {
        EXPECT_THAT(text, ::testing::HasSubstr("<3>")) << program;
      }
    }
  }
}

}  // namespace
}  // namespace zavo::device
