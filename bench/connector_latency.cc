// connector_latency: what routing through zavo-connector costs, against a mosquitto bridge between the
// same two brokers, in one run.
//
// A TLS cloud hub and a plain local broker on loopback; the local broker also carries a bridge to the hub
// (bench/down/# in, bench/up/# out), and the real zavo-connector runs between them. A third broker in the
// connector's place, bridged to both (bench/mid/...), shows what one more process on the path costs
// when it does nothing but forward: the floor of any program between the two brokers. For both directions
// (cloud commands down, telemetry up) and both paths it prints:
//   - latency, one message at a time along each path in turn (the order turned every round): median and
//     p99, what each path adds over the sending broker alone, and as the figure the connector's latency
//     over that of a broker in its place and over the bridge's (median of the round-by-round ratios);
//   - sustained throughput: paced publishing at doubling rates until a path falls behind or loses
//     messages, then halving the step between the highest held and the lowest failed rate down to 5%,
//     with the messages lost at each rate; the sending broker alone in the same way (the rig's own
//     ceiling); all of it repeated with the order of the paths turned, and the spread of the repeats;
//   - the connector's CPU time, context switches and system calls per routed message (the bridge
//     broker's and the broker in its place's beside it; system calls counted as root, from the
//     raw_syscalls:sys_enter tracepoint, in latency rounds of their own after the timed ones, as the
//     counters slow every context switch of the threads they watch).
// And the connector's start-up (from its start to its first edge configuration answer, the brokers as
// bench/connector_rig.h sets them up) and its memory idle and after the load.
//
//   connector_latency [latency rounds (default 2000)] [seconds per rate step (default 2)]
//                     [repeats (default 3)]
//   connector_latency --startup [runs (default 10)]   the start-up alone, each run with brokers of its own
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/connector_rig.h"
#include "bench/process_probe.h"
#include "platform/base/text.h"

namespace {

using namespace std::chrono_literals;
using zavo::bench::Arrivals;
using zavo::bench::Clock;
using zavo::bench::ConnectorRig;
using zavo::bench::ContextSwitches;
using zavo::bench::Die;
using zavo::bench::QuantileMicros;
using zavo::bench::ReadMemory;
using zavo::bench::RunSeconds;
using zavo::bench::SystemCalls;
using zavo::mqtt::Connection;

// The CPU time (the scheduler's run time in nanoseconds, not clock ticks), context switches and (where
// asked) system calls of a process between two points. A tracepoint counter on every thread slows each
// of its context switches several times over, so the timed rounds run without one and the calls are
// counted in rounds of their own.
struct Probe {
  int pid = 0;
  double cpu = 0;
  long switches = 0;
  std::shared_ptr<SystemCalls> calls;  // counting from the probe on
  static Probe Take(int pid, bool count_calls = false) {
    return {pid, RunSeconds(pid), ContextSwitches(pid),
            pid && count_calls ? std::make_shared<SystemCalls>(pid) : nullptr};
  }
};
struct Cost {
  double cpu_us = 0;     // per message
  double switches = 0;   // per message
  double syscalls = -1;  // per message; -1: not counted (not root, no tracefs)
};
Cost CostSince(const Probe& before, long messages) {
  if (messages <= 0 || before.pid == 0) return {};
  const long calls = before.calls ? before.calls->Count() : -1;
  Probe now = Probe::Take(before.pid);
  return {(now.cpu - before.cpu) * 1e6 / static_cast<double>(messages),
          static_cast<double>(now.switches - before.switches) / static_cast<double>(messages),
          calls < 0 ? -1 : static_cast<double>(calls) / static_cast<double>(messages)};
}

void PrintCost(const Cost& cost) {
  std::printf(", %5.1f us CPU, %4.2f switches", cost.cpu_us, cost.switches);
  if (cost.syscalls >= 0) std::printf(", %4.2f system calls", cost.syscalls);
  std::printf(" per message");
}

// One way a message can travel: published on `from` to `topic`, counted by `arrivals` at the other end.
struct Path {
  std::string name;
  Connection* from = nullptr;
  std::string topic;
  std::vector<std::string> payloads;  // used in turn
  Arrivals* arrivals = nullptr;
  int probe_pid = 0;  // the process that does the forwarding (0: none)
};

// The time one message (the i-th payload) takes along the path.
Clock::duration Latency(const Path& p, int i) {
  size_t before = p.arrivals->count();
  auto start = Clock::now();
  if (auto ok = p.from->Publish(p.topic, p.payloads[static_cast<size_t>(i) % p.payloads.size()], 1, false);
      !ok)
    Die(ok.error().message());
  auto arrived = p.arrivals->WaitFor(before + 1, 10s);
  if (!arrived) Die(p.name + ": a message did not arrive");
  return *arrived - start;
}

// `n` rounds of one message along each path, in an order turned by one each round, so that every path
// sees the same machine: a load that comes and goes in a loaded run falls on all of them alike. Per
// path, its latencies in round order.
std::vector<std::vector<Clock::duration>> InterleavedLatencies(const std::vector<Path>& paths, int n) {
  std::vector<std::vector<Clock::duration>> out(paths.size());
  for (auto& v : out) v.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    for (size_t k = 0; k < paths.size(); ++k) {
      const size_t at = (k + static_cast<size_t>(i)) % paths.size();
      out[at].push_back(Latency(paths[at], i));
    }
  }
  return out;
}

