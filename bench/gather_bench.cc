// gather-bench: how much CPU one gather of the node collector costs on this machine, against the floor of
// just reading the files that a gather reads, and what each collector costs alone.
//
//   gather-bench [--rounds N]    N rounds (default 15) of 20 gathers and 20 floor passes each; prints the
//                                median CPU and wall time per gather, the floor, their ratio, the wall time
//                                against the slowest collector, and each collector's cost per Update
//   gather-bench --print         one gather in the text exposition format on standard output
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/fs.h"
#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/netlink/rtnl.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"

namespace {

using zavo::Result;
using zavo::collector::FileSystem;

// Forwards to the real files and remembers every file read, so the floor reads exactly those.
class RecordingFileSystem final : public zavo::EnvWrapper {
 public:
  explicit RecordingFileSystem(std::shared_ptr<FileSystem> base) : EnvWrapper(std::move(base)) {}
  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override {
    {
      std::lock_guard lock(mu_);
      if (recording_) reads_.emplace(path, max_bytes);
    }
    return EnvWrapper::ReadFile(path, max_bytes);
  }

  void StopRecording() {
    std::lock_guard lock(mu_);
    recording_ = false;
  }
  std::set<std::pair<std::string, size_t>> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  bool recording_ = true;                           // guarded by mu_
  std::set<std::pair<std::string, size_t>> reads_;  // guarded by mu_
};

// CPU time of the whole process (every worker of the gather included), in milliseconds.
double ProcessCPUMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of the calling thread alone, in milliseconds.
double ThreadCPUMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double WallMillis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long PeakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Sends nothing anywhere: the per-collector costs leave out the registry's bookkeeping.
class DiscardingChannel final : public zavo::prom::MetricChannel {
 public:
  void Send(zavo::prom::Metric) override { ++count; }
  size_t count = 0;
};

int Usage() {
  std::fprintf(stderr, "usage: gather-bench [--rounds N] | --print\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool print = false;
  int rounds = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print") == 0) {
      print = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
      if (rounds <= 0) return Usage();
    } else {
      return Usage();
    }
  }

  if (auto s = zavo::collector::Settings::Default().Bind({}); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }
  auto recording = std::make_shared<RecordingFileSystem>(zavo::collector::RealFileSystem());
  auto logger = zavo::collector::NewTextLogger(stderr, zavo::log::Level::kInfo);
  auto node = zavo::collector::CollectorRegistry::Default().NewNodeCollector(logger, recording);
  if (!node) {
    std::fprintf(stderr, "couldn't create collector: %s\n", node.error().what());
    return 1;
  }
  zavo::prom::Registry registry;
  if (auto s = registry.Register(*node); !s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    return 1;
  }

  if (print) {
    auto r = registry.Gather();
    if (r.error) std::fprintf(stderr, "couldn't gather metrics: %s\n", r.error->what());
    const std::string text = zavo::prom::FormatText(r.families);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }

  // The first gather records the files a gather reads; the floor reads exactly those, once each, in
  // one thread. Gathers and floor passes alternate in rounds, so both see the same machine load, and the
  // ratio is the median of the rounds' ratios.
  (void)registry.Gather();
  recording->StopRecording();
  const auto reads = recording->reads();
  auto real = zavo::collector::RealFileSystem();
  size_t bytes = 0, samples = 0;
  // The netlink collectors' part of the floor: the same dumps made directly, each on its own connection
  // as the collectors open theirs (netdev: links; arp: neighbours and links).
  const bool netdev = (*node)->Collectors.count("netdev") > 0;
  const bool arp = (*node)->Collectors.count("arp") > 0;
  size_t dumps = 0;
  auto floor_pass = [&] {
    bytes = 0;
    for (const auto& [path, max] : reads) {
      if (auto data = real->ReadFile(path, max)) bytes += data->size();
    }
    dumps = 0;
    if (netdev) {
      if (auto conn = zavo::netlink::Conn::Open(NETLINK_ROUTE)) dumps += zavo::netlink::ListLinks(*conn) ? 1 : 0;
    }
    if (arp) {
      if (auto conn = zavo::netlink::Conn::Open(NETLINK_ROUTE)) {
        dumps += zavo::netlink::ListNeighbours(*conn, 2) ? 1 : 0;
        dumps += zavo::netlink::ListLinks(*conn) ? 1 : 0;
      }
    }
  };
  constexpr int kPerRound = 20;
  std::vector<double> gather_cpu, gather_wall, floor_cpu, ratios;
  for (int r = 0; r < rounds; ++r) {
    double cpu0 = ProcessCPUMillis();
    for (int g = 0; g < kPerRound; ++g) {
      const auto t0 = std::chrono::steady_clock::now();
      auto result = registry.Gather();
      gather_wall.push_back(WallMillis(t0));
      samples = 0;
      for (const auto& f : result.families) samples += f.samples.size();
    }
    const double gc = (ProcessCPUMillis() - cpu0) / kPerRound;
    cpu0 = ProcessCPUMillis();
    for (int f = 0; f < kPerRound; ++f) floor_pass();
    const double fc = (ProcessCPUMillis() - cpu0) / kPerRound;
    gather_cpu.push_back(gc);
    floor_cpu.push_back(fc);
    ratios.push_back(gc / fc);
  }

  // Each collector alone on this thread, many times: its CPU and wall time per Update.
  struct Cost {
    std::string name;
    double cpu_us, wall_us;
  };
  std::vector<Cost> costs;
  constexpr int kUpdates = 200;
  for (const auto& [name, c] : (*node)->Collectors) {
    DiscardingChannel ch;
    const double cpu0 = ThreadCPUMillis();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kUpdates; ++i) (void)c->Update(ch);
    costs.push_back({name, (ThreadCPUMillis() - cpu0) * 1e3 / kUpdates, WallMillis(t0) * 1e3 / kUpdates});
  }
  double slowest_wall_us = 0, sum_cpu_us = 0;
  for (const auto& c : costs) {
    slowest_wall_us = std::max(slowest_wall_us, c.wall_us);
    sum_cpu_us += c.cpu_us;
  }

  std::printf("collectors: %zu, samples per gather: %zu, rounds: %d x %d gathers\n", (*node)->Collectors.size(),
              samples, rounds, kPerRound);
  std::printf("floor: %zu files, %zu bytes, %zu netlink dumps, cpu_ms %.3f (median of rounds)\n", reads.size(),
              bytes, dumps, Median(floor_cpu));
  std::printf("gather: cpu_ms %.3f, wall_ms %.3f (medians), peak_rss_kib %ld\n", Median(gather_cpu),
              Median(gather_wall), PeakRSSKiB());
  std::printf("ratio: gather cpu / floor cpu = %.2f (median of rounds; min %.2f, max %.2f)\n", Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  std::printf("wall: gather / slowest collector alone = %.2f\n", Median(gather_wall) * 1e3 / slowest_wall_us);
  std::printf("%-12s %10s %10s\n", "collector", "cpu_us", "wall_us");
  for (const auto& c : costs) std::printf("%-12s %10.1f %10.1f\n", c.name.c_str(), c.cpu_us, c.wall_us);
  std::printf("%-12s %10.1f\n", "sum", sum_cpu_us);
  return 0;
}
