// The nfsd collector: the kernel NFS server's statistics (proc "net/rpc/nfsd"). Keeps no state between
// gathers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

struct NfsdServerStats {
  uint64_t rcHits = 0, rcMisses = 0, rcNoCache = 0;
  uint64_t fhStale = 0, fhTotalLookups = 0, fhAnonLookups = 0, fhDirNoCache = 0, fhNodirNoCache = 0;
  uint64_t ioRead = 0, ioWrite = 0;
  uint64_t threads = 0, threadsFull = 0;
  uint64_t raCacheSize = 0, raNotFound = 0;
  std::array<uint64_t, 10> raDepth{};
  uint64_t netCount = 0, udpCount = 0, tcpCount = 0, tcpConnect = 0;
  uint64_t rpcCount = 0, rpcBadCnt = 0, rpcBadFmt = 0, rpcBadAuth = 0, rpcBadClnt = 0;
  std::array<uint64_t, 18> v2{};
  std::array<uint64_t, 22> v3{};
  uint64_t v4Null = 0, v4Compound = 0;
  std::array<uint64_t, 40> v4Ops{};  // by operation number
  uint64_t wdelegGetattr = 0;
};

// Parses the server statistics file; errors as the nfsd collector reports them (inside "failed to
// retrieve nfsd stats: ").
[[nodiscard]] Result<NfsdServerStats> ParseNfsdServerStats(std::string_view text);

class nfsdCollector final : public Collector {
 public:
  nfsdCollector(RootReader proc, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader proc_;
  const LoggerPtr logger_;
  const typedDesc requestsDesc_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewNFSdCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
