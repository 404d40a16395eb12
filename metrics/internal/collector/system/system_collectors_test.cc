// The memory, load, entropy, file-handle, kernel-statistics, pressure, scheduler and SELinux collectors on
// fixture trees: names, help texts, types, labels and values; failures, no-data outcomes and what stays
// sent when an Update fails part-way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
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
#include "platform/base/text.h"
#include "platform/prom/model.h"
#include "testing/matchers.h"

namespace zavo::collector {
namespace {

using ::testing::ElementsAre;
using testing::FaultyFileSystem;
using testing::FixtureTree;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Entries = std::vector<testing::FixtureEntry>;

// One sample as the tests compare it.
struct Sample {
  std::string name;
  prom::ValueType type;
  std::string help;
  std::vector<std::string> labels;  // "name=value"
  // The defaulted comparison takes this field exactly, with no tolerance, so an expected value has
  // to be the very double the collector computes. A NaN would not even equal itself.
  double value;
  friend bool operator==(const Sample&, const Sample&) = default;
  // googletest finds this by argument-dependent lookup and uses it to describe a mismatch. Without
  // it a failed comparison would show the samples as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Sample& s) {
    os << s.name << "{";
    for (const auto& l : s.labels) os << l << ",";
    return os << "} " << s.value << " (" << prom::TypeWord(s.type) << ", \"" << s.help << "\")";
  }
};

// The parameters put the value before the labels so that the labels can default to none, while the
// braces follow the field order of Sample, where labels come first. Keep both orders in mind when
// adding a field.
Sample Gauge(std::string name, std::string help, double value, std::vector<std::string> labels = {}) {
  return {std::move(name), prom::ValueType::kGauge, std::move(help), std::move(labels), value};
}
Sample Counter(std::string name, std::string help, double value, std::vector<std::string> labels = {}) {
  return {std::move(name), prom::ValueType::kCounter, std::move(help), std::move(labels), value};
}

// Flattens what a collector sent into comparable samples, in sending order, so ElementsAre and
// plain equality on the result also check the order. Name, help and label names come from the
// descriptor that went with each metric. The strings are owned copies, because the result outlives
// the channel that Update keeps on its stack.
std::vector<Sample> Samples(const testing::RecordingChannel& ch) {
  std::vector<Sample> out;
  for (const auto& m : ch.metrics()) {
    Sample s{m.desc->name(), m.type, m.desc->help(), {}, m.value};
    // Label values carry no names of their own; position i in the metric belongs to position i in
    // the descriptor. A per-CPU metric with the variable label "cpu" and the value "0" becomes
    // "cpu=0".
    for (size_t i = 0; i < m.label_values.size(); ++i)
      s.labels.push_back(m.desc->variable_labels()[i] + "=" + std::string(m.label_values[i]));
    out.push_back(std::move(s));
  }
  return out;
}

// A collector built by its factory on a file system, with a logger that keeps every line.
struct Outcome {
  Status status;
  // Filled on failure too: whatever was sent before the error is here, which is how the tests
  // check partial output.
  std::vector<Sample> samples;
};

class CollectorTest : public ::testing::Test {
 protected:
  // Hands out the logger that logger_ points to at the moment of the call. A test that swaps
  // logger_ must do so before it builds the collector, or the collector goes on writing to the old
  // one.
  CollectorEnv Env(std::shared_ptr<FileSystem> fs) { return CollectorEnv{logger_, std::move(fs)}; }

  std::shared_ptr<Collector> Build(const Factory& factory, std::shared_ptr<FileSystem> fs) {
    auto c = factory(Env(std::move(fs)));
    // This is EXPECT and not ASSERT because a fatal assertion returns without a value and so
    // cannot be used in a function that returns one. The test is marked as failed and the caller
    // gets null.
    EXPECT_THAT(c, IsOk());
    return c ? *c : nullptr;
  }

  Outcome Update(Collector& c) {
    // A new channel for each call keeps the samples of one gather apart from those of the next,
    // which matters to tests that update the same collector repeatedly.
    testing::RecordingChannel ch;
    Status st = c.Update(ch);
    return {std::move(st), Samples(ch)};
  }

  Outcome BuildAndUpdate(const Factory& factory, std::shared_ptr<FileSystem> fs) {
    auto c = Build(factory, std::move(fs));
    // A failed factory becomes a failed status with no samples, so the caller's own checks report
    // it and a null collector is not dereferenced.
    if (!c) return {Fail("not built"), {}};
    return Update(*c);
  }

  // The messages logged at debug level, with their attributes as "key=value".
  std::vector<std::string> DebugLines() const {
    std::vector<std::string> out;
    for (const auto& e : logger_->entries()) {
      // Other levels are dropped, so a warning or error line never shows up in these results. The
      // fields follow in the order the collector gave them, for example "return load index=0
      // load=0.5".
      if (e.level != log::Level::kDebug) continue;
      std::string line = e.message;
      for (const auto& f : e.fields) line += " " + f.key + "=" + f.value;
      out.push_back(line);
    }
    return out;
  }

