// Generic netlink: family lookup, the ethtool family's link modes and the nl80211 wireless family.
//
// A family the kernel does not have gives an error of kind kNotExist (ENOENT from the controller), and a
// refused request one of kind kPermission, so collectors can tell an absent source from a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/netlink/conn.h"
#include "platform/base/error.h"

namespace zavo::netlink {

// The numeric id of a generic-netlink family ("ethtool", "nl80211").
[[nodiscard]] Result<uint16_t> FamilyId(Conn& conn, const std::string& name);

struct LinkMode {
  std::string ifname;
  int32_t ifindex = 0;
  std::optional<int32_t> speed;   // Mbit/s; the kernel's "unknown" is -1 (read as signed)
  std::optional<uint8_t> duplex;  // DUPLEX_HALF 0, DUPLEX_FULL 1, DUPLEX_UNKNOWN 255
};

// The ethtool family on its own generic-netlink connection.
class EthtoolClient {
 public:
  // Looks the family up over a generic-netlink connection; fails with kNotExist when the kernel has no
  // ethtool family.
  [[nodiscard]] static Result<EthtoolClient> Open(Conn conn);
  EthtoolClient(Conn conn, uint16_t family) : conn_(std::move(conn)), family_(family) {}
  // One dump of the link modes of every interface that reports them.
  [[nodiscard]] Result<std::vector<LinkMode>> LinkModes();

 private:
  Conn conn_;
  uint16_t family_;
};

[[nodiscard]] std::optional<LinkMode> ParseLinkMode(const nlmsghdr& msg);

struct WifiInterface {
  std::string name;
  int32_t index = 0;
  uint32_t type = 0;       // NL80211_IFTYPE_*
  uint32_t frequency = 0;  // MHz
};

struct WifiBSS {
  std::string ssid;
  std::string bssid;  // bytes
  uint32_t status = 0;
};

struct WifiStation {
  std::string hardware_addr;  // bytes
  std::chrono::nanoseconds connected{0}, inactive{0};
  uint64_t receive_bitrate = 0, transmit_bitrate = 0;  // bit/s
  uint64_t received_bytes = 0, transmitted_bytes = 0;
  int64_t signal = 0;  // dBm
  uint64_t transmit_retries = 0, transmit_failed = 0, beacon_loss = 0;
};

// The nl80211 family on its own connection.
class WifiClient {
 public:
  // As EthtoolClient::Open, for the nl80211 family.
  [[nodiscard]] static Result<WifiClient> Open(Conn conn);
  WifiClient(Conn conn, uint16_t family) : conn_(std::move(conn)), family_(family) {}
  [[nodiscard]] Result<std::vector<WifiInterface>> Interfaces();
  // The BSS the interface is associated with; kNotExist when there is none.
  [[nodiscard]] Result<WifiBSS> BSS(const WifiInterface& ifi);
  [[nodiscard]] Result<std::vector<WifiStation>> Stations(const WifiInterface& ifi);

 private:
  Conn conn_;
  uint16_t family_;
};

[[nodiscard]] std::optional<WifiInterface> ParseWifiInterface(const nlmsghdr& msg);
[[nodiscard]] std::optional<WifiStation> ParseWifiStation(const nlmsghdr& msg);
// The BSS of a scan-result message, when that message is the current one (it carries a status).
[[nodiscard]] std::optional<WifiBSS> ParseWifiBSS(const nlmsghdr& msg);

}  // namespace zavo::netlink
