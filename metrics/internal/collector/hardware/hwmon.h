// The "hwmon" collector: the kernel's hardware-monitoring class (<sysfs>/class/hwmon, one directory per
// sensor chip) as temperatures, voltages, currents, fan speeds, power, energy, humidity, frequencies and the
// chips' alarm, fault and beep flags. Chip names are derived from the device behind the chip, so they stay
// the same across reboots while the hwmonN numbering does not.
//
// Keeps nothing between gathers: every gather reads the directories afresh.
#pragma once

#include <string>
#include <string_view>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

// Lower-cases, turns every character other than [a-z0-9:_] into "_" (each invalid UTF-8 byte counts as
// one character) and trims "_" from both ends. The result is ASCII.
[[nodiscard]] std::string cleanMetricName(std::string_view name);

// The path with every symbolic link resolved, read through the file system (at most 255 links).
[[nodiscard]] Result<std::string> EvalSymlinks(FileSystem& fs, const std::string& path);

struct HwMonOptions {
  std::string chipInclude, chipExclude, sensorInclude, sensorExclude;
};

class hwMonCollector final : public Collector {
 public:
  hwMonCollector(std::shared_ptr<FileSystem> fs, deviceFilter chips, deviceFilter sensors, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  Status updateHwmon(prom::MetricChannel& ch, const std::string& dir);
  Result<std::string> hwmonName(const std::string& dir);

  const std::shared_ptr<FileSystem> fs_;
  const deviceFilter deviceFilter_;
  const deviceFilter sensorFilter_;
  const LoggerPtr logger_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewHwMonCollectorWith(const CollectorEnv& env,
                                                                       const HwMonOptions& options);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewHwMonCollector(const CollectorEnv& env);

}  // namespace zavo::collector