  // Shared by the fixture and the collectors it builds, and it gathers lines until it is replaced.
  // googletest makes a new fixture object for each test, so a test starts with an empty log, but
  // the cases of a loop inside one test share it.
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
};

// True only for a failure that carries the no-data error; success and ordinary failures both give
// false. The status is tested first because an error may be read only when there is no value.
bool IsNoData(const Status& st) { return !st.has_value() && IsNoDataError(st.error()); }

// ---- factories that open the proc root ----

TEST_F(CollectorTest, FactoriesThatOpenTheProcRootFailWhenItIsMissingOrNotADirectory) {
  const Factory factories[] = {NewMeminfoCollector, NewEntropyCollector, NewStatCollector,
                               NewPressureStatsCollector, NewSchedstatCollector};
  // The tree has content but nothing under proc, so the mount point itself does not exist. The
  // second tree has proc as a regular file, which reaches the other error: the path exists but is
  // not a directory.
  FixtureTree missing(Entries{{"sys/x", "1"}});
  FixtureTree file(Entries{{"proc", "not a directory"}});
  for (const auto& factory : factories) {
    auto a = factory(Env(missing.fs()));
    // Fatal, because the lines below read the error, which exists only in a failed result.
    ASSERT_FALSE(a.has_value());
    EXPECT_THAT(a, HasErrorContaining("failed to open procfs: could not read \"/proc\": "));
    ASSERT_NE(a.error().cause(), nullptr);  // the reader's error stays reachable
    // The errno of the failed lookup must survive the "failed to open procfs" wrapping, so that
    // callers can tell a missing mount from other failures without parsing text.
    EXPECT_EQ(a.error().errnum(), ENOENT);
    EXPECT_THAT(factory(Env(file.fs())),
                HasError("failed to open procfs: mount point \"/proc\" is not a directory"));
  }
  // The others never fail, whatever the tree holds.
  for (const auto& factory : {Factory(NewLoadavgCollector), Factory(NewFileFDStatCollector),
                              Factory(NewSelinuxCollector), Factory(NewvmStatCollector)})
    EXPECT_THAT(factory(Env(missing.fs())), IsOk());
}

TEST_F(CollectorTest, EveryCollectorIsRegisteredEnabledWithAFactory) {
  std::map<std::string, KnownCollector> known;
  for (const auto& k : CollectorRegistry::Default().Known()) known[k.name] = k;
  for (const char* name :
       {"meminfo", "loadavg", "entropy", "filefd", "stat", "vmstat", "pressure", "schedstat", "selinux"}) {
    // Must stop the test when the name is absent: operator[] below would otherwise insert a
    // default entry and the test would go on to examine that.
    ASSERT_EQ(known.count(name), 1u) << name;
    EXPECT_TRUE(known[name].enabled_by_default) << name;
    EXPECT_TRUE(known[name].has_factory) << name;
  }
}

// ---- meminfo ----

constexpr const char* kMeminfoFile =
    "MemTotal:       1024 kB\n"
    "MemFree:         512 kB\n"
    "Zswap:             7 kB\n"
    "HugePages_Total:       8\n"
    "Hugepagesize:       2048 kB\n";

// A line with the unit kB is multiplied by 1024 and gets the suffix _bytes: 1024 kB gives
// MemTotal_bytes 1048576, and 2048 kB gives Hugepagesize_bytes 2097152. HugePages_Total has no
// unit, so it keeps its name and its value 8. Zswap is well formed but not a known field and
// yields neither a sample nor an error. The samples are compared without regard to order.
TEST_F(CollectorTest, MeminfoSendsOneGaugePerKnownLine) {
  FixtureTree tree(Entries{{"proc/meminfo", kMeminfoFile}});
  auto run = BuildAndUpdate(NewMeminfoCollector, tree.fs());
  ASSERT_THAT(run.status, IsOk());
  EXPECT_THAT(
      run.samples,
      UnorderedElementsAre(
          Gauge("node_memory_MemTotal_bytes", "Memory information field MemTotal_bytes.", 1048576),
          Gauge("node_memory_MemFree_bytes", "Memory information field MemFree_bytes.", 524288),
          Gauge("node_memory_HugePages_Total", "Memory information field HugePages_Total.", 8),
          Gauge("node_memory_Hugepagesize_bytes", "Memory information field Hugepagesize_bytes.", 2097152)));
  // A single debug line carries the whole set, sorted by name in byte order. That puts
  // HugePages_Total before Hugepagesize_bytes, since an upper-case P sorts before a lower-case p.
  EXPECT_THAT(DebugLines(), ElementsAre("Set node_mem memInfo=HugePages_Total=8 Hugepagesize_bytes=2097152 "
                                        "MemFree_bytes=524288 MemTotal_bytes=1048576"));
}

// The whole file has to parse before anything is sent. In the unit case the MemTotal line is good
// and comes first, yet no sample may appear, because the MemFree line after it has a unit that is
// not supported.
TEST_F(CollectorTest, MeminfoFailuresSendNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // absent: no file
    int errnum;                          // injected read failure
    std::string error;
  };
  const Case cases[] = {
      {"unit MB", "MemTotal: 1024 kB\nMemFree: 1 MB\n", 0,
       "couldn't get meminfo: Failed to get memory info: malformed meminfo line \"MemFree: 1 MB\": "
       "unsupported unit"},
      {"missing file", std::nullopt, 0,
       "couldn't get meminfo: Failed to get memory info: open /proc/meminfo: No such file or directory"},
      {"unreadable", kMeminfoFile, EACCES,
       "couldn't get meminfo: Failed to get memory info: open /proc/meminfo: Permission denied"},
  };
  for (const auto& c : cases) {
    // The entry under proc makes the mount point exist, so the factory succeeds even in the case
    // without a meminfo file and the error comes from Update, where the case expects it.
    FixtureTree tree(Entries{{"proc/self", "", false, true}});
    if (c.content) tree.Add({"proc/meminfo", *c.content});
    auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
    // Zero means that no failure is injected. The fault is set by absolute path, with a leading
    // slash, while the fixture tree names its entries without one.
    if (c.errnum) fs->FailRead("/proc/meminfo", c.errnum);
    auto run = BuildAndUpdate(NewMeminfoCollector, fs);
    EXPECT_THAT(run.status, HasError(c.error)) << c.what;
    EXPECT_FALSE(IsNoData(run.status)) << c.what;
    ASSERT_FALSE(run.status.has_value());
    EXPECT_NE(run.status.error().cause(), nullptr) << c.what;  // wrapped
    EXPECT_THAT(run.samples, IsEmpty()) << c.what;
  }
}

// ---- loadavg ----

TEST_F(CollectorTest, LoadavgSendsThreeGaugesAndLogsEach) {
  // The first three fields become the 1, 5 and 15 minute gauges, in that order. The process counts
  // and the last process id that follow are not exported.
  FixtureTree tree(Entries{{"proc/loadavg", "0.50 0.40 0.30 1/123 456\n"}});
  auto run = BuildAndUpdate(NewLoadavgCollector, tree.fs());
  ASSERT_THAT(run.status, IsOk());
  EXPECT_THAT(run.samples, ElementsAre(Gauge("node_load1", "1m load average.", 0.5),
                                       Gauge("node_load5", "5m load average.", 0.4),
                                       Gauge("node_load15", "15m load average.", 0.3)));
  EXPECT_THAT(DebugLines(), ElementsAre("return load index=0 load=0.5", "return load index=1 load=0.4",
                                        "return load index=2 load=0.3"));
}

