#include "connector/config/identity.h"

#include <nlohmann/json.hpp>

#include "platform/base/fs.h"

namespace zavo::connector {

namespace {
nlohmann::ordered_json ToJson(const CustomMetadata& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["DevSn"] = r.DevSn.value_or("");
  if (r.Device) j["Device"] = *r.Device;
  if (r.Servicekey) j["Servicekey"] = *r.Servicekey;
  return j;
}
}  // namespace

std::string EncodeCustomMetadata(const CustomMetadata& record) {
  return ToJson(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string EncodeCustomMetadataIndented(const CustomMetadata& record) {
  return ToJson(record).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<CustomMetadata> DecodeCustomMetadata(std::string_view) { return Fail("not implemented"); }

std::string IdentitySources::MoinfoPath() const { return JoinPath(root, "etc/.moinfo"); }
std::string IdentitySources::DevSnPath() const { return JoinPath(root, "etc/zavo-connector/DevSn"); }

Result<std::vector<NetInterface>> ListNetInterfaces() { return std::vector<NetInterface>{}; }
std::optional<CustomMetadata> GetClientID(const IdentitySources&) { return std::nullopt; }
std::string getSN(const IdentitySources&) { return {}; }
std::string getCPUId(const IdentitySources&) { return {}; }
std::string getDiskId(const IdentitySources&) { return {}; }
std::string getNetworkMac(const IdentitySources&) { return {}; }
bool isVirtualByMAC(std::string_view) { return false; }
CustomMetadata GenerateID(const IdentitySources&, std::string_view, std::string_view) { return {}; }

}  // namespace zavo::connector
