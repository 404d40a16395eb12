// The settings record of zavo-metrics: the agents' broker and log settings with the metrics request in
// between. Built-in defaults first, then the JSON settings file named by -configFile, then the flags given
// on the command line; -frequency beats the file's "Frequency", and a "Filter" in the file replaces the
// built-in filter list as a whole (the filter has no flag).
//
// The record is built once by Parse on the main thread; the request in it is then shared with the
// feature object (which normalises it once, before any other thread sees it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/program.h"
#include "metrics/internal/config/request.h"
#include "platform/base/error.h"
#include "platform/flags/flags.h"
#include "platform/settings/settings.h"

namespace zavo::metrics::config {

// zavo-metrics' row of the agent runtime: its flag set is "metrics", its log tag "[metrics]".
inline constexpr agent::ProgramInfo kMetricsProgram{"metrics",
                                                    "log/zavo-metrics.log",
                                                    "[metrics]",
                                                    11,
                                                    "cannot process metrics",
                                                    "Starting System Metrics {}",
                                                    edge::kAgentKeys.With(edge::Keys::kPrometheusAddress),
                                                    "Could not unmarshal edge configuration"};

inline constexpr std::string_view kFrequencyUsage =
    "Initial frequency of publishing system data to cloud as duration string, e.g. 30s, 10m";

struct MetricsConfig {
  agent::BrokerConfig broker;
  Request request;
  agent::LogConfig log;

  // Broker checks first, then log checks; the request is not checked.
  [[nodiscard]] Status Validate() const;
};

// The built-in record: broker and log defaults of the agents, log file "log/zavo-metrics.log", and the
// built-in request (every 30 s; memory., cpu.utilization, cpu.load, io. for SYSTEM).
[[nodiscard]] MetricsConfig DefaultMetricsConfig();

// The record's rows: broker, then Frequency (flag "frequency"), then Filter (settings file only), then
// log. "Frequency" and "Filter" are read without regard to letter case, in their JSON forms.
void Declare(settings::Binding& binding, MetricsConfig& config);

// Parse, metrics variant: malformed flags exit 2, -h exits 0, -version prints the version and exits 0;
// other failures are returned ("cannot process metrics" in front of a failed flag merge).
[[nodiscard]] Result<MetricsConfig> Parse(flags::FlagSet& set, const std::vector<std::string>& args,
                                          std::string_view version);

}  // namespace zavo::metrics::config
