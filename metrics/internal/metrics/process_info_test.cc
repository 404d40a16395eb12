/*
 * Runs the process and unit readers against a fake /proc tree and canned command output held by a
 * TestHost, and checks values, error texts and log lines. The process tests first write a
 * complete, readable process and then replace or block single files, so that each expectation
 * depends on one deviation. CPU sampling is driven by the on_sleep hook, which swaps the counter
 * files between the first and the second reading. Command results are registered under the full
 * command line, its words joined by blanks, and must be set before the query runs. The time zone
 * is the one state shared by the whole test process, so the tests that print times set it
 * themselves.
 */
#include "metrics/internal/metrics/process_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "metrics/internal/metrics/test_host.h"
#include "testing/matchers.h"

namespace zavo::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestHost;

// Builds a status file whose context switch counts are fixed at 150 and 7, the numbers that later
// tests expect for every process. Umask and Tgid are there as lines the expectations do not use.
std::string Status(const std::string& name, int ppid, int threads) {
  return "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1\nPPid:\t" + std::to_string(ppid) +
         "\nThreads:\t" + std::to_string(threads) +
         "\nvoluntary_ctxt_switches:\t150\nnonvoluntary_ctxt_switches:\t7\n";
}

// A stat line with utime, stime and the start time in ticks at fields 14, 15 and 22.
std::string Stat(int pid, uint64_t utime, uint64_t stime, uint64_t start_ticks) {
  // The three parameters must stay at their positions, because the fields are told apart by place
  // alone. The command name holds no blank, so counting by blanks gives the same fields.
  return std::to_string(pid) + " (app) S 1 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start_ticks) + " 1000000 250 0\n";
}

// Writes a complete, readable process into the fixture /proc.
void WriteProcess(TestHost& t, int pid, const std::string& name = "app") {
  const std::string dir = "proc/" + std::to_string(pid);
  // Tests rely on these numbers: 30 + 12 ticks give a CPU time of 42, and three entries under fd
  // give three open files. The cmdline needs its explicit length of 21, since a plain literal
  // would end at the first NUL. There is deliberately no net/udp, and write_bytes holds a value
  // that is not a number. Adding a path that exists replaces it, so a test can call this again to
  // restore a process it has damaged.
  t.tree.AddAll({
      {dir + "/status", Status(name, 1, 3)},
      {dir + "/stat", Stat(pid, 30, 12, 9070)},
      {dir + "/cmdline", std::string("/usr/bin/app\0--serve\0", 21)},
      {dir + "/statm", "2000 1000 300 10 0 500 0\n"},
      {dir + "/io", "rchar: 1\nread_bytes: 4096\nwrite_bytes: x\n"},
      {dir + "/fd/0", ""},
      {dir + "/fd/1", ""},
      {dir + "/fd/2", ""},
      {dir + "/net/tcp",
       "  sl  local_address rem_address\n   0: 0100007F:1F90 00000000:0000 0A\n"
       "   1: 0100007F:0035 00000000:0000 0A\n"},
  });
}

// Gives each test its own host with the two system-wide files that process readings need besides
// the files of the process itself.
class ProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first line sums to 100 + 0 + 50 + 800 + 10 = 960 ticks, the starting total for the CPU
    // samples. The cpu0 line must not be added to it, because it describes one processor and the
    // first line already covers all.
    t_.tree.AddAll({{"proc/uptime", "1000.90 3000.00\n"},
                    {"proc/stat", "cpu  100 0 50 800 10 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n"}});
  }
  TestHost t_;
};

