// The tapestats collector: I/O statistics of every SCSI tape drive (sysfs class/scsi_tape, st<N>).
// Keeps no state between gathers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

struct TapeDrive {
  std::string name;
  // in_flight, io_ns, other_cnt, read_byte_cnt, read_cnt, read_ns, resid_cnt, write_byte_cnt, write_cnt,
  // write_ns
  std::array<uint64_t, 10> counters{};
};

// Reads the class. A missing class or stats directory is returned as that error, unwrapped.
[[nodiscard]] Result<std::vector<TapeDrive>> ReadSCSITapeClass(const RootReader& sys);

class tapestatsCollector final : public Collector {
 public:
  tapestatsCollector(deviceFilter ignored, RootReader sys, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const deviceFilter ignoredDevicesPattern_;
  const RootReader fs_;
  const LoggerPtr logger_;
  const std::array<typedDesc, 10> descs_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewTapestatsCollectorWith(const CollectorEnv& env,
                                                                           const std::string& ignoredDevices);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewTapestatsCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