// The median of the round-by-round ratios of two paths' latencies.
double MedianRatio(const std::vector<Clock::duration>& a, const std::vector<Clock::duration>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i].count() > 0)
      r.push_back(std::chrono::duration<double>(a[i]) / std::chrono::duration<double>(b[i]));
  if (r.empty()) return 0;
  std::sort(r.begin(), r.end());
  return r[r.size() / 2];
}

struct Step {
  double offered = 0, achieved = 0;
  long sent = 0, delivered = 0;
  Cost cost;
};

// Publishes at `rate` per second for `seconds`, then waits until every message arrived or nothing
// arrived for two seconds. The achieved rate is the messages delivered over the time from the first
// publish to the last arrival.
Step RunAt(const Path& p, double rate, double seconds) {
  Step s;
  s.offered = rate;
  const long n = static_cast<long>(rate * seconds);
  const size_t before = p.arrivals->count();
  Probe probe = Probe::Take(p.probe_pid);
  const auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    if (auto ok = p.from->Publish(p.topic, p.payloads[i % p.payloads.size()], 1, false); !ok) break;
    ++s.sent;
  }
  size_t seen = p.arrivals->count();
  auto last_progress = Clock::now();
  while (seen < before + s.sent && Clock::now() - last_progress < 2s) {
    (void)p.arrivals->WaitFor(seen + 1, 100ms);
    size_t now = p.arrivals->count();
    if (now != seen) last_progress = Clock::now();
    seen = now;
  }
  s.delivered = static_cast<long>(seen - before);
  s.cost = CostSince(probe, s.delivered);
  auto last = p.arrivals->WaitFor(seen, 0ms).value_or(start);
  double elapsed = std::chrono::duration<double>(last - start).count();
  s.achieved = elapsed > 0 ? static_cast<double>(s.delivered) / elapsed : 0;
  return s;
}

// A rate step held: nothing lost and no more than 5% behind the offered rate.
bool Held(const Step& s) { return s.delivered == s.sent && s.achieved >= 0.95 * s.offered; }

void PrintStep(const Path& p, const Step& s) {
  std::printf("    offered %6.0f/s: achieved %7.0f/s, %ld of %ld delivered, %ld lost", s.offered, s.achieved,
              s.delivered, s.sent, s.sent - s.delivered);
  if (p.probe_pid) PrintCost(s.cost);
  std::printf("%s\n", Held(s) ? "" : "  (not held)");
}

// The knee of a path: doubling rates until a step is not held, then halving the gap between the highest
// held and the lowest failed offered rate until it is within 5% (at least 100/s). Returns the highest
// achieved rate of a held step.
double Throughput(const Path& p, double seconds) {
  constexpr double kTop = 64000;
  double best = 0, held = 0, failed = 0;
  std::printf("  %s\n", p.name.c_str());
  for (double rate = 1000; rate <= kTop; rate *= 2) {
    Step s = RunAt(p, rate, seconds);
    PrintStep(p, s);
    if (!Held(s)) {
      failed = rate;
      break;
    }
    held = rate;
    best = std::max(best, s.achieved);
  }
  if (failed == 0) {
    std::printf("    held every rate up to %.0f/s\n", kTop);
    return best;
  }
  while (failed - held > std::max(100.0, 0.05 * held)) {
    const double rate = std::round((held + failed) / 2);
    Step s = RunAt(p, rate, seconds);
    PrintStep(p, s);
    if (Held(s)) {
      held = rate;
      best = std::max(best, s.achieved);
    } else {
      failed = rate;
    }
  }
  std::printf("    knee between %.0f/s (held) and %.0f/s (not held)\n", held, failed);
  return best;
}