TEST_F(ProcessFixture, ReadsEveryFieldOfAProcess) {
  WriteProcess(t_, 42);
  auto p = NewProcessInfo(t_.MakeHost(), 42);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->PID, 42);
  EXPECT_EQ(p->PPID, 1);
  EXPECT_EQ(p->Name, "app");
  EXPECT_EQ(p->State, "S (sleeping)");
  EXPECT_EQ(p->CPUTime, 42u);
  EXPECT_EQ(p->CPUUsage, -1);
  EXPECT_EQ(p->ThreadCount, 3);
  // Started 90.7 s after boot on a system up for 1000.9 s: 910 whole seconds ago.
  EXPECT_EQ(p->StartTime, t_.now - std::chrono::seconds(910));
  EXPECT_EQ(p->Cmdline, "/usr/bin/app --serve ");
  EXPECT_EQ(p->OpenFiles, 3);
  // Memory is counted in pages in statm and reported in KiB: 1000 resident pages of 4 KiB give
  // 4000, and the total of 2000 pages gives 8000.
  EXPECT_EQ(p->MemoryRSS, 4000u);
  EXPECT_EQ(p->MemoryVMS, 8000u);
  EXPECT_EQ(p->MemoryShare, 2000u);
  EXPECT_EQ(p->IOReadBytes, 4096u);
  EXPECT_EQ(p->IOWriteBytes, 0u) << "a value that does not parse gives 0";
  EXPECT_EQ(p->Switches.Voluntary, 150u);
  EXPECT_EQ(p->Switches.NonVoluntary, 7u);
  EXPECT_EQ(p->NetworkTCPConnections, 2) << "the header line is not a socket";
  EXPECT_EQ(p->NetworkUDPConnections, 0) << "a missing file counts 0";
}

// The start time is printed in local time, so the zone is fixed to UTC before the text is
// compared. Comparing the dumped text, not the parsed object, is what makes a changed key order
// fail the test.
TEST_F(ProcessFixture, JsonFormKeepsKeyOrderAndGoNumberForms) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  WriteProcess(t_, 7);
  auto p = NewProcessInfo(t_.MakeHost(), 7);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(
      ToJson(*p).dump(),
      R"j({"pid":7,"ppid":1,"name":"app","state":"S (sleeping)","cpu_time":42,"cpu_usage":-1,)j"
      R"j("thread_count":3,"start_time":"2027-01-15T07:44:50Z","cmdline":"/usr/bin/app --serve ",)j"
      R"j("open_files":3,"memory_rss":4000,"memory_vms":8000,"memory_share":2000,"io_read_bytes":4096,)j"
      R"j("io_write_bytes":0,"context_switches":{"voluntary":150,"non_voluntary":7},)j"
      R"j("network_tcp_connections":2,"network_udp_connections":0})j");
  // A sampled value keeps its fraction, while the unsampled -1 above is printed without ".0".
  p->CPUUsage = 12.5;
  EXPECT_EQ(ToJson(*p)["cpu_usage"].dump(), "12.5");
}

