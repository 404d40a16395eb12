// The nfs collector (NFS client RPC statistics, proc "net/rpc/nfs") and the number-line reading it shares
// with the nfsd collector (nfsd.h). Both keep no state between gathers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

// The unsigned decimal numbers of fields [1, end) of a line; `what` names the file in the error
// ("error parsing <what> metric line: ...").
[[nodiscard]] Result<std::vector<uint64_t>> ParseNfsNumbers(const std::vector<std::string_view>& fields,
                                                            std::string_view what);
// "[1 2 3]", quoted: the numbers of a line as its errors show them.
[[nodiscard]] std::string QuoteNumbers(const std::vector<uint64_t>& values);

inline constexpr std::array<std::string_view, 18> kNfsV2Names = {
    "Null",   "GetAttr", "SetAttr", "Root", "Lookup",  "ReadLink", "Read",  "WrCache", "Write",
    "Create", "Remove",  "Rename",  "Link", "SymLink", "MkDir",    "RmDir", "ReadDir", "FsStat"};
inline constexpr std::array<std::string_view, 22> kNfsV3Names = {
    "Null",    "GetAttr",     "SetAttr", "Lookup", "Access",   "ReadLink", "Read",   "Write",
    "Create",  "MkDir",       "SymLink", "MkNod",  "Remove",   "RmDir",    "Rename", "Link",
    "ReadDir", "ReadDirPlus", "FsStat",  "FsInfo", "PathConf", "Commit"};

struct NfsClientStats {
  uint64_t netCount = 0, udpCount = 0, tcpCount = 0, tcpConnect = 0;
  uint64_t rpcCount = 0, retransmissions = 0, authRefreshes = 0;
  std::array<uint64_t, 18> v2{};
  std::array<uint64_t, 22> v3{};
  std::array<uint64_t, 59> v4{};  // in the order of kNfsClientV4Names
};
extern const std::array<std::string_view, 59> kNfsClientV4Names;

// Parses the client statistics file; errors as the nfs collector reports them (inside "failed to
// retrieve nfs stats: ").
[[nodiscard]] Result<NfsClientStats> ParseNfsClientStats(std::string_view text);

class nfsCollector final : public Collector {
 public:
  nfsCollector(RootReader proc, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader proc_;
  const LoggerPtr logger_;
  const typedDesc netReads_, netConnections_, rpcOperations_, rpcRetransmissions_, rpcAuthRefreshes_,
      procedures_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewNfsCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
