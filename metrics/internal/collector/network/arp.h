// The ARP collector ("arp"): IPv4 neighbour entries per interface, from the routing-netlink neighbour dump
// (default) or /proc/net/arp. It keeps no state between gathers.
#pragma once

#include <memory>
#include <string>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/network/netsource.h"

namespace zavo::collector::network {

struct ArpOptions {
  std::string device_include, device_exclude;
  bool netlink = true;
  NetlinkOpener open_netlink = RealNetlink();
};
// The factory with explicit options (tests); NewARPCollector reads the collector.arp.* settings.
[[nodiscard]] Factory ARPFactory(ArpOptions opts);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewARPCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
