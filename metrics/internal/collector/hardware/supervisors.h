// The "runit" and "supervisord" collectors (disabled by default): the services of a process supervisor,
// from runit's status records in its service directory, or from supervisord over XML-RPC.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/hardware/xmlrpc.h"

namespace zavo::collector {

struct RunitStatus {
  int64_t Pid = 0;
  int64_t Timestamp = 0;  // Unix seconds of the last state change
  int64_t Duration = 0;   // seconds since then
  int State = 0;          // 0 down, 1 up, 2 finish
  int Want = 0;           // 0 down, 1 up
  bool NormallyUp = false;
};
// Decodes the first 20 bytes of supervise/status; `now` gives the duration.
[[nodiscard]] Result<RunitStatus> DecodeRunitStatus(std::string_view record, int64_t now_unix);

class runitCollector final : public Collector {
 public:
  runitCollector(std::shared_ptr<FileSystem> fs, std::string serviceDir,
                 std::function<std::chrono::system_clock::time_point()> now, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const std::shared_ptr<FileSystem> fs_;
  const std::string serviceDir_;
  const std::function<std::chrono::system_clock::time_point()> now_;
  const LoggerPtr logger_;
  const typedDesc state_, stateDesired_, stateNormal_, stateTimestamp_;
};

class supervisordCollector final : public Collector {
 public:
  supervisordCollector(std::shared_ptr<const XmlRpcClient> client, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const std::shared_ptr<const XmlRpcClient> client_;
  const LoggerPtr logger_;
  const prom::DescPtr upDesc_, stateDesc_, exitStatusDesc_, startTimeDesc_;
};

// The client for a supervisord URL: "unix://<path>" talks to that socket with the target http://unix/RPC2;
// anything else is used as the endpoint unchanged.
[[nodiscard]] std::shared_ptr<const XmlRpcClient> NewSupervisordClient(const std::string& url,
                                                                       std::chrono::milliseconds timeout);

}  // namespace zavo::collector
