// zavo-metrics: the metrics agent. Pushes the device's metrics to the metrics gateway on schedule,
// answers metrics requests and process and unit queries of its twin feature "Metrics".
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/program.h"
#include "agent/run.h"
#include "metrics/internal/config/config.h"
#include "metrics/internal/metrics/metrics.h"
#include "platform/base/heap.h"
#include "platform/env/env.h"
#include "platform/flags/flags.h"
#include "platform/log/journal.h"

int main(int argc, char** argv) {
  using namespace zavo;
  // One heap for all threads, set before the first one starts: the gather's workers come and go with
  // every push, and each would otherwise leave a heap of its own whose pages stay between pushes.
  OneHeapForAllThreads();
  if (auto s = agent::BlockStopSignals(); !s) {
    (void)zavo::log::WriteStderr(std::string(s.error().what()) + "\n", zavo::log::kPriorityErr);
    return 1;
  }
  flags::FlagSet set{std::string(metrics::config::kMetricsProgram.flag_set_name)};
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = metrics::config::Parse(set, args, agent::kVersion);
  if (!parsed) {
    agent::PrintParseFailure(parsed.error());
    return 1;
  }
  const auto config = std::make_shared<metrics::config::MetricsConfig>(std::move(*parsed));
  // The feature keeps the settings' request itself (an alias into the record), not a copy.
  const std::shared_ptr<metrics::Request> request(config, &config->request);
  return agent::Run(config->broker, config->log, metrics::config::kMetricsProgram, agent::kVersion,
                    set.Lookup("configFile")->ValueText(),
                    [&](const std::shared_ptr<log::Logger>& logger) -> std::shared_ptr<agent::EdgeConnector> {
                      metrics::MetricsDeps deps;
                      deps.provider.host = metrics::Host::System(DefaultEnv(), logger);
                      return metrics::NewMetrics(request, logger, std::move(deps));
                    });
}
