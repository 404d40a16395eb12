// The fibrechannel collector: identity and port statistics of every Fibre Channel host (sysfs
// class/fc_host). Keeps no state between gathers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

inline constexpr size_t kFCCounters = 14;

struct FibreChannelHost {
  std::string name;  // host0
  // speed, port_state, port_type, node_name, port_id, port_name, fabric_name, dev_loss_tmo, symbolic_name,
  // supported_classes, supported_speeds
  std::array<std::optional<std::string>, 11> texts;
  std::array<std::optional<uint64_t>, kFCCounters> counters;  // in the order of the metric table
};

// Reads the class. A missing class or statistics directory is returned as that error, unwrapped.
[[nodiscard]] Result<std::vector<FibreChannelHost>> ReadFibreChannelClass(const RootReader& sys);

class fibrechannelCollector final : public Collector {
 public:
  fibrechannelCollector(RootReader sys, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader fs_;
  const LoggerPtr logger_;
  const std::array<typedDesc, kFCCounters> metricDescs_;
  const typedDesc infoDesc_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewFibreChannelCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
