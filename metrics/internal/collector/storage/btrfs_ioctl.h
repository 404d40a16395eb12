// The btrfs ioctls the btrfs collector asks of a mounted file system, behind a seam tests replace.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace zavo::collector::storage {

// The device-information call's answer for a device ID no device uses.
inline const ErrorSentinel ErrBtrfsNoSuchDevice{"no such device"};

struct BtrfsFsInfo {
  uint64_t maxID = 0;
  uint64_t numDevices = 0;
  std::array<uint8_t, 16> fsid{};
};
struct BtrfsDevInfo {
  std::array<uint8_t, 16> uuid{};
  uint64_t bytesUsed = 0;
  uint64_t totalBytes = 0;
  std::string path;
};
struct BtrfsDevStats {
  uint64_t writeErrs = 0, readErrs = 0, flushErrs = 0, corruptionErrs = 0, generationErrs = 0;
};

// A directory of a mounted btrfs file system, opened read-only. Closed when destroyed.
class BtrfsHandle {
 public:
  virtual ~BtrfsHandle() = default;
  [[nodiscard]] virtual Result<BtrfsFsInfo> FsInfo() = 0;
  // Fails with ErrBtrfsNoSuchDevice for an unused ID.
  [[nodiscard]] virtual Result<BtrfsDevInfo> DevInfo(uint64_t devid) = 0;
  [[nodiscard]] virtual Result<BtrfsDevStats> DevStats(uint64_t devid) = 0;
};

// Opens handles. Thread-safe.
class BtrfsIoctl {
 public:
  virtual ~BtrfsIoctl() = default;
  // Fails for a path that is not on btrfs.
  [[nodiscard]] virtual Result<std::unique_ptr<BtrfsHandle>> Open(const std::string& path) = 0;
};

// The kernel's ioctls.
[[nodiscard]] std::shared_ptr<BtrfsIoctl> RealBtrfsIoctl();

}  // namespace zavo::collector::storage
