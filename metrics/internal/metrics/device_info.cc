/*
 * Collects what a device reports about its system, network interfaces and processors, and turns it
 * into structs, JSON and one-line text. Everything is read through the Host: release files,
 * interface attributes and the output of hostname, uname and dmidecode. A source that can't be
 * read doesn't stop the collection: its fields stay unset or get a placeholder such as "N/A" or 0,
 * and the failure is mostly logged. BuildDeviceInfo runs the three collectors and condenses their
 * results into one DeviceInfo. No state is kept between calls, so each call reads the sources
 * again.
 */
#include "metrics/internal/metrics/device_info.h"

#include <fmt/format.h>

#include "platform/base/text.h"

namespace zavo::metrics {
namespace {

constexpr std::string_view kOsRelease = "/etc/os-release";
constexpr std::string_view kSystemVersion = "/etc/morva-version/morva-system-version.conf";
constexpr std::string_view kBuild = "/etc/morva-build";

// Strips every quote at both ends, not just one pair; quotes inside the text stay and nothing is
// unescaped.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// "KEY=value" lines: the value is everything after the first "=", without surrounding double quotes.
std::string ValueAfterEquals(std::string_view line) {
  const size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string() : TrimQuotes(line.substr(eq + 1));
}

// The lines are views into text, so callers keep the text in a local variable for as long as they
// use them.
std::vector<std::string_view> Lines(const std::string& text) { return Split(text, '\n'); }

// Reads "/sys/class/net/<name>/<attr>" trimmed.
Result<std::string> ReadNetAttribute(const Host& host, const std::string& name, std::string_view attr) {
  auto text = host.env->ReadFile("/sys/class/net/" + name + "/" + std::string(attr));
  if (!text) return std::unexpected(text.error());
  return std::string(TrimSpace(*text));
}

// The integer a scanf-style "%d" reads at the start of s (blanks skipped, sign allowed); 0 when none.
int64_t ScanInt(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  size_t n = 0;
  if (n < s.size() && (s[n] == '+' || s[n] == '-')) ++n;
  // Tells a bare sign from a number: for "-" n is 1 and so is digits_start, which gives 0.
  const size_t digits_start = n;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == digits_start) return 0;
  // A number that ParseInt refuses gives 0 as well.
  return ParseInt(s.substr(0, n)).value_or(0);
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Each source is read on its own: a failure is logged, its text counts as empty and the next
// source is still tried. When a key occurs twice, the last line wins.
OSInfo GetOSInfo(const Host& host) {
  OSInfo info;
  auto release = host.env->ReadFile(std::string(kOsRelease));
  if (!release) host.Log().Errorf("read file [{}] error: {}", kOsRelease, release.error().message());
  const std::string release_text = release.value_or("");
  for (std::string_view line : Lines(release_text)) {
    // Matching from the start of the line and including the "=" keeps PRETTY_NAME= and VERSION_ID=
    // from being taken for NAME= and VERSION=.
    if (line.starts_with("NAME=")) {
      info.Name = ValueAfterEquals(line);
    } else if (line.starts_with("VERSION=")) {
      info.Version = ValueAfterEquals(line);
    } else if (line.starts_with("MORVA_RELEASE_ID=")) {
      info.OSversion = ValueAfterEquals(line);
    }
  }

  auto version = host.env->ReadFile(std::string(kSystemVersion));
  if (!version) host.Log().Warnf("read file [{}] error: {}", kSystemVersion, version.error().message());
  const std::string version_text = version.value_or("");
  for (std::string_view line : Lines(version_text)) {
    // The blanks are part of the key. ValueAfterEquals would not do here: it would keep the blank
    // after the "=", and behind it the opening quote.
    constexpr std::string_view kKey = "update_version = ";
    if (line.starts_with(kKey)) info.UpdateVersion = TrimQuotes(line.substr(kKey.size()));
  }

  auto build = host.env->ReadFile(std::string(kBuild));
  if (!build) host.Log().Errorf("read file [{}] error: {}", kBuild, build.error().message());
  const std::string build_text = build.value_or("");
  for (std::string_view line : Lines(build_text)) {
    if (line.starts_with("BUILD_ID=")) {
      info.Build.Id = ValueAfterEquals(line);
    } else if (line.starts_with("VERSION=")) {
      info.Build.Version = ValueAfterEquals(line);
    } else if (line.starts_with("TIME=")) {
      info.Build.Time = ValueAfterEquals(line);
    }
  }

  ProgramResult hostname = RunProgram(host, {"hostname"});
  if (hostname.error) host.Log().Errorf("Error running hostname: {}", hostname.error->message());
  std::string_view name = hostname.out;
  while (!name.empty() && (name.back() == '\r' || name.back() == '\n')) name.remove_suffix(1);
  info.Hostname = std::string(name);
  return info;
}

// One record for each interface but "lo". An unreadable attribute never drops the interface; only
// a failed listing gives an empty result.
std::vector<NetInfo> GetNetworkInfo(const Host& host) {
  std::vector<NetInfo> out;
  auto list = host.net->List();
  if (!list) {
    host.Log().Errorf("Error get Interfaces: {}", list.error().message());
    return out;
  }
  for (const NetworkInterface& iface : *list) {
    if (iface.name == "lo") continue;
    NetInfo info;
    info.Name = iface.name;
    info.Index = iface.index;
    info.MTU = iface.mtu;
    auto mac = ReadNetAttribute(host, iface.name, "address");
    if (!mac) host.Log().Errorf("Error read mac address: {}", mac.error().message());
    info.MacAddress = mac.value_or("N/A");
    auto state = ReadNetAttribute(host, iface.name, "operstate");
    if (!state) host.Log().Errorf("Error read operstate: {}", state.error().message());
    info.State = state.value_or("N/A");
    // A link that is down has no readable speed; that is normal and not worth a log line.
    auto speed = ReadNetAttribute(host, iface.name, "speed");
    // 0 stands both for a speed that can't be read and for text that is no number.
    info.Speed = speed ? ParseInt(*speed).value_or(0) : 0;
    info.Duplex = ReadNetAttribute(host, iface.name, "duplex").value_or("N/A");

    auto addrs = host.net->Addresses(iface);
    if (!addrs) host.Log().Errorf("Error get addrs: {}", addrs.error().message());
    for (const InterfaceAddress& a : addrs.value_or(std::vector<InterfaceAddress>{})) {
      // Loopback addresses are checked here too, since skipping "lo" by name does not cover one
      // set on another interface. Addresses without a mask or without an IPv4 text are left out.
      if (!a.with_mask || IsLoopback(a.ip)) continue;
      if (auto text = IPv4Text(a.ip)) info.IpV4.push_back(*text);
    }
    out.push_back(std::move(info));
  }
  return out;
}

// "N/A" both when uname fails and when it prints nothing but white space.
std::string GetCpuArchitecture(const Host& host) {
  ProgramResult r = RunProgram(host, {"uname", "-i"});
  if (r.error) {
    host.Log().Errorf("Error running uname -i: {}", r.error->message());
    return "N/A";
  }
  const std::string_view arch = TrimSpace(r.out);
  return arch.empty() ? "N/A" : std::string(arch);
}

// Goes through the dmidecode text line by line, filling the last record and keeping in section
// whether plain lines belong to a list. After "Flags:", a line such as "FPU (Floating-point unit
// on-chip)" has no colon and is added to Flags; "Version: X" has one, so it ends the list and is
// stored as a field.
std::vector<CPUInfo> ParseCPUOutput(std::string_view text, const std::string& architecture) {
  enum class Section { kFields, kFlags, kCharacteristics };
  struct TextField {
    std::string_view prefix;
    std::string CPUInfo::* field;
  };
  // The first matching prefix wins. No prefix here begins another one, so the order is free; a new
  // entry that breaks this must stand before the shorter one.
  static const TextField kTextFields[] = {
      {"Socket Designation:", &CPUInfo::SocketDesignation},
      {"Type:", &CPUInfo::Type},
      {"Family:", &CPUInfo::Family},
      {"Manufacturer:", &CPUInfo::Manufacturer},
      {"ID:", &CPUInfo::Id},
      {"Signature:", &CPUInfo::Signature},
      {"Version:", &CPUInfo::Version},
      {"Voltage:", &CPUInfo::Voltage},
      {"External Clock:", &CPUInfo::ExternalClock},
      {"Max Speed:", &CPUInfo::MaxSpeed},
      {"Current Speed:", &CPUInfo::CurrentSpeed},
      {"Status:", &CPUInfo::Status},
      {"Upgrade:", &CPUInfo::Upgrade},
      {"L1 Cache Handle:", &CPUInfo::L1Cache},
      {"L2 Cache Handle:", &CPUInfo::L2Cache},
      {"L3 Cache Handle:", &CPUInfo::L3Cache},
      {"Serial Number:", &CPUInfo::SerialNumber},
      {"Asset Tag:", &CPUInfo::AssetTag},
      {"Part Number:", &CPUInfo::PartNumber},
  };
  struct CountField {
    std::string_view prefix;
    int64_t CPUInfo::* field;
  };
  static const CountField kCountFields[] = {
      {"Core Count:", &CPUInfo::CoreCount},
      {"Core Enabled:", &CPUInfo::CoreEnabled},
      {"Thread Count:", &CPUInfo::ThreadCount},
  };

  std::vector<CPUInfo> records;
  Section section = Section::kFields;
  for (std::string_view raw : Split(text, '\n')) {
    const std::string_view line = TrimSpace(raw);
    // Only the start of the line counts, so "L1 Cache Handle:" still reaches the table. Blank
    // lines do not end a list.
    if (line.empty() || line.starts_with("Handle")) continue;
    if (line.starts_with("Processor Information")) {
      records.emplace_back();
      records.back().Architecture = architecture;
      // Without this reset, a record that follows a list would begin inside that list.
      section = Section::kFields;
      continue;
    }
    // Skips what the program prints before the first processor; back() on an empty vector would be
    // undefined.
    if (records.empty()) continue;
    CPUInfo& cpu = records.back();
    // Both list headings are tested before the colon rule below, which would otherwise take
    // "Characteristics:" after the flags for an ordinary field.
    if (line.starts_with("Flags")) {
      section = Section::kFlags;
      continue;
    }
    if (line.starts_with("Characteristics")) {
      section = Section::kCharacteristics;
      continue;
    }
    if (section != Section::kFields) {
      if (line.find(':') == std::string_view::npos) {
        (section == Section::kFlags ? cpu.Flags : cpu.Characteristics).emplace_back(line);
        continue;
      }
      // No continue here: the line that ended the list is itself a field and still has to be
      // matched.
      section = Section::kFields;
    }
    bool matched = false;
    for (const TextField& f : kTextFields) {
      if (line.starts_with(f.prefix)) {
        cpu.*f.field = std::string(TrimSpace(line.substr(f.prefix.size())));
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const CountField& f : kCountFields) {
      if (line.starts_with(f.prefix)) {
        // From "Core Count: 8" the rest " 8" gives 8; a word such as "Unknown" gives 0.
        cpu.*f.field = ScanInt(line.substr(f.prefix.size()));
        break;
      }
    }
  }
  return records;
}

// After a failure the output is parsed all the same; without a "Processor Information" line the
// result is empty. The architecture is asked for once and copied into every record.
std::vector<CPUInfo> GetCPUInfo(const Host& host) {
  ProgramResult r = RunProgram(host, {"dmidecode", "-t", "processor"});
  if (r.error) host.Log().Errorf("Error running dmidecode -t processor: {}", r.error->message());
  return ParseCPUOutput(r.out, GetCpuArchitecture(host));
}

// Keeps the order of the interfaces and of their addresses; duplicates stay.
std::vector<std::string> IPv4List(const std::vector<NetInfo>& interfaces) {
  std::vector<std::string> out;
  for (const NetInfo& n : interfaces) out.insert(out.end(), n.IpV4.begin(), n.IpV4.end());
  return out;
}

DeviceInfo BuildDeviceInfo(const Host& host, const std::string& device_id, const std::string& client_id) {
  const OSInfo os = GetOSInfo(host);
  const std::vector<NetInfo> net = GetNetworkInfo(host);
  const std::vector<CPUInfo> cpus = GetCPUInfo(host);
  DeviceInfo info;
  // Comes from MORVA_RELEASE_ID, not from the VERSION line, which is in os.Version.
  info.Version = os.OSversion;
  info.DeviceId = device_id;
  info.DeviceName = client_id;
  // Only the first processor counts. "N/A" means that there was no record; a record without a
  // manufacturer line leaves the field as the record has it. The architecture is held by the
  // records, so without one it is "N/A" even if uname answered.
  info.Manufacturer = cpus.empty() ? "N/A" : cpus.front().Manufacturer;
  info.SocModel = cpus.empty() ? "N/A" : cpus.front().Architecture;
  info.Ipv4 = Join(IPv4List(net), ",");
  return info;
}

// ordered_json writes keys in the order of assignment, so moving a line changes the output. The
// keys differ in style from those of the two overloads below.
nlohmann::ordered_json ToJson(const DeviceInfo& d) {
  nlohmann::ordered_json j;
  j["version"] = d.Version;
  j["systemId"] = d.SystemId;
  j["sn"] = d.Sn;
  j["deviceId"] = d.DeviceId;
  j["deviceName"] = d.DeviceName;
  j["deviceBrand"] = d.DeviceBrand;
  j["manufacturer"] = d.Manufacturer;
  j["socModel"] = d.SocModel;
  j["ipv4"] = d.Ipv4;
  return j;
}

nlohmann::ordered_json ToJson(const NetInfo& n) {
  nlohmann::ordered_json j;
  j["name"] = n.Name;
  j["index"] = n.Index;
  j["mac_address"] = n.MacAddress;
  j["mtu"] = n.MTU;
  j["state"] = n.State;
  j["speed"] = n.Speed;
  j["duplex"] = n.Duplex;
  // No addresses are written as null, not as an empty array; readers have to expect both null and
  // a list.
  j["ipv4"] = n.IpV4.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(n.IpV4);
  return j;
}

nlohmann::ordered_json ToJson(const CPUInfo& c) {
  // Gives empty lists as null, as for the addresses of an interface.
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
  };
  nlohmann::ordered_json j;
  j["socket_designation"] = c.SocketDesignation;
  j["type"] = c.Type;
  j["family"] = c.Family;
  j["manufacturer"] = c.Manufacturer;
  j["id"] = c.Id;
  j["signature"] = c.Signature;
  j["flags"] = list(c.Flags);
  j["version"] = c.Version;
  j["voltage"] = c.Voltage;
  j["external_clock"] = c.ExternalClock;
  j["max_speed"] = c.MaxSpeed;
  j["current_speed"] = c.CurrentSpeed;
  j["status"] = c.Status;
  j["upgrade"] = c.Upgrade;
  j["l1_cache"] = c.L1Cache;
  j["l2_cache"] = c.L2Cache;
  j["l3_cache"] = c.L3Cache;
  j["serial_number"] = c.SerialNumber;
  j["asset_tag"] = c.AssetTag;
  j["part_number"] = c.PartNumber;
  j["core_count"] = c.CoreCount;
  j["core_enabled"] = c.CoreEnabled;
  j["thread_count"] = c.ThreadCount;
  j["characteristics"] = list(c.Characteristics);
  j["architecture"] = c.Architecture;
  return j;
}

// Doubled braces print one brace, so the end of the format closes BuildInfo and then the whole
// text. Values are matched by position and Hostname comes second; swapping two arguments would
// still compile and put them under the wrong labels.
std::string Describe(const OSInfo& o) {
  return fmt::format(
      "{{Name:{} Hostname:{} Version:{} OSversion:{} UpdateVersion:{} BuildInfo:{{Id:{} Version:{} "
      "Time:{}}}}}",
      o.Name, o.Hostname, o.Version, o.OSversion, o.UpdateVersion, o.Build.Id, o.Build.Version, o.Build.Time);
}

// The same positional rule holds here: a new field needs its label and its argument at the same
// place.
std::string Describe(const DeviceInfo& d) {
  return fmt::format(
      "{{Version:{} SystemId:{} Sn:{} DeviceId:{} DeviceName:{} DeviceBrand:{} Manufacturer:{} SocModel:{} "
      "Ipv4:{}}}",
      d.Version, d.SystemId, d.Sn, d.DeviceId, d.DeviceName, d.DeviceBrand, d.Manufacturer, d.SocModel,
      d.Ipv4);
}

}  // namespace zavo::metrics