TEST_F(CollectorTest, LoadavgFailuresSendNothing) {
  struct Case {
    std::optional<std::string> content;
    std::string error;
  };
  // Too few fields, a field that is not a number, and no file. In the second case 0.5 is valid and
  // stands before the bad field, but it must not be sent: the three loads are parsed before the
  // first gauge goes out.
  const Case cases[] = {
      {"0.50 0.40\n", "couldn't get load: unexpected content in /proc/loadavg"},
      {"0.5 x 0.3 1/2 3\n", "couldn't get load: could not parse load 'x': parsing \"x\": invalid syntax"},
      {std::nullopt, "couldn't get load: open /proc/loadavg: No such file or directory"},
  };
  for (const auto& c : cases) {
    FixtureTree tree(Entries{{"proc/self", "", false, true}});
    if (c.content) tree.Add({"proc/loadavg", *c.content});
    auto run = BuildAndUpdate(NewLoadavgCollector, tree.fs());
    EXPECT_THAT(run.status, HasError(c.error));
    EXPECT_THAT(run.samples, IsEmpty());
  }
}

// ---- entropy ----

TEST_F(CollectorTest, EntropyCases) {
  // Relative to the fixture root. The loop adds the leading slash when it injects a read failure,
  // because the file system is asked for absolute paths.
  const std::string dir = "proc/sys/kernel/random/";
  const Sample avail = Gauge("node_entropy_available_bits", "Bits of available entropy.", 256);
  const Sample pool = Gauge("node_entropy_pool_size_bits", "Bits of entropy pool.", 4096);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    // File name to the errno its read fails with. The file can exist with good content and still
    // be listed here.
    std::map<std::string, int> failures;
    // Absent means that Update must succeed. The expected samples are compared in both cases,
    // since a failing Update may already have sent some.
    std::optional<std::string> error;
    std::vector<Sample> want;
  };
  // A complete directory. Only the first two files end up as samples; the other three are there
  // because the collector reads and parses them too. The two helpers below work on a copy, so each
  // case departs from this set by one file.
  const std::map<std::string, std::string> all = {{"entropy_avail", "256\n"},
                                                  {"poolsize", "4096\n"},
                                                  {"urandom_min_reseed_secs", "60\n"},
                                                  {"write_wakeup_threshold", "896\n"},
                                                  {"read_wakeup_threshold", "64\n"}};
  auto without = [&](const std::string& name) {
    auto m = all;
    m.erase(name);
    return m;
  };
  auto with = [&](const std::string& name, const std::string& value) {
    auto m = all;
    m[name] = value;
    return m;
  };
  // The directory is read and parsed as a whole first, so one bad or unreadable file fails the
  // gather with no samples, even a file whose value is not exported. An absent file is no error at
  // that stage. The two exported values are checked one at a time afterwards: without poolsize the
  // available bits have already gone out, while without entropy_avail nothing has. Blanks around a
  // number, as in " 4096 ", are accepted.
  const Case cases[] = {
      {"all files", all, {}, std::nullopt, {avail, pool}},
      {"optional files absent",
       {{"entropy_avail", "256"}, {"poolsize", " 4096 "}},
       {},
       std::nullopt,
       {avail, pool}},
      {"no poolsize", without("poolsize"), {}, "couldn't get entropy poolsize", {avail}},
      {"no entropy_avail", without("entropy_avail"), {}, "couldn't get entropy_avail", {}},
      {"word in an unused file",
       with("urandom_min_reseed_secs", "soon\n"),
       {},
       "failed to get kernel random stats: read /proc/sys/kernel/random/urandom_min_reseed_secs: parsing "
       "\"soon\": invalid syntax",
       {}},
      {"negative value",
       with("entropy_avail", "-1"),
       {},
       "failed to get kernel random stats: read /proc/sys/kernel/random/entropy_avail: parsing \"-1\": "
       "invalid "
       "syntax",
       {}},
      {"unreadable file",
       all,
       {{"write_wakeup_threshold", EACCES}},
       "failed to get kernel random stats: open /proc/sys/kernel/random/write_wakeup_threshold: Permission "
       "denied",
       {}},
  };
  for (const auto& c : cases) {
    FixtureTree tree(Entries{{"proc/self", "", false, true}});
    for (const auto& [name, content] : c.files) tree.Add({dir + name, content});
    auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
    for (const auto& [name, e] : c.failures) fs->FailRead("/" + dir + name, e);
    auto run = BuildAndUpdate(NewEntropyCollector, fs);
    if (c.error) {
      EXPECT_THAT(run.status, HasError(*c.error)) << c.what;
    } else {
      EXPECT_THAT(run.status, IsOk()) << c.what;
    }
    EXPECT_EQ(run.samples, c.want) << c.what;
  }
}

// ---- filefd ----

TEST_F(CollectorTest, FileFDCases) {
  const Sample allocated = Gauge("node_filefd_allocated", "File descriptor statistics: allocated.", 928);
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> error;
    std::vector<Sample> want;
  };
  // The fields are separated by tabs: "928\t0\t99" gives allocated 928 and maximum 99, and the
  // middle field is not exported. The same numbers separated by spaces do not split into the
  // expected count, so the gather fails with no samples. A bad third field is noticed only after
  // allocated has been sent, hence the one sample next to an error.
  const Case cases[] = {
      {"928\t0\t99\n",
       std::nullopt,
       {allocated, Gauge("node_filefd_maximum", "File descriptor statistics: maximum.", 99)}},
      {"928 0 99\n", "couldn't get file-nr: unexpected number of file stats in \"/proc/sys/fs/file-nr\"", {}},
      {"928\t0\tmany\n", "invalid value many in file-nr: parsing \"many\": invalid syntax", {allocated}},
      {std::nullopt, "couldn't get file-nr: open /proc/sys/fs/file-nr: No such file or directory", {}},
  };
  for (const auto& c : cases) {
    FixtureTree tree(Entries{{"proc/self", "", false, true}});
    if (c.content) tree.Add({"proc/sys/fs/file-nr", *c.content});
    auto run = BuildAndUpdate(NewFileFDStatCollector, tree.fs());
    if (c.error) {
      EXPECT_THAT(run.status, HasError(*c.error));
    } else {
      EXPECT_THAT(run.status, IsOk());
    }
    EXPECT_EQ(run.samples, c.want);
  }
}

