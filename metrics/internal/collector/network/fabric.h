// The ARP, bonding, InfiniBand and IPVS collectors: IPv4 neighbour entries per interface ("arp"), configured
// and active slaves per bond ("bonding"), InfiniBand adapters and ports ("infiniband"), and the IP virtual
// server totals and backends ("ipvs"). None keeps state between gathers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/network/netsource.h"

namespace zavo::collector::network {

struct ArpOptions {
  std::string device_include, device_exclude;
  bool netlink = true;
  NetlinkOpener open_netlink = RealNetlink();
};
[[nodiscard]] Factory ARPFactory(ArpOptions opts);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewARPCollector(const CollectorEnv& env);
// Entries per device of /proc/net/arp.
[[nodiscard]] Result<std::map<std::string, uint64_t>> parseArpEntries(std::string_view text);

// master -> {configured, active}.
[[nodiscard]] Result<std::map<std::string, std::pair<int, int>>> readBondingStats(FileSystem& fs,
                                                                                   const std::string& classDir);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewBondingCollector(const CollectorEnv& env);

[[nodiscard]] Result<std::shared_ptr<Collector>> NewInfiniBandCollector(const CollectorEnv& env);

// The backend label names of the setting, in the full list's order.
[[nodiscard]] Result<std::vector<std::string>> parseIpvsLabels(std::string_view setting);
[[nodiscard]] Factory IPVSFactory(std::string backendLabels);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewIPVSCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