// The zone is set back to UTC at the end because it would otherwise stay in force for tests that
// run later in the same process.
TEST(TimeFormatTest, LocalTimeWithFractionAndZone) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)) +
                 std::chrono::milliseconds(250);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Trailing zeros of the fraction are dropped: 250 ms are printed as .25, not as .250.
  EXPECT_EQ(FormatRFC3339Nano(t), "2027-01-15T08:00:00.25Z");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // In a POSIX zone string the sign counts westwards, so CET-1 lies one hour east of UTC and is
  // printed as +01:00.
  EXPECT_EQ(FormatRFC3339Nano(t), "2027-01-15T09:00:00.25+01:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// Each case spoils one source of process 5 and expects the exact error text. A reader that skipped
// the damaged source or reported a partial process would fail here.
TEST(ProcessInfoTest, LoaderFailuresDropTheProcessWithTheFirstError) {
  struct Case {
    const char* name;
    std::vector<zavo::testing::FixtureEntry> files;  // replace files of the complete process 5
    const char* fail_read = nullptr;                 // a path made unreadable
    const char* fail_dir = nullptr;                  // a directory made unlistable
    int errnum = 0;
    const char* error;
  } cases[] = {
      {"short stat",
       {{"proc/5/stat", "9 (x) S 1 2 3\n"}},
       nullptr,
       nullptr,
       0,
       "invalid /proc/[pid]/stat format"},
      {"short statm", {{"proc/5/statm", "1 2 3\n"}}, nullptr, nullptr, 0, "invalid /proc/[pid]/statm format"},
      {"bad ppid",
       {{"proc/5/status", "Name:\tx\nPPid:\tabc\n"}},
       nullptr,
       nullptr,
       0,
       "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"ppid without value",
       {{"proc/5/status", "Name:\tx\nPPid:\n"}},
       nullptr,
       nullptr,
       0,
       "strconv.Atoi: parsing \"\": invalid syntax"},
      {"empty uptime", {{"proc/uptime", "\n"}}, nullptr, nullptr, 0, "invalid /proc/uptime format"},
      // A directory cannot be read as a file.
      {"udp is a directory",
       {{"proc/5/net/udp", "", false, true}},
       nullptr,
       nullptr,
       0,
       "failed to parse udp connections: read /proc/5/net/udp: Is a directory"},
      {"status denied", {}, "/proc/5/status", nullptr, EACCES, "open /proc/5/status: Permission denied"},
      {"uptime unreadable", {}, "/proc/uptime", nullptr, EIO, "open /proc/uptime: Input/output error"},
      {"io gone", {}, "/proc/5/io", nullptr, ENOENT, "open /proc/5/io: No such file or directory"},
      {"tcp unreadable",
       {},
       "/proc/5/net/tcp",
       nullptr,
       EIO,
       "failed to parse tcp connections: open /proc/5/net/tcp: Input/output error"},
      // Another user's process: its descriptors cannot be listed without the right to.
      {"fd denied", {}, nullptr, "/proc/5/fd", EACCES, "open /proc/5/fd: Permission denied"},
  };
  for (const auto& c : cases) {
    // A fresh host for each case keeps replaced files and injected faults from reaching the next
    // one.
    TestHost t;
    // The uptime has to be added before the files of the case, since the "empty uptime" case
    // replaces it.
    t.tree.Add({"proc/uptime", "10.0 1.0\n"});
    WriteProcess(t, 5);
    t.tree.AddAll(c.files);
    // Faults are keyed by the absolute path that the reader opens, while the tree takes paths
    // relative to its root, without the leading slash.
    if (c.fail_read) t.faults->FailRead(c.fail_read, c.errnum);
    if (c.fail_dir) t.faults->FailReadDir(c.fail_dir, c.errnum);
    EXPECT_THAT(NewProcessInfo(t.MakeHost(), 5), HasError(c.error)) << c.name;
  }
}

// Before the sleep the process has 100 + 100 = 200 ticks and the system 4000. Afterwards they are
// 120 + 105 = 225 and 1050 + 10 + 3030 + 5 + 1 + 2 + 2 = 4100, so the share is 25 / 100 = 25 %.
// The last two columns, both 9, must stay out of the sum: Linux already counts guest time in user
// and nice, and adding them would make the divisor 118.
TEST_F(ProcessFixture, CpuUsageIsTheShareOfAllProcessorsOverTheInterval) {
  WriteProcess(t_, 9);
  t_.tree.AddAll({{"proc/9/stat", Stat(9, 100, 100, 5)}, {"proc/stat", "cpu  1000 0 0 3000 0 0 0 0 0 0\n"}});
  // During the sleep the process uses 25 of 100 ticks of all processors.
  t_.on_sleep = [&] {
    t_.tree.AddAll(
        {{"proc/9/stat", Stat(9, 120, 105, 5)}, {"proc/stat", "cpu  1050 0 10 3030 5 1 2 2 9 9\n"}});
  };
  auto usage = GetProcessCPUUsage(t_.MakeHost(), 9, std::chrono::seconds(1));
  ASSERT_THAT(usage, IsOk());
  EXPECT_DOUBLE_EQ(*usage, 25.0);
  EXPECT_EQ(t_.sleeps->load(), 1);
}

TEST_F(ProcessFixture, CpuUsageFailures) {
  WriteProcess(t_, 9);
  // Without an on_sleep hook both readings see the same counters, so the divisor would be zero;
  // this is reported as an error and no division takes place.
  EXPECT_THAT(GetProcessCPUUsage(t_.MakeHost(), 9, std::chrono::seconds(1)),
              HasError("system CPU time delta is zero"));
  t_.tree.AddAll({{"proc/9/stat", "9 (x) S\n"}});
  EXPECT_THAT(GetProcessCPUUsage(t_.MakeHost(), 9, std::chrono::seconds(1)),
              HasError("invalid /proc/9/stat format"));
  // Restores the stat file spoiled above, so that the next failure can only come from the system's
  // counters.
  WriteProcess(t_, 9);
  t_.tree.AddAll({{"proc/stat", "cpu 1 2 3\n"}});
  EXPECT_THAT(GetProcessCPUUsage(t_.MakeHost(), 9, std::chrono::seconds(1)),
              HasError("invalid /proc/stat format"));
}

// The result keeps the order in which pgrep printed the PIDs, 30 before 4, and a process that
// cannot be read is logged and left out without failing the query.
TEST_F(ProcessFixture, ProcessQueryFollowsPgrepOrderAndSamplesEachMatch) {
  WriteProcess(t_, 30);
  WriteProcess(t_, 4);
  // The hook runs during the sample of process 30, whose ticks rise from 42 to 52 while the
  // system's rise from 960 to 1010: 10 / 50 = 20 %. It also moves process 4, so when that one is
  // sampled afterwards, its first reading already shows the new counters and the second is equal.
  t_.on_sleep = [&] {
    t_.tree.AddAll({{"proc/30/stat", Stat(30, 40, 12, 9070)},
                    {"proc/4/stat", Stat(4, 40, 12, 9070)},
                    {"proc/stat", "cpu  110 0 50 840 10 0 0 0 0 0\n"}});
  };
  // 77 vanished between pgrep and the read; the piece after the last line feed is empty.
  t_.runner->Set("pgrep -f -- app", {"30\n77\n4\n"});
  // The key is written "Name" here: keys match regardless of case, and unknown ones such as
  // "other" are ignored.
  auto list = GetProcess(t_.MakeHost(), R"({"Name":"app","other":1})");
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].PID, 30);
  EXPECT_EQ((*list)[1].PID, 4);
  EXPECT_DOUBLE_EQ((*list)[0].CPUUsage, 20.0);
  // A failed sample leaves the process in the list with usage 0, which differs from the -1 of a
  // process that was not sampled.
  EXPECT_EQ((*list)[1].CPUUsage, 0) << "the counters did not move for the second sample";
  EXPECT_TRUE(t_.log->Contains("app Process ID: 30\n77\n4\n"));
  EXPECT_TRUE(t_.log->Contains("invalid process ID[], err: "));
  EXPECT_TRUE(t_.log->Contains("Error running pgrep processor: open "));
  EXPECT_TRUE(t_.log->Contains("Error getting CPU usage for PID 4: system CPU time delta is zero"));
}

