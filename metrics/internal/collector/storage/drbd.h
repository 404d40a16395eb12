// The drbd collector (disabled by default): per replicated device of the kernel's DRBD status file
// (proc "drbd"), its traffic and activity counters, queue gauges, roles, disk states and connection.
// Keeps no state between gathers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

struct drbdNumericalMetric {
  typedDesc desc;
  double multiplier;
};
struct drbdStringPairMetric {
  typedDesc desc;
  std::string valueOK;
};

class drbdCollector final : public Collector {
 public:
  drbdCollector(RootReader proc, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader proc_;
  const LoggerPtr logger_;
  const std::map<std::string, drbdNumericalMetric, std::less<>> numerical_;
  const std::map<std::string, drbdStringPairMetric, std::less<>> stringPair_;
  const typedDesc connected_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> newDRBDCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
