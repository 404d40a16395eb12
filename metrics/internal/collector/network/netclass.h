// The network class collector ("netclass"): per-interface state and numeric properties and one
// information sample, from /sys/class/net or, with collector.netclass.netlink, from the link dump, the
// ethtool link modes and three attribute files.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <re2/re2.h>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/network/netsource.h"

namespace zavo::collector::network {

struct NetClassOptions {
  std::string ignored_devices = "^$";
  bool ignore_invalid_speed = false;
  bool netlink = false;
  bool rtnl_with_stats = false;
  NetlinkOpener open_netlink = RealNetlink();
  // Class directory path: take what the gather's link dump carries from it and read from the device
  // directories only the rest, when the dump lists exactly the devices of the class directory (the
  // directory and the dump then see one network namespace). Off, every attribute is read from its file.
  bool class_from_link_dump = false;
  // Where the netlink path reads its three attribute files: the host's own /sys/class/net, whatever
  // path.sysfs says. Tests point it at a fixture tree.
  std::string fixed_class_dir = "/sys/class/net";
};
[[nodiscard]] NetClassOptions NetClassOptionsFromSettings();

// Thread-safe: the descriptor cache is the only state shared by overlapping gathers.
class netClassCollector final : public Collector {
 public:
  netClassCollector(RootReader fs, LoggerPtr logger, NetClassOptions opts, std::unique_ptr<RE2> ignored);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;
  [[nodiscard]] prom::DescPtr getFieldDesc(std::string_view name);

 private:
  [[nodiscard]] Status netClassSysfsUpdate(prom::MetricChannel& ch);
  [[nodiscard]] Status netClassRTNLUpdate(prom::MetricChannel& ch);
  [[nodiscard]] bool Ignored(const std::string& name) const;

  const RootReader fs_;
  const std::string subsystem_ = "network";
  const std::unique_ptr<RE2> ignoredDevicesPattern_;
  const NetClassOptions opts_;
  std::mutex metricDescsMu_;
  std::map<std::string, prom::DescPtr, std::less<>> metricDescs_;  // guarded by metricDescsMu_
  const LoggerPtr logger_;
};

[[nodiscard]] Factory NetClassFactory(NetClassOptions opts);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewNetClassCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
