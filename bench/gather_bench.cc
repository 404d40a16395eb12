// gather-bench: how long one gather of the node collector takes on this machine, against the floor of just
// reading the files that a gather reads.
//
//   gather-bench [--gathers N]   per gather: wall time, CPU time, peak resident memory; then the floor
//   gather-bench --print         one gather in the text exposition format on standard output
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/fs.h"
#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/collector/framework/settings.h"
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

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long PeakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Usage() {
  std::fprintf(stderr, "usage: gather-bench [--gathers N] | --print\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool print = false;
  int gathers = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print") == 0) {
      print = true;
    } else if (std::strcmp(argv[i], "--gathers") == 0 && i + 1 < argc) {
      gathers = std::atoi(argv[++i]);
      if (gathers <= 0) return Usage();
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

  std::printf("collectors: %zu\n", (*node)->Collectors.size());
  std::printf("%-8s %12s %12s %14s %10s\n", "gather", "wall_ms", "cpu_ms", "peak_rss_kib", "samples");
  for (int g = 1; g <= gathers; ++g) {
    const double cpu0 = CPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = registry.Gather();
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (CPUSeconds() - cpu0) * 1000;
    if (g == 1) recording->StopRecording();
    size_t samples = 0;
    for (const auto& f : r.families) samples += f.samples.size();
    std::printf("%-8d %12.3f %12.3f %14ld %10zu\n", g, wall, cpu, PeakRSSKiB(), samples);
  }

  // The floor: the files one gather read, once each, in one thread.
  const auto reads = recording->reads();
  auto real = zavo::collector::RealFileSystem();
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  size_t bytes = 0;
  for (const auto& [path, max] : reads) {
    if (auto data = real->ReadFile(path, max)) bytes += data->size();
  }
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = (CPUSeconds() - cpu0) * 1000;
  std::printf("floor: %zu files, %zu bytes, wall_ms %.3f, cpu_ms %.3f\n", reads.size(), bytes, wall, cpu);
  return 0;
}
