// The device identity: the stable device serial and the hardware string it was formed from.
//
// GetClientID is called once at start. The serial (DevSn) becomes the cloud client ID and clientId,
// "zavo:" followed by it the thing ID the agents use, and the record (without the service key) travels
// inside the cloud user name. The serial is kept in the DevSn file so that it survives hardware changes:
// only a new operating-system service key makes a new serial.
//
// All fixed paths are taken from an IdentitySources value whose root defaults to "/", so tests point it
// at a temporary tree; the files are read through its Env (regular files within the settings file limit
// only, so a FIFO or a link to /dev/zero counts as unreadable), external programs run through the given
// CommandRunner, and the interface list comes from an injectable function. None of these functions log.
//
// Thread-safety: the functions keep no state; concurrent calls with the same root race on the DevSn file
// (last writer wins, both write the same content for the same inputs).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/process/command.h"

namespace zavo::connector {

// The identity record. Each field is optional: absent and present-but-empty differ (an absent field is
// left out of the JSON, a present empty one is written as "").
struct CustomMetadata {
  std::optional<std::string> DevSn;       // 32 lower-case hex digits
  std::optional<std::string> Device;      // the hardware string
  std::optional<std::string> Servicekey;  // only ever present in the DevSn file, never in a record handed on

  bool operator==(const CustomMetadata&) const = default;
};

// Compact JSON: {"DevSn":"...","Device":"..."} in that key order, Servicekey last when present. DevSn is
// always written ("" when absent). This is the form inside the cloud user name.
[[nodiscard]] std::string EncodeCustomMetadata(const CustomMetadata& record);
// The DevSn file's form: the same keys indented by two blanks, one key per line, no final line break.
[[nodiscard]] std::string EncodeCustomMetadataIndented(const CustomMetadata& record);
// Reads the JSON form; unknown keys are ignored. Fails on anything that is not a JSON object whose
// known keys hold strings.
[[nodiscard]] Result<CustomMetadata> DecodeCustomMetadata(std::string_view json);

// One network interface as the system lists it.
struct NetInterface {
  std::string name;
  std::vector<unsigned char> hardware_address;  // empty when the interface has none
  bool loopback = false;
};

// Where the identity comes from. The defaults are the real machine.
struct IdentitySources {
  // Prefix of the fixed paths "/etc/.moinfo" and "/etc/zavo-connector/DevSn".
  std::string root = "/";
  // Reads those files (by their full paths, root included).
  std::shared_ptr<Env> env = DefaultEnv();
  // Runs dmidecode and lsblk; must outlive every call. nullptr: the parts from commands are empty.
  process::CommandRunner* runner = nullptr;
  // Lists the interfaces in system order; empty function: the real list (getifaddrs).
  std::function<Result<std::vector<NetInterface>>()> list_interfaces;

  [[nodiscard]] std::string MoinfoPath() const;  // <root>/etc/.moinfo
  [[nodiscard]] std::string DevSnPath() const;   // <root>/etc/zavo-connector/DevSn
};

// The interfaces of this machine in the order the kernel lists them.
[[nodiscard]] Result<std::vector<NetInterface>> ListNetInterfaces();

// The device identity. Fails when none can be formed, naming what was looked for: "no service key"
// (with the file's read error, or where the key belongs), or "no hardware identifier" (with the three
// sources that gave nothing). The record handed back never holds Servicekey. May write the DevSn file
// (mode 0600).
[[nodiscard]] Result<CustomMetadata> GetClientID(const IdentitySources& sources);

// The parts, exposed for tests and diagnostics.
[[nodiscard]] std::string getSN(const IdentitySources& sources);  // service key; "" when missing
[[nodiscard]] std::string getCPUId(const IdentitySources& sources);
[[nodiscard]] std::string getDiskId(const IdentitySources& sources);
[[nodiscard]] std::string getNetworkMac(const IdentitySources& sources);
[[nodiscard]] bool isVirtualByMAC(std::string_view address);
// A new record for the service key and hardware string, written to the DevSn file (a failure to write is
// ignored). The record handed back holds DevSn and Device only.
[[nodiscard]] CustomMetadata GenerateID(const IdentitySources& sources, std::string_view service_key,
                                        std::string_view hardware);

}  // namespace zavo::connector
