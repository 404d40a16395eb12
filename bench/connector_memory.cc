// connector_memory: the connector's resident memory around bursts of huge messages.
//
// The rig of connector_latency (both brokers, the real zavo-connector), then: ten cloud commands of
// 16 MB each down to the local broker, and ten 16 MB telemetry messages up to the hub, one at a time.
// For each burst it prints the resident set before, the peak during (VmHWM, reset before the burst) and
// how far that is above the resident set before, as a multiple of one message's payload; the resident
// set once the connector has been idle for a moment, and how far that is above idle; and the connector's
// CPU time for the burst (user and system, all threads) and its minor page faults, per MB of payload
// moved: 256 faults per MB are one copy's pages faulted in afresh.
//
//   connector_memory [messages per burst (default 10)] [megabytes per message (default 16)]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/connector_rig.h"
#include "bench/process_probe.h"
#include "platform/base/text.h"

namespace {

using namespace std::chrono_literals;
using zavo::bench::Arrivals;
using zavo::bench::ConnectorRig;
using zavo::bench::CpuSeconds;
using zavo::bench::Die;
using zavo::bench::MinorFaults;
using zavo::bench::ProcValue;
using zavo::bench::ReadMemory;

// Sets the peak resident set (VmHWM) back to the current one.
void ResetPeak(int pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

void Burst(const char* what, ConnectorRig& rig, zavo::mqtt::Connection& from, const std::string& topic,
           const std::string& payload, size_t payload_bytes, Arrivals& arrivals, int n) {
  const int pid = rig.pid();
  const long before = ReadMemory(pid).rss_kb;
  ResetPeak(pid);
  const double cpu_before = CpuSeconds(pid);
  const int64_t faults_before = MinorFaults(pid);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    size_t seen = arrivals.count();
    if (auto ok = from.Publish(topic, payload, 1, false); !ok) Die(ok.error().message());
    if (!arrivals.WaitFor(seen + 1, 60s)) Die(std::string(what) + ": a message did not arrive");
  }
  const long peak = ProcValue(pid, "status", "VmHWM");
  const double cpu = CpuSeconds(pid) - cpu_before;
  const int64_t faults = MinorFaults(pid) - faults_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(1500ms);
  const auto after = ReadMemory(pid);
  const double payload_mb = static_cast<double>(payload_bytes) / 1048576;
  std::printf(
      "%-28s RSS %6ld kB before, peak %7ld kB (%.1fx the payload above before), %6ld kB after (%+ld kB; "
      "private %ld kB); CPU %.1f ms per MB, %.0f page faults per MB, in %.1f s\n",
      what, before, peak, static_cast<double>(peak - before) / 1024 / payload_mb, after.rss_kb,
      after.rss_kb - before, after.uss_kb, cpu * 1000 / (payload_mb * n),
      static_cast<double>(faults) / (payload_mb * n), wall);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? static_cast<int>(zavo::ParseInt(argv[1]).value_or(10)) : 10;
  const size_t mb = argc > 2 ? static_cast<size_t>(zavo::ParseInt(argv[2]).value_or(16)) : 16;
  const size_t bytes = mb << 20;

  auto rig = ConnectorRig::Start();
  Arrivals down, up;
  if (auto ok = rig->agent->connection().Subscribe({{"command///req/#", 1}}, down.Handler(), 10s); !ok)
    Die(ok.error().message());
  auto hub_rx = zavo::testing::MqttTestClient::Connect(rig->hub->address(), "", rig->HubOptions());
  if (!hub_rx) Die(hub_rx.error().message());
  if (auto ok = (*hub_rx)->connection().Subscribe({{"terminal/", 1}}, up.Handler(), 10s); !ok)
    Die(ok.error().message());

  std::this_thread::sleep_for(500ms);
  const auto idle = ReadMemory(rig->pid());
  std::printf("connector idle: RSS %ld kB, PSS %ld kB, private %ld kB\n", idle.rss_kb, idle.pss_kb,
              idle.uss_kb);
  // A small message first, so both routes have made what they keep for good.
  (void)rig->cloud->connection().Publish("terminal/" + rig->serial, rig->Command(0), 1, false);
  (void)rig->agent->connection().Publish("e", rig->Telemetry(), 1, false);
  (void)down.WaitFor(1, 10s);
  (void)up.WaitFor(1, 10s);

  Burst(fmt::format("{} commands of {} MB", n, mb).c_str(), *rig, rig->cloud->connection(),
        "terminal/" + rig->serial, rig->Command(1, bytes), bytes, down, n);
  Burst(fmt::format("{} telemetry msgs of {} MB", n, mb).c_str(), *rig, rig->agent->connection(), "e",
        rig->Telemetry(bytes), bytes, up, n);
  const auto end = ReadMemory(rig->pid());
  std::printf("connector at the end: RSS %ld kB (%+ld kB over idle), private %ld kB\n", end.rss_kb,
              end.rss_kb - idle.rss_kb, end.uss_kb);
  rig->Stop();
  return 0;
}
