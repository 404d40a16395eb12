// The bcache collector: statistics of every bcache cache set in sysfs (fs/bcache/<uuid>), with its backing
// devices (totals only) and cache devices. Keeps no state between gathers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

// bcache's human-readable numbers: "123", "1.5k" (k M G T P E Z Y are powers of 1024; the digits after
// the point are read as a whole number divided by 10.24, as bcache prints them). A value that does not
// read, or does not fit 64 bits, is an error.
[[nodiscard]] Result<uint64_t> dehumanizeUnsigned(std::string_view text);
[[nodiscard]] Result<int64_t> dehumanizeSigned(std::string_view text);

struct BcacheBackingStats {
  std::string name;  // bdev0
  uint64_t dirtyData = 0;
  uint64_t bypassed = 0, cacheBypassHits = 0, cacheBypassMisses = 0, cacheHits = 0, cacheMissCollisions = 0,
           cacheMisses = 0, cacheReadaheads = 0;
  uint64_t writebackRate = 0, writebackTarget = 0;
  int64_t proportional = 0, integral = 0, change = 0;
};
struct BcacheCacheStats {
  std::string name;  // cache0
  uint64_t ioErrors = 0, metadataWritten = 0, written = 0;
  uint64_t priorityUnused = 0, priorityMetadata = 0;
};
struct BcacheStats {
  std::string name;  // the cache set's UUID
  uint64_t averageKeySize = 0, btreeCacheSize = 0, cacheAvailablePercent = 0, congested = 0,
           rootUsagePercent = 0, treeDepth = 0;
  uint64_t activeJournalEntries = 0, btreeNodes = 0, btreeReadAverageDurationNanoSeconds = 0,
           cacheReadRaces = 0;
  std::vector<BcacheBackingStats> bdevs;
  std::vector<BcacheCacheStats> caches;
};

// Reads every cache set below the sysfs root; priority statistics only when asked (they are expensive
// for the kernel). A missing file reads as 0; any other failure fails the whole reading.
[[nodiscard]] Result<std::vector<BcacheStats>> ReadBcacheStats(const RootReader& sys, bool priorityStats);

class bcacheCollector final : public Collector {
 public:
  bcacheCollector(RootReader sys, bool priorityStats, LoggerPtr logger)
      : sys_(std::move(sys)), priorityStats_(priorityStats), logger_(std::move(logger)) {}
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader sys_;
  const bool priorityStats_;
  const LoggerPtr logger_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewBcacheCollectorWith(const CollectorEnv& env,
                                                                        bool priorityStats);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewBcacheCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
