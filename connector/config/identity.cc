#include "connector/config/identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/fs.h"
#include "platform/base/json_text.h"
#include "platform/base/text.h"
#include "platform/settings/file.h"

namespace zavo::connector {

namespace {

using Json = nlohmann::ordered_json;

// A hung dmidecode or lsblk must not keep the connector from starting forever.
constexpr std::chrono::seconds kCommandTimeout{30};

Json ToJson(const CustomMetadata& r) {
  Json j = Json::object();
  j["DevSn"] = r.DevSn.value_or("");
  if (r.Device) j["Device"] = *r.Device;
  if (r.Servicekey) j["Servicekey"] = *r.Servicekey;
  return j;
}

// Standard output of a command that ran to a success status; "" otherwise.
std::string CommandText(const IdentitySources& sources, std::vector<std::string> argv) {
  if (sources.runner == nullptr) return {};
  process::Command command;
  command.argv = std::move(argv);
  command.timeout = kCommandTimeout;
  auto out = sources.runner->Run(command);
  if (!out || !out->ok()) return {};
  return out->out;
}

// The value of key in section of an INI text, nullopt when the text does not parse or either is missing.
// Comments start with ';' or '#'; the separator is the first '=' or ':'; values may be quoted.
std::optional<std::string> IniValue(std::string_view text, std::string_view section, std::string_view key) {
  std::string current;
  std::optional<std::string> found;
  for (std::string_view raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      current = std::string(TrimSpace(line.substr(1, close - 1)));
      continue;
    }
    auto sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string_view k = TrimSpace(line.substr(0, sep));
    std::string_view v = TrimSpace(line.substr(sep + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '`') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    if (current == section && k == key) found = std::string(v);
  }
  return found;
}

std::string Md5Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string EncodeCustomMetadata(const CustomMetadata& record) {
  return ToJson(record).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string EncodeCustomMetadataIndented(const CustomMetadata& record) {
  return ToJson(record).dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<CustomMetadata> DecodeCustomMetadata(std::string_view json) {
  Json j = ParseJsonTextOrDiscarded<Json>(json);
  if (j.is_discarded()) return Fail("identity record is not valid JSON");
  if (!j.is_object()) return Fail("identity record is not a JSON object");
  CustomMetadata record;
  // Keys match without regard to letter case, an exact match first; null leaves a field absent.
  auto field = [&](const char* name, std::optional<std::string>& out) -> Status {
    const Json* value = nullptr;
    if (auto it = j.find(name); it != j.end()) {
      value = &*it;
    } else {
      for (auto it2 = j.begin(); it2 != j.end(); ++it2) {
        if (EqualFold(it2.key(), name)) {
          value = &it2.value();
          break;
        }
      }
    }
    if (value == nullptr || value->is_null()) return kOk;
    if (!value->is_string()) return Fail(fmt::format("identity record key {} is not a string", name));
    out = value->get<std::string>();
    return kOk;
  };
  if (auto s = field("DevSn", record.DevSn); !s) return std::unexpected(s.error());
  if (auto s = field("Device", record.Device); !s) return std::unexpected(s.error());
  if (auto s = field("Servicekey", record.Servicekey); !s) return std::unexpected(s.error());
  return record;
}

std::string IdentitySources::MoinfoPath() const { return JoinPath(root, "etc/.moinfo"); }
std::string IdentitySources::DevSnPath() const { return JoinPath(root, "etc/zavo-connector/DevSn"); }

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return FailErrno(errno, "getifaddrs");
  std::vector<NetInterface> out;
  // One AF_PACKET entry per link, in the kernel's link order; it carries the hardware address.
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    NetInterface nic;
    nic.name = it->ifa_name != nullptr ? it->ifa_name : "";
    nic.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    nic.hardware_address.assign(ll->sll_addr, ll->sll_addr + len);
    out.push_back(std::move(nic));
  }
  freeifaddrs(list);
  return out;
}

std::string getSN(const IdentitySources& sources) {
  auto text = settings::ReadSettingsText(*sources.env, sources.MoinfoPath());
  if (!text) return {};
  return IniValue(*text, "servicekey", "key").value_or("");
}

std::string getCPUId(const IdentitySources& sources) {
  std::string out = CommandText(sources, {"dmidecode", "-t", "processor"});
  std::string ids;
  bool first = true;
  for (std::string_view raw : Split(out, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (!line.starts_with("ID:")) continue;
    if (!first) ids += ", ";
    first = false;
    ids += TrimSpace(line.substr(3));
  }
  return ids;
}

std::string getDiskId(const IdentitySources& sources) {
  std::string out = CommandText(sources, {"lsblk", "-o", "SERIAL", "-dn"});
  if (out.empty()) return {};
  // Every piece counts, also the empty one after the final line break, so "a\nb\n" gives "a, b, ".
  std::string serials;
  for (std::string_view raw : Split(out, '\n')) {
    if (!serials.empty()) serials += ", ";
    serials += TrimSpace(raw);
  }
  return serials;
}

std::string getNetworkMac(const IdentitySources& sources) {
  auto nics = sources.list_interfaces ? sources.list_interfaces() : ListNetInterfaces();
  if (!nics) return {};
  std::string macs;
  bool first = true;
  for (const NetInterface& nic : *nics) {
    if (nic.hardware_address.empty() || nic.loopback) continue;
    std::string mac;
    for (size_t i = 0; i < nic.hardware_address.size(); ++i) {
      if (i > 0) mac += ':';
      mac += fmt::format("{:02x}", nic.hardware_address[i]);
    }
    if (isVirtualByMAC(mac)) continue;
    if (!first) macs += ", ";
    first = false;
    macs += mac;
  }
  return macs;
}

bool isVirtualByMAC(std::string_view address) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "000569",  // VMware
      "000c29",  // VMware
      "005056",  // VMware
      "001c42",  // Parallels
      "0003ff",  // Microsoft
      "080027",  // VirtualBox
      "0a0027",  // VirtualBox
      "525400",  // QEMU/KVM
  };
  std::string plain;
  for (char c : address)
    if (c != ':') plain += c;
  plain = ToLower(plain);
  if (plain.size() < 6) return false;
  std::string_view head(plain.data(), 6);
  for (auto p : kPrefixes)
    if (head == p) return true;
  return false;
}

CustomMetadata GenerateID(const IdentitySources& sources, std::string_view service_key,
                          std::string_view hardware) {
  std::string input;
  input.reserve(service_key.size() + hardware.size());
  input.append(service_key);
  input.append(hardware);
  CustomMetadata record;
  record.DevSn = Md5Hex(input);
  record.Device = std::string(hardware);
  record.Servicekey = std::string(service_key);
  // The directory belongs to the installation and is not created here. Without it the serial is simply
  // derived again on the next start, which gives the same value for the same inputs.
  (void)WriteFileAtomic(sources.DevSnPath(), EncodeCustomMetadataIndented(record), 0600);
  record.Servicekey.reset();
  return record;
}

Result<CustomMetadata> GetClientID(const IdentitySources& sources) {
  std::string service_key = getSN(sources);
  if (service_key.empty()) {
    // Said apart, as a machine that is not the development one (a container, a fresh image) may lack
    // either, and nothing else tells which.
    auto text = settings::ReadSettingsText(*sources.env, sources.MoinfoPath());
    if (!text) return Fail(text.error().Wrap("no service key"));
    return Fail(
        fmt::format("no service key (the key of the [servicekey] section of {})", sources.MoinfoPath()));
  }

  std::string hardware = getCPUId(sources) + getDiskId(sources) + getNetworkMac(sources);
  if (hardware.empty()) hardware = getDiskId(sources);
  if (hardware.empty()) hardware = getNetworkMac(sources);
  if (hardware.empty()) {
    return Fail(
        "no hardware identifier: no processor ID (dmidecode -t processor: the firmware's DMI tables), no "
        "disk "
        "serial (lsblk -o SERIAL -dn) and no network interface with an address of its own (loopback and "
        "virtual machines' addresses left out)");
  }

  // The stored serial stays in use as long as the service key is the same, whatever the hardware says.
  if (auto text = settings::ReadSettingsText(*sources.env, sources.DevSnPath())) {
    if (auto stored = DecodeCustomMetadata(*text);
        stored && stored->DevSn && stored->Servicekey && *stored->Servicekey == service_key) {
      stored->Servicekey.reset();
      return *stored;
    }
  }
  return GenerateID(sources, service_key, hardware);
}

}  // namespace zavo::connector
