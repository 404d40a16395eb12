#include "connector/config/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/fs.h"
#include "platform/base/json_kind.h"
#include "platform/base/text.h"
#include "platform/flags/flags.h"
#include "platform/settings/file.h"
#include "platform/settings/settings.h"

namespace zavo::connector {

namespace {

using Json = nlohmann::json;

// Where a setting lives in the record.
using Ref = std::variant<std::string*, bool*, int64_t*, uint64_t*, log::Level*, std::vector<std::string>*,
                         CustomMetadata*>;

enum class Check { kNone, kUrl };

// One setting: its settings-file key, its flag (empty: file only), the flag's help text, and its member.
struct Setting {
  std::string_view key;
  std::string_view flag;
  std::string_view help;
  Check check;
  Ref (*ref)(CloudSettings&);
  bool secret = false;  // kept out of DescribeSettings
};

#define ZAVO_REF(member) [](CloudSettings& s) -> Ref { return &s.member; }

// Every setting in the order of the record. The order also decides which key wins a case-insensitive
// match when no key matches exactly (the first one here).
const Setting kSettings[] = {
    {"localAddress", "localAddress", "Local broker `url`", Check::kUrl, ZAVO_REF(local.localAddress)},
    {"localUsername", "localUsername", "Username for authorized local client", Check::kNone,
     ZAVO_REF(local.localUsername)},
    {"localPassword", "localPassword", "Password for authorized local client", Check::kNone,
     ZAVO_REF(local.localPassword), true},
    {"localCACert", "localCACert", "A PEM encoded local broker CA certificates `file`", Check::kNone,
     ZAVO_REF(local.localCACert)},
    {"localCert", "localCert", "A PEM encoded certificate `file` for local broker", Check::kNone,
     ZAVO_REF(local.localCert)},
    {"localKey", "localKey", "A PEM encoded unencrypted private key `file` for local broker", Check::kNone,
     ZAVO_REF(local.localKey)},

    {"deviceId", "deviceId", "Device `ID`", Check::kNone, ZAVO_REF(hub.deviceId)},
    {"deviceIdPattern", "deviceIdPattern", "Device ID `Pattern`", Check::kNone, ZAVO_REF(hub.deviceIdPattern)},
    {"tenantId", "tenantId", "Tenant `ID`", Check::kNone, ZAVO_REF(hub.tenantId)},
    {"policyId", "policyId", "Policy `ID`", Check::kNone, ZAVO_REF(hub.policyId)},
    {"address", "address", "Hub endpoint `url`", Check::kUrl, ZAVO_REF(hub.address)},
    {"password", "password", "Hub endpoint password", Check::kNone, ZAVO_REF(hub.password), true},
    {"username", "username", "Hub endpoint username", Check::kNone, ZAVO_REF(hub.username), true},
    {"clientId", "clientId", "Hub client `ID`", Check::kNone, ZAVO_REF(hub.clientId)},
    {"authId", "authId", "Authorization `ID`", Check::kNone, ZAVO_REF(hub.authId)},
    {"generic", "generic", "Use modified Hub topics for cloud access", Check::kNone, ZAVO_REF(hub.generic)},

    {"caCert", "caCert", "A PEM encoded CA certificates `file`", Check::kNone, ZAVO_REF(hub.tls.caCert)},
    {"cert", "cert", "A PEM encoded certificate `file` for cloud access", Check::kNone, ZAVO_REF(hub.tls.cert)},
    {"key", "key", "A PEM encoded unencrypted private key `file` for cloud access", Check::kNone,
     ZAVO_REF(hub.tls.key)},
    {"alpn", "alpn", "TLS application layer protocol negotiation options space separated for cloud access",
     Check::kNone, ZAVO_REF(hub.tls.alpn)},
    {"tpmKey", "tpmKey", "Private part of TPM2 key `file`", Check::kNone, ZAVO_REF(hub.tls.tpmKey)},
    {"tpmKeyPub", "tpmKeyPub", "Public part of TPM2 key `file`", Check::kNone, ZAVO_REF(hub.tls.tpmKeyPub)},
    {"tpmHandle", "tpmHandle", "TPM2 storage root key handle", Check::kNone, ZAVO_REF(hub.tls.tpmHandle)},
    {"tpmDevice", "tpmDevice", "Path to the device `file` or the unix socket to access the TPM2", Check::kNone,
     ZAVO_REF(hub.tls.tpmDevice)},

    {"logFile", "logFile", "Log `file` location", Check::kNone, ZAVO_REF(log.logFile)},
    {"logLevel", "logLevel", "Log `level`s are ERROR, WARN, INFO, DEBUG, TRACE", Check::kNone,
     ZAVO_REF(log.logLevel)},
    {"logFileSize", "logFileSize", "Log file `size` in MB before it gets rotated", Check::kNone,
     ZAVO_REF(log.logFileSize)},
    {"logFileCount", "logFileCount", "Log file max rotations `count`", Check::kNone, ZAVO_REF(log.logFileCount)},
    {"logFileMaxAge", "logFileMaxAge", "Log file rotations max age in `days`", Check::kNone,
     ZAVO_REF(log.logFileMaxAge)},

    {"MessageMapperConfig", "messageMapperConfig", "The path to the configuration file for the message mappings",
     Check::kNone, ZAVO_REF(MessageMapperConfig)},
    {"PassthroughDeviceTopics", "passthroughDeviceTopics",
     "List of passthrough device topics that the cloud connector subscribes for and forwards messages to the "
     "cloud hub",
     Check::kNone, ZAVO_REF(PassthroughDeviceTopics)},
    {"PassthroughCommandNames", "passthroughCommandNames",
     "List of passthrough command names that the cloud connector filters and forwards inside the device",
     Check::kNone, ZAVO_REF(PassthroughCommandNames)},
    {"HttpAddress", "", "", Check::kNone, ZAVO_REF(HttpAddress)},
    {"ClientFeature", "", "", Check::kNone, ZAVO_REF(ClientFeature)},
    {"LogUploadUrl", "", "", Check::kNone, ZAVO_REF(LogUploadUrl)},
    {"PrometheusAddress", "", "", Check::kNone, ZAVO_REF(PrometheusAddress)},
    {"TLS", "", "", Check::kNone, ZAVO_REF(TLS)},
    {"CaCert", "", "", Check::kNone, ZAVO_REF(CaCert)},
};

#undef ZAVO_REF

std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The settings-file binding of the whole record, shared by the file and the flags given.
settings::Binding BindSettings(CloudSettings& record) {
  settings::Binding b;
  for (const auto& s : kSettings) {
    std::string key(s.key);
    std::visit(
        [&](auto* member) {
          using T = std::remove_pointer_t<decltype(member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            b.Text(key, member);
          } else if constexpr (std::is_same_v<T, bool>) {
            b.Bool(key, member);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            b.Int64(key, member);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            b.Uint64(key, member);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            b.TextList(key, member);
          } else if constexpr (std::is_same_v<T, log::Level>) {
            // The level is read from a JSON string only; every other kind, null included, is refused.
            b.Custom(
                key, "level",
                [member](const Json& v) -> Status {
                  if (!v.is_string()) return Fail(fmt::format("unrecognized log level: {}", Quote(Dump(v))));
                  *member = log::ParseLevel(v.get<std::string>());
                  return kOk;
                },
                [member](const flags::Value& v) -> Status {
                  const auto* word = std::get_if<std::string>(&v);
                  if (word == nullptr) return Fail("the log level flag takes a text");
                  *member = log::ParseLevel(*word);
                  return kOk;
                });
          } else if constexpr (std::is_same_v<T, CustomMetadata>) {
            b.Custom(key, "identity", [member, key](const Json& v) -> Status {
              if (v.is_null()) return kOk;
              if (!v.is_object()) {
                return Fail(fmt::format("json: cannot unmarshal {} into field {} of type identity",
                                        JsonKindName(v), key));
              }
              auto decoded = DecodeCustomMetadata(Dump(v));
              if (!decoded) return std::unexpected(decoded.error());
              // Fields the object does not name keep their earlier value.
              if (decoded->DevSn) member->DevSn = decoded->DevSn;
              if (decoded->Device) member->Device = decoded->Device;
              if (decoded->Servicekey) member->Servicekey = decoded->Servicekey;
              return kOk;
            });
          }
        },
        s.ref(record));
  }
  return b;
}

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Status CheckSettingsUrl(std::string_view text) {
  const Error invalid("invalid URL");
  if (text.empty()) return Fail(invalid);
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Fail(invalid);
  if (text.front() == '/') return kOk;  // an absolute path
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(invalid);
  for (size_t i = 0; i < colon; ++i)
    if (!IsSchemeChar(text[i], i == 0)) return Fail(invalid);
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    // The authority's port, when written, must be a number.
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
      for (char c : authority.substr(port_colon + 1))
        if (c < '0' || c > '9') return Fail(invalid);
    }
  }
  return kOk;
}