// ---- stat ----

constexpr const char* kStatFile =
    "cpu  25161 0 15211 690839 937 0 619 0 0 0\n"
    "cpu0 1896 0 1637 87913 18 0 336 0 0 0\n"
    "intr 464222 0 0 183 90\n"
    "ctxt 535427\n"
    "btime 1797319179\n"
    "processes 11501\n"
    "procs_running 2\n"
    "procs_blocked 1\n"
    "softirq 308558 0 35311 4 3712\n";

// The order is the collector's and not the file's: btime stands before processes in the file, but
// forks are sent before the boot time. For interrupts only the first number of the line, the total
// 464222, is used. The cpu and softirq lines produce no samples here.
TEST_F(CollectorTest, StatSendsSixMetricsInOrder) {
  FixtureTree tree(Entries{{"proc/stat", kStatFile}});
  auto run = BuildAndUpdate(NewStatCollector, tree.fs());
  ASSERT_THAT(run.status, IsOk());
  EXPECT_THAT(run.samples,
              ElementsAre(Counter("node_intr_total", "Total number of interrupts serviced.", 464222),
                          Counter("node_context_switches_total", "Total number of context switches.", 535427),
                          Counter("node_forks_total", "Total number of forks.", 11501),
                          Gauge("node_boot_time_seconds", "Node boot time, in unixtime.", 1797319179),
                          Gauge("node_procs_running", "Number of processes in runnable state.", 2),
                          Gauge("node_procs_blocked",
                                "Number of processes blocked waiting for I/O to complete.", 1)));
}

TEST_F(CollectorTest, StatMissingLineIsZeroBadNumberOrMissingFileFails) {
  {
    // With only two of the lines present, all six metrics are still sent and the absent ones read
    // 0. Position 1 is the context switches, 4 the running and 5 the blocked processes, the order
    // fixed by the test above.
    FixtureTree tree(Entries{{"proc/stat", "ctxt 7\nprocs_running 3\n"}});
    auto run = BuildAndUpdate(NewStatCollector, tree.fs());
    ASSERT_THAT(run.status, IsOk());
    ASSERT_EQ(run.samples.size(), 6u);
    EXPECT_EQ(run.samples[1].value, 7);
    EXPECT_EQ(run.samples[4].value, 3);
    EXPECT_EQ(run.samples[5].name, "node_procs_blocked");
    EXPECT_EQ(run.samples[5].value, 0);
  }
  {
    // The bad number fails the whole gather although the btime line after it is good: parsing ends
    // before sending starts.
    FixtureTree tree(Entries{{"proc/stat", "ctxt many\nbtime 5\n"}});
    auto run = BuildAndUpdate(NewStatCollector, tree.fs());
    EXPECT_THAT(run.status,
                HasError("couldn't parse stat line \"ctxt many\": parsing \"many\": invalid syntax"));
    EXPECT_THAT(run.samples, IsEmpty());
  }
  {
    // The proc root exists, so the factory works and the error comes from Update. A missing stat
    // file counts as a real failure and not as no data, unlike a missing schedstat file.
    FixtureTree tree(Entries{{"proc/self", "", false, true}});
    auto run = BuildAndUpdate(NewStatCollector, tree.fs());
    EXPECT_THAT(run.status, HasError("open /proc/stat: No such file or directory"));
    EXPECT_FALSE(IsNoData(run.status));
  }
}

// ---- vmstat ----

TEST_F(CollectorTest, VmstatDefaultPatternSelectsFaultPagingSwapAndOomCounters) {
  struct Case {
    const char* field;
    bool selected;
  };
  // The rejected names sit close to the accepted ones. nr_oom_kill and xpgfault contain an
  // accepted name but do not start with it, so a pattern that lost its anchor at the start would
  // let them through. pgfree and pgsteal_kswapd show that the prefix pg alone is not enough.
  const Case cases[] = {
      {"oom_kill", true},   {"pgpgin", true},           {"pgpgout", true},
      {"pswpin", true},     {"pswpout", true},          {"pgfault", true},
      {"pgmajfault", true}, {"pgpromote_fault", true},  {"nr_free_pages", false},
      {"pgfree", false},    {"pgsteal_kswapd", false},  {"nr_oom_kill", false},
      {"xpgfault", false},  {"thp_fault_alloc", false},
  };
  std::string text;
  std::vector<Sample> want;
  // Each field gets its position as its value, oom_kill 1, pgpgin 2 and so on, so a value attached
  // to the wrong name shows up. The counter also advances for rejected fields, which keeps the
  // values in step with the text.
  double value = 1;
  for (const auto& c : cases) {
    text += std::string(c.field) + " " + FormatDouble(value) + "\n";
    // The expected samples are collected in file order, and the comparison at the end is ordered,
    // so the collector must send the fields in the order in which it reads them.
    if (c.selected)
      want.push_back({std::string("node_vmstat_") + c.field,
                      prom::ValueType::kUntyped,
                      std::string("/proc/vmstat information field ") + c.field + ".",
                      {},
                      value});
    ++value;
  }
  FixtureTree tree(Entries{{"proc/vmstat", text}});
  auto run = BuildAndUpdate(NewvmStatCollector, tree.fs());
  ASSERT_THAT(run.status, IsOk());
  EXPECT_EQ(run.samples, want);
}

TEST_F(CollectorTest, VmstatFailuresKeepEarlierSamples) {
  const Sample pgfault{"node_vmstat_pgfault",
                       prom::ValueType::kUntyped,
                       "/proc/vmstat information field pgfault.",
                       {},
                       123456};
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> error;
    std::vector<Sample> want;
  };
  // Unlike meminfo and stat, this collector sends while it reads. With a bad value on the second
  // line, pgfault from the first has already gone out and pgmajfault on the third never does. An
  // empty file is a success without samples and not a no-data outcome.
  const Case cases[] = {
      {"pgfault 123456\nnr_free_pages 5\n", std::nullopt, {pgfault}},
      {"pgfault 123456\nnr_dirty abc\npgmajfault 1\n", "parsing \"abc\": invalid syntax", {pgfault}},
      {"", std::nullopt, {}},
      {std::nullopt, "open /proc/vmstat: No such file or directory", {}},
  };
  for (const auto& c : cases) {
    FixtureTree tree(Entries{{"proc/self", "", false, true}});
    if (c.content) tree.Add({"proc/vmstat", *c.content});
    auto run = BuildAndUpdate(NewvmStatCollector, tree.fs());
    if (c.error) {
      EXPECT_THAT(run.status, HasError(*c.error));
      EXPECT_FALSE(IsNoData(run.status));
    } else {
      EXPECT_THAT(run.status, IsOk());
    }
    EXPECT_EQ(run.samples, c.want);
  }
}

