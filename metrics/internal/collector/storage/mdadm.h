// The mdadm collector: state, member disks and synchronisation progress of every md (software RAID) array
// of the kernel's mdstat table. Keeps no state between gathers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

// One array of the mdstat table.
struct MDStat {
  std::string name;           // md0
  std::string activityState;  // active, inactive, recovering, reshaping, resyncing, checking
  int64_t disksActive = 0;
  int64_t disksTotal = 0;
  int64_t disksFailed = 0;
  int64_t disksSpare = 0;
  int64_t blocksTotal = 0;
  int64_t blocksSynced = 0;
};

// Parses the text of "mdstat". An array whose line or status line does not read as the kernel writes
// them fails the whole text.
[[nodiscard]] Result<std::vector<MDStat>> ParseMDStat(std::string_view text);

class mdadmCollector final : public Collector {
 public:
  mdadmCollector(CollectorEnv env, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const CollectorEnv env_;
  const LoggerPtr logger_;
  const typedDesc disksRequired_, disks_, blocks_, blocksSynced_;
  const std::array<std::pair<std::string_view, typedDesc>, 5> states_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewMdadmCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
