// suite-memory: what the whole suite costs a device in memory. All six programs run together, each with
// its edge configuration, on the suite's loopback rig (both brokers, the real zavo-connector between
// them): zavo-metrics pushing to a loopback gateway, zavo-config and zavo-software polling a played
// device-integration server, zavo-upload and zavo-transaction waiting for the cloud. Once every agent
// has connected its feature and zavo-metrics has pushed, it reads /proc/<pid>/smaps_rollup of each
// program a few times, half a push period after a push, and prints per program and summed, first what
// holds whatever else runs beside the suite:
//   - Private_Dirty, the pages the program wrote (its heap, stacks, relocated and writable data);
//   - the suite's own resident pages, each physical page counted once across the six (from
//     /proc/<pid>/pagemap, root only): what the device pays for the suite;
// then what moves with the other processes that map the same libraries:
//   - USS, the private pages (Private_Clean + Private_Dirty): what ending the program gives back;
//   - PSS, the proportional set: each shared page divided among the processes that map it.
// Figures are the medians of the rounds. Then every program's private memory of the last round, by kind
// of mapping (from /proc/<pid>/smaps), the pages it wrote apart from the clean ones: its own code and
// read-only data, its own writable data, the main heap, the heaps of other malloc arenas, the thread
// stacks (also those the thread library keeps cached for threads to come), other anonymous memory, and
// the shared libraries' code and their relocated and writable data, with the libraries that hold most;
// last, the names of each program's threads. Needs root (private views of /etc and /var/lib), as
// the end-to-end tests do.
//
// With "tls" the device-integration server speaks HTTPS, as a device's does, with a certificate of a CA
// made for the run that joins the system's root certificates in zavo-config's and zavo-software's
// private views of /etc: what a poll's verified connection costs them once it has ended shows.
//
//   suite-memory [rounds (default 5)] [tls]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench/process_probe.h"
#include "platform/base/text.h"
#include "testing/ddi_server.h"
#include "testing/http_fake.h"
#include "testing/suite.h"
#include "testing/wait.h"

namespace {

using namespace std::chrono_literals;
using zavo::bench::Die;
using zavo::testing::ProcessUnderTest;

constexpr auto kWait = 30s;
// Long enough that half a period after a push, when the figures are read, the push's threads (which end
// two seconds after their last task) have ended and what they held has gone back: the state in which a
// device spends the time between its pushes.
constexpr auto kPushPeriod = 8s;

struct Program {
  std::string name;
  int pid = -1;
  std::vector<long> dirty_kb, uss_kb, pss_kb;
};

// The private memory of a process by kind of mapping, in kB, the pages it wrote (Private_Dirty) apart
// from the clean ones, with the shared libraries' writable and relocated data per library. Empty when
// smaps cannot be read.
struct Breakdown {
  struct Kb {
    long dirty = 0, clean = 0;
  };
  std::map<std::string, Kb> kinds;
  std::map<std::string, long> library_data;
  int stacks = 0, arenas = 0;
};
Breakdown ReadBreakdown(int pid, std::string_view program) {
  // A malloc arena other than the main one lives in heaps of 64 MB, each aligned to its size: the part
  // in use is readable and writable, the rest reserved without access.
  constexpr uint64_t kArenaHeap = 64ull << 20;
  Breakdown out;
  auto smaps = zavo::ReadFile(fmt::format("/proc/{}/smaps", pid));
  if (!smaps) return out;
  std::string kind, library, perms, name;
  uint64_t previous_end = 0;
  for (auto line : zavo::Split(*smaps, '\n')) {
    auto f = zavo::Fields(line);
    if (f.empty()) continue;
    const size_t dash = f[0].find('-');
    if (f.size() >= 5 && dash != std::string_view::npos && !f[0].ends_with(':')) {
      // A mapping's first line: "from-to perms offset dev inode [name]". A thread's stack is an anonymous
      // mapping right above its guard page (an anonymous one without access).
      const uint64_t from = std::stoull(std::string(f[0].substr(0, dash)), nullptr, 16);
      const bool above_guard = previous_end == from && perms == "---p" && name.empty();
      previous_end = std::stoull(std::string(f[0].substr(dash + 1)), nullptr, 16);
      perms = std::string(f[1]);
      name = f.size() > 5 ? std::string(f[5]) : "";
      library.clear();
      if (name.ends_with(program)) {
        kind = "own";
      } else if (name == "[heap]") {
        kind = "heap (main arena)";
      } else if (name.empty() && perms == "rw-p" && from % kArenaHeap == 0) {
        kind = "heaps of other arenas";
        ++out.arenas;
      } else if (name == "[stack]" || (name.empty() && above_guard)) {
        kind = "thread stacks";
        if (perms == "rw-p") ++out.stacks;
      } else if (name.empty() || name.starts_with('[')) {
        kind = "other anonymous";
      } else {
        kind = "shared libraries";
        library = name.substr(name.rfind('/') + 1);
      }
      continue;
    }
    if (f.size() < 2 || (f[0] != "Private_Clean:" && f[0] != "Private_Dirty:")) continue;
    const long kb = static_cast<long>(zavo::ParseInt(f[1]).value_or(0));
    const bool dirty = f[0] == "Private_Dirty:";
    if (kind == "own") {
      auto& k = out.kinds[dirty ? "own relocated and writable data" : "own code and read-only data"];
      (dirty ? k.dirty : k.clean) += kb;
    } else if (library.empty()) {
      (dirty ? out.kinds[kind].dirty : out.kinds[kind].clean) += kb;
    } else if (dirty) {
      // Pages the loader relocated or the library wrote: each process holds its own.
      out.kinds["shared libraries' relocated and writable data"].dirty += kb;
      out.library_data[library] += kb;
    } else {
      out.kinds[perms[2] == 'x' ? "shared libraries' code" : "shared libraries' read-only data"].clean += kb;
    }
  }
  return out;
}

// The names of the process's threads, each with how many of it there are: "name" or "name x3".
std::string ThreadNames(int pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto comm = zavo::ReadFile((task.path() / "comm").string());
    if (comm) ++names[std::string(zavo::TrimSpace(*comm))];
  }
  std::string out;
  for (const auto& [name, n] : names) {
    out += fmt::format("{}{}{}", out.empty() ? "" : ", ", name, n > 1 ? fmt::format(" x{}", n) : "");
  }
  return out;
}