TEST_F(ProcessFixture, ProcessNameIsNeverAnOptionOfPgrep) {
  // Exit status 1 is how pgrep reports that nothing matched. The query logs it and answers with an
  // empty list instead of an error.
  t_.runner->Set("pgrep -f -- -v", {"", 1});
  auto list = GetProcess(t_.MakeHost(), R"({"name":"-v"})");
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(*list, IsEmpty());
  ASSERT_EQ(t_.runner->calls().size(), 1u);
  // The "--" ends the options, so a name such as "-v" is taken as a pattern; without it, pgrep
  // would invert the match.
  EXPECT_THAT(t_.runner->calls()[0], ElementsAre("pgrep", "-f", "--", "-v"));
  EXPECT_TRUE(t_.log->Contains("Error running pgrep processor: exit status 1"));
}

TEST_F(ProcessFixture, ParametersThatAreNoNameRecordFail) {
  // The parameters are std::string because the last one contains a NUL; its length of 25 is two
  // records of 12 characters plus the NUL between them.
  struct Case {
    std::string params;
    const char* error_start;
  } cases[] = {
      {"[1]", "invalid 'edit' operation parameters: [1]: json: cannot unmarshal array"},
      {R"({"name":5})", "invalid 'edit' operation parameters: {\"name\":5}: json: cannot unmarshal number"},
      {"{", "invalid 'edit' operation parameters: {: "},
      // Another record after a NUL is not skipped.
      {std::string("{\"name\":\"a\"}\0{\"name\":\"b\"}", 25),
       "syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(GetProcess(t_.MakeHost(), c.params), HasErrorContaining(c.error_start)) << c.params;
    EXPECT_THAT(GetUnit(t_.MakeHost(), c.params), HasErrorContaining(c.error_start)) << c.params;
  }
  // Bad parameters are rejected before pgrep or systemctl is started.
  EXPECT_TRUE(t_.runner->calls().empty());
}

TEST_F(ProcessFixture, ProcessesQueryListsPidsInTextOrderWithoutSample) {
  // In text order these PIDs are 1, 10, 100, 2. Process 100 then drops out because its io file is
  // denied, which leaves 1, 10, 2.
  for (int pid : {2, 10, 1, 100}) WriteProcess(t_, pid);
  // Neither entry may be taken for a process: "self" is a directory but no number, and "3" is a
  // number but no directory.
  t_.tree.AddAll({{"proc/self", "", false, true}, {"proc/3", "a file, not a process"}});
  t_.faults->FailRead("/proc/100/io", EACCES);  // not permitted to read
  auto list = GetProcesses(t_.MakeHost());
  ASSERT_THAT(list, IsOk());
  std::vector<int64_t> pids;
  for (const auto& p : *list) {
    pids.push_back(p.PID);
    EXPECT_EQ(p.CPUUsage, -1);
  }
  EXPECT_THAT(pids, ElementsAre(1, 10, 2));
  EXPECT_TRUE(t_.log->Contains("Error getting process info for PID 100: "));
  EXPECT_EQ(t_.sleeps->load(), 0);
}

// Counts the files read through it, by path.
class CountingEnv final : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override {
    {
      // The lock covers only the counter and is released before the wrapped read, so concurrent
      // reads do not wait for each other's I/O. Counting comes first, so failed reads are
      // included.
      std::lock_guard lock(mu_);
      ++reads_[path];
    }
    return EnvWrapper::ReadFile(path, max_bytes);
  }
  int Reads(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path that was never read gives 0, because the map inserts a zero entry for it; this is why
    // the method is not const.
    return reads_[path];
  }
  int ReadsEndingIn(std::string_view tail) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : reads_)
      if (path.ends_with(tail)) n += count;
    return n;
  }

 private:
  // Guards reads_.
  std::mutex mu_;
  std::map<std::string, int> reads_;
};