TEST_F(CollectorTest, VmstatPatternThatDoesNotCompileFailsTheFactory) {
  FixtureTree tree(Entries{{"proc/vmstat", "pgfault 1\n"}});
  // The parenthesis is not closed, so the expression is invalid. The error has to come from the
  // factory and quote the pattern, so that a bad setting is found before the first gather.
  EXPECT_THAT(NewvmStatCollectorWithPattern(Env(tree.fs()), "(unclosed"), HasErrorContaining("(unclosed"));
  // Matches by suffix only, which works because a pattern may match inside the name: it is not
  // tied to the start unless it says so. pgfault is selected and gives the single sample.
  auto c = NewvmStatCollectorWithPattern(Env(tree.fs()), "fault$");
  ASSERT_THAT(c, IsOk());
  auto run = Update(**c);
  ASSERT_EQ(run.samples.size(), 1u);
}

// ---- pressure ----

constexpr const char* kCpuPressure = "some avg10=0.05 avg60=0.60 avg300=1.39 total=2500000\n";
// The "some" line feeds the waiting counter and the "full" line the stalled one. The cpu text
// above has only "some" and the irq text below only "full", which are the lines the collector
// needs for those two resources.
constexpr const char* kIoPressure =
    "some avg10=0.00 avg60=0.51 avg300=0.91 total=6906608\n"
    "full avg10=0.00 avg60=0.50 avg300=0.90 total=6748148\n";
constexpr const char* kMemoryPressure =
    "some avg10=0.00 avg60=0.00 avg300=0.00 total=1000\n"
    "full avg10=0.00 avg60=0.00 avg300=0.00 total=500\n";
constexpr const char* kIrqPressure = "full avg10=0.00 avg60=0.00 avg300=0.00 total=3000000\n";

// Totals are microseconds; the seconds are the total divided by 1000 twice, compared exactly.
const Sample kCpuWaiting = Counter("node_pressure_cpu_waiting_seconds_total",
                                   "Total time in seconds that processes have waited for CPU time", 2.5);
// Written as two divisions and not one by 1e6, because two roundings can give a different last bit
// than one, and the comparison with the collector's result is exact.
const Sample kIoWaiting =
    Counter("node_pressure_io_waiting_seconds_total",
            "Total time in seconds that processes have waited due to IO congestion", 6906608 / 1e3 / 1e3);
const Sample kIoStalled =
    Counter("node_pressure_io_stalled_seconds_total",
            "Total time in seconds no process could make progress due to IO congestion", 6748148 / 1e3 / 1e3);
const Sample kMemWaiting =
    Counter("node_pressure_memory_waiting_seconds_total",
            "Total time in seconds that processes have waited for memory", 1000 / 1e3 / 1e3);
const Sample kMemStalled =
    Counter("node_pressure_memory_stalled_seconds_total",
            "Total time in seconds no process could make progress due to memory congestion", 500 / 1e3 / 1e3);
const Sample kIrqStalled =
    Counter("node_pressure_irq_stalled_seconds_total",
            "Total time in seconds no process could make progress due to IRQ congestion", 3);

// Logged with a resource attribute for cpu, io and memory, and once more without one when no
// resource delivered anything. The irq resource has its own text below, as it needs a newer
// kernel.
constexpr const char* kGeneral =
    "pressure information is unavailable, you need a Linux kernel >= 4.20 and/or CONFIG_PSI enabled for your "
    "kernel";
constexpr const char* kIrq =
    "IRQ pressure information is unavailable, you need a Linux kernel >= 6.1 and/or CONFIG_PSI enabled for "
    "your "
    "kernel";

