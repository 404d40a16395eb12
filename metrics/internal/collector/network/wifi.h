// The wireless collector ("wifi", disabled by default): per wireless interface its frequency, the BSS it
// belongs to and per station its connection, rates, bytes, signal and error counters, from the nl80211
// family or, with collector.wifi.fixtures, from recorded JSON files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/network/netsource.h"
#include "metrics/internal/netlink/genl.h"

namespace zavo::collector::network {

// One gather's data source. NotExist errors mean "not there"; permission errors "refused".
class wifiStater {
 public:
  virtual ~wifiStater() = default;
  [[nodiscard]] virtual Result<std::vector<netlink::WifiInterface>> Interfaces() = 0;
  [[nodiscard]] virtual Result<netlink::WifiBSS> BSS(const netlink::WifiInterface& ifi) = 0;
  [[nodiscard]] virtual Result<std::vector<netlink::WifiStation>> StationInfo(
      const netlink::WifiInterface& ifi) = 0;
};

struct WifiOptions {
  std::string fixtures;
  NetlinkOpener open_netlink = RealNetlink();
};

[[nodiscard]] Factory WifiFactory(WifiOptions opts);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewWifiCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
