// The device as the metrics agent describes it: the machine information sent at every connect and the
// values behind the constant labels of every pushed metric.
//
// Every value is read afresh on each call (OS release files, `hostname`, `dmidecode -t processor`,
// `uname -i`, the network interfaces and their /sys attributes). Every source is optional: a missing file
// or a failing program is logged on the host's logger and leaves its fields empty, "N/A" or 0; none of
// these functions fails. They keep no state and may run concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/internal/metrics/host.h"

namespace zavo::metrics {

struct BuildInfo {
  std::string Id;
  std::string Version;
  std::string Time;
};

struct OSInfo {
  std::string Name;           // /etc/os-release NAME=
  std::string Hostname;       // `hostname`, trailing CR/LF removed
  std::string Version;        // /etc/os-release VERSION=
  std::string OSversion;      // /etc/os-release MORVA_RELEASE_ID=
  std::string UpdateVersion;  // morva-system-version.conf "update_version = "
  BuildInfo Build;            // /etc/morva-build
};

struct NetInfo {
  std::string Name;
  int Index = 0;
  std::string MacAddress;
  int MTU = 0;
  std::string State;
  int64_t Speed = 0;
  std::string Duplex;
  std::vector<std::string> IpV4;
};

struct CPUInfo {
  std::string SocketDesignation, Type, Family, Manufacturer, Id, Signature;
  std::vector<std::string> Flags;
  std::string Version, Voltage, ExternalClock, MaxSpeed, CurrentSpeed, Status, Upgrade;
  std::string L1Cache, L2Cache, L3Cache, SerialNumber, AssetTag, PartNumber;
  int64_t CoreCount = 0, CoreEnabled = 0, ThreadCount = 0;
  std::vector<std::string> Characteristics;
  std::string Architecture;
};

// The value of the "machineInfo" message.
struct DeviceInfo {
  std::string Version, SystemId, Sn, DeviceId, DeviceName, DeviceBrand, Manufacturer, SocModel, Ipv4;
};

[[nodiscard]] OSInfo GetOSInfo(const Host& host);
[[nodiscard]] std::vector<NetInfo> GetNetworkInfo(const Host& host);
[[nodiscard]] std::vector<CPUInfo> GetCPUInfo(const Host& host);
// Reads the processor table printed by `dmidecode -t processor`; every record gets `architecture`.
[[nodiscard]] std::vector<CPUInfo> ParseCPUOutput(std::string_view text, const std::string& architecture);
// `uname -i`, trimmed; "N/A" when it fails or prints nothing.
[[nodiscard]] std::string GetCpuArchitecture(const Host& host);

// Every IPv4 address of the interfaces, interface by interface, in order.
[[nodiscard]] std::vector<std::string> IPv4List(const std::vector<NetInfo>& interfaces);

// Builds the machine information of the device `device_id` (thing ID) with serial `client_id`.
[[nodiscard]] DeviceInfo BuildDeviceInfo(const Host& host, const std::string& device_id,
                                         const std::string& client_id);

// JSON forms (keys in the order of the wire format).
[[nodiscard]] nlohmann::ordered_json ToJson(const DeviceInfo& info);
[[nodiscard]] nlohmann::ordered_json ToJson(const NetInfo& info);
[[nodiscard]] nlohmann::ordered_json ToJson(const CPUInfo& info);

// Printed forms for log lines: every field preceded by its name ("{Name:Debian Hostname:edge ...}").
[[nodiscard]] std::string Describe(const OSInfo& info);
[[nodiscard]] std::string Describe(const DeviceInfo& info);

}  // namespace zavo::metrics
