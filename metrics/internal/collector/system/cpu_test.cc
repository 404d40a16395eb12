/*
 * Runs the "cpu" collector against small fixture trees that stand in for /proc and /sys, and
 * checks the samples it sends, the errors it returns and the messages it logs. One test feeds text
 * straight to ParseProcStatCPUs. The others build a collector through the factory and call Update
 * with a RecordingChannel, then look series up by name and labels. The isolated list is read when
 * the collector is built, while /proc/stat is read on every Update, so a test that rewrites the
 * stat file between updates exercises the values the collector remembers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "metrics/internal/collector/system/cpu.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using testing::FixtureEntry;
using testing::FixtureTree;
using testing::RecordingChannel;

// The times are in ticks of 1/100 s, so cpu1's user figure of 200 must come out as 2 seconds. cpu0
// has all ten numbers, with guest times 7 and 3, and cpu1 stops after softirq, which covers the
// filling of missing fields. The lines from intr on give no samples, but their numbers must still
// parse.
const char kStat[] =
    "cpu  300 20 100 2000 10 0 5 0 0 0\n"
    "cpu0 100 10 50 1000 5 0 2 0 7 3\n"
    "cpu1 200 10 50 1000 5 0 3\n"
    "intr 12345 0 1 2\n"
    "ctxt 999\n"
    "btime 1700000000\n"
    "processes 42\n"
    "procs_running 1\n"
    "procs_blocked 0\n"
    "softirq 10 1 2 3\n";

// Both CPUs report package 0 and core 0, yet their throttle counts differ (4 and 9 against 100 and
// 100), so a test can tell whose count was sent for the shared core and package. There is no
// isolated file here; tests that need one add it before building the collector.
std::vector<FixtureEntry> MachineWithTwoCPUs() {
  const std::string c = "sys/devices/system/cpu/";
  return {
      {"proc/stat", kStat},
      {c + "cpu0/topology/physical_package_id", "0\n"},
      {c + "cpu0/topology/core_id", "0\n"},
      {c + "cpu0/thermal_throttle/core_throttle_count", "4\n"},
      {c + "cpu0/thermal_throttle/package_throttle_count", "9\n"},
      {c + "cpu0/online", "1\n"},
      // cpu1 is the second hardware thread of the same core
      {c + "cpu1/topology/physical_package_id", "0\n"},
      {c + "cpu1/topology/core_id", "0\n"},
      {c + "cpu1/thermal_throttle/core_throttle_count", "100\n"},
      {c + "cpu1/thermal_throttle/package_throttle_count", "100\n"},
      {c + "cpu1/online", "0\n"},
  };
}

// Keeps the logger beside the collector so that a test can read what was logged during both
// construction and updates.
struct Built {
  std::shared_ptr<log::MemoryLogger> log = std::make_shared<log::MemoryLogger>(log::Level::kDebug);
  // Starts as an error, so a Built whose factory has not run cannot pass for a success.
  Result<std::shared_ptr<Collector>> collector = Fail("unset");
};

// Everything the factory reads must already be in the file system at this call. Files read by
// Update may still be changed or made to fail afterwards.
Built Build(std::shared_ptr<FileSystem> fs) {
  Built b;
  b.collector = NewCPUCollector(CollectorEnv{b.log, std::move(fs)});
  return b;
}

TEST(CPUStatParse, ReadsPerCPULinesAndRefusesBadNumbers) {
  auto ok = ParseProcStatCPUs(kStat);
  ASSERT_THAT(ok, IsOk());
  // Two entries, not three: the "cpu" line with the totals is checked for valid numbers but gets
  // no entry.
  ASSERT_EQ(ok->size(), 2u);
  // Exact comparison of doubles works because the parse divides whole ticks by 100, and one
  // correctly rounded division gives the same double as the literal. Multiplying by 0.01 could
  // differ in the last bit.
  EXPECT_EQ(ok->at(0), (CPUTimes{1, 0.1, 0.5, 10, 0.05, 0, 0.02, 0, 0.07, 0.03}));
  EXPECT_EQ(ok->at(1), (CPUTimes{2, 0.1, 0.5, 10, 0.05, 0, 0.03, 0, 0, 0}));  // missing trailing fields are 0

  // Each message quotes the line, its first word and the field that failed. The third text opens
  // with a good cpu0 line and is refused all the same, so a bad ctxt line costs the caller the CPU
  // times too.
  const std::pair<const char*, const char*> bad[] = {
      {"cpu0 1 x 3\n", "couldn't parse \"cpu0 1 x 3\" (cpu0): parsing \"x\": invalid syntax"},
      {"cpu  1 -2\n", "couldn't parse \"cpu  1 -2\" (cpu): parsing \"-2\": invalid syntax"},
      {"cpu0 1 2\nctxt abc\n", "couldn't parse \"ctxt abc\" (ctxt): parsing \"abc\": invalid syntax"},
      {"intr 1 2 z\n", "couldn't parse \"intr 1 2 z\" (intr): parsing \"z\": invalid syntax"},
  };
  for (const auto& [text, err] : bad) EXPECT_THAT(ParseProcStatCPUs(text), HasError(err)) << text;
  EXPECT_THAT(ParseProcStatCPUs("page 1 x\ncpu0 1\n"), IsOk());  // lines it does not interpret are skipped

  // Lines of every form the numbers take: each CPU's times as read field by field.
  const std::pair<const char*, CPUTimes> good[] = {
      {"cpu0\t100  200 \n", {1, 2}},
      {"cpu0 00000000000000000100 9999999999999999999\n", {1, 99999999999999999.99}},  // 20 and 19 digits
      {"cpu0 1 2 3 4 5 6 7 8 9 10 11 12\n", {0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07, 0.08, 0.09, 0.1}},
      {"cpu0\n", {}},
      {"cpu007 300\n", {3}},
  };
  // Only the times are compared, not the CPU number, which lets "cpu007" sit in the same table.
  // Fields past the tenth are dropped (11 and 12 above), leading zeros do not count as overflow,
  // and a line with no numbers gives ten zeros.
  for (const auto& [text, want] : good) {
    auto got = ParseProcStatCPUs(text);
    ASSERT_THAT(got, IsOk()) << text;
    ASSERT_EQ(got->size(), 1u) << text;
    EXPECT_EQ(got->begin()->second, want) << text;
  }
  // Digits followed by other characters are refused as a whole; the 2 is not taken from "2x".
  EXPECT_THAT(ParseProcStatCPUs("cpu0 1 2x\n"),
              HasError("couldn't parse \"cpu0 1 2x\" (cpu0): parsing \"2x\": invalid syntax"));
  // This number is 2^64, one more than a uint64_t can hold. It must be reported as out of range
  // and not wrap to 0.
  EXPECT_THAT(
      ParseProcStatCPUs("cpu0 18446744073709551616\n"),
      HasError("couldn't parse \"cpu0 18446744073709551616\" (cpu0): parsing \"18446744073709551616\": "
               "value out of range"));
  // A name that begins with "cpu" but goes on with letters is skipped, so its "x" does no harm.
  EXPECT_THAT(ParseProcStatCPUs("cpuinfo 1 x\n"), IsOk());  // not a cpu line of the kernel
}

TEST(CPUCollector, FirstGatherOnTwoCPUs) {
  FixtureTree tree(MachineWithTwoCPUs());
  auto b = Build(tree.fs());
  ASSERT_THAT(b.collector, IsOk());
  RecordingChannel ch;
  ASSERT_THAT((*b.collector)->Update(ch), IsOk());

  struct Want {
    const char* name;
    std::vector<std::string> labels;
    double value;
  };
  const Want wants[] = {
      {"node_cpu_seconds_total", {"0", "user"}, 1},
      {"node_cpu_seconds_total", {"0", "nice"}, 0.1},
      {"node_cpu_seconds_total", {"0", "system"}, 0.5},
      {"node_cpu_seconds_total", {"0", "idle"}, 10},
      {"node_cpu_seconds_total", {"0", "iowait"}, 0.05},
      {"node_cpu_seconds_total", {"0", "irq"}, 0},
      {"node_cpu_seconds_total", {"0", "softirq"}, 0.02},
      {"node_cpu_seconds_total", {"0", "steal"}, 0},
      {"node_cpu_seconds_total", {"1", "user"}, 2},
      {"node_cpu_guest_seconds_total", {"0", "user"}, 0.07},
      {"node_cpu_guest_seconds_total", {"0", "nice"}, 0.03},
      {"node_cpu_package_throttles_total", {"0"}, 9},
      {"node_cpu_core_throttles_total", {"0", "0"}, 4},
      {"node_cpu_online", {"0"}, 1},
      {"node_cpu_online", {"1"}, 0},
  };
  // A series that was not sent has no value and so fails the comparison, also where the wanted
  // value is 0.
  for (const auto& w : wants) EXPECT_EQ(ch.Value(w.name, w.labels), w.value) << w.name << " " << w.labels[0];
  // Two CPUs with eight modes each. The guest times below are two per CPU, sent for cpu1 as well
  // although its line has no guest fields.
  EXPECT_EQ(ch.Named("node_cpu_seconds_total").size(), 16u);
  EXPECT_EQ(ch.Named("node_cpu_guest_seconds_total").size(), 4u);
  // cpu1 reports 100 for the same core, but the 4 of cpu0 is what was sent: the first CPU seen
  // stands for the core, and the counts are not added up.
  EXPECT_EQ(ch.Named("node_cpu_core_throttles_total").size(), 1u);  // one series for the shared core
  EXPECT_EQ(ch.Named("node_cpu_package_throttles_total").size(), 1u);
  EXPECT_TRUE(ch.Named("node_cpu_isolated").empty());  // no isolated file
  // A missing isolated file is logged and does not stop the collector from being built.
  EXPECT_TRUE(b.log->Contains("Could not open isolated file"));

  const auto m = ch.Named("node_cpu_seconds_total").front();
  EXPECT_EQ(m.type, prom::ValueType::kCounter);
  EXPECT_EQ(m.desc->help(), "Seconds the CPUs spent in each mode.");
  EXPECT_EQ(ch.Named("node_cpu_online").front().type, prom::ValueType::kGauge);
  EXPECT_EQ(ch.Named("node_cpu_online").front().desc->help(), "CPUs that are online and being scheduled.");
  EXPECT_EQ(ch.Named("node_cpu_core_throttles_total").front().desc->variable_labels(),
            (std::vector<std::string>{"package", "core"}));
}

// Lists that parse are sent as one sample of value 1 per CPU. The CPUs listed need not exist in
// the tree: 2, 3 and 6 have no directory here.
TEST(CPUCollector, IsolatedList) {
  struct Case {
    const char* content;
    std::vector<std::string> cpus;
    const char* factory_error;
  };
  // A null factory_error means that construction must succeed. In "5-4,,1" the reversed range and
  // the empty part add nothing, which leaves CPU 1. 70000 is refused because CPU numbers are held
  // in 16 bits, with 65535 as the largest.
  const Case cases[] = {
      {"2-3,6\n", {"2", "3", "6"}, nullptr},
      {"\n", {}, nullptr},
      {"5-4,,1\n", {"1"}, nullptr},
      {"1-2-3\n", {}, "Unable to get isolated cpus: invalid cpu range: 1-2-3"},
      {"a-3\n", {}, "Unable to get isolated cpus: invalid cpu start range: parsing \"a\": invalid syntax"},
      {"1-b\n", {}, "Unable to get isolated cpus: invalid cpu end range: parsing \"b\": invalid syntax"},
      {"70000\n", {}, "Unable to get isolated cpus: parsing \"70000\": value out of range"},
  };
  for (const auto& c : cases) {
    auto entries = MachineWithTwoCPUs();
    entries.push_back({"sys/devices/system/cpu/isolated", c.content});
    FixtureTree tree(entries);
    auto b = Build(tree.fs());
    // A malformed list is reported by the factory, so there is no collector to update in these
    // cases.
    if (c.factory_error) {
      EXPECT_THAT(b.collector, HasError(c.factory_error)) << c.content;
      continue;
    }
    ASSERT_THAT(b.collector, IsOk());
    RecordingChannel ch;
    ASSERT_THAT((*b.collector)->Update(ch), IsOk());
    std::vector<std::string> got;
    for (const auto& m : ch.Named("node_cpu_isolated")) {
      EXPECT_EQ(m.value, 1);
      got.emplace_back(m.label_values[0]);
    }
    // Compares the order as well as the members: the samples follow the list.
    EXPECT_EQ(got, c.cpus) << c.content;
  }
}

TEST(CPUCollector, FactoryErrors) {
  FixtureTree tree(MachineWithTwoCPUs());
  auto faulty = std::make_shared<testing::FaultyFileSystem>(tree.fs());
  // Only a missing isolated file is tolerated. One that exists but cannot be read makes the
  // factory fail.
  faulty->FailRead("/sys/devices/system/cpu/isolated", EACCES);
  EXPECT_THAT(
      Build(faulty).collector,
      HasError("Unable to get isolated cpus: open /sys/devices/system/cpu/isolated: Permission denied"));
  // Both /proc and /sys are missing, and the error names /proc because procfs is opened first.
  FixtureTree empty;
  EXPECT_THAT(
      Build(empty.fs()).collector,
      HasError("failed to open procfs: could not read \"/proc\": stat /proc: No such file or directory"));
  FixtureTree noSys(std::vector<FixtureEntry>{{"proc/stat", kStat}});
  EXPECT_THAT(
      Build(noSys.fs()).collector,
      HasError("failed to open sysfs: could not read \"/sys\": stat /sys: No such file or directory"));
}

TEST(CPUCollector, UpdateFailuresAndMissingFiles) {
  {  // /proc/stat unreadable: failure, nothing sent
    FixtureTree tree(MachineWithTwoCPUs());
    auto faulty = std::make_shared<testing::FaultyFileSystem>(tree.fs());
    auto b = Build(faulty);
    ASSERT_THAT(b.collector, IsOk());
    // Set after Build, so that the failure is met by Update alone.
    faulty->FailRead("/proc/stat", EIO);
    RecordingChannel ch;
    EXPECT_THAT((*b.collector)->Update(ch), HasError("open /proc/stat: Input/output error"));
    EXPECT_TRUE(ch.metrics().empty());
  }
  {  // cpu0 without an online file: no online series at all; missing topology is logged and skipped
    auto entries = MachineWithTwoCPUs();
    FixtureTree tree(entries);
    tree.Remove("sys/devices/system/cpu/cpu0/online");
    // With this and the next removal neither CPU can give a core count: cpu1 has the count but no
    // core to label it with, and cpu0 has the core but no count.
    tree.Remove("sys/devices/system/cpu/cpu1/topology/core_id");
    tree.Remove("sys/devices/system/cpu/cpu0/thermal_throttle");
    auto b = Build(tree.fs());
    ASSERT_THAT(b.collector, IsOk());
    RecordingChannel ch;
    ASSERT_THAT((*b.collector)->Update(ch), IsOk());
    EXPECT_TRUE(ch.Named("node_cpu_online").empty());
    EXPECT_TRUE(ch.Named("node_cpu_core_throttles_total").empty());
    EXPECT_TRUE(b.log->Contains("CPU is missing core_throttle_count"));
    EXPECT_TRUE(b.log->Contains("CPU is missing package_throttle_count"));
    EXPECT_TRUE(b.log->Contains("CPU is missing core_id"));
  }
  {  // no CPU directories: only the times, and success
    FixtureTree tree(
        std::vector<FixtureEntry>{{"proc/stat", kStat}, {"sys/devices/system/cpu/possible", "0-1\n"}});
    auto b = Build(tree.fs());
    ASSERT_THAT(b.collector, IsOk());
    RecordingChannel ch;
    ASSERT_THAT((*b.collector)->Update(ch), IsOk());
    // Sixteen mode samples and four guest samples, and nothing else.
    EXPECT_EQ(ch.metrics().size(), 20u);
  }
}

// One collector lives through all the steps, so each step is judged against the values kept from
// the step before it.
TEST(CPUCollector, CountersNeverGoBackwards) {
  FixtureTree tree(MachineWithTwoCPUs());
  auto b = Build(tree.fs());
  ASSERT_THAT(b.collector, IsOk());
  struct Step {
    const char* stat;  // kernel ticks (1/100 s): user nice system idle
    double user, system, idle;
    const char* log;  // the one guard line expected, if any
  };
  // In the second step user falls from 500.00 to 499.99 and is held at 500.00. In the fourth, idle
  // reads 997.01, which is 2.99 s back and within the 3 s limit, so it is held while user still
  // advances to 500.60.
  const Step steps[] = {
      {"cpu0 50000 0 100 100000\n", 500.00, 1, 1000.0, nullptr},
      {"cpu0 49999 0 100 100000\n", 500.00, 1, 1000.0, "CPU User counter jumped backwards"},
      {"cpu0 50050 0 100 100000\n", 500.50, 1, 1000.0, nullptr},
      {"cpu0 50060 0 100 99701\n", 500.60, 1, 1000.0, "CPU Idle counter jumped backwards"},  // 2.99 s: held
      // 10 s back: a hotplug; every counter restarts from the kernel's figures, also the fallen user time
      {"cpu0 1000 0 50 99000\n", 10.0, 0.5, 990.0,
       "CPU Idle counter jumped backwards more than 3.000000 seconds, possible hotplug event, resetting CPU "
       "stats"},
  };
  for (const auto& s : steps) {
    tree.Add({"proc/stat", s.stat});
    // Remembers the length of the log, so that each step looks only at the messages its own update
    // added.
    const size_t before = b.log->entries().size();
    RecordingChannel ch;
    ASSERT_THAT((*b.collector)->Update(ch), IsOk());
    EXPECT_EQ(ch.Value("node_cpu_seconds_total", {"0", "user"}), s.user) << s.stat;
    EXPECT_EQ(ch.Value("node_cpu_seconds_total", {"0", "system"}), s.system) << s.stat;
    EXPECT_EQ(ch.Value("node_cpu_seconds_total", {"0", "idle"}), s.idle) << s.stat;
    std::vector<std::string> logged;
    const auto entries = b.log->entries();
    for (size_t i = before; i < entries.size(); ++i) {
      if (!entries[i].message.starts_with("CPU ") || entries[i].message.starts_with("CPU is missing"))
        continue;
      logged.push_back(entries[i].message);
      EXPECT_EQ(entries[i].fields.at(0).key, "cpu");
      EXPECT_EQ(entries[i].fields.at(1).key, "old_value");
      EXPECT_EQ(entries[i].fields.at(2).key, "new_value");
    }
    if (s.log) {
      // The list must match exactly. In the last step user falls too, from 500.60 to 10.00, but
      // only the idle reset may be logged.
      EXPECT_EQ(logged, std::vector<std::string>{s.log}) << s.stat;
    } else {
      EXPECT_TRUE(logged.empty()) << s.stat;
    }
  }
}

// A CPU that is missing from one reading loses its remembered times. Had they been kept, the last
// reading would show user held at 5, since idle is only 1 s back and would not trigger a reset.
TEST(CPUCollector, DisappearingCPUStartsAfresh) {
  FixtureTree tree(MachineWithTwoCPUs());
  auto b = Build(tree.fs());
  ASSERT_THAT(b.collector, IsOk());
  auto cpu1User = [&](const std::string& stat) {
    tree.Add({"proc/stat", stat});
    RecordingChannel ch;
    EXPECT_THAT((*b.collector)->Update(ch), IsOk());
    return ch.Value("node_cpu_seconds_total", {"1", "user"});
  };
  EXPECT_EQ(cpu1User("cpu0 100 0 0 1000\ncpu1 500 0 0 1000\n"), 5);
  EXPECT_EQ(cpu1User("cpu0 100 0 0 1000\n"), std::nullopt);
  // Back with lower figures: no guard against the old values, it starts from the fresh ones.
  EXPECT_EQ(cpu1User("cpu0 100 0 0 1000\ncpu1 100 0 0 900\n"), 1);
}

TEST(CPUCollector, SharedByOverlappingGathers) {
  // One collector object updated from several gathers at once, as overlapping scheduled pushes do: every
  // gather sends a complete set of counters (run under ThreadSanitizer as well).
  FixtureTree tree(MachineWithTwoCPUs());
  auto b = Build(tree.fs());
  ASSERT_THAT(b.collector, IsOk());
  // The threads only count failures, and the single check is made after they have all been joined.
  std::atomic<int> incomplete{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        RecordingChannel ch;
        // The stat file never changes here, so every gather must see all 16 samples and exactly 2
        // seconds of user time for cpu1.
        if (!(*b.collector)->Update(ch) || ch.Named("node_cpu_seconds_total").size() != 16 ||
            ch.Value("node_cpu_seconds_total", {"1", "user"}) != 2) {
          ++incomplete;
        }
      }
    });
  }
  // The threads use the collector and the counter by reference, so they must end before those go
  // out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(incomplete.load(), 0);
}

}  // namespace
}  // namespace zavo::collector
