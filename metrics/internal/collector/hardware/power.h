// The "powersupplyclass", "rapl" and "thermal_zone" collectors: every attribute of each power supply with
// unit conversion and one information metric per supply; the energy counters of the processor's RAPL
// zones; the temperature of each thermal zone and the throttle state of each cooling device.
//
// None keeps state between gathers beyond what its factory built.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"

namespace re2 {
class RE2;
}

namespace zavo::collector {

struct PowerSupply {
  std::string name;
  std::map<std::string, int64_t> numbers;    // by sysfs file name
  std::map<std::string, std::string> texts;  // by sysfs file name
};
// The supplies of <sysfs>/class/power_supply, by name.
[[nodiscard]] Result<std::vector<PowerSupply>> ReadPowerSupplies(FileSystem& fs, const std::string& sysfs);

class powerSupplyClassCollector final : public Collector {
 public:
  powerSupplyClassCollector(std::shared_ptr<FileSystem> fs, std::shared_ptr<const re2::RE2> ignoredPattern,
                            LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const std::shared_ptr<FileSystem> fs_;
  const std::shared_ptr<const re2::RE2> ignoredPattern_;
  const LoggerPtr logger_;
};
[[nodiscard]] Result<std::shared_ptr<Collector>> NewPowerSupplyClassCollectorWith(const CollectorEnv& env,
                                                                                  const std::string& ignored);

struct RaplZone {
  std::string Name;
  int64_t Index = 0;
  std::string Path;
  uint64_t MaxMicrojoules = 0;
};
[[nodiscard]] Result<std::vector<RaplZone>> ReadRaplZones(FileSystem& fs, const std::string& sysfs);

class raplCollector final : public Collector {
 public:
  raplCollector(RootReader sysfs, bool zoneLabel, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader sysfs_;
  const bool zoneLabel_;
  const LoggerPtr logger_;
  const prom::DescPtr joulesMetricDesc_;
};

struct ThermalZone {
  std::string Name, Type, Policy;
  int64_t Temp = 0;
  std::optional<bool> Mode;
  std::optional<uint64_t> Passive;
};
struct CoolingDevice {
  std::string Name, Type;
  int64_t MaxState = 0, CurState = 0;
};
[[nodiscard]] Result<std::vector<ThermalZone>> ReadThermalZones(FileSystem& fs, const std::string& sysfs);
[[nodiscard]] Result<std::vector<CoolingDevice>> ReadCoolingDevices(FileSystem& fs, const std::string& sysfs);

class thermalZoneCollector final : public Collector {
 public:
  thermalZoneCollector(RootReader sysfs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader sysfs_;
  const prom::DescPtr zoneTemp_, coolingDeviceCurState_, coolingDeviceMaxState_;
  const LoggerPtr logger_;
};

}  // namespace zavo::collector
