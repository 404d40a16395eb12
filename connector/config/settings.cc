/*
 * Ties the fields of CloudSettings to their settings-file keys and command-line flags through one
 * table of rows, and runs each operation on the settings over that table. Defining flags, decoding
 * JSON, reading the file, merging given flags and describing the record each build the table
 * afresh with BindSettings and leave the work to the shared settings code or a loop over the rows.
 * The rows hold pointers into the record they were built for, so that record must outlive them. A
 * setting added to the table thus takes part in all of these operations.
 */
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
#include "platform/settings/common.h"
#include "platform/settings/file.h"
#include "platform/settings/settings.h"

namespace zavo::connector {

namespace {

// An indent of -1 gives one compact line. With the replace handler, invalid UTF-8 turns into
// replacement characters; the default handler would throw instead.
std::string Dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The URL flags take a text that must pass CheckSettingsUrl.
Result<std::string> UrlFlag(std::string_view v) {
  if (auto ok = CheckSettingsUrl(v); !ok) return std::unexpected(ok.error());
  return std::string(v);
}

// Every setting in the order of the record, one row each; the record's values are the defaults. The
// order also decides which key wins a case-insensitive match when no key matches exactly (the first
// one here). Rows without a flag are settings-file keys only.
settings::Binding BindSettings(CloudSettings& s) {
  settings::Binding b;
  // The six targets are given by position and share one type, so two swapped pointers would still
  // compile. Keep them in the order of the names below.
  settings::DeclareBroker(
      b,
      {&s.local.localAddress, &s.local.localUsername, &s.local.localPassword, &s.local.localCACert,
       &s.local.localCert, &s.local.localKey},
      {.address = {"localAddress", "Local broker `url`"},
       .username = {"localUsername", "Username for authorized local client"},
       .password = {"localPassword", "Password for authorized local client"},
       .ca_cert = {"localCACert", "A PEM encoded local broker CA certificates `file`"},
       .cert = {"localCert", "A PEM encoded certificate `file` for local broker"},
       .key = {"localKey", "A PEM encoded unencrypted private key `file` for local broker"},
       .address_check = UrlFlag});

  b.Text("deviceId", &s.hub.deviceId).Flag("Device `ID`");
  b.Text("deviceIdPattern", &s.hub.deviceIdPattern).Flag("Device ID `Pattern`");
  b.Text("tenantId", &s.hub.tenantId).Flag("Tenant `ID`");
  b.Text("policyId", &s.hub.policyId).Flag("Policy `ID`");
  b.Text("address", &s.hub.address).Flag("Hub endpoint `url`").TextFlag(UrlFlag);
  // Secret keeps a row out of the text DescribeSettings makes, so a new setting that holds a
  // credential needs it too.
  b.Text("password", &s.hub.password).Flag("Hub endpoint password").Secret();
  b.Text("username", &s.hub.username).Flag("Hub endpoint username").Secret();
  b.Text("clientId", &s.hub.clientId).Flag("Hub client `ID`");
  b.Text("authId", &s.hub.authId).Flag("Authorization `ID`");
  b.Bool("generic", &s.hub.generic).Flag("Use modified Hub topics for cloud access");

  // This key and CaCert further down differ only in letter case. An exact spelling reaches its own
  // row; any other, such as "cacert", goes to this one because it comes first. Moving these rows
  // below CaCert would silently change that.
  b.Text("caCert", &s.hub.tls.caCert).Flag("A PEM encoded CA certificates `file`");
  b.Text("cert", &s.hub.tls.cert).Flag("A PEM encoded certificate `file` for cloud access");
  b.Text("key", &s.hub.tls.key).Flag("A PEM encoded unencrypted private key `file` for cloud access");
  b.TextList("alpn", &s.hub.tls.alpn)
      .Flag("TLS application layer protocol negotiation options space separated for cloud access");
  b.Text("tpmKey", &s.hub.tls.tpmKey).Flag("Private part of TPM2 key `file`");
  b.Text("tpmKeyPub", &s.hub.tls.tpmKeyPub).Flag("Public part of TPM2 key `file`");
  b.Uint64("tpmHandle", &s.hub.tls.tpmHandle).Flag("TPM2 storage root key handle");
  b.Text("tpmDevice", &s.hub.tls.tpmDevice)
      .Flag("Path to the device `file` or the unix socket to access the TPM2");

  settings::DeclareLog(b,
                       {.file = &s.log.logFile,
                        .level = &s.log.logLevel,
                        .size = &s.log.logFileSize,
                        .count = &s.log.logFileCount,
                        .max_age = &s.log.logFileMaxAge},
                       {.file = {"logFile", "Log `file` location"},
                        .level = {"logLevel", "Log `level`s are ERROR, WARN, INFO, DEBUG, TRACE"},
                        .size = {"logFileSize", "Log file `size` in MB before it gets rotated"},
                        .count = {"logFileCount", "Log file max rotations `count`"},
                        .max_age = {"logFileMaxAge", "Log file rotations max age in `days`"}});

  // The keys of this group begin with a capital, while their flags begin with a small letter: this
  // one is given as -messageMapperConfig.
  b.Text("MessageMapperConfig", &s.MessageMapperConfig)
      .Flag("The path to the configuration file for the message mappings");
  b.Text("PassthroughDeviceTopics", &s.PassthroughDeviceTopics)
      .Flag(
          "List of passthrough device topics that the cloud connector subscribes for and forwards messages "
          "to the cloud hub");
  b.Text("PassthroughCommandNames", &s.PassthroughCommandNames)
      .Flag(
          "List of passthrough command names that the cloud connector filters and forwards inside the "
          "device");
  b.Text("HttpAddress", &s.HttpAddress);
  // The two lambdas below capture this pointer by value, so they still work after this function
  // has returned, for as long as the record lives.
  CustomMetadata* feature = &s.ClientFeature;
  b.Custom("ClientFeature", "identity", [feature](const nlohmann::json& v) -> Status {
     // A null leaves the identity as it was, while any other value that is not an object is an
     // error.
     if (v.is_null()) return kOk;
     if (!v.is_object()) {
       return Fail(fmt::format("json: cannot unmarshal {} into field ClientFeature of type identity",
                               JsonKindName(v)));
     }
     // Going through text again lets the decoder of the DevSn file do the work, so both places
     // accept the same keys and value kinds. Fields are assigned only after the whole object has
     // been decoded, so a wrong kind in one of them changes none.
     auto decoded = DecodeCustomMetadata(Dump(v));
     if (!decoded) return std::unexpected(decoded.error());
     // Fields the object does not name keep their earlier value.
     if (decoded->DevSn) feature->DevSn = decoded->DevSn;
     if (decoded->Device) feature->Device = decoded->Device;
     if (decoded->Servicekey) feature->Servicekey = decoded->Servicekey;
     return kOk;
   }).AsText([feature] { return EncodeCustomMetadata(*feature); });
  b.Text("LogUploadUrl", &s.LogUploadUrl);
  b.Text("PrometheusAddress", &s.PrometheusAddress);
  b.Bool("TLS", &s.TLS);
  // This row can have no flag of its own by the naming above, since -caCert already belongs to the
  // TLS sub-group.
  b.Text("CaCert", &s.CaCert);
  return b;
}

// A scheme starts with a letter; digits, plus, minus and dot may follow. The plain ASCII ranges
// keep the answer independent of the locale.
bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Status CheckSettingsUrl(std::string_view text) {
  const Error invalid("invalid URL");
  if (text.empty()) return Fail(invalid);
  // The bytes are taken as unsigned, since where char is signed the bytes of non-ASCII letters
  // would be negative and be refused as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Fail(invalid);
  // This has to come before the search for a colon, because a path such as "/run/broker" has none.
  if (text.front() == '/') return kOk;  // an absolute path
  size_t colon = text.find(':');
  // Refuses a text without a colon, such as "localhost", and one with an empty scheme, such as
  // "://host".
  if (colon == std::string_view::npos || colon == 0) return Fail(invalid);
  for (size_t i = 0; i < colon; ++i)
    if (!IsSchemeChar(text[i], i == 0)) return Fail(invalid);
  std::string_view rest = text.substr(colon + 1);
  // Without the two slashes there is no authority and so no port to check: "mailto:x" passes here.
  if (rest.starts_with("//")) {
    // The authority's port, when written, must be a number.
    std::string_view authority = rest.substr(2);
    // Path, query and fragment are cut off first, so that a colon in them is not taken for the
    // start of a port. When none is present, find_first_of gives npos and the whole text stays.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Drops the user part, whose colon would otherwise look like the one before a port:
    // "user:pw@host" becomes "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    size_t port_colon = authority.rfind(':');
    // A closing bracket after the last colon means that the colon belongs to an IPv6 address.
    // "[::1]" therefore has no port, while "[::1]:1883" has the port "1883".
    if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
      for (char c : authority.substr(port_colon + 1))
        if (c < '0' || c > '9') return Fail(invalid);
    }
  }
  return kOk;
}

// A fresh record supplies the defaults shown in the usage listing. The two flags added by hand
// stay outside the table, as they steer the program and are not settings.
void DefineSettingsFlags(flags::FlagSet& set) {
  CloudSettings defaults;
  settings::DefineFlags(set, BindSettings(defaults));
  set.Text(kConfigFileFlag, "", "Configuration `file` in JSON format with flags values");
  set.Bool(kVersionFlag, false, "Prints current version and exits");
}

// The list in this note is written by hand. When a setting gains or loses its effect, change it
// here too.
std::string UsageText(const flags::FlagSet& set) {
  return set.Usage() +
         "Accepted for compatibility, with no effect: -alpn -caCert -cert -clientId -deviceId -generic -key\n"
         "  -localCACert -localCert -localKey -passthroughCommandNames -passthroughDeviceTopics -tpmDevice\n"
         "  -tpmHandle -tpmKey -tpmKeyPub. The cloud link's TLS comes from the settings file's keys TLS and\n"
         "  CaCert, in that letter case: \"cacert\" sets -caCert.\n";
}

Status DecodeSettingsJson(std::string_view json, CloudSettings& settings) {
  return settings::Decode(json, BindSettings(settings));
}

Status ReadSettingsFile(const std::string& path, CloudSettings& settings, Env& env) {
  return settings::ReadSettingsFile(env, path, BindSettings(settings));
}

Status ApplyGivenFlags(const flags::FlagSet& set, CloudSettings& settings) {
  // Each flag lands in the setting of its row: messageMapperConfig in MessageMapperConfig, caCert in the
  // TLS sub-group's caCert (never the own field CaCert); configFile and version have no row.
  return settings::MergeFlags(set, BindSettings(settings));
}

// The table needs a record it may write to, so it is built over a copy. Both live until the
// function ends, which keeps the pointers in the rows valid during the loop.
std::string DescribeSettings(const CloudSettings& settings) {
  CloudSettings copy = settings;
  const settings::Binding rows = BindSettings(copy);
  std::string out = "{";
  bool first = true;
  for (const auto& row : rows.fields()) {
    // Skipping comes before the blank is added, so a secret row leaves no double blank and no hint
    // of its name. An empty setting that is not secret still appears, as its key and a colon.
    if (row.secret) continue;
    if (!first) out += ' ';
    first = false;
    out += row.key;
    out += ':';
    // Brackets set a list apart from a single text, so an empty list shows as "alpn:[]".
    out += row.type == "[]string" ? "[" + row.text() + "]" : row.text();
  }
  out += '}';
  return out;
}

}  // namespace zavo::connector