// "min a, median b, max c" of the values.
std::string Spread(std::vector<double> v, const char* unit) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  return fmt::format("min {:.{}f}{}, median {:.{}f}{}, max {:.{}f}{}", v.front(), *unit ? 0 : 2, unit,
                     v[v.size() / 2], *unit ? 0 : 2, unit, v.back(), *unit ? 0 : 2, unit);
}

// The middle broker: bridged to the hub over TLS and to the local broker, forwarding bench/mid/down/#
// from the hub to the local broker and bench/mid/up/# the other way.
std::string MiddleConfig(int hub_port, const std::string& ca_file, int local_port) {
  return fmt::format(
      "connection bench-mid-hub\n"
      "address localhost:{}\n"
      "bridge_cafile {}\n"
      "bridge_protocol_version mqttv311\n"
      "cleansession true\n"
      "notifications false\n"
      "topic bench/mid/down/# in 1\n"
      "topic bench/mid/up/# out 1\n"
      "connection bench-mid-local\n"
      "address 127.0.0.1:{}\n"
      "bridge_protocol_version mqttv311\n"
      "cleansession true\n"
      "notifications false\n"
      "topic bench/mid/down/# out 1\n"
      "topic bench/mid/up/# in 1\n",
      hub_port, ca_file, local_port);
}

std::string BridgeConfig(int hub_port, const std::string& ca_file) {
  return fmt::format(
      "connection bench-bridge\n"
      "address localhost:{}\n"
      "bridge_cafile {}\n"
      "bridge_protocol_version mqttv311\n"
      "cleansession true\n"
      "notifications false\n"
      "topic bench/down/# in 1\n"
      "topic bench/up/# out 1\n",
      hub_port, ca_file);
}

// The brokers' own word on lost messages: which clients they dropped outgoing messages for.
void PrintDrops(const std::string& broker, const std::string& log) {
  std::map<std::string, int> clients;
  const std::string_view marker = "Outgoing messages are being dropped for client ";
  for (auto line : zavo::Split(log, '\n')) {
    auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    auto client = line.substr(at + marker.size());
    if (!client.empty() && client.back() == '.') client.remove_suffix(1);
    ++clients[std::string(client)];
  }
  for (const auto& [client, times] : clients)
    std::printf("  %s dropped messages for %s (%d times)\n", broker.c_str(), client.c_str(), times);
}

// Subscribes `filter` on the connection, counting arrivals.
void Count(Connection& c, const std::string& filter, Arrivals& arrivals) {
  // At QoS 0, so that the measuring clients (whose acknowledgements the brokers would wait for) never
  // hold back or lose what the paths deliver.
  if (auto ok = c.Subscribe({{filter, 0}}, arrivals.Handler(), 10s); !ok) Die(ok.error().message());
}

