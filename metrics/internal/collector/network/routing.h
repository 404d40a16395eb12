// The route, queueing-discipline and TCP-state collectors ("network_route", "qdisc", "tcpstat"), each on
// its own netlink connection per gather; none keeps state between gathers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/network/netsource.h"

namespace zavo::collector::network {

[[nodiscard]] std::string networkRouteIPWithPrefixToString(std::string_view ip, uint8_t prefix);
[[nodiscard]] std::string networkRouteProtocolToString(uint8_t protocol);

[[nodiscard]] Factory NetworkRouteFactory(NetlinkOpener open);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewNetworkRouteCollector(const CollectorEnv& env);

struct QdiscOptions {
  std::string fixtures;
  std::string device_include, device_exclude;
  std::string old_include, old_exclude;  // the deprecated collector.qdisk.* forms
  NetlinkOpener open_netlink = RealNetlink();
};
[[nodiscard]] Factory QdiscFactory(QdiscOptions opts);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewQdiscStatCollector(const CollectorEnv& env);

[[nodiscard]] Factory TCPStatFactory(NetlinkOpener open);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewTCPStatCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
