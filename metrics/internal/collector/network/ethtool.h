// The ethtool collector ("ethtool", disabled by default): per interface the supported and advertised link
// modes, the driver identity and every driver statistic, through the ethtool ioctl interface.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <re2/re2.h>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector::network {

struct EthtoolDrvInfo {
  std::string driver, version, fw_version, bus_info, erom_version;
};
struct EthtoolLinkInfo {
  uint32_t supported = 0, advertising = 0;
  uint8_t autoneg = 0;
};

// The seam to the kernel: one query each. Errors from the kernel carry its errno.
class Ethtool {
 public:
  virtual ~Ethtool() = default;
  [[nodiscard]] virtual Result<EthtoolDrvInfo> DriverInfo(const std::string& ifname) = 0;
  [[nodiscard]] virtual Result<EthtoolLinkInfo> LinkInfo(const std::string& ifname) = 0;
  [[nodiscard]] virtual Result<std::map<std::string, uint64_t>> Stats(const std::string& ifname) = 0;
};

// The ioctl implementation: one socket held for DriverInfo and Stats, LinkInfo on a socket of its own per
// call.
[[nodiscard]] Result<std::unique_ptr<Ethtool>> NewEthtoolLibrary();

// "rx_queue_0_bytes" -> "node_ethtool_received_queue_0_bytes".
[[nodiscard]] std::string buildEthtoolFQName(std::string_view name);

struct EthtoolOptions {
  std::string device_include, device_exclude;
  std::string metrics_include = ".*";
  // Made by the factory; the ioctl library when unset.
  std::function<Result<std::unique_ptr<Ethtool>>()> open = NewEthtoolLibrary;
};

// Thread-safe: the descriptor table is guarded by its own lock; the Ethtool handle is used by overlapping
// gathers at once (the ioctls are independent calls on one socket).
class ethtoolCollector final : public Collector {
 public:
  ethtoolCollector(RootReader fs, std::unique_ptr<Ethtool> ethtool, deviceFilter filter,
                   std::unique_ptr<RE2> metricsPattern, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

  [[nodiscard]] prom::DescPtr entry(const std::string& key);
  [[nodiscard]] prom::DescPtr entryWithCreate(const std::string& key, const std::string& metricFQName);

 private:
  void updateSpeeds(prom::MetricChannel& ch, const std::string& prefix, const std::string& iface,
                    uint32_t mask);
  void updatePortInfo(prom::MetricChannel& ch, const std::string& iface, uint32_t mask);
  void updatePortCapabilities(prom::MetricChannel& ch, const std::string& prefix, const std::string& iface,
                              uint32_t mask);
  void LogQueryError(const char* message, const Error& err, const std::string& iface);

  const RootReader fs_;
  std::mutex entriesMutex_;
  std::map<std::string, prom::DescPtr> entries_;  // guarded by entriesMutex_
  const std::unique_ptr<Ethtool> ethtool_;
  const deviceFilter deviceFilter_;
  const prom::DescPtr infoDesc_;
  const std::unique_ptr<RE2> metricsPattern_;
  const LoggerPtr logger_;
};

[[nodiscard]] Factory EthtoolFactory(EthtoolOptions opts);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewEthtoolCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