TEST_F(CollectorTest, PressureOutcomes) {
  // Hides the fixture's Outcome struct inside this test. The result of BuildAndUpdate is therefore
  // held with auto; naming its type here would pick the enum.
  enum Outcome { kSuccess, kNoData, kFailure };
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // resource -> content
    std::map<std::string, int> failures;       // resource -> errno of the read
    Outcome outcome;
    std::vector<Sample> want;
    std::optional<std::string> debug_line;  // a debug line that must be there
    // Must be set for kFailure, because the switch below dereferences it without a check. The
    // other outcomes leave it empty.
    std::optional<std::string> error;
  };
  const std::map<std::string, std::string> all = {
      {"cpu", kCpuPressure}, {"io", kIoPressure}, {"memory", kMemoryPressure}, {"irq", kIrqPressure}};
  // Resources are handled in the order cpu, io, memory, irq and send as they go, so a stop keeps
  // the samples of those before it. A missing irq file is only logged and the gather succeeds. For
  // io and memory both lines must be there before either counter is sent: io without "full" has a
  // usable "some" total, yet only the cpu sample appears. EOPNOTSUPP on cpu ends the gather as no
  // data although the other files are readable.
  const Case cases[] = {
      {"every resource",
       all,
       {},
       kSuccess,
       {kCpuWaiting, kIoWaiting, kIoStalled, kMemWaiting, kMemStalled, kIrqStalled},
       std::nullopt,
       std::nullopt},
      {"no irq file",
       {{"cpu", kCpuPressure}, {"io", kIoPressure}, {"memory", kMemoryPressure}},
       {},
       kSuccess,
       {kCpuWaiting, kIoWaiting, kIoStalled, kMemWaiting, kMemStalled},
       std::string(kIrq) + " resource=irq",
       std::nullopt},
      {"io without full",
       {{"cpu", kCpuPressure}, {"io", kCpuPressure}, {"memory", kMemoryPressure}},
       {},
       kNoData,
       {kCpuWaiting},
       "pressure information returned no 'full' data",
       std::nullopt},
      {"memory without some",
       {{"cpu", kCpuPressure}, {"io", kIoPressure}, {"memory", kIrqPressure}},
       {},
       kNoData,
       {kCpuWaiting, kIoWaiting, kIoStalled},
       "pressure information returned no 'some' data",
       std::nullopt},
      {"switched off at boot",
       all,
       {{"cpu", EOPNOTSUPP}},
       kNoData,
       {},
       "pressure information is disabled, add psi=1 kernel command line to enable it",
       std::nullopt},
      {"unreadable io",
       all,
       {{"io", EACCES}},
       kFailure,
       {kCpuWaiting},
       std::nullopt,
       "failed to retrieve pressure stats: open /proc/pressure/io: Permission denied"},
      {"malformed memory line",
       {{"cpu", kCpuPressure}, {"io", kIoPressure}, {"memory", "some avg10=x avg60=0 avg300=0 total=1\n"}},
       {},
       kFailure,
       {kCpuWaiting, kIoWaiting, kIoStalled},
       std::nullopt,
       "failed to retrieve pressure stats: malformed pressure line \"some avg10=x avg60=0 avg300=0 "
       "total=1\": "
       "parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // A new log for each case, because the check at the end only looks for a line somewhere in it
    // and a line left by an earlier case would satisfy it. This has to happen before the collector
    // is built, as it takes the logger at that point.
    logger_ = std::make_shared<log::MemoryLogger>();
    FixtureTree tree(Entries{{"proc/pressure", "", false, true}});
    for (const auto& [res, content] : c.files) tree.Add({"proc/pressure/" + res, content});
    auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
    for (const auto& [res, e] : c.failures) fs->FailRead("/proc/pressure/" + res, e);
    auto run = BuildAndUpdate(NewPressureStatsCollector, fs);
    switch (c.outcome) {
      case kSuccess:
        EXPECT_THAT(run.status, IsOk()) << c.what;
        break;
      case kNoData:
        EXPECT_TRUE(IsNoData(run.status)) << c.what;
        break;
      case kFailure:
        EXPECT_THAT(run.status, HasError(*c.error)) << c.what;
        // Fatal, since the next check reads the error of the status. That check separates a true
        // failure from the no-data outcome, which is also a status without a value.
        ASSERT_FALSE(run.status.has_value());
        EXPECT_FALSE(IsNoDataError(run.status.error())) << c.what;
        break;
    }
    EXPECT_EQ(run.samples, c.want) << c.what;
    if (c.debug_line) {
      // Only the presence of the line is required, because the collector also logs a line as it
      // starts on each resource.
      EXPECT_THAT(DebugLines(), ::testing::Contains(*c.debug_line)) << c.what;
    }
  }
}

// Here the log is compared in full. Each of the four resources gives two lines, the start and the
// reason it is unavailable, so one missing resource does not end the loop. The ninth line, without
// a resource, closes a gather in which none was found, and the status becomes no data.
TEST_F(CollectorTest, PressureWithoutTheFacilityLogsEachResourceAndReportsNoData) {
  FixtureTree tree(Entries{{"proc/self", "", false, true}});
  auto run = BuildAndUpdate(NewPressureStatsCollector, tree.fs());
  EXPECT_TRUE(IsNoData(run.status));
  EXPECT_THAT(run.samples, IsEmpty());
  EXPECT_THAT(
      DebugLines(),
      ElementsAre(
          "collecting statistics for resource resource=cpu", std::string(kGeneral) + " resource=cpu",
          "collecting statistics for resource resource=io", std::string(kGeneral) + " resource=io",
          "collecting statistics for resource resource=memory", std::string(kGeneral) + " resource=memory",
          "collecting statistics for resource resource=irq", std::string(kIrq) + " resource=irq", kGeneral));
}

// ---- schedstat ----

TEST_F(CollectorTest, SchedstatSendsThreeCountersPerCpu) {
  // The last three numbers of a cpu line are used. Running and waiting times are nanoseconds:
  // 2000000000 becomes 2 seconds and 500000000 becomes 0.5, while the 7 timeslices are a plain
  // count. The version, timestamp and domain lines must be passed over without an error or a
  // sample. The label is the cpu name without its prefix, so cpu1 gives "cpu=1".
  FixtureTree tree(
      Entries{{"proc/schedstat",
               "version 15\ntimestamp 4294951620\n"
               "cpu0 0 0 0 0 0 0 2000000000 500000000 7\n"
               "domain0 00000003 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
               "cpu1 0 0 0 0 0 0 1500000000 0 3\n"}});
  auto run = BuildAndUpdate(NewSchedstatCollector, tree.fs());
  ASSERT_THAT(run.status, IsOk());
  const std::string running = "Number of seconds CPU spent running a process.";
  const std::string waiting = "Number of seconds spent by processing waiting for this CPU.";
  const std::string slices = "Number of timeslices executed by CPU.";
  EXPECT_THAT(run.samples,
              ElementsAre(Counter("node_schedstat_running_seconds_total", running, 2, {"cpu=0"}),
                          Counter("node_schedstat_waiting_seconds_total", waiting, 0.5, {"cpu=0"}),
                          Counter("node_schedstat_timeslices_total", slices, 7, {"cpu=0"}),
                          Counter("node_schedstat_running_seconds_total", running, 1.5, {"cpu=1"}),
                          Counter("node_schedstat_waiting_seconds_total", waiting, 0, {"cpu=1"}),
                          Counter("node_schedstat_timeslices_total", slices, 3, {"cpu=1"})));
  // Ties the descriptor returned by the accessor to the metric that is really sent, so the two
  // cannot drift apart in name.
  EXPECT_EQ(run.samples[0].name, schedstatRunningDesc()->name());
}

