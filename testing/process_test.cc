// The harness's program starter: what the started program's environment holds.
#include "testing/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/text.h"

namespace zavo::testing {
namespace {

using namespace std::chrono_literals;

// The environment `env` prints, one entry a line.
std::vector<std::string> EnvironmentOf(ProcessUnderTest::Launch launch) {
  launch.program = "/usr/bin/env";
  auto p = ProcessUnderTest::Start(std::move(launch));
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  EXPECT_TRUE((*p)->Wait(10s).has_value());
  const std::string text = (*p)->out();
  std::vector<std::string> out;
  for (std::string_view line : Split(text, '\n'))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

ProcessUnderTest::Launch With(std::optional<std::vector<std::string>> env, std::vector<std::string> extra) {
  ProcessUnderTest::Launch launch;
  launch.env = std::move(env);
  launch.extra_env = std::move(extra);
  return launch;
}

// A program looks a name up by its first entry (getenv), so an added entry must replace what the
// environment held: later entries win, and each name is there once.
TEST(ProcessUnderTest, AddedEnvironmentWinsOverTheInherited) {
  ASSERT_EQ(setenv("ZAVO_PROCESS_TEST_DIR", "/inherited", 1), 0);
  struct Case {
    const char* name;
    ProcessUnderTest::Launch launch;
    std::vector<std::string> want;  // the entries of the names ZAVO_PROCESS_TEST_*
  };
  const Case cases[] = {
      {"over the test's own environment",
       With(std::nullopt, {"ZAVO_PROCESS_TEST_DIR=/mine"}),
       {"ZAVO_PROCESS_TEST_DIR=/mine"}},
      {"over a given environment, the last of the added",
       With(std::vector<std::string>{"ZAVO_PROCESS_TEST_A=1", "ZAVO_PROCESS_TEST_B=2"},
            {"ZAVO_PROCESS_TEST_A=3", "ZAVO_PROCESS_TEST_A=4"}),
       {"ZAVO_PROCESS_TEST_B=2", "ZAVO_PROCESS_TEST_A=4"}},
      {"nothing added", With(std::nullopt, {}), {"ZAVO_PROCESS_TEST_DIR=/inherited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (auto& e : EnvironmentOf(c.launch))
      if (e.starts_with("ZAVO_PROCESS_TEST_")) got.push_back(e);
    EXPECT_EQ(got, c.want);
  }
  unsetenv("ZAVO_PROCESS_TEST_DIR");
}

}  // namespace
}  // namespace zavo::testing
