// The entropy collector: available entropy and pool size of the kernel random pool
// (proc "sys/kernel/random").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "metrics/internal/collector/framework/collector.h"
#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

// The values of the kernel random directory; a file that does not exist leaves its value absent.
struct KernelRandom {
  std::optional<uint64_t> entropy_available;
  std::optional<uint64_t> pool_size;
  std::optional<uint64_t> urandom_min_reseed_seconds;
  std::optional<uint64_t> write_wakeup_threshold;
  std::optional<uint64_t> read_wakeup_threshold;
};

// Reads the five files of "sys/kernel/random" below the reader's root. Any failure other than an absent
// file (unreadable, not an unsigned number) fails the whole read.
[[nodiscard]] Result<KernelRandom> ReadKernelRandom(const RootReader& fs);

}  // namespace sysstats

// Sends node_entropy_available_bits and node_entropy_pool_size_bits. Keeps no state between gathers.
class entropyCollector final : public Collector {
 public:
  entropyCollector(RootReader fs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader fs_;
  const prom::DescPtr entropyAvail_;
  const prom::DescPtr entropyPoolSize_;
  const LoggerPtr logger_;
};

// Fails with "failed to open procfs: <cause>" when the proc root cannot be opened.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewEntropyCollector(const CollectorEnv& env);

}  // namespace zavo::collector