TEST_F(CollectorTest, SchedstatMissingIsNoDataUnreadableIsAFailure) {
  {
    // No schedstat file is a normal state of a kernel, so it is logged at debug level and reported
    // as no data.
    FixtureTree tree(Entries{{"proc/self", "", false, true}});
    auto run = BuildAndUpdate(NewSchedstatCollector, tree.fs());
    EXPECT_TRUE(IsNoData(run.status));
    EXPECT_THAT(DebugLines(), ElementsAre("schedstat file does not exist"));
  }
  {
    // The content is valid and only the read fails. A file that exists but cannot be read must
    // come out as a failure and not be taken for an absent one.
    FixtureTree tree(Entries{{"proc/schedstat", "cpu0 0 0 0 0 0 0 1 1 1\n"}});
    auto fs = std::make_shared<FaultyFileSystem>(tree.fs());
    fs->FailRead("/proc/schedstat", EACCES);
    auto run = BuildAndUpdate(NewSchedstatCollector, fs);
    EXPECT_THAT(run.status, HasError("open /proc/schedstat: Permission denied"));
    EXPECT_FALSE(IsNoData(run.status));
  }
}

// ---- selinux ----

// A fixture file system that reports chosen paths as selinuxfs, writable or read-only.
class SelinuxFileSystem final : public EnvWrapper {
 public:
  explicit SelinuxFileSystem(std::shared_ptr<FileSystem> base) : EnvWrapper(std::move(base)) {}
  // The path is matched exactly as given, so it must be spelled the way the collector asks for it.
  // Marking a path again replaces its read-only flag.
  void MarkSelinuxfs(const std::string& path, bool read_only = false) { selinuxfs_[path] = read_only; }

  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override {
    // Counted before the read is passed on, so a read that fails is counted as well.
    ++reads_[path];
    return EnvWrapper::ReadFile(path, max_bytes);
  }
  Result<FsStats> StatFs(const std::string& path) override {
    // A marked path is answered from the map without asking the base, so it need not be a mount in
    // the fixture. Any other path gets the base file system's answer.
    if (auto it = selinuxfs_.find(path); it != selinuxfs_.end()) return FsStats{0xf97cff8c, it->second};
    return EnvWrapper::StatFs(path);
  }
  // Gives 0 for a path that was never read. The lookup inserts that zero entry, which is why the
  // method is not const.
  int reads(const std::string& path) { return reads_[path]; }

 private:
  std::map<std::string, bool> selinuxfs_;  // path -> read-only
  std::map<std::string, int> reads_;       // single-threaded tests only
};

TEST_F(CollectorTest, SelinuxStates) {
  const std::string enabled_help = "SELinux is enabled, 1 is true, 0 is false";
  const std::string config_help = "Configured SELinux enforcement mode";
  const std::string current_help = "Current SELinux enforcement mode";
  const std::string label = "system_u:system_r:node_t:s0";
  struct Case {
    const char* what;
    std::vector<testing::FixtureEntry> files;
    std::vector<std::string> selinuxfs;  // paths whose file system is selinuxfs
    std::vector<std::string> read_only;  // paths mounted read-only
    // One value means that only the enabled gauge is expected, three that the two modes follow it.
    // For the modes 1 is enforcing, 0 is permissive and -1 stands for everything that could not be
    // told apart as either, such as an absent file.
    std::vector<double> want;            // enabled, config mode, current mode
  };
  // Enabled needs a writable selinuxfs and a process label other than "kernel"; a NUL at the end
  // of the label is ignored. When the usual path is not selinuxfs, the mount list is searched, but
  // only if /proc/filesystems names selinuxfs. In the "mounted elsewhere" case the read-only mount
  // comes first and is passed over for /selinux. A configured mode of "disabled", or blanks around
  // the equals sign, gives -1.
  const Case cases[] = {
      {"no selinuxfs", {{"etc/selinux/config", "SELINUX=enforcing\n"}}, {}, {}, {0}},
      {"permissive config, enforcing now",
       {{"etc/selinux/config", "SELINUX=permissive\n"},
        {"sys/fs/selinux/enforce", "1"},
        {"proc/self/attr/current", label + std::string(1, '\0')}},
       {"/sys/fs/selinux"},
       {},
       {1, 0, 1}},
      {"quoted enforcing",
       {{"etc/selinux/config", "# managed\nSELINUX=\"enforcing\"\n"},
        {"sys/fs/selinux/enforce", "0\n"},
        {"proc/self/attr/current", label}},
       {"/sys/fs/selinux"},
       {},
       {1, 1, 0}},
      {"blanks around the equals sign",
       {{"etc/selinux/config", "SELINUX = enforcing\n"},
        {"sys/fs/selinux/enforce", "1"},
        {"proc/self/attr/current", label}},
       {"/sys/fs/selinux"},
       {},
       {1, -1, 1}},
      {"no config and no enforce file",
       {{"proc/self/attr/current", label}, {"sys/fs/selinux", "", false, true}},
       {"/sys/fs/selinux"},
       {},
       {1, -1, -1}},
      {"enforce not a number",
       {{"etc/selinux/config", "SELINUX=disabled\n"},
        {"sys/fs/selinux/enforce", "yes"},
        {"proc/self/attr/current", label}},
       {"/sys/fs/selinux"},
       {},
       {1, -1, -1}},
      {"kernel label",
       {{"sys/fs/selinux/enforce", "1"}, {"proc/self/attr/current", std::string("kernel\0", 7)}},
       {"/sys/fs/selinux"},
       {},
       {0}},
      {"read-only selinuxfs",
       {{"sys/fs/selinux/enforce", "1"}, {"proc/self/attr/current", label}},
       {"/sys/fs/selinux"},
       {"/sys/fs/selinux"},
       {0}},
      {"mounted elsewhere",
       {{"etc/selinux/config", "SELINUX=enforcing\n"},
        {"selinux/enforce", "1"},
        {"proc/self/attr/current", label},
        {"proc/filesystems", "nodev\tsysfs\nnodev\tselinuxfs\n"},
        {"proc/self/mountinfo",
         "22 28 0:21 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
         "30 22 0:22 / /ro-selinux ro - selinuxfs selinuxfs ro\n"
         "31 22 0:22 / /selinux rw,relatime - selinuxfs selinuxfs rw\n"}},
       {"/ro-selinux", "/selinux"},
       {"/ro-selinux"},
       {1, 1, 1}},
      {"mounted elsewhere but not listed in filesystems",
       {{"selinux/enforce", "1"},
        {"proc/self/attr/current", label},
        {"proc/filesystems", "nodev\tsysfs\n"},
        {"proc/self/mountinfo", "31 22 0:22 / /selinux rw - selinuxfs selinuxfs rw\n"}},
       {"/selinux"},
       {},
       {0}},
  };
  for (const auto& c : cases) {
    FixtureTree tree(c.files);
    auto fs = std::make_shared<SelinuxFileSystem>(tree.fs());
    const std::set<std::string> ro(c.read_only.begin(), c.read_only.end());
    for (const auto& p : c.selinuxfs) fs->MarkSelinuxfs(p, ro.count(p) > 0);
    // A new state for each case, because the state remembers the enabled answer and would carry it
    // from one case into the next.
    auto state = std::make_shared<SelinuxState>(fs);
    selinuxCollector collector(state, logger_);
    auto run = Update(collector);
    // Every case must succeed, also the ones with unreadable modes: an unknown mode is reported as
    // -1 and does not fail the gather.
    ASSERT_THAT(run.status, IsOk()) << c.what;
    std::vector<Sample> want{Gauge("node_selinux_enabled", enabled_help, c.want[0])};
    if (c.want.size() == 3) {
      want.push_back(Gauge("node_selinux_config_mode", config_help, c.want[1]));
      want.push_back(Gauge("node_selinux_current_mode", current_help, c.want[2]));
    }
    EXPECT_EQ(run.samples, want) << c.what;
  }
}