// The start-up alone, `runs` times, each with brokers of its own.
int StartUps(int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto rig = ConnectorRig::Start();
    ms.push_back(std::chrono::duration<double, std::milli>(rig->startup).count());
    std::printf("start-up %d: %.1f ms\n", i + 1, ms.back());
    rig->Stop();
  }
  std::printf("start-up over %d runs: %s\n", runs, Spread(ms, " ms").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--startup")
    return StartUps(argc > 2 ? std::max(1, static_cast<int>(zavo::ParseInt(argv[2]).value_or(10))) : 10);
  const int n = argc > 1 ? static_cast<int>(zavo::ParseInt(argv[1]).value_or(2000)) : 2000;
  const double seconds = argc > 2 ? static_cast<double>(zavo::ParseInt(argv[2]).value_or(2)) : 2.0;
  const int repeats = argc > 3 ? std::max(1, static_cast<int>(zavo::ParseInt(argv[3]).value_or(3))) : 3;

  auto rig = ConnectorRig::Start(BridgeConfig);
  if (!rig->hub->WaitForSubscription("bench/down/#", 10s))
    Die("the bridge did not come up:\n" + rig->local->log());
  zavo::testing::MosquittoBroker::Config middle_config;
  middle_config.extra =
      std::string(zavo::bench::kNoDelay) + MiddleConfig(rig->hub->port(), rig->ca_file, rig->local->port());
  auto middle = zavo::testing::MosquittoBroker::Start(middle_config);
  if (!middle) Die(middle.error().message());
  if (!rig->hub->WaitForSubscription("bench/mid/down/#", 10s) ||
      !rig->local->WaitForSubscription("bench/mid/up/#", 10s))
    Die("the middle broker's bridges did not come up:\n" + (*middle)->log());
  // Separate receiving clients, so each path's arrivals are stamped on a connection of their own.
  auto hub_rx =
      zavo::testing::MqttTestClient::Connect(rig->hub->address(), "bench-rx-hub", rig->HubOptions());
  auto local_rx = zavo::testing::MqttTestClient::Connect(rig->local->address(), "bench-rx-local");
  auto local_rx2 = zavo::testing::MqttTestClient::Connect(rig->local->address(), "bench-rx-local-routed");
  auto hub_rx2 =
      zavo::testing::MqttTestClient::Connect(rig->hub->address(), "bench-rx-hub-routed", rig->HubOptions());
  if (!hub_rx || !local_rx || !local_rx2 || !hub_rx2) Die("cannot connect to the brokers");
  Arrivals hub_direct, local_direct, bridge_down, bridge_up, middle_down, middle_up, routed_down, routed_up;
  Count((*hub_rx)->connection(), "bench/direct", hub_direct);
  Count((*local_rx)->connection(), "bench/direct", local_direct);
  Count((*local_rx)->connection(), "bench/down/#", bridge_down);
  Count((*hub_rx)->connection(), "bench/up/#", bridge_up);
  Count((*local_rx)->connection(), "bench/mid/down/#", middle_down);
  Count((*hub_rx)->connection(), "bench/mid/up/#", middle_up);
  Count((*local_rx2)->connection(), "command///req/#", routed_down);
  Count((*hub_rx2)->connection(), "terminal/", routed_up);

  std::vector<std::string> commands;
  for (int i = 0; i < 1000; ++i) commands.push_back(rig->Command(i));
  const std::vector<std::string> telemetry = {rig->Telemetry()};
  Connection& cloud = rig->cloud->connection();
  Connection& agent = rig->agent->connection();
  const int connector = rig->pid();
  const int bridge = rig->local->pid();
  const int middle_pid = (*middle)->pid();
  const std::string to_device = "terminal/" + rig->serial;

  const Path down_direct{"hub alone", &cloud, "bench/direct", commands, &hub_direct};
  const Path down_bridge{"bridge", &cloud, "bench/down/cmd", commands, &bridge_down, bridge};
  const Path down_middle{"broker in its place", &cloud,    "bench/mid/down/cmd", commands,
                         &middle_down,          middle_pid};
  const Path down_routed{"zavo-connector", &cloud, to_device, commands, &routed_down, connector};
  const Path up_direct{"local broker alone", &agent, "bench/direct", telemetry, &local_direct};
  const Path up_bridge{"bridge", &agent, "bench/up/e", telemetry, &bridge_up, bridge};
  const Path up_middle{"broker in its place", &agent, "bench/mid/up/e", telemetry, &middle_up, middle_pid};
  const Path up_routed{"zavo-connector", &agent, "e", telemetry, &routed_up, connector};

  const auto idle = ReadMemory(connector);
  std::printf("start-up: %.0f ms from starting the connector to its first edge configuration answer\n",
              std::chrono::duration<double, std::milli>(rig->startup).count());
  std::printf("latency over %d rounds of one message along each path in turn (QoS 1)\n", n);
  for (const auto& [direction, paths] :
       {std::pair{"cloud commands down", std::vector{down_direct, down_bridge, down_middle, down_routed}},
        std::pair{"telemetry up", std::vector{up_direct, up_bridge, up_middle, up_routed}}}) {
    std::printf("  %s\n", direction);
    // The sending broker alone, the bridge, a broker in the connector's place, the connector.
    (void)InterleavedLatencies(paths, 50);  // warm up
    std::vector<Probe> probes;
    for (const auto& p : paths) probes.push_back(Probe::Take(p.probe_pid));
    const auto samples = InterleavedLatencies(paths, n);
    std::vector<Cost> costs;
    for (size_t i = 0; i < paths.size(); ++i) costs.push_back(CostSince(probes[i], n));
    // The system calls, counted over rounds of their own.
    const int counted = std::min(n, 500);
    probes.clear();
    for (const auto& p : paths) probes.push_back(Probe::Take(p.probe_pid, /*count_calls=*/true));
    (void)InterleavedLatencies(paths, counted);
    for (size_t i = 0; i < paths.size(); ++i) costs[i].syscalls = CostSince(probes[i], counted).syscalls;
    const double base = QuantileMicros(samples[0], 0.5);
    for (size_t i = 0; i < paths.size(); ++i) {
      const Path& p = paths[i];
      const Cost& cost = costs[i];
      const double median = QuantileMicros(samples[i], 0.5), p99 = QuantileMicros(samples[i], 0.99);
      std::printf("    %-20s median %7.1f us, p99 %7.1f us", p.name.c_str(), median, p99);
      if (i > 0) std::printf(", adds %6.1f us", median - base);
      if (p.probe_pid) PrintCost(cost);
      std::printf("\n");
    }
    // The figure: the connector's path against the same path with a broker doing nothing but forwarding
    // in its place, and against the bridge, round by round.
    std::printf("    zavo-connector / broker in its place: %.2f (round by round, median); / bridge: %.2f\n",
                MedianRatio(samples[3], samples[2]), MedianRatio(samples[3], samples[1]));
  }

  // Each repeat measures the sending broker alone (the rig's own ceiling: no rate above it can be offered
  // and counted), the bridge and the connector, in an order turned by one each repeat.
  std::printf("sustained throughput (QoS 1, paced, %.0f s per rate), %d repeats\n", seconds, repeats);
  struct Direction {
    const char* name;
    std::vector<const Path*> paths;  // the rig's ceiling, the bridge, the connector
    std::vector<std::vector<double>> best = std::vector<std::vector<double>>(3);
  };
  std::vector<Direction> directions = {{"cloud commands down", {&down_direct, &down_bridge, &down_routed}},
                                       {"telemetry up", {&up_direct, &up_bridge, &up_routed}}};
  for (int r = 0; r < repeats; ++r) {
    for (auto& d : directions) {
      std::printf("  %s, repeat %d\n", d.name, r + 1);
      for (size_t k = 0; k < d.paths.size(); ++k) {
        const size_t i = (k + static_cast<size_t>(r)) % d.paths.size();
        d.best[i].push_back(Throughput(*d.paths[i], seconds));
      }
    }
  }
  std::printf("highest lossless rate over %d repeats\n", repeats);
  for (const auto& d : directions) {
    std::vector<double> ratio, bridge_share, connector_share;
    for (int r = 0; r < repeats; ++r) {
      const double ceiling = d.best[0][r], bridge_rate = d.best[1][r], connector_rate = d.best[2][r];
      if (bridge_rate > 0) ratio.push_back(connector_rate / bridge_rate);
      if (ceiling > 0) bridge_share.push_back(bridge_rate / ceiling);
      if (ceiling > 0) connector_share.push_back(connector_rate / ceiling);
    }
    std::printf("  %s\n", d.name);
    std::printf("    %-41s %s\n", fmt::format("{} (the rig's ceiling):", d.paths[0]->name).c_str(),
                Spread(d.best[0], "/s").c_str());
    std::printf("    %-41s %s\n",
                "bridge (no program between the brokers):", Spread(d.best[1], "/s").c_str());
    std::printf("    %-41s %s\n", "zavo-connector:", Spread(d.best[2], "/s").c_str());
    std::printf("    connector / bridge, repeat by repeat: %s\n", Spread(ratio, "").c_str());
    std::printf("    against the rig's ceiling: bridge %s; connector %s\n", Spread(bridge_share, "").c_str(),
                Spread(connector_share, "").c_str());
  }

  PrintDrops("the hub", rig->hub->log());
  PrintDrops("the local broker", rig->local->log());
  const auto load = ReadMemory(connector);
  std::printf("connector memory: RSS %ld kB idle, %ld kB after the load (peak %ld kB)\n", idle.rss_kb,
              load.rss_kb, zavo::bench::ProcValue(connector, "status", "VmHWM"));
  // Most of the resident set is library code shared with every other process that maps it.
  std::printf("                  PSS %ld kB idle, %ld kB after; private (USS) %ld kB idle, %ld kB after\n",
              idle.pss_kb, load.pss_kb, idle.uss_kb, load.uss_kb);
  rig->Stop();
  return 0;
}
