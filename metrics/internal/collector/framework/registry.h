// The collector registry and the node collector.
//
// The registry knows every collector name of zavo-metrics with its enabled-by-default state and, for the
// collectors this build contains, a factory. NewNodeCollector builds the enabled collectors that have a
// factory, each once per process (later calls reuse the built objects), and the resulting NodeCollector is
// what the metrics registry gathers: on every Collect it runs every collector's Update, waits for all, and
// adds node_scrape_collector_duration_seconds and node_scrape_collector_success for each.
//
// Where the Updates run: the quick collectors run as one batch on the gather executor (GatherExecutor(),
// or the one given), up to its width at once, the gathering thread taking part; no thread is started per
// collector or per gather. The batch starts with the collectors that took longest in the gathers before,
// and wakes only as many workers as the work keeps busy beside the longest collector (each with at least
// kHelperShareNs of work): a gather whose collectors are all quick runs on the gathering thread alone. On
// the gather executor it uses no more threads than the processors the process may use, and none beside
// the gathering thread on a host of kInlineCpus processors or fewer; an executor given is used up to its
// width. A collector that says it MayBlock runs on a worker of its own (an executor of width 1 that the node
// collector keeps for it), so a stalled mount or peer never holds up the quick ones, nor the other blocking
// ones (a collector that is still stuck from an earlier gather delays only its own next run).
//
// Thread-safety: registration happens during start-up only. NewNodeCollector may be called from any
// thread (a second call waits for the first). Collect may run several times at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/framework/settings.h"
#include "platform/base/error.h"
#include "platform/exec/executor.h"
#include "platform/prom/model.h"

namespace zavo::collector {

// The scrape descriptors (no constant labels, label "collector").
[[nodiscard]] const prom::DescPtr& collectorDurationDesc();
[[nodiscard]] const prom::DescPtr& collectorSuccessDesc();

// The process-wide executor that runs quick collectors (width kGatherWidth). Its workers start as a
// gather needs them and end once no gather has needed them for kGatherIdleEnd, so an agent that gathers
// every half minute keeps no pool thread between its gathers.
inline constexpr size_t kGatherWidth = 4;
inline constexpr std::chrono::milliseconds kGatherIdleEnd{2000};
// The least work, in nanoseconds of collector time, worth waking one more worker of the gather for. A
// worker costs the gather more CPU than it saves wall time below this: it is woken, runs the collectors it
// takes with cold caches beside the others, and is waited for. A default gather of a small device (about
// 1 ms of collector time) runs on the gathering thread alone.
inline constexpr int64_t kHelperShareNs = 2'000'000;
// Up to this many usable processors (the affinity mask when the node collector is built), the quick
// collectors run on the gathering thread alone.
inline constexpr size_t kInlineCpus = 2;
[[nodiscard]] std::shared_ptr<exec::Executor> GatherExecutor();
// The processors this process may run on (its affinity mask), at least 1: what the node collector counts.
[[nodiscard]] size_t UsableCpus();

class NodeCollector final : public prom::Collector {
 public:
  // `executor` runs the quick collectors (GatherExecutor() when null) and must outlive every Collect.
  NodeCollector(std::map<std::string, std::shared_ptr<collector::Collector>> collectors, LoggerPtr logger,
                std::shared_ptr<exec::Executor> executor = nullptr);
  ~NodeCollector() override;

  // The enabled collectors by name.
  const std::map<std::string, std::shared_ptr<collector::Collector>> Collectors;

  // Sends collectorDurationDesc, then collectorSuccessDesc.
  void Describe(prom::DescChannel& ch) override;
  // Runs every collector as described above and returns when all have finished.
  void Collect(prom::MetricChannel& ch) override;

 private:
  struct Entry {
    const std::string* name;
    collector::Collector* collector;
    std::shared_ptr<exec::Executor> own;  // the blocking collector's own worker; null for quick ones
    size_t at;                            // the place in Collectors (name order)
  };
  const LoggerPtr logger_;
  const std::shared_ptr<exec::Executor> executor_;
  const size_t cpus_;         // usable processors, with the gather executor; 0 with an executor given
  std::vector<Entry> quick_;  // in name order
  // What each quick collector's Update took, smoothed over the gathers so far (0: not run yet).
  std::unique_ptr<std::atomic<int64_t>[]> cost_ns_;
  std::vector<Entry> blocking_;  // in name order
};

// What one Update did: its duration in seconds, and 1 for success or else 0.
struct Outcome {
  double duration = 0;
  double success = 0;
};
// Runs one Update and logs the outcome to `logger`.
Outcome run_update(const std::string& name, Collector& c, prom::MetricChannel& ch, log::Logger& logger);
// Sends the two scrape samples of `name`.
void send_scrape_samples(const std::string& name, const Outcome& outcome, prom::MetricChannel& ch);

struct KnownCollector {
  std::string name;
  bool enabled_by_default;
  bool has_factory;
};

class CollectorRegistry {
 public:
  // Enable settings are created in `settings`, which must outlive the registry. With `with_known_names`
  // every collector name of zavo-metrics is known from the start (enabled or disabled by default, without a
  // factory until its collector registers one).
  CollectorRegistry(Settings& settings, bool with_known_names);
  CollectorRegistry(const CollectorRegistry&) = delete;
  CollectorRegistry& operator=(const CollectorRegistry&) = delete;

  // The process-wide registry (Settings::Default(), all names known).
  static CollectorRegistry& Default();

  // Files the factory under the name and creates the enable setting "collector.<name>" with the help text
  // "Enable the <name> collector (default: enabled|disabled)." A known name without a factory takes the
  // factory (its default must agree); registering a name twice with a factory is a programming error
  // (std::logic_error at start-up).
  void Register(const std::string& name, bool isDefaultEnabled, Factory factory);

  // Builds the node collector from the enabled collectors with a factory. A factory error is returned
  // unchanged; collectors built before it stay built for the next call.
  // `executor` as for NodeCollector.
  [[nodiscard]] Result<std::shared_ptr<NodeCollector>> NewNodeCollector(
      LoggerPtr logger, std::shared_ptr<FileSystem> fs, std::shared_ptr<exec::Executor> executor = nullptr);

  // A registry with the same registrations and a fresh cache, its enable settings in `settings`: for tests
  // that need the real collectors without sharing the process-wide cache.
  [[nodiscard]] std::unique_ptr<CollectorRegistry> CloneRegistrations(Settings& settings) const;

  [[nodiscard]] std::vector<KnownCollector> Known() const;

 private:
  struct Registration {
    bool enabled_by_default = false;
    const bool* state = nullptr;  // the enable setting's value
    Factory factory;              // empty: known, nothing to build in this build
  };
  Settings& settings_;
  std::map<std::string, Registration> registrations_;  // filled at start-up, read-only afterwards
  std::mutex cache_mu_;
  std::map<std::string, std::shared_ptr<Collector>> built_;  // guarded by cache_mu_
};

// The process-wide registry's node collector, reading the machine's real files.
[[nodiscard]] Result<std::shared_ptr<NodeCollector>> NewNodeCollector(LoggerPtr logger);

}  // namespace zavo::collector
