// The memory, load, entropy, file-handle, kernel-statistics, pressure, scheduler and SELinux collectors
// on this machine's own /proc: what they send agrees with the files, and a gather of all of them is a
// text exposition that promtool accepts. Only /proc is read; the SELinux collector runs on a fixture
// tree so that no file below the real /etc is opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/system/entropy.h"
#include "metrics/internal/collector/system/filefd.h"
#include "metrics/internal/collector/system/loadavg.h"
#include "metrics/internal/collector/system/meminfo.h"
#include "metrics/internal/collector/system/pressure.h"
#include "metrics/internal/collector/system/schedstat.h"
#include "metrics/internal/collector/system/selinux.h"
#include "metrics/internal/collector/system/stat.h"
#include "metrics/internal/collector/system/vmstat.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/process/runner.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

// Collectors whose file this machine lacks answer "no data"; they are gathered all the same.
std::map<std::string, Factory> ProcFactories() {
  return {{"meminfo", NewMeminfoCollector},
          {"loadavg", NewLoadavgCollector},
          {"entropy", NewEntropyCollector},
          {"filefd", NewFileFDStatCollector},
          {"stat", NewStatCollector},
          {"vmstat", NewvmStatCollector},
          {"pressure", NewPressureStatsCollector},
          {"schedstat", NewSchedstatCollector}};
}

// The value of one field of a real /proc file, by the first word of its line.
std::optional<double> ProcField(const std::string& file, std::string_view word, size_t index = 1) {
  auto text = ReadFile(file);
  if (!text) return std::nullopt;
  for (std::string_view line : Split(*text, '\n')) {
    const auto fields = Fields(line);
    if (fields.size() > index && fields[0] == word) return ParseDouble(fields[index]);
  }
  return std::nullopt;
}

std::map<std::string, double> UpdateReal(const Factory& factory) {
  auto c = factory(CollectorEnv{std::make_shared<log::NullLogger>(), RealFileSystem()});
  EXPECT_THAT(c, IsOk());
  testing::RecordingChannel ch;
  if (c) {
    EXPECT_THAT((*c)->Update(ch), IsOk());
  }
  std::map<std::string, double> by_name;
  for (const auto& m : ch.metrics()) by_name[m.desc->name()] = m.value;
  return by_name;
}

TEST(LiveMachineTest, ValuesAgreeWithTheFiles) {
  const auto memory = UpdateReal(NewMeminfoCollector);
  const auto mem_total = ProcField("/proc/meminfo", "MemTotal:");
  ASSERT_TRUE(mem_total.has_value());
  EXPECT_EQ(memory.at("node_memory_MemTotal_bytes"), *mem_total * 1024);

  const auto stat = UpdateReal(NewStatCollector);
  const auto btime = ProcField("/proc/stat", "btime");
  ASSERT_TRUE(btime.has_value());
  EXPECT_EQ(stat.at("node_boot_time_seconds"), *btime);
  EXPECT_GT(stat.at("node_context_switches_total"), 0);

  // The load averages move while the test runs: each must equal the file's value just before or just
  // after the gather.
  const auto before = ReadFile("/proc/loadavg");
  const auto load = UpdateReal(NewLoadavgCollector);
  const auto after = ReadFile("/proc/loadavg");
  ASSERT_TRUE(before && after);
  const char* names[] = {"node_load1", "node_load5", "node_load15"};
  for (size_t i = 0; i < 3; ++i) {
    const double b = *ParseDouble(Fields(*before)[i]);
    const double a = *ParseDouble(Fields(*after)[i]);
    EXPECT_THAT(load.at(names[i]), ::testing::AnyOf(b, a)) << names[i];
  }

  const auto filefd = UpdateReal(NewFileFDStatCollector);
  const auto file_nr = ReadFile("/proc/sys/fs/file-nr");
  ASSERT_TRUE(file_nr.has_value());
  EXPECT_EQ(filefd.at("node_filefd_maximum"), *ParseDouble(Split(TrimSpace(*file_nr), '\t')[2]));
}

TEST(LiveMachineTest, GatherOfAllCollectorsPassesPromtool) {
  const auto promtool = process::LookPath("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed";

  std::map<std::string, std::shared_ptr<Collector>> collectors;
  const CollectorEnv env{std::make_shared<log::NullLogger>(), RealFileSystem()};
  for (const auto& [name, factory] : ProcFactories()) {
    auto c = factory(env);
    ASSERT_THAT(c, IsOk()) << name;
    collectors[name] = *c;
  }
  // SELinux enabled on a fixture tree, so all three of its gauges are in the exposition.
  testing::FixtureTree tree(std::vector<testing::FixtureEntry>{
      {"etc/selinux/config", "SELINUX=enforcing\n"},
      {"selinux/enforce", "1"},
      {"proc/self/attr/current", "system_u:system_r:node_t:s0"},
      {"proc/filesystems", "nodev\tselinuxfs\n"},
      {"proc/self/mountinfo", "31 22 0:22 / /selinux rw - selinuxfs selinuxfs rw\n"}});
  class SelinuxfsAt final : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    Result<FsStats> StatFs(const std::string& p) override {
      if (p == "/selinux") return FsStats{0xf97cff8c, false};
      return EnvWrapper::StatFs(p);
    }
  };
  auto state = std::make_shared<SelinuxState>(std::make_shared<SelinuxfsAt>(tree.fs()));
  collectors["selinux"] = std::make_shared<selinuxCollector>(state, env.logger);

  auto node = std::make_shared<NodeCollector>(collectors, env.logger);
  prom::Registry registry;
  ASSERT_THAT(registry.Register(node), IsOk());
  const auto gathered = registry.Gather();
  ASSERT_FALSE(gathered.error.has_value()) << gathered.error->message();

  std::set<std::string> names;
  for (const auto& family : gathered.families) names.emplace(family.name);
  for (const char* name :
       {"node_memory_MemTotal_bytes", "node_load1", "node_entropy_available_bits", "node_filefd_allocated",
        "node_intr_total", "node_boot_time_seconds", "node_selinux_enabled", "node_selinux_current_mode",
        "node_scrape_collector_success"})
    EXPECT_EQ(names.count(name), 1u) << name;

  const std::string text = prom::FormatText(gathered.families);
  // The metric names are fixed by what the gateway's consumers query (node_memory_MemTotal_bytes,
  // node_entropy_available_bits), so the naming lints are expected; any other finding fails.
  EXPECT_TRUE(
      testing::PromtoolAccepts(text, {"metric names should be written in 'snake_case' not 'camelCase'",
                                      "use base unit \"bytes\" instead of \"bits\""}));
}

}  // namespace
}  // namespace zavo::collector
