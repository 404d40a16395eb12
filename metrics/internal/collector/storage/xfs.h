// The xfs collector: 39 counters of every XFS file system's statistics file in sysfs
// (fs/xfs/<device>/stats/stats). Keeps no state between gathers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

struct XFSStats {
  std::string name;  // the block device (sdb1)
  std::array<uint32_t, 4> extentAlloc{};
  std::array<uint32_t, 4> abt{};
  std::array<uint32_t, 7> blkMap{};
  std::array<uint32_t, 4> bmbt{};
  std::array<uint32_t, 4> dir{};
  std::array<uint32_t, 7> ig{};
  std::array<uint32_t, 2> rw{};
  std::array<uint32_t, 7> vnodes{};
};

// Parses one statistics file. A line of the kinds used with another count of values (vnodes: fewer than
// 7), or a value that is not an unsigned 32-bit number, fails the file; other lines are skipped.
[[nodiscard]] Result<XFSStats> ParseXFSStats(std::string_view text);

class xfsCollector final : public Collector {
 public:
  xfsCollector(RootReader sys, LoggerPtr logger) : sys_(std::move(sys)), logger_(std::move(logger)) {}
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader sys_;
  const LoggerPtr logger_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewXFSCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
