// The diskstats collector: the kernel's block-device I/O counters (proc "diskstats") for every device the
// device filter keeps, with one information sample built from the device's udev entry and its queue's
// rotational flag, and the udev file-system, device-mapper and ATA properties where udev knows them.
//
// Built once per process; keeps nothing between gathers but what the factory resolved, so Update may run
// on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

inline constexpr std::string_view kDiskstatsDefaultExclude =
    "^(z?ram|loop|fd|(h|s|v|xv)d[a-z]|nvme\\d+n\\d+p)\\d+$";

// One line of the disk statistics table.
struct DiskstatsRecord {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string name;
  std::array<uint64_t, 17> counters{};  // in the kernel's order; those past the line's end are 0
  size_t fieldCount = 0;                // fields on the line, the three identifying ones included
};

// Parses the text of "diskstats". Lines of fewer than 14 fields are dropped; a field that is not an
// unsigned number (or does not fit its type) fails the whole text. Fields past the 20th are ignored.
[[nodiscard]] Result<std::vector<DiskstatsRecord>> ParseDiskstats(std::string_view text);

// udev property name -> value.
using udevInfo = std::map<std::string, std::string>;
// Parses one udev database entry: "E:NAME=value" lines; a later line of the same name wins. Reading stops
// quietly at a line longer than 64 KiB.
[[nodiscard]] udevInfo ParseUdevInfo(std::string_view text);

struct DiskstatsOptions {
  std::string deviceExclude{kDiskstatsDefaultExclude};
  bool deviceExcludeSet = false;  // given explicitly rather than left at its default
  std::string deviceInclude;
  std::string ignoredDevices;  // deprecated alias of deviceExclude
  std::string udevDataRoot = "/run/udev/data";
};

// Resolves the filter settings (the deprecated alias, mutual exclusion) into a device filter.
[[nodiscard]] Result<deviceFilter> newDiskstatsDeviceFilter(const DiskstatsOptions& opts,
                                                            log::Logger& logger);

class diskstatsCollector final : public Collector {
 public:
  diskstatsCollector(RootReader proc, RootReader sys, deviceFilter filter, std::string udevRoot,
                     bool udevUsable, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

  // The device's udev entry ("b<major>:<minor>" in the udev data directory).
  [[nodiscard]] Result<udevInfo> getUdevDeviceProperties(uint32_t major, uint32_t minor) const;

 private:
  const RootReader proc_;
  const RootReader sys_;
  const deviceFilter deviceFilter_;
  const std::string udevRoot_;
  const bool udevUsable_;
  const LoggerPtr logger_;
  const typedDesc infoDesc_;
  const std::array<typedDesc, 17> descs_;
  const typedDesc filesystemInfoDesc_;
  const typedDesc deviceMapperInfoDesc_;
  const std::array<std::pair<std::string_view, typedDesc>, 3> ataDescs_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewDiskstatsCollectorWith(const CollectorEnv& env,
                                                                           const DiskstatsOptions& opts);
// Reads collector.diskstats.* and path.udev.data.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewDiskstatsCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
