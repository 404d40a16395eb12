// connector_stall: what zavo-connector costs while its cloud hub has stalled.
//
// The rig of connector_latency (both brokers, the real zavo-connector). A feeder thread of this process
// publishes telemetry to the local broker at a steady rate (its cost is not the connector's) and a
// client of the hub counts what arrives. Three periods: idle (no traffic), carrying (the feeder running)
// and stalled (the hub stopped with SIGSTOP while the feeder goes on, so the cloud link's socket fills
// and the telemetry route waits for room); then the hub goes on. For each period it prints the
// connector's CPU time (user and system, all threads, from /proc/<pid>/stat) as a percentage of one core
// for every second and its median, minimum and maximum, the context switches per second, and for the
// stall the threads that used the most CPU. At the end: whether the connector still runs, its cloud link
// up (telemetry arrives again), and how many messages were fed and how many reached the hub.
//
// The stall stays at the cloud link's write time-out (30 s) or below by default, so the link stays up.
//
//   connector_stall [idle s (10)] [carrying s (10)] [stalled s (30)] [messages per second (250)]
//                   [value bytes per message (0: a small one)]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/connector_rig.h"
#include "bench/process_probe.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"

namespace {

using namespace std::chrono_literals;
using zavo::bench::Arrivals;
using zavo::bench::Clock;
using zavo::bench::ConnectorRig;
using zavo::bench::ContextSwitches;
using zavo::bench::CpuSeconds;
using zavo::bench::Die;

// CPU seconds of every thread of a process, by "name/tid".
std::map<std::string, double> ThreadCpu(int pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto stat = zavo::ReadFile(task.path().string() + "/stat");
    if (!stat) continue;
    const auto open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat->size()) continue;
    auto fields = zavo::Fields(std::string_view(*stat).substr(close + 2));
    if (fields.size() < 13) continue;
    const double ticks =
        static_cast<double>(zavo::ParseInt(fields[11]).value_or(0) + zavo::ParseInt(fields[12]).value_or(0));
    out[fmt::format("{}/{}", stat->substr(open + 1, close - open - 1), task.path().filename().string())] =
        ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return out;
}

// User and system CPU seconds of a process.
std::pair<double, double> UserSystem(int pid) {
  auto stat = zavo::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return {};
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return {};
  auto fields = zavo::Fields(std::string_view(*stat).substr(close + 2));
  if (fields.size() < 13) return {};
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(zavo::ParseInt(fields[11]).value_or(0)) / tick,
          static_cast<double>(zavo::ParseInt(fields[12]).value_or(0)) / tick};
}

