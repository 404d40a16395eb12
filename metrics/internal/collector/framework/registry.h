// The collector registry and the node collector.
//
// The registry knows every collector name of zavo-metrics with its enabled-by-default state and, for the
// collectors this build contains, a factory. NewNodeCollector builds the enabled collectors that have a
// factory, each once per process (later calls reuse the built objects), and the resulting NodeCollector is
// what the metrics registry gathers: on every Collect it runs every collector's Update on its own thread,
// all at once, waits for all, and adds node_scrape_collector_duration_seconds and
// node_scrape_collector_success for each.
//
// Thread-safety: registration happens during start-up only. NewNodeCollector may be called from any
// thread (a second call waits for the first). Collect may run several times at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/framework/settings.h"
#include "platform/base/error.h"
#include "platform/prom/model.h"

namespace zavo::collector {

// The scrape descriptors (no constant labels, label "collector").
[[nodiscard]] const prom::DescPtr& collectorDurationDesc();
[[nodiscard]] const prom::DescPtr& collectorSuccessDesc();

class NodeCollector final : public prom::Collector {
 public:
  NodeCollector(std::map<std::string, std::shared_ptr<collector::Collector>> collectors, LoggerPtr logger)
      : Collectors(std::move(collectors)), logger_(std::move(logger)) {}

  // The enabled collectors by name.
  const std::map<std::string, std::shared_ptr<collector::Collector>> Collectors;

  // Sends collectorDurationDesc, then collectorSuccessDesc.
  void Describe(prom::DescChannel& ch) override;
  // Runs every collector at once and returns when all have finished.
  void Collect(prom::MetricChannel& ch) override;

 private:
  const LoggerPtr logger_;
};

// Runs one Update, logs the outcome to `logger` and sends the two scrape samples of `name`.
void execute(const std::string& name, Collector& c, prom::MetricChannel& ch, log::Logger& logger);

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
  [[nodiscard]] Result<std::shared_ptr<NodeCollector>> NewNodeCollector(LoggerPtr logger,
                                                                        std::shared_ptr<FileSystem> fs);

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
