// The nvme collector: the identity of every NVMe controller (sysfs class/nvme). Keeps no state between
// gathers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

struct NVMeController {
  std::string name, serial, model, state, firmwareRevision, controllerID;
};

// Reads the class; any attribute that cannot be read fails the whole class.
[[nodiscard]] Result<std::vector<NVMeController>> ReadNVMeClass(const RootReader& sys);

class nvmeCollector final : public Collector {
 public:
  nvmeCollector(RootReader sys, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader fs_;
  const LoggerPtr logger_;
  const typedDesc infoDesc_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewNVMeCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
