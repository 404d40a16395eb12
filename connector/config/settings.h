// CloudSettings: the one settings record of zavo-connector.
//
// Built once at start from built-in defaults, the optional JSON settings file and the flags actually
// given (see BuildCloudSettings in settings_loader.h); complete after the identity has been written into
// it and read-only afterwards, so every task may read it without a lock.
//
// Members carry the names of their settings-file keys; the groups mirror the file's layout of flags:
// local broker, hub (with its TLS sub-group), log, and the connector's own fields. Several settings are
// accepted and kept without any effect on this program (noted per member); they exist so that settings
// files written for the whole suite load unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connector/config/identity.h"
#include "generated/zavo_version.h"
#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/log/logger.h"

namespace zavo::flags {
class FlagSet;
}

namespace zavo::connector {

// The version text every program of the suite prints.
inline constexpr const char* kVersion = ZAVO_PROGRAM_VERSION;

// The local MQTT broker on the device.
struct LocalBrokerSettings {
  std::string localAddress = "tcp://localhost:1883";  // URL of the local broker
  std::string localUsername;                          // empty: no credentials are sent
  std::string localPassword;                          // sent only with a user name
  std::string localCACert;                            // kept; no effect
  std::string localCert;                              // kept; no effect
  std::string localKey;                               // kept; no effect
};

// TLS sub-group of the hub group. Kept only: the cloud link's TLS comes from CloudSettings::TLS and
// CloudSettings::CaCert.
struct HubTlsSettings {
  std::string caCert = "iothub.crt";
  std::string cert;
  std::string key;
  std::vector<std::string> alpn;
  std::string tpmKey;
  std::string tpmKeyPub;
  uint64_t tpmHandle = 0;
  std::string tpmDevice;
};

// The default cloud hub endpoint. The host is a deployment value; scheme and port are fixed.
inline constexpr const char* kDefaultHubAddress = "mqtts://iothub.zavo.example:8883";

// The cloud hub.
struct HubSettings {
  std::string deviceId;         // replaced at start by "zavo:" + device serial
  std::string deviceIdPattern;  // copied into the edge configuration answer
  std::string tenantId = "zavo";
  std::string policyId = "7890";
  std::string address = kDefaultHubAddress;  // URL of the cloud hub
  std::string password;                      // encrypted with the credential cipher; secret, never logged
  std::string username;  // encrypted with the credential cipher; empty: no credentials at all
  std::string clientId;  // replaced at start by the device serial
  std::string authId;    // copied into the edge configuration answer
  bool generic = false;  // kept; no effect
  HubTlsSettings tls;
};

// The connector's log.
struct LogSettings {
  std::string logFile = "/var/log/zavo/zavo-connector.log";  // empty: standard error
  log::Level logLevel = log::Level::kDebug;
  int64_t logFileSize = 2;     // MB before rotation
  int64_t logFileCount = 5;    // rotated files kept
  int64_t logFileMaxAge = 28;  // days
};

struct CloudSettings {
  LocalBrokerSettings local;
  HubSettings hub;
  LogSettings log;

  // Own fields. The first three also have flags (lower-camel names); the rest are file-only keys.
  std::string MessageMapperConfig = "../../resources/zavo-message-mapper.json";
  std::string PassthroughDeviceTopics;  // kept; no effect
  std::string PassthroughCommandNames;  // kept; no effect
  std::string HttpAddress;              // sent to the agents as serverAddress
  CustomMetadata ClientFeature;         // replaced at start by the identity record
  std::string LogUploadUrl;             // sent as logUploadUrl
  std::string PrometheusAddress;        // sent as prometheusAddress
  bool TLS = false;                     // verify the cloud hub against CaCert
  std::string CaCert;                   // PEM file of the CA certificates for the cloud hub
};

// Names of the two flags that are not settings.
inline constexpr const char* kConfigFileFlag = "configFile";
inline constexpr const char* kVersionFlag = "version";

// Defines on the set one flag per setting that has one (defaults from CloudSettings{}, help texts of the
// program's usage listing), plus configFile and version. URL flags reject what is neither an absolute
// URL nor an absolute path with "invalid URL"; alpn rejects an empty text with "value cannot be empty".
void DefineSettingsFlags(flags::FlagSet& set);

// The usage listing of the set DefineSettingsFlags made, then a note naming the flags that are accepted
// for compatibility and change nothing.
[[nodiscard]] std::string UsageText(const flags::FlagSet& set);

// Reads the JSON settings file at path over settings, through env (settings::ReadSettingsFile). An empty
// path and a missing path mean there is no file (success, settings unchanged); so does an empty file. A
// directory, FIFO, device or socket and a file over the size limit are unreadable. Keys match settings
// without regard to letter case, an exact match first; unknown keys are ignored; a value of the wrong JSON
// kind fails the whole file. Failure texts:
//   "error reading configuration file: <path>: <cause>"
//   "provided configuration file '<path>' is not a valid JSON: <cause>"
// After a failure the settings are unchanged.
[[nodiscard]] Status ReadSettingsFile(const std::string& path, CloudSettings& settings,
                                      Env& env = *DefaultEnv());
// The same for a JSON text already in memory (no path in the error; the cause alone).
[[nodiscard]] Status DecodeSettingsJson(std::string_view json, CloudSettings& settings);

// Writes the value of every flag given on the command line into the setting of the same name, also an
// empty value; configFile and version are skipped, the flag caCert lands in hub.tls.caCert.
[[nodiscard]] Status ApplyGivenFlags(const flags::FlagSet& set, CloudSettings& settings);

// The URL rule of localAddress and address: an absolute URL (scheme followed by ":") or an absolute path.
[[nodiscard]] Status CheckSettingsUrl(std::string_view text);

// The settings as one text for a debug line: field names and values, with the secrets (hub password,
// hub user name, local password) left out.
[[nodiscard]] std::string DescribeSettings(const CloudSettings& settings);

}  // namespace zavo::connector
