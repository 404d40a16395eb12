// transaction_bench: what an idle zavo-transaction costs, and how long a cloud command takes to reach the
// program it runs.
//
// In one run: both brokers, the real zavo-connector with the example mapper configuration and a
// terminal token (testing/suite.h), and zavo-transaction on the local broker with stand-ins alone on
// its PATH. Prints
//   - the agent's resident memory (VmRSS, proportional and private share) and thread count once it has
//     its edge configuration and sits idle, and again idle after the commands;
//   - the median time from a cloud reboot command published on the hub to the stand-in shutdown
//     starting (it writes one line into a FIFO that this program reads; the time includes starting
//     /bin/sh), against the median publish-to-arrival round trip through the hub alone and the median
//     time to start the same stand-in directly from here.
// TRANSACTION_BENCH_MAPPINGS=1 also lists the idle agent's resident memory per mapped file;
// TRANSACTION_BENCH_LOG=1 prints the agent's and the connector's logs at the end;
// TRANSACTION_BENCH_LEVEL=<word> runs the agent at that log level instead of its default (DEBUG).
// Needs root (the connector's private /etc), like the end-to-end tests.
//
//   transaction_bench [commands]     (default 200)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/process_probe.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "testing/suite.h"
#include "testing/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = zavo::bench::Clock;
using zavo::bench::Arrivals;
using zavo::bench::MedianMicros;
using zavo::bench::PrivateKb;
using zavo::bench::ProcValue;
using zavo::testing::MqttTestClient;

using zavo::bench::Die;
void PrintMemory(const char* when, int pid) {
  std::printf("%-32s %5ld kB resident (VmRSS), %5ld kB proportional (Pss), %5ld kB private, %ld threads\n",
              when, ProcValue(pid, "status", "VmRSS"), ProcValue(pid, "smaps_rollup", "Pss"), PrivateKb(pid),
              ProcValue(pid, "status", "Threads"));
}