// Runs a period of `seconds`, printing the connector's CPU per second, its split into user and system
// time and the threads that used the most of it.
void Period(const char* name, int pid, int seconds) {
  std::vector<double> per_second;
  const auto threads_before = ThreadCpu(pid);
  const auto [user_before, system_before] = UserSystem(pid);
  const long switches_before = ContextSwitches(pid);
  double cpu = CpuSeconds(pid);
  auto next = Clock::now();
  std::string line;
  for (int s = 0; s < seconds; ++s) {
    next += 1s;
    std::this_thread::sleep_until(next);
    const double now = CpuSeconds(pid);
    per_second.push_back((now - cpu) * 100);
    cpu = now;
    line += fmt::format(" {:.0f}", per_second.back());
  }
  const double switches = static_cast<double>(ContextSwitches(pid) - switches_before) / seconds;
  std::vector<double> sorted = per_second;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : per_second) sum += v;
  const auto [user_after, system_after] = UserSystem(pid);
  const auto threads_after = ThreadCpu(pid);
  std::vector<std::pair<double, std::string>> busiest;
  for (const auto& [thread, cpu_after] : threads_after) {
    auto before = threads_before.find(thread);
    busiest.emplace_back(cpu_after - (before == threads_before.end() ? 0 : before->second), thread);
  }
  std::sort(busiest.rbegin(), busiest.rend());
  std::string top;
  for (size_t i = 0; i < busiest.size() && i < 5 && busiest[i].first > 0; ++i)
    top += fmt::format(" {} {:.1f}%", busiest[i].second, busiest[i].first * 100 / seconds);
  fmt::print(
      "{:<9} CPU % of a core: mean {:5.1f} (user {:.1f}, system {:.1f}), median {:5.1f}, min {:5.1f}, "
      "max {:5.1f}; {:6.0f} context switches/s\n          each second:{}\n          busiest threads "
      "(of {}):{}\n",
      name, sum / seconds, (user_after - user_before) * 100 / seconds,
      (system_after - system_before) * 100 / seconds, sorted[sorted.size() / 2], sorted.front(),
      sorted.back(), switches, line, threads_after.size(), top.empty() ? " none" : top);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, long fallback) {
    return argc > i ? zavo::ParseInt(argv[i]).value_or(fallback) : fallback;
  };
  const int idle_s = static_cast<int>(arg(1, 10)), carry_s = static_cast<int>(arg(2, 10));
  const int stall_s = static_cast<int>(arg(3, 30)), rate = static_cast<int>(arg(4, 250));
  const size_t value_bytes = static_cast<size_t>(arg(5, 0));
  if (idle_s <= 0 || carry_s <= 0 || stall_s <= 0 || rate <= 0)
    Die("usage: connector_stall [idle s] [carrying s] [stalled s] [rate] [bytes]");

  auto rig = ConnectorRig::Start();
  const int pid = rig->pid();
  Arrivals up;
  auto hub_rx = zavo::testing::MqttTestClient::Connect(rig->hub->address(), "", rig->HubOptions());
  auto feeder = zavo::testing::MqttTestClient::Connect(rig->local->address());
  if (!hub_rx || !feeder) Die("cannot connect to the brokers");
  if (auto ok = (*hub_rx)->connection().Subscribe({{"terminal/", 1}}, up.Handler(), 10s); !ok)
    Die(ok.error().message());
  const std::string telemetry = rig->Telemetry(value_bytes);
  (void)(*feeder)->connection().Publish("e", telemetry, 1, false);
  if (!up.WaitFor(1, 10s)) Die("the telemetry route does not carry");
  std::this_thread::sleep_for(1s);
  fmt::print("connector {}; {} messages/s of {} bytes; periods idle {} s, carrying {} s, stalled {} s\n", pid,
             rate, telemetry.size(), idle_s, carry_s, stall_s);

  Period("idle", pid, idle_s);

  std::atomic<bool> feeding{true};
  std::atomic<long> fed{1};
  std::thread feed([&] {
    auto next = Clock::now();
    while (feeding.load()) {
      next += std::chrono::microseconds(1000000 / rate);
      std::this_thread::sleep_until(next);
      if ((*feeder)->connection().Publish("e", telemetry, 1, false)) ++fed;
    }
  });
  Period("carrying", pid, carry_s);

  ::kill(rig->hub->pid(), SIGSTOP);
  fmt::print("hub stopped\n");
  std::fflush(stdout);
  Period("stalled", pid, stall_s);
  ::kill(rig->hub->pid(), SIGCONT);

  Period("after", pid, std::min(carry_s, 5));
  feeding = false;
  feed.join();
  // Let the backlog drain, then see that the route still carries.
  size_t seen = 0;
  for (int i = 0; i < 60 && up.count() != seen; ++i) {
    seen = up.count();
    std::this_thread::sleep_for(1s);
  }
  const size_t before_probe = up.count();
  (void)(*feeder)->connection().Publish("e", telemetry, 1, false);
  const bool carries = up.WaitFor(before_probe + 1, 10s).has_value();
  fmt::print("connector {}, telemetry {}; fed {}, arrived at the hub {}\n",
             rig->connector->Running() ? "running" : "ended", carries ? "arrives again" : "does NOT arrive",
             fed.load() + 1, up.count());
  if (!rig->connector->Running()) fmt::print("{}\n", rig->connector->output());
  rig->Stop();
  return 0;
}
