// The mountstats collector (disabled by default): per NFS mount of the agent's own mount namespace, the
// client's per-mount statistics from proc "<pid>/mountstats", with the server address from the mount's
// super options in "<pid>/mountinfo". Keeps no state between gathers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

struct NFSTransportStats {
  std::string protocol;
  uint64_t port = 0, bind = 0, connect = 0, connectIdleTime = 0, idleTimeSeconds = 0, sends = 0, receives = 0,
           badTransactionIDs = 0, cumulativeActiveRequests = 0, cumulativeBacklog = 0,
           maximumRPCSlotsUsed = 0, cumulativeSendingQueue = 0, cumulativePendingQueue = 0;
};
struct NFSOperationStats {
  std::string operation;
  uint64_t requests = 0, transmissions = 0, majorTimeouts = 0, bytesSent = 0, bytesReceived = 0,
           cumulativeQueueMilliseconds = 0, cumulativeTotalResponseMilliseconds = 0,
           cumulativeTotalRequestMilliseconds = 0, errors = 0;
};
struct MountStatsNFS {
  uint64_t ageSeconds = 0;
  std::array<uint64_t, 8>
      bytes{};  // read, write, direct read, direct write, server read, server write, pages
  std::array<uint64_t, 27> events{};  // in the kernel's order
  std::vector<NFSTransportStats> transports;
  std::vector<NFSOperationStats> operations;
};
struct Mount {
  std::string device, mountPoint, type;
  std::optional<MountStatsNFS> nfs;  // set for NFS mounts with statistics
};

// Parses the text of "<pid>/mountstats".
[[nodiscard]] Result<std::vector<Mount>> ParseMountStats(std::string_view text);

class mountStatsCollector final : public Collector {
 public:
  mountStatsCollector(RootReader proc, std::string pid, LoggerPtr logger)
      : proc_(std::move(proc)), pid_(std::move(pid)), logger_(std::move(logger)) {}
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader proc_;
  const std::string pid_;  // the agent's own process, fixed when built
  const LoggerPtr logger_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewMountStatsCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
