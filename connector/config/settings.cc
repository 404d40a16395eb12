#include "connector/config/settings.h"

#include <fmt/format.h>

namespace zavo::connector {

std::string DescribeSettings(const CloudSettings& s) {
  return fmt::format("{{localAddress:{} localUsername:{} tenantId:{} address:{} clientId:{} deviceId:{}}}",
                     s.local.localAddress, s.local.localUsername, s.hub.tenantId, s.hub.address,
                     s.hub.clientId, s.hub.deviceId);
}

}  // namespace zavo::connector