void DefineSettingsFlags(flags::FlagSet& set) {
  CloudSettings defaults;
  for (const auto& s : kSettings) {
    if (s.flag.empty()) continue;
    std::string name(s.flag);
    std::string help(s.help);
    std::visit(
        [&](auto* member) {
          using T = std::remove_pointer_t<decltype(member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (s.check == Check::kUrl) {
              set.Custom(name, *member, help, [](std::string_view v) -> Result<std::string> {
                if (auto ok = CheckSettingsUrl(v); !ok) return std::unexpected(ok.error());
                return std::string(v);
              });
            } else {
              set.Text(name, *member, help);
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            set.Bool(name, *member, help);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            set.Int64(name, *member, help);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            set.Uint64(name, *member, help);
          } else if constexpr (std::is_same_v<T, log::Level>) {
            // Any word is accepted; words other than the five levels mean ERROR.
            set.Custom(name, std::string(log::LevelWord(*member)), help,
                       [](std::string_view v) -> Result<std::string> { return std::string(v); });
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            set.TextList(name, *member, help);
          }
        },
        s.ref(defaults));
  }
  // The secrets' flags show no default value.
  set.HideDefault("password");
  set.HideDefault("username");
  set.HideDefault("localPassword");
  set.Text(kConfigFileFlag, "", "Configuration `file` in JSON format with flags values");
  set.Bool(kVersionFlag, false, "Prints current version and exits");
}

Status DecodeSettingsJson(std::string_view json, CloudSettings& settings) {
  return settings::Decode(json, BindSettings(settings));
}

Status ReadSettingsFile(const std::string& path, CloudSettings& settings, Env& env) {
  return settings::ReadSettingsFile(env, path, BindSettings(settings));
}

Status ApplyGivenFlags(const flags::FlagSet& set, CloudSettings& settings) {
  // Flags select their setting as a settings-file key would: messageMapperConfig lands in
  // MessageMapperConfig, caCert in the TLS sub-group's caCert (an exact match), configFile and version
  // select nothing.
  return settings::MergeFlags(set, BindSettings(settings), settings::MergeRule::kKey);
}

std::string DescribeSettings(const CloudSettings& settings) {
  CloudSettings copy = settings;
  std::string out = "{";
  bool first = true;
  for (const auto& s : kSettings) {
    if (s.secret) continue;
    if (!first) out += ' ';
    first = false;
    out += s.key;
    out += ':';
    std::visit(
        [&](auto* member) {
          using T = std::remove_pointer_t<decltype(member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += *member;
          } else if constexpr (std::is_same_v<T, bool>) {
            out += *member ? "true" : "false";
          } else if constexpr (std::is_same_v<T, log::Level>) {
            out += log::LevelWord(*member);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            out += '[';
            for (size_t i = 0; i < member->size(); ++i) out += (i ? " " : "") + (*member)[i];
            out += ']';
          } else if constexpr (std::is_same_v<T, CustomMetadata>) {
            out += EncodeCustomMetadata(*member);
          } else {
            out += std::to_string(*member);
          }
        },
        s.ref(copy));
  }
  out += '}';
  return out;
}

}  // namespace zavo::connector
