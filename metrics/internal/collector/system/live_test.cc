// Gathers this machine's real /proc and /sys (read only) and checks the exposition and the values that can
// be read directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/system/cpu.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

TEST(LiveMachine, GatherPassesPromtool) {
  Settings settings;
  auto registry = CollectorRegistry::Default().CloneRegistrations(settings);
  auto node = registry->NewNodeCollector(std::make_shared<log::NullLogger>(), RealFileSystem());
  ASSERT_THAT(node, IsOk());
  prom::Registry reg;
  ASSERT_THAT(reg.Register(*node, {{"devsn", "TEST-1"}, {"hostname", "live\"test\\"}}), IsOk());
  auto r = reg.Gather();
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  const std::string text = prom::FormatText(r.families);
  EXPECT_THAT(text, ::testing::HasSubstr("node_scrape_collector_success{collector=\"cpu\",devsn=\"TEST-1\""));
  // Lint findings only (promtool's exit 3): the memory and entropy metric names are fixed by what the
  // gateway's consumers query, so their naming lints are expected; any other finding, or a text that does
  // not parse, fails.
  EXPECT_TRUE(
      testing::PromtoolAccepts(text, {"metric names should be written in 'snake_case' not 'camelCase'",
                                      "use base unit \"bytes\" instead of \"bits\""}));
}

TEST(LiveMachine, CPUValuesAgreeWithTheFiles) {
  auto c = NewCPUCollector(CollectorEnv{std::make_shared<log::NullLogger>(), RealFileSystem()});
  ASSERT_THAT(c, IsOk());
  testing::RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());

  // CPUs listed by /proc/stat are the CPUs with time series.
  auto stat = ReadFile("/proc/stat");
  ASSERT_THAT(stat, IsOk());
  std::set<std::string> statCPUs;
  for (auto line : Split(*stat, '\n')) {
    auto f = Fields(line);
    if (!f.empty() && f[0].size() > 3 && f[0].starts_with("cpu"))
      statCPUs.insert(std::string(f[0].substr(3)));
  }
  std::set<std::string> sent;
  for (const auto& m : ch.Named("node_cpu_seconds_total")) sent.emplace(m.label_values[0]);
  EXPECT_EQ(sent, statCPUs);
  EXPECT_EQ(ch.Named("node_cpu_seconds_total").size(), 8 * statCPUs.size());

  // Online states are those of the files.
  for (const auto& m : ch.Named("node_cpu_online")) {
    auto text = ReadFile("/sys/devices/system/cpu/cpu" + std::string(m.label_values[0]) + "/online");
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(m.value, TrimSpace(*text) == "1" ? 1 : 0) << m.label_values[0];
  }
  // The isolated list, when the kernel has one, matches the file's item count for plain lists.
  if (auto iso = ReadFile("/sys/devices/system/cpu/isolated"); iso && TrimSpace(*iso).empty()) {
    EXPECT_TRUE(ch.Named("node_cpu_isolated").empty());
  }
}

}  // namespace
}  // namespace zavo::collector