// Resident and private kB per mapped file (anonymous memory as "[anon]"), largest first.
void PrintMappings(int pid) {
  auto text = zavo::ReadFile(fmt::format("/proc/{}/smaps", pid));
  if (!text) return;
  std::map<std::string, std::pair<long, long>> by_name;
  std::string name;
  for (auto line : zavo::Split(*text, '\n')) {
    auto f = zavo::Fields(line);
    if (f.empty()) continue;
    if (f[0].find('-') != std::string_view::npos && !f[0].ends_with(":")) {
      name = f.size() >= 6 ? std::string(f[5]) : "[anon]";
    } else if (f[0] == "Rss:" && f.size() > 1) {
      by_name[name].first += static_cast<long>(zavo::ParseInt(f[1]).value_or(0));
    } else if ((f[0] == "Private_Clean:" || f[0] == "Private_Dirty:") && f.size() > 1) {
      by_name[name].second += static_cast<long>(zavo::ParseInt(f[1]).value_or(0));
    }
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  for (const auto& [n, v] : rows) {
    if (v.first > 0) std::printf("  %6ld kB resident %6ld kB private  %s\n", v.first, v.second, n.c_str());
  }
}

// Waits for one line in the FIFO and returns when it was read.
std::optional<Clock::time_point> ReadLine(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  auto now = Clock::now();
  char buf[64];
  if (read(fd, buf, sizeof buf) <= 0) return std::nullopt;
  return now;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? static_cast<int>(zavo::ParseInt(argv[1]).value_or(200)) : 200;

  zavo::testing::Suite::Options options;
  options.log_level = "ERROR";
  auto started = zavo::testing::Suite::Start(options);
  if (!started) Die(started.error().message());
  auto& suite = **started;

  // Stand-ins: shutdown reports its start through the FIFO; the others are never asked for.
  auto& work = suite.work();
  const std::string fifo = work.Path("started.fifo");
  if (mkfifo(fifo.c_str(), 0600) != 0) Die("mkfifo failed");
  // Read and write: the FIFO never reports an end while stand-ins come and go.
  const zavo::UniqueFd fifo_fd(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifo_fd.valid()) Die("cannot open the FIFO");
  for (const char* name : {"shutdown", "morva-ota-reset", "sys-diagnostic", "aide_report"}) {
    if (!work.WriteFile(std::string("bin/") + name, "#!/bin/sh\necho started > '" + fifo + "'\n", 0755)) {
      Die("cannot write the stand-ins");
    }
  }

  zavo::testing::Suite::AgentLaunch launch;
  launch.program = "zavo-transaction";
  launch.args = {"-logFile", work.Path("transaction.log")};  // every other setting at its default
  if (const char* level = std::getenv("TRANSACTION_BENCH_LEVEL"))
    launch.args.insert(launch.args.end(), {"-logLevel", level});
  launch.env = std::vector<std::string>{"PATH=" + work.Path("bin")};
  auto agent = suite.StartAgent(launch);
  if (!agent) Die(agent.error().message());
  const int pid = (*agent)->pid();
  if (!zavo::testing::WaitUntil(
          [&] {
            return work.Read("transaction.log").find("feature connect successfully") != std::string::npos;
          },
          30s)) {
    Die("zavo-transaction did not connect its feature:\n" + work.Read("transaction.log"));
  }
  std::this_thread::sleep_for(1s);  // let start-up settle
  PrintMemory("idle, with edge configuration:", pid);
  if (std::getenv("TRANSACTION_BENCH_MAPPINGS") != nullptr) PrintMappings(pid);

  // Baseline: the hub alone, publisher and subscriber on the same broker.
  auto receiver = suite.ConnectHub();
  if (!receiver) Die(receiver.error().message());
  Arrivals arrivals;
  if (auto ok = (*receiver)->connection().Subscribe({{"bench/direct", 1}}, arrivals.Handler(), 10s); !ok) {
    Die(ok.error().message());
  }
  auto record = zavo::connector::cloudsim::EncodeCommand(
      {"DOWNLOAD", "CONTROL", R"({"reboot_device_timeout":"0"})", "bench", 0, suite.serial()});
  if (!record) Die(record.error().message());
  auto direct_trip = [&](int count) {
    std::vector<Clock::duration> out;
    for (int i = 0; i < count; ++i) {
      size_t before = arrivals.count();
      auto start = Clock::now();
      if (auto ok = suite.cloud().connection().Publish("bench/direct", *record, 1, false); !ok) {
        Die(ok.error().message());
      }
      auto at = arrivals.WaitFor(before + 1, 10s);
      if (!at) Die("a message did not arrive");
      out.push_back(*at - start);
    }
    return out;
  };
  (void)direct_trip(20);
  auto direct = direct_trip(n);

  // Cloud command to the stand-in's start.
  auto command_trip = [&](int count) {
    std::vector<Clock::duration> out;
    for (int i = 0; i < count; ++i) {
      auto start = Clock::now();
      if (auto ok = suite.cloud().connection().Publish("terminal/" + suite.serial(), *record, 1, false);
          !ok) {
        Die(ok.error().message());
      }
      auto at = ReadLine(fifo_fd.get(), 10s);
      if (!at) Die("the stand-in did not start:\n" + work.Read("transaction.log"));
      out.push_back(*at - start);
    }
    return out;
  };
  (void)command_trip(10);
  auto command = command_trip(n);

  // The stand-in started here directly: what starting the program costs on this machine.
  auto spawn_trip = [&](int count) {
    std::vector<Clock::duration> out;
    const std::string program = work.Path("bin/shutdown");
    for (int i = 0; i < count; ++i) {
      std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-r"),
                                 const_cast<char*>("now"), nullptr};
      char* envp[] = {nullptr};
      auto start = Clock::now();
      pid_t child = 0;
      if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp) != 0) Die("cannot spawn");
      auto at = ReadLine(fifo_fd.get(), 10s);
      if (!at) Die("the stand-in did not start");
      out.push_back(*at - start);
      waitpid(child, nullptr, 0);
    }
    return out;
  };
  (void)spawn_trip(10);
  auto spawned = spawn_trip(n);

  const double d = MedianMicros(direct), c = MedianMicros(command), p = MedianMicros(spawned);
  std::printf("hub only, publish to arrival:    median %8.1f us over %d messages\n", d, n);
  std::printf("stand-in spawned directly:       median %8.1f us over %d starts\n", p, n);
  std::printf("cloud command to stand-in start: median %8.1f us over %d commands\n", c, n);
  std::printf("  less hub trip and direct start: %8.1f us (connector, local broker, agent)\n", c - d - p);
  std::this_thread::sleep_for(1s);
  PrintMemory("idle, after the commands:", pid);
  std::printf("%-32s %5ld kB resident\n", "peak (VmHWM):", ProcValue(pid, "status", "VmHWM"));

  if (std::getenv("TRANSACTION_BENCH_LOG") != nullptr) {
    std::fputs(work.Read("transaction.log").c_str(), stdout);
    std::fputs(suite.connector().process().output().c_str(), stdout);
  }
  (*agent)->Signal(SIGTERM);
  (void)(*agent)->Wait(30s);
  return 0;
}