TEST_F(CollectorTest, SelinuxEnabledStateIsRememberedUntilReset) {
  FixtureTree tree(Entries{{"etc/selinux/config", "SELINUX=enforcing\n"},
                           {"sys/fs/selinux/enforce", "1"},
                           {"proc/self/attr/current", "system_u:system_r:node_t:s0"}});
  auto fs = std::make_shared<SelinuxFileSystem>(tree.fs());
  fs->MarkSelinuxfs("/sys/fs/selinux");
  auto state = std::make_shared<SelinuxState>(fs);
  selinuxCollector collector(state, logger_);
  // The first gather fills the remembered answer. Three samples show that it was "enabled";
  // otherwise the rest of the test would prove nothing.
  ASSERT_EQ(Update(collector).samples.size(), 3u);

  // The label changes (as it cannot while the process lives): the remembered answer stands, while the
  // configuration and enforce files are read again on every gather.
  tree.Add({"proc/self/attr/current", "kernel"});
  // Adding a path again replaces its content, and the file system handed out earlier sees the
  // change. Both modes start at 1 and now turn to 0, so a stale value would be noticed.
  tree.Add({"sys/fs/selinux/enforce", "0"});
  tree.Add({"etc/selinux/config", "SELINUX=permissive\n"});
  auto second = Update(collector);
  ASSERT_EQ(second.samples.size(), 3u);
  EXPECT_EQ(second.samples[1].value, 0);
  EXPECT_EQ(second.samples[2].value, 0);
  // Two gathers but one read of the label, which proves that the answer came from memory and not
  // from a second read with the same result. The configuration file was read once per gather.
  EXPECT_EQ(fs->reads("/proc/self/attr/current"), 1);
  EXPECT_EQ(fs->reads("/etc/selinux/config"), 2);

  // Drops the remembered answer. The next gather reads the label again, finds "kernel" and sends
  // the enabled gauge alone, with the value 0.
  state->Reset();
  auto third = Update(collector);
  ASSERT_EQ(third.samples.size(), 1u);
  EXPECT_EQ(third.samples[0].value, 0);
}

TEST_F(CollectorTest, SelinuxFactoryReadsThroughTheGivenFileSystem) {
  // The configuration says enforcing, but nothing in this tree is selinuxfs, so the answer must be
  // 0. A collector that looked at the host instead could report 1 on a machine that runs SELinux.
  FixtureTree tree(Entries{{"etc/selinux/config", "SELINUX=enforcing\n"}});
  auto run = BuildAndUpdate(NewSelinuxCollector, tree.fs());
  ASSERT_THAT(run.status, IsOk());
  EXPECT_THAT(run.samples,
              ElementsAre(Gauge("node_selinux_enabled", "SELinux is enabled, 1 is true, 0 is false", 0)));
}

// ---- malformed input never crashes ----

TEST_F(CollectorTest, GarbageInEveryFileNeverCrashes) {
  // Covers empty and blank files, bytes that are not text, too many fields, lines with separators
  // but no names, one very long line without an end, keys without values, and numbers beyond the
  // range of a 64-bit integer or a double. The string with NUL bytes is given its length, since it
  // would otherwise end at the first one.
  const std::string garbage[] = {
      "",
      "\n\n\n",
      std::string("\0\0\0\xff\xfe", 5),
      "a b c d e f g h i j k l m n o p\n",
      ": : :\n: kB\n",
      std::string(70000, 'x'),
      "cpu0 1 2 3 4 5 6 7 8 9 10 11\nsome avg10= avg60= avg300= total=\nfull\n",
      "MemTotal: 99999999999999999999999 kB\nctxt 1e400\nsome avg10=1e400 avg60=nan avg300=inf total=1\n",
  };
  const Factory factories[] = {NewMeminfoCollector,       NewLoadavgCollector,  NewEntropyCollector,
                               NewFileFDStatCollector,    NewStatCollector,     NewvmStatCollector,
                               NewPressureStatsCollector, NewSchedstatCollector};
  for (const auto& text : garbage) {
    // Every file gets the same text, so each parser also meets lines meant for another one. A new
    // tree per text keeps the rounds independent.
    FixtureTree tree(Entries{{"proc/meminfo", text},
                             {"proc/loadavg", text},
                             {"proc/sys/kernel/random/entropy_avail", text},
                             {"proc/sys/kernel/random/poolsize", text},
                             {"proc/sys/fs/file-nr", text},
                             {"proc/stat", text},
                             {"proc/vmstat", text},
                             {"proc/pressure/cpu", text},
                             {"proc/pressure/io", text},
                             {"proc/pressure/memory", text},
                             {"proc/pressure/irq", text},
                             {"proc/schedstat", text}});
    for (const auto& factory : factories) {
      // Building must still succeed, as the proc root exists and Build checks the factory's
      // result. Bad content may therefore show only in the outcome of Update.
      auto run = BuildAndUpdate(factory, tree.fs());
      (void)run;  // any outcome but a crash
    }
  }
}

}  // namespace
}  // namespace zavo::collector