// Every program's private memory of the last round by kind of mapping, Private_Dirty (and the clean
// pages where there are any) in a column per program, then the libraries whose data holds most and the
// threads each keeps.
void PrintBreakdowns(const std::vector<std::string>& programs, const std::vector<Breakdown>& all) {
  std::map<std::string, long> order;
  for (const auto& b : all) {
    for (const auto& [kind, kb] : b.kinds) order[kind] += kb.dirty + kb.clean;
  }
  std::vector<std::pair<long, std::string>> kinds;
  for (const auto& [kind, kb] : order) kinds.emplace_back(kb, kind);
  std::sort(kinds.rbegin(), kinds.rend());
  std::printf("private memory by kind of mapping, last round, Private_Dirty (+ clean) kB\n%-46s", "");
  for (const auto& p : programs) std::printf(" %15s", p.substr(p.find('-') + 1).c_str());
  std::printf("\n");
  for (const auto& [_, kind] : kinds) {
    std::printf("  %-44s", kind.c_str());
    for (const auto& b : all) {
      auto it = b.kinds.find(kind);
      const Breakdown::Kb kb = it == b.kinds.end() ? Breakdown::Kb{} : it->second;
      std::printf(
          " %15s",
          (kb.clean > 0 ? fmt::format("{} +{}", kb.dirty, kb.clean) : fmt::format("{}", kb.dirty)).c_str());
    }
    std::printf("\n");
  }
  std::printf("  %-44s", "thread stacks, arena heaps (mappings)");
  for (const auto& b : all) std::printf(" %15s", fmt::format("{}, {}", b.stacks, b.arenas).c_str());
  std::printf("\n");
  for (size_t p = 0; p < programs.size(); ++p) {
    std::vector<std::pair<long, std::string>> libraries;
    for (const auto& [library, kb] : all[p].library_data) libraries.emplace_back(kb, library);
    std::sort(libraries.rbegin(), libraries.rend());
    std::string most;
    for (size_t i = 0; i < libraries.size() && i < 6; ++i) {
      most += fmt::format("{}{} {}", i > 0 ? ", " : "", libraries[i].second, libraries[i].first);
    }
    std::printf("%s: libraries' data: %s\n", programs[p].c_str(), most.c_str());
  }
}

