// The loadavg collector: the 1, 5 and 15 minute load averages of proc "loadavg".
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/internal/collector/framework/collector.h"
#include "platform/base/error.h"

namespace zavo::collector {

// Parses the text of the load file (read from `path`, which the error texts name): the first three
// white-space separated fields are the averages; the rest (tasks, last process ID) is ignored.
[[nodiscard]] Result<std::array<double, 3>> parseLoad(std::string_view text, const std::string& path);

// Sends node_load1, node_load5 and node_load15. Keeps no state between gathers.
class loadavgCollector final : public Collector {
 public:
  loadavgCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger);
  // Reads and parses "loadavg" below path.procfs.
  [[nodiscard]] Result<std::array<double, 3>> getLoad() const;
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const std::shared_ptr<FileSystem> fs_;
  const std::array<typedDesc, 3> metric_;
  const LoggerPtr logger_;
};

// Never fails.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewLoadavgCollector(const CollectorEnv& env);

}  // namespace zavo::collector