// The socket tables belong to a network namespace, not to a process: the answer reads them once for each
// namespace, and the system's uptime once, so its cost grows with processes plus sockets.
TEST_F(ProcessFixture, ProcessesQueryReadsWhatProcessesShareOnce) {
  // One header line followed by the given number of socket lines; with 0 sockets the table still
  // has its header and must count as 0.
  const auto table = [](int sockets) {
    std::string text = "  sl  local_address rem_address\n";
    for (int i = 0; i < sockets; ++i) text += fmt::format("   {}: 0100007F:1F90 00000000:0000 0A\n", i);
    return text;
  };
  struct Proc {
    int pid;
    const char* ns;  // the target of ns/net; null: no link (another user's process)
    int tcp, udp;
  };
  // The PIDs have one digit each, so text order equals numeric order and the answer can be
  // compared with this array by index. Tables differ between namespaces, so a table reused for the
  // wrong process would show up as a wrong count.
  const Proc procs[] = {{1, "net:[100]", 3, 1}, {2, "net:[100]", 3, 1}, {3, "net:[100]", 3, 1},
                        {7, "net:[200]", 5, 0}, {8, "net:[200]", 5, 0}, {9, nullptr, 2, 4}};
  for (const auto& p : procs) {
    WriteProcess(t_, p.pid);
    const std::string dir = "proc/" + std::to_string(p.pid);
    t_.tree.AddAll({{dir + "/net/tcp", table(p.tcp)}, {dir + "/net/udp", table(p.udp)}});
    if (p.ns) t_.tree.Add({dir + "/ns/net", p.ns, true});
  }
  Host host = t_.MakeHost();
  // The wrapper takes the original environment before it replaces it in the host; the separate
  // pointer keeps the counters reachable after the query.
  auto counting = std::make_shared<CountingEnv>(host.env);
  host.env = counting;
  auto list = GetProcesses(host);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), std::size(procs));
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& got = (*list)[i];
    SCOPED_TRACE(got.PID);
    EXPECT_EQ(got.PID, procs[i].pid);
    EXPECT_EQ(got.NetworkTCPConnections, procs[i].tcp);
    EXPECT_EQ(got.NetworkUDPConnections, procs[i].udp);
    EXPECT_EQ(got.Switches.Voluntary, 150u);
    // Name, state, thread count and context switches come from the same status file, which is read
    // once for all of them.
    EXPECT_EQ(counting->Reads(fmt::format("/proc/{}/status", got.PID)), 1);
  }
  EXPECT_EQ(counting->ReadsEndingIn("/net/tcp"), 3);  // one per namespace, one for the process without a link
  EXPECT_EQ(counting->ReadsEndingIn("/net/udp"), 3);
  EXPECT_EQ(counting->Reads("/proc/uptime"), 1);
}