long Median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::unique_ptr<ProcessUnderTest> Launch(ProcessUnderTest::Launch launch) {
  auto p = ProcessUnderTest::Start(std::move(launch));
  if (!p) Die(p.error().message());
  return std::move(*p);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? static_cast<int>(zavo::ParseInt(argv[1]).value_or(5)) : 5;
  const bool tls = argc > 2 && std::string_view(argv[2]) == "tls";

  zavo::testing::HttpFake gateway, uploads;
  zavo::testing::DdiServer ddi(tls ? zavo::testing::HttpFake::Tls() : zavo::testing::HttpFake::Options{});
  if (!gateway.Start() || !uploads.Start() || !ddi.Start()) Die("cannot start the loopback servers");
  gateway.SetDefault(zavo::testing::ScriptedResponse::Code(204));
  zavo::testing::Suite::Options options;
  options.log_level = "INFO";
  options.settings = {{"HttpAddress", ddi.Url()},
                      {"PrometheusAddress", gateway.Url("/metrics/job/zavo")},
                      {"LogUploadUrl", uploads.Url("/logs/upload")}};
  auto started = zavo::testing::Suite::Start(options);
  if (!started) Die(started.error().message());
  auto& suite = **started;
  auto& work = suite.work();
  const std::string standins = work.Path("bin");
  if (!work.WriteFile("bin/hostname", "#!/bin/sh\necho edge-bench\n", 0755) ||
      !work.WriteFile("bin/dmidecode", "#!/bin/sh\nexit 1\n", 0755) ||
      !work.WriteFile("metrics/etc/os-release", "NAME=\"Bench\"\n") ||
      !work.WriteFile("config/etc/environment", "PATH=\"/usr/bin\"\n") || !work.MakeDir("logs") ||
      !work.MakeDir("tmp")) {
    Die("cannot write the work tree");
  }
  if (tls) {
    // The system's roots and the run's CA, where the agents' HTTP client looks for the roots.
    constexpr const char* kRoots = "/etc/ssl/certs/ca-certificates.crt";
    auto roots = zavo::ReadFile(kRoots);
    auto ca = zavo::ReadFile(ddi.http().ca_file());
    if (!roots || !ca) Die("cannot read the root certificates");
    for (const char* dir : {"config", "software"}) {
      if (!work.WriteFile(fmt::format("{}{}", dir, kRoots), *roots + *ca)) Die("cannot write the work tree");
    }
  }

  // Each agent as its end-to-end test starts it; what runs system programs gets stand-ins only.
  std::vector<std::unique_ptr<ProcessUnderTest>> agents;
  ProcessUnderTest::Launch metrics;
  metrics.program = zavo::testing::SourcePath("connector/tools/with-private-etc");
  // Each program connects under its own user on the device's broker (Suite::BrokerArgs).
  auto with_broker = [&](std::vector<std::string> head, const std::string& program,
                         std::vector<std::string> tail) {
    for (auto& arg : suite.BrokerArgs(program)) head.push_back(arg);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  metrics.args = with_broker(
      {work.Path("metrics"), zavo::testing::BinPath("zavo-metrics")}, "zavo-metrics",
      {"-frequency", fmt::format("{}s", kPushPeriod.count()), "-logFile", "", "-logLevel", "INFO"});
  metrics.extra_env = {"PATH=" + standins + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  metrics.dir = work.Path("metrics");
  agents.push_back(Launch(metrics));

  ProcessUnderTest::Launch config;
  config.program = zavo::testing::SourcePath("configagent/tools/with-private-system");
  config.args = with_broker({work.Path("config"), zavo::testing::BinPath("zavo-config")}, "zavo-config",
                            {"-logFile", "", "-logLevel", "INFO"});
  config.dir = work.Path("config");
  agents.push_back(Launch(config));

  auto agent = [&](std::string program, std::vector<std::string> args) {
    zavo::testing::Suite::AgentLaunch launch;
    launch.program = std::move(program);
    launch.args = std::move(args);
    launch.args.insert(launch.args.end(), {"-logFile", "", "-logLevel", "INFO"});
    launch.env = std::vector<std::string>{"PATH=" + standins, "TMPDIR=" + work.Path("tmp")};
    auto p = suite.StartAgent(launch);
    if (!p) Die(p.error().message());
    agents.push_back(std::move(*p));
  };
  if (tls) {
    // In a private view of /etc; the program itself gets the stand-ins only, as above.
    ProcessUnderTest::Launch software;
    software.program = zavo::testing::SourcePath("connector/tools/with-private-etc");
    software.args = with_broker(
        {work.Path("software"), "/usr/bin/env", "PATH=" + standins, "TMPDIR=" + work.Path("tmp"),
         zavo::testing::BinPath("zavo-software")},
        "zavo-software", {"-storageLocation", work.Path("store"), "-logFile", "", "-logLevel", "INFO"});
    software.dir = work.Path("software");
    agents.push_back(Launch(software));
  } else {
    agent("zavo-software", {"-storageLocation", work.Path("store")});
  }
  agent("zavo-upload", {"-files", work.Path("logs") + "/*"});
  agent("zavo-transaction", {});

  const char* ready[] = {"connectHandler deviceID", "'config' feature connect successfully",
                         "ditto client subscribed", "ditto client subscribed",
                         "feature connect successfully"};
  const char* names[] = {"zavo-metrics", "zavo-config", "zavo-software", "zavo-upload", "zavo-transaction"};
  std::vector<Program> programs = {{"zavo-connector", suite.connector().process().pid(), {}, {}, {}}};
  for (size_t i = 0; i < agents.size(); ++i) {
    if (!agents[i]->WaitForOutput(ready[i], kWait))
      Die(fmt::format("{} did not start:\n{}", names[i], agents[i]->output()));
    programs.push_back({names[i], agents[i]->pid(), {}, {}, {}});
  }

  std::vector<long> unique_kb;
  std::vector<Breakdown> breakdowns;
  std::vector<std::string> threads;
  size_t pushes = gateway.Requests().size();
  for (int r = 0; r < rounds; ++r) {
    // Half a period after a push: the run has ended and the next has not begun.
    if (!gateway.WaitForRequests(pushes + 1, kWait))
      Die("zavo-metrics did not push:\n" + agents[0]->output());
    pushes = gateway.Requests().size();
    std::this_thread::sleep_for(kPushPeriod / 2);
    std::unordered_set<uint64_t> frames;
    breakdowns.clear();
    threads.clear();
    for (auto& p : programs) {
      const auto m = zavo::bench::ReadMemory(p.pid);
      if (m.rss_kb == 0) Die(p.name + " has ended");
      breakdowns.push_back(ReadBreakdown(p.pid, p.name));
      threads.push_back(ThreadNames(p.pid));
      p.dirty_kb.push_back(m.dirty_kb);
      p.uss_kb.push_back(m.uss_kb);
      p.pss_kb.push_back(m.pss_kb);
      zavo::bench::ForEachResidentFrame(p.pid, [&](uint64_t f, std::string_view) { frames.insert(f); });
    }
    unique_kb.push_back(static_cast<long>(frames.size() * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024));
  }

  // The pages each program wrote and the suite's pages counted once come first: they hold whatever else
  // runs. USS and PSS move with what else maps the same libraries (PSS divides those pages among them).
  std::printf("the suite idle with its edge configuration, median of %d rounds (kB)\n", rounds);
  std::printf("%-18s %13s %8s %8s %8s\n", "program", "Private_Dirty", "USS", "PSS", "threads");
  long dirty = 0, uss = 0, pss = 0;
  for (auto& p : programs) {
    const long program_dirty = Median(p.dirty_kb), program_uss = Median(p.uss_kb),
               program_pss = Median(p.pss_kb);
    dirty += program_dirty;
    uss += program_uss;
    pss += program_pss;
    std::printf("%-18s %13ld %8ld %8ld %8ld\n", p.name.c_str(), program_dirty, program_uss, program_pss,
                zavo::bench::ProcValue(p.pid, "status", "Threads"));
  }
  std::printf("%-18s %13ld %8ld %8ld\n", "sum", dirty, uss, pss);
  std::printf("Private_Dirty of the six: %ld kB; resident pages of the six, each counted once: %ld kB%s\n",
              dirty, Median(unique_kb), Median(unique_kb) == 0 ? " (frames hidden: not root)" : "");
  std::vector<std::string> names_of;
  for (const auto& p : programs) names_of.push_back(p.name);
  PrintBreakdowns(names_of, breakdowns);
  for (size_t p = 0; p < programs.size(); ++p)
    std::printf("%s threads: %s\n", programs[p].name.c_str(), threads[p].c_str());

  for (auto& a : agents) a->Signal(SIGTERM);
  for (auto& a : agents) (void)a->Wait(kWait);
  return 0;
}
