// The network device collector ("netdev"): per-interface traffic and error counters, from the
// routing-netlink link dump (default) or /proc/net/dev, under the classic column names unless detailed
// names are asked for; optionally the interface addresses and an ifalias label.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/network/netsource.h"

namespace zavo::collector::network {

// One interface address as the operating system lists it ("10.0.0.1/24").
struct InterfaceAddrs {
  std::string name;
  std::vector<std::string> addrs;
};
using InterfaceLister = std::function<Result<std::vector<InterfaceAddrs>>()>;
// The machine's interfaces (getifaddrs), in index order.
[[nodiscard]] Result<std::vector<InterfaceAddrs>> ListInterfaceAddrs();

struct NetDevOptions {
  std::string device_include, device_exclude, device_whitelist, device_blacklist;
  bool netlink = true;
  bool detailed = false;
  bool address_info = false;
  bool label_ifalias = false;
  NetlinkOpener open_netlink = RealNetlink();
  InterfaceLister list_interfaces = ListInterfaceAddrs;
};
// The options as the collector.netdev.* settings hold them.
[[nodiscard]] NetDevOptions NetDevOptionsFromSettings();

// device -> statistic -> value; the statistics are named by the collector's own constant names.
using netDevStats = std::map<std::string, std::map<std::string_view, uint64_t>>;

struct addrInfo {
  std::string device, addr, scope, netmask;
};

// The classic names: renames and sums of the table in place (receive_dropped + receive_missed_errors
// becomes receive_drop, and so on).
void legacy(std::map<std::string_view, uint64_t>& stats);
[[nodiscard]] std::vector<addrInfo> getAddrsInfo(const std::vector<InterfaceAddrs>& interfaces);
// "link-local", "interface-local", "global" or "" for an address in binary form (4 or 16 bytes).
[[nodiscard]] std::string scope(std::string_view ip);

// Thread-safe: the descriptor cache is the only state shared by overlapping gathers.
class netDevCollector final : public Collector {
 public:
  netDevCollector(const CollectorEnv& env, NetDevOptions opts, deviceFilter filter);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

  [[nodiscard]] prom::DescPtr metricDesc(std::string_view key, const std::vector<std::string>& labels);

 private:
  // The link dump's counters, sent as they are named (legacy() decides the sums).
  [[nodiscard]] Status netlinkUpdate(prom::MetricChannel& ch);
  [[nodiscard]] Status addressInfoUpdate(prom::MetricChannel& ch);
  [[nodiscard]] Result<netDevStats> procNetDevStats();
  [[nodiscard]] Result<std::map<std::string, std::string>> getNetDevLabels();

  const std::string subsystem_ = "network";
  const NetDevOptions opts_;
  const deviceFilter deviceFilter_;
  const std::shared_ptr<FileSystem> fs_;
  std::mutex metricDescsMutex_;
  std::map<std::string, prom::DescPtr, std::less<>> metricDescs_;  // guarded by metricDescsMutex_
  const LoggerPtr logger_;
  // Each statistic of a link's record as sent, in name order: its descriptor and the bit of every
  // counter it sums (bit i: counter i). The link dump always has every counter, so this is decided once.
  struct LinkStatistic {
    prom::DescPtr desc;
    uint64_t counters;
  };
  std::vector<LinkStatistic> linkStatistics_;
};

// The factory with explicit options (tests); NewNetDevCollector reads the settings.
[[nodiscard]] Factory NetDevFactory(NetDevOptions opts);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewNetDevCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
