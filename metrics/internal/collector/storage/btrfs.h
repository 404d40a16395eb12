// The btrfs collector: per btrfs file system listed in sysfs (fs/btrfs/<uuid>), its label, global
// reserve, commit statistics, allocation per block-group type and layout, and its devices. Where the file
// system is mounted and answers the btrfs ioctls (btrfs_ioctl.h), the device list comes from the kernel
// with error counters; otherwise from sysfs with sizes only. Keeps no state between gathers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/storage/btrfs_ioctl.h"
#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

struct BtrfsLayoutUsage {
  std::string name;  // single, dup, raid1, ...
  uint64_t totalBytes = 0;
  uint64_t usedBytes = 0;
  double ratio = 0;
};
struct BtrfsAllocation {
  uint64_t reserved = 0;
  std::vector<BtrfsLayoutUsage> layouts;
};
struct BtrfsStats {
  std::string uuid;
  std::string label;
  uint64_t globalRsvSize = 0;
  // Absent on kernels without commit statistics.
  struct Commits {
    uint64_t commits = 0, lastCommitMs = 0, maxCommitMs = 0, totalCommitMs = 0;
  };
  std::optional<Commits> commitStats;
  BtrfsAllocation data, metadata, system;
  std::vector<std::pair<std::string, uint64_t>> devices;  // name, size in bytes
};

struct btrfsIoctlFsDevStats {
  std::string path, uuid;
  uint64_t bytesUsed = 0, totalBytes = 0;
  uint64_t writeErrs = 0, readErrs = 0, flushErrs = 0, corruptionErrs = 0, generationErrs = 0;
};
struct btrfsIoctlFsStats {
  std::string uuid;  // 32 hexadecimal digits
  std::vector<btrfsIoctlFsDevStats> devices;
};

// The allocation ratio of a layout on n devices (0 for an unknown layout or an impossible device count).
[[nodiscard]] double BtrfsAllocationRatio(std::string_view layout, size_t devices);
// Every btrfs file system below the sysfs root; a read failure fails the whole reading.
[[nodiscard]] Result<std::vector<BtrfsStats>> ReadBtrfsStats(const RootReader& sys);
// A device or file-system UUID in the 8-4-4-4-12 form, "<zero>" when all zero.
[[nodiscard]] std::string FormatBtrfsUUID(const std::array<uint8_t, 16>& id);

struct BtrfsOptions {
  std::string rootfs = "/";
  std::shared_ptr<BtrfsIoctl> ioctl;  // null: the kernel's
};

class btrfsCollector final : public Collector {
 public:
  btrfsCollector(RootReader sys, RootReader proc, BtrfsOptions opts, LoggerPtr logger)
      : sys_(std::move(sys)), proc_(std::move(proc)), opts_(std::move(opts)), logger_(std::move(logger)) {}
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;
  [[nodiscard]] Result<std::map<std::string, btrfsIoctlFsStats>> getIoctlStats() const;

 private:
  const RootReader sys_;
  const RootReader proc_;
  const BtrfsOptions opts_;
  const LoggerPtr logger_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewBtrfsCollectorWith(const CollectorEnv& env,
                                                                       BtrfsOptions opts);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewBtrfsCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
