// The IP virtual server collector ("ipvs"): the totals of /proc/net/ip_vs_stats and the backends of
// /proc/net/ip_vs, summed over the backend labels chosen by collector.ipvs.backend-labels. It keeps no
// state between gathers.
#pragma once

#include <memory>
#include <string>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector::network {

// The factory for a backend-labels setting (tests); it fails on a label name that is not one of
// local_address, local_port, remote_address, remote_port, proto, local_mark. NewIPVSCollector reads the
// setting.
[[nodiscard]] Factory IPVSFactory(std::string backendLabels);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewIPVSCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
