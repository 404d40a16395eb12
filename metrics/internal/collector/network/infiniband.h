// The InfiniBand collector ("infiniband"): adapters and their ports' states, rates and counters, from
// /sys/class/infiniband. It keeps no state between gathers.
#pragma once

#include <memory>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector::network {

[[nodiscard]] Result<std::shared_ptr<Collector>> NewInfiniBandCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
