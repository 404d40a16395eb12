/*
 * Runs the cpufreq collector against made-up /sys trees. The helpers build a tree with two CPUs; a
 * test edits it or makes single reads fail, builds the collector through its factory and calls
 * Update with a channel that records the samples. Expected counts build on 16: six frequencies and
 * two governors for each CPU. One test goes through the registry and the text format instead, to
 * see how odd label values come out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/system/cpufreq.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/collector_test.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::FixtureEntry;
using testing::FixtureTree;
using testing::RecordingChannel;

// Has no leading slash, as fixture entries are given relative to the root; paths handed to
// FailRead get one put in front.
const std::string kCPU = "sys/devices/system/cpu/";

// Of the frequencies only the current one differs by CPU, so a value read from the wrong directory
// shows up. The two maxima differ as well (3600000 for the hardware, 3400000 for scaling), which
// exposes a mix-up of those files. For related_cpus, substr(3) turns "cpu1" into "1".
std::vector<FixtureEntry> FreqFiles(const std::string& cpu, const std::string& cur) {
  const std::string d = kCPU + cpu + "/cpufreq/";
  return {
      {d + "cpuinfo_cur_freq", cur + "\n"},
      {d + "cpuinfo_min_freq", "800000\n"},
      {d + "cpuinfo_max_freq", "3600000\n"},
      {d + "cpuinfo_transition_latency", "0\n"},
      {d + "scaling_cur_freq", "2000000\n"},
      {d + "scaling_min_freq", "800000\n"},
      {d + "scaling_max_freq", "3400000\n"},
      {d + "scaling_available_governors", "performance powersave\n"},
      {d + "scaling_driver", "intel_pstate\n"},
      {d + "scaling_governor", "powersave\n"},
      {d + "related_cpus", cpu.substr(3) + "\n"},
      {d + "scaling_setspeed", "<unsupported>\n"},
      {d + "stats/total_trans", "12\n"},
      {d + "stats/time_in_state", "3600000 10\n800000 20\n"},
      {d + "stats/trans_table",
       "   From  :    To\n         :   3600000    800000\n  3600000:         0         5\n"
       "   800000:         6         0\n"},
  };
}

// The default offline text is a blank line, an empty list, so neither CPU is dropped. Only cpu0
// has an online file; cpu1 must be reported without one.
std::vector<FixtureEntry> Machine(const std::string& offline = "\n") {
  std::vector<FixtureEntry> e = {{kCPU + "offline", offline}, {kCPU + "cpu0/online", "1\n"}};
  for (auto& f : FreqFiles("cpu0", "2400000")) e.push_back(f);
  for (auto& f : FreqFiles("cpu1", "1200000")) e.push_back(f);
  return e;
}

Result<std::shared_ptr<Collector>> BuildCpufreq(std::shared_ptr<FileSystem> fs) {
  return NewCPUFreqCollector(CollectorEnv{std::make_shared<log::NullLogger>(), std::move(fs)});
}

// The files hold kilohertz, so cpu0's 2400000 must come out as 2.4e9. Each available governor
// becomes a sample, 1 for the one named in scaling_governor and 0 for the other.
TEST(CPUFreqCollector, SendsFrequenciesInHertzAndGovernors) {
  FixtureTree tree(Machine());
  auto c = BuildCpufreq(tree.fs());
  ASSERT_THAT(c, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*c)->Update(ch), IsOk());
  struct Want {
    const char* name;
    std::vector<std::string> labels;
    double value;
  };
  const Want wants[] = {
      {"node_cpu_frequency_hertz", {"0"}, 2.4e9},
      {"node_cpu_frequency_hertz", {"1"}, 1.2e9},
      {"node_cpu_frequency_min_hertz", {"0"}, 8e8},
      {"node_cpu_frequency_max_hertz", {"0"}, 3.6e9},
      {"node_cpu_scaling_frequency_hertz", {"0"}, 2e9},
      {"node_cpu_scaling_frequency_min_hertz", {"0"}, 8e8},
      {"node_cpu_scaling_frequency_max_hertz", {"0"}, 3.4e9},
      {"node_cpu_scaling_governor", {"0", "performance"}, 0},
      {"node_cpu_scaling_governor", {"0", "powersave"}, 1},
  };
  // Value gives nullopt for a sample that was not sent, so a missing one fails even where 0 is
  // expected.
  for (const auto& w : wants) EXPECT_EQ(ch.Value(w.name, w.labels), w.value) << w.name;
  // The total catches samples the table does not name: latency, driver and statistics must add
  // none.
  EXPECT_EQ(ch.metrics().size(), 2u * (6 + 2));
  const auto m = ch.Named("node_cpu_scaling_governor").front();
  EXPECT_EQ(m.type, prom::ValueType::kGauge);
  EXPECT_EQ(m.desc->help(), "Current enabled CPU frequency governor.");
  EXPECT_EQ(ch.Named("node_cpu_frequency_hertz").front().desc->help(),
            "Current CPU thread frequency in hertz.");
}

TEST(CPUFreqCollector, Variations) {
  struct Case {
    const char* what;
    std::vector<FixtureEntry> add;
    std::vector<std::string> remove;
    std::vector<std::pair<std::string, int>> fail_reads;  // path, errno
    const char* error;                                    // nullptr: success
    size_t samples;                                       // when successful
  };
  const std::string d0 = "/" + kCPU + "cpu0/cpufreq/";
  // An unreadable cpuinfo_cur_freq takes one sample from 16 (15), two blanks add an empty third
  // governor for cpu0 (17), and the offline list 1-3 leaves cpu0 alone (8). CPUs without cpufreq
  // directories succeed with no samples, but having every CPU offline is an error. Statistics send
  // nothing, so EFBIG on trans_table still gives 16, while statistics that are read but malformed
  // fail the gather.
  const Case cases[] = {
      {"unreadable current frequency", {}, {}, {{d0 + "cpuinfo_cur_freq", EACCES}}, nullptr, 15},
      {"two blanks between governors",
       {{kCPU + "cpu0/cpufreq/scaling_available_governors", "performance  powersave\n"}},
       {},
       {},
       nullptr,
       17},
      {"offline cpus dropped",
       {{kCPU + "offline", "1-3\n"}, {kCPU + "cpu2/online", "1\n"}},
       {},
       {},
       nullptr,
       8},
      {"no cpufreq directories", {}, {kCPU + "cpu0/cpufreq", kCPU + "cpu1/cpufreq"}, {}, nullptr, 0},
      {"missing setspeed",
       {},
       {kCPU + "cpu1/cpufreq/scaling_setspeed"},
       {},
       "open /sys/devices/system/cpu/cpu1/cpufreq/scaling_setspeed: No such file or directory",
       0},
      {"no offline file",
       {},
       {kCPU + "offline"},
       {},
       "open /sys/devices/system/cpu/offline: No such file or directory",
       0},
      {"malformed offline list", {{kCPU + "offline", "1-2-3\n"}}, {}, {}, "invalid cpu range: 1-2-3", 0},
      {"every cpu offline",
       {{kCPU + "offline", "0-1\n"}},
       {},
       {},
       "could not find any cpufreq files: file does not exist",
       0},
      {"unparsable number",
       {{kCPU + "cpu0/cpufreq/scaling_min_freq", "fast\n"}},
       {},
       {},
       "parsing \"fast\": invalid syntax",
       0},
      {"number file read error",
       {},
       {},
       {{d0 + "scaling_max_freq", EIO}},
       "open /sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq: Input/output error",
       0},
      {"malformed statistics",
       {{kCPU + "cpu0/cpufreq/stats/time_in_state", "1 2 3\n"}},
       {},
       {},
       "malformed time_in_state line \"1 2 3\"",
       0},
      {"unreadable statistics left out", {}, {}, {{d0 + "stats/trans_table", EFBIG}}, nullptr, 16},
  };
  for (const auto& c : cases) {
    FixtureTree tree(Machine());
    // Adding a path the tree already has replaces its text. The tree is built anew for each case,
    // so edits do not carry over.
    for (const auto& e : c.add) tree.Add(e);
    for (const auto& r : c.remove) tree.Remove(r);
    auto faulty = std::make_shared<testing::FaultyFileSystem>(tree.fs());
    for (const auto& [path, err] : c.fail_reads) faulty->FailRead(path, err);
    auto col = BuildCpufreq(faulty);
    // The factory must succeed even in the failing cases, as it needs only the /sys root; the
    // error has to come from Update.
    ASSERT_THAT(col, IsOk()) << c.what;
    RecordingChannel ch;
    auto status = (*col)->Update(ch);
    if (c.error) {
      EXPECT_THAT(status, HasError(c.error)) << c.what;
      // A failure on cpu1, as with the missing setspeed, must hold back cpu0's samples too, so
      // reading has to finish before sending starts.
      EXPECT_TRUE(ch.metrics().empty()) << c.what;
    } else {
      EXPECT_THAT(status, IsOk()) << c.what;
      EXPECT_EQ(ch.metrics().size(), c.samples) << c.what;
    }
  }
}

// Looks at which samples lie behind the counts 17 and 15 above, with both changes applied at once.
TEST(CPUFreqCollector, EmptyGovernorLabelAndNoCurrentFrequency) {
  FixtureTree tree(Machine());
  tree.Add({kCPU + "cpu0/cpufreq/scaling_available_governors", "performance  powersave\n"});
  auto faulty = std::make_shared<testing::FaultyFileSystem>(tree.fs());
  faulty->FailRead("/" + kCPU + "cpu0/cpufreq/cpuinfo_cur_freq", EACCES);
  auto col = BuildCpufreq(faulty);
  ASSERT_THAT(col, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*col)->Update(ch), IsOk());
  // The empty string between the two blanks counts as a governor name, and gets 0 because
  // powersave is the active one.
  EXPECT_EQ(ch.Value("node_cpu_scaling_governor", {"0", ""}), 0);
  EXPECT_EQ(ch.Value("node_cpu_frequency_hertz", {"0"}), std::nullopt);
  EXPECT_EQ(ch.Value("node_cpu_frequency_min_hertz", {"0"}), 8e8);
}

// Blanks alone separate governor names, so "x\ny" stays one name. Only the final line feed is
// trimmed from scaling_governor, which lets that name match and get 1.
TEST(CPUFreqCollector, HostileGovernorNamesReachTheExpositionSafely) {
  FixtureTree tree(Machine());
  tree.Add({kCPU + "cpu0/cpufreq/scaling_available_governors", "perf\"or\\mance bad\xff\xfe x\ny\n"});
  tree.Add({kCPU + "cpu0/cpufreq/scaling_governor", "x\ny\n"});
  auto col = BuildCpufreq(tree.fs());
  ASSERT_THAT(col, IsOk());
  prom::Registry reg;
  ASSERT_THAT(reg.Register(std::make_shared<NodeCollector>(
                  std::map<std::string, std::shared_ptr<Collector>>{{"cpufreq", *col}},
                  std::make_shared<log::NullLogger>())),
              IsOk());
  auto r = reg.Gather();
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  const std::string text = prom::FormatText(r.families);
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "node_cpu_scaling_governor{cpu=\"0\",governor=\"perf\\\"or\\\\mance\"} 0\n"));
  // The two bytes ff fe are not valid UTF-8 and together become a single U+FFFD, encoded as ef bf
  // bd.
  EXPECT_THAT(text, ::testing::HasSubstr("governor=\"bad\xEF\xBF\xBD\"} 0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("governor=\"x\\ny\"} 1\n"));
  EXPECT_TRUE(testing::PromtoolAccepts(text));
}

// An empty tree has no /sys, so the failure comes from the factory, before there is a collector to
// update.
TEST(CPUFreqCollector, FactoryNeedsTheSysRoot) {
  FixtureTree empty;
  EXPECT_THAT(
      BuildCpufreq(empty.fs()),
      HasError("failed to open sysfs: could not read \"/sys\": stat /sys: No such file or directory"));
}

}  // namespace
}  // namespace zavo::collector