TEST(ProcessesQueryTest, MissingProcDirectoryFails) {
  TestHost t;
  EXPECT_THAT(GetProcesses(t.MakeHost()), HasErrorContaining("/proc"));
}

// Covers the shapes a listing can have: a heading, a row with a marker before the name, a row with
// too few columns, and a legend followed by a row that looks valid.
constexpr const char* kListing =
    "  UNIT                      LOAD      ACTIVE   SUB     DESCRIPTION\n"
    "  apt-daily.timer           loaded    active   waiting Daily apt download activities\n"
    "\xE2\x97\x8F broken.service    not-found inactive dead    broken.service\n"
    "  cron.service              loaded    active   running Regular background program processing daemon\n"
    "  short.service             loaded    active\n"
    "\n"
    "LOAD   = Reflects whether the unit definition was properly loaded.\n"
    "  late.service              loaded    active   running Never read\n";

TEST(UnitsTest, ReadsTheTableUpToTheLegend) {
  auto units = ParseUnits(kListing);
  ASSERT_THAT(units, IsOk());
  // Three of the five unit rows remain: short.service has no sub state or description, and
  // late.service stands after the legend.
  ASSERT_EQ(units->size(), 3u);
  EXPECT_EQ(
      Describe((*units)[0]),
      "{Name:apt-daily.timer Loaded:loaded Active:active SubState:waiting Description:Daily apt download "
      "activities}");
  EXPECT_EQ((*units)[1].Name, "broken.service") << "the marker is dropped";
  EXPECT_EQ((*units)[1].Loaded, "not-found");
  EXPECT_EQ((*units)[1].Description, "broken.service");
  EXPECT_EQ((*units)[2].Name, "cron.service");
  EXPECT_EQ(ToJson((*units)[2]).dump(),
            R"({"name":"cron.service","loaded":"loaded","active":"active","sub_state":"running",)"
            R"("description":"Regular background program processing daemon"})");
}

// The row has all its columns, so only its length of more than 70000 bytes can make it fail. The
// error covers the whole listing; the long row is not skipped silently. An empty listing is no
// error and gives no units.
TEST(UnitsTest, OverlongLineIsAnError) {
  const std::string listing = "  a.service loaded active running " + std::string(70000, 'x') + "\n";
  EXPECT_THAT(ParseUnits(listing), HasErrorContaining("token too long"));
  EXPECT_THAT(*ParseUnits(""), IsEmpty());
}

TEST(UnitsTest, UnitQueryMatchesTheWholeNameExactly) {
  TestHost t;
  t.runner->Set("systemctl --all", {kListing});
  auto unit = GetUnit(t.MakeHost(), R"({"name":"cron.service"})");
  ASSERT_THAT(unit, IsOk());
  EXPECT_EQ(unit->SubState, "running");
  EXPECT_TRUE(t.log->Contains("getUnit params: {Name:cron.service}"));
  // A prefix does not match, nor does another case in the next check: only the keys of the
  // parameters ignore case, not the name itself.
  EXPECT_THAT(GetUnit(t.MakeHost(), R"({"name":"cron"})"), HasError("unit cron not found"));
  EXPECT_THAT(GetUnit(t.MakeHost(), R"({"name":"CRON.service"})"), HasError("unit CRON.service not found"));
  // JSON null is accepted as a record without a name, so the search runs with an empty name, which
  // leaves the two blanks in the message.
  EXPECT_THAT(GetUnit(t.MakeHost(), "null"), HasError("unit  not found"));
}

TEST(UnitsTest, FailingSystemctlIsAnError) {
  TestHost t;
  // The command prints something before it exits with 3; the exit status decides, and the partial
  // output is not returned as a list of units.
  t.runner->Set("systemctl --all", {"partial\n", 3});
  EXPECT_THAT(GetUnits(t.MakeHost()), HasError("exit status 3"));
  EXPECT_TRUE(t.log->Contains("Error running systemctl command: exit status 3"));
  // The single-unit query passes the error on unchanged and adds its own log line to the one from
  // the listing.
  EXPECT_THAT(GetUnit(t.MakeHost(), R"({"name":"x"})"), HasError("exit status 3"));
  EXPECT_TRUE(t.log->Contains("Error getting units: exit status 3"));
}

}  // namespace
}  // namespace zavo::metrics
