/*
 * Reports memory use, load and identity of graphics cards driven by amdgpu, read from sysfs. Every
 * Update calls ReadAMDCards afresh, which finds the card directories, keeps those whose uevent
 * names the driver and fills one record per card. Update then turns each record into an info
 * sample and seven gauges, all keyed by the card's directory name. No state is carried between
 * gathers apart from the sysfs reader, the logger and the descriptors.
 */
#include "metrics/internal/collector/hardware/drm.h"

#include <cerrno>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/hardware/sysfs_attr.h"

namespace zavo::collector {

Result<std::vector<AMDGPUCard>> ReadAMDCards(FileSystem& fs, const std::string& sysfs) {
  // The pattern takes "card" and exactly one digit, so connector entries such as card0-DP-1 do not
  // match.
  auto dirs = Glob(fs, JoinPaths({sysfs, "class/drm/card[0-9]"}));
  if (!dirs) return Fail(dirs.error());
  std::vector<AMDGPUCard> out;
  for (const auto& d : *dirs) {
    auto uevent = ReadSysAttr(fs, d + "/device/uevent");
    if (!uevent) {
      // A uevent that answers ENODATA only drops this card, but any other error on it, including a
      // missing file, fails the whole read.
      if (uevent.error().errnum() == ENODATA) continue;
      return Fail(uevent.error());
    }
    if (uevent->find("DRIVER=amdgpu") == std::string::npos) continue;
    AMDGPUCard c;
    c.Name = std::string(BaseNameOf(d));
    // The slots point into c, so they are valid only until c is moved into the result below.
    const std::pair<const char*, uint64_t*> numbers[] = {
        {"gpu_busy_percent", &c.GPUBusyPercent},
        {"mem_info_gtt_total", &c.MemoryGTTSize},
        {"mem_info_gtt_used", &c.MemoryGTTUsed},
        {"mem_info_vis_vram_total", &c.MemoryVisibleVRAMSize},
        {"mem_info_vis_vram_used", &c.MemoryVisibleVRAMUsed},
        {"mem_info_vram_total", &c.MemoryVRAMSize},
        {"mem_info_vram_used", &c.MemoryVRAMUsed}};
    for (const auto& [file, slot] : numbers) {
      auto t = ReadSysAttr(fs, d + "/device/" + file);
      // Past the uevent check nothing is fatal: a file that cannot be read or parsed leaves the
      // field at its initial value, and the card is still reported.
      if (!t) continue;
      if (auto v = ParseUintAnyBase(*t)) *slot = *v;
    }
    const std::pair<const char*, std::string*> texts[] = {
        {"mem_info_vram_vendor", &c.MemoryVRAMVendor},
        {"power_dpm_force_performance_level", &c.PowerDPMForcePerformanceLevel},
        {"unique_id", &c.UniqueID}};
    for (const auto& [file, slot] : texts) {
      if (auto t = ReadSysAttr(fs, d + "/device/" + file)) *slot = std::move(*t);
    }
    out.push_back(std::move(c));
  }
  return out;
}

drmCollector::drmCollector(RootReader sysfs, LoggerPtr logger)
    : sysfs_(std::move(sysfs)),
      logger_(std::move(logger)),
      CardInfo_(NewNodeDesc("drm", "card_info", "Card information",
                            {"card", "memory_vendor", "power_performance_level", "unique_id", "vendor"})),
      GPUBusyPercent_(
          NewNodeDesc("drm", "gpu_busy_percent", "How busy the GPU is as a percentage.", {"card"})),
      MemoryGTTSize_(NewNodeDesc("drm", "memory_gtt_size_bytes",
                                 "The size of the graphics translation table (GTT) block in bytes.",
                                 {"card"})),
      MemoryGTTUsed_(NewNodeDesc("drm", "memory_gtt_used_bytes",
                                 "The used amount of the graphics translation table (GTT) block in bytes.",
                                 {"card"})),
      MemoryVisibleVRAMSize_(
          NewNodeDesc("drm", "memory_vis_vram_size_bytes", "The size of visible VRAM in bytes.", {"card"})),
      MemoryVisibleVRAMUsed_(NewNodeDesc("drm", "memory_vis_vram_used_bytes",
                                         "The used amount of visible VRAM in bytes.", {"card"})),
      MemoryVRAMSize_(NewNodeDesc("drm", "memory_vram_size_bytes", "The size of VRAM in bytes.", {"card"})),
      MemoryVRAMUsed_(
          NewNodeDesc("drm", "memory_vram_used_bytes", "The used amount of VRAM in bytes.", {"card"})) {}

// Cards are read in full before anything is sent. A machine without amdgpu cards gets success and
// no samples.
Status drmCollector::Update(prom::MetricChannel& ch) {
  auto cards = ReadAMDCards(sysfs_.fs(), sysfs_.root());
  if (!cards) return Fail(cards.error());
  auto gauge = [&](const prom::DescPtr& d, uint64_t v, const std::string& card) {
    ch.SendConst(d, prom::ValueType::kGauge, static_cast<double>(v), {card});
  };
  for (const auto& c : *cards) {
    // The vendor label can be a constant because ReadAMDCards lets through only cards whose uevent
    // contains DRIVER=amdgpu.
    ch.SendConst(CardInfo_, prom::ValueType::kGauge, 1,
                 {c.Name, c.MemoryVRAMVendor, c.PowerDPMForcePerformanceLevel, c.UniqueID, "amd"});
    // All seven gauges are sent for every card, so an attribute that could not be read still
    // produces a sample, unlike the watchdog collector's optional values.
    gauge(GPUBusyPercent_, c.GPUBusyPercent, c.Name);
    gauge(MemoryGTTSize_, c.MemoryGTTSize, c.Name);
    gauge(MemoryGTTUsed_, c.MemoryGTTUsed, c.Name);
    gauge(MemoryVRAMSize_, c.MemoryVRAMSize, c.Name);
    gauge(MemoryVRAMUsed_, c.MemoryVRAMUsed, c.Name);
    gauge(MemoryVisibleVRAMSize_, c.MemoryVisibleVRAMSize, c.Name);
    gauge(MemoryVisibleVRAMUsed_, c.MemoryVisibleVRAMUsed, c.Name);
  }
  return kOk;
}

namespace {
Result<std::shared_ptr<Collector>> NewDrmCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<drmCollector>(std::move(*sys), env.logger);
}
// Registration happens as a side effect of initializing this constant.
const bool kDrmRegistered = (registerCollector("drm", false, NewDrmCollector), true);
}  // namespace

}  // namespace zavo::collector
