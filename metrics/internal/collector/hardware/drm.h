// The "drm" collector (disabled by default): load and memory use of AMD graphics cards from the kernel's
// DRM class in sysfs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

struct AMDGPUCard {
  std::string Name;
  uint64_t GPUBusyPercent = 0, MemoryGTTSize = 0, MemoryGTTUsed = 0, MemoryVisibleVRAMSize = 0,
           MemoryVisibleVRAMUsed = 0, MemoryVRAMSize = 0, MemoryVRAMUsed = 0;
  std::string MemoryVRAMVendor, PowerDPMForcePerformanceLevel, UniqueID;
};
// The AMD cards among <sysfs>/class/drm/card[0-9].
[[nodiscard]] Result<std::vector<AMDGPUCard>> ReadAMDCards(FileSystem& fs, const std::string& sysfs);

class drmCollector final : public Collector {
 public:
  drmCollector(RootReader sysfs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader sysfs_;
  const LoggerPtr logger_;
  const prom::DescPtr CardInfo_, GPUBusyPercent_, MemoryGTTSize_, MemoryGTTUsed_, MemoryVisibleVRAMSize_,
      MemoryVisibleVRAMUsed_, MemoryVRAMSize_, MemoryVRAMUsed_;
};

}  // namespace zavo::collector
