// The bonding collector ("bonding"): configured and active slaves per bond, from the bonding files of
// /sys/class/net. It keeps no state between gathers.
#pragma once

#include <memory>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector::network {

[[nodiscard]] Result<std::shared_ptr<Collector>> NewBondingCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
