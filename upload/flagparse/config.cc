#include "upload/flagparse/config.h"

#include <cstdlib>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/flags/flags.h"
#include "platform/log/line_logger.h"
#include "platform/settings/file.h"
#include "platform/settings/settings.h"
#include "upload/client/glob.h"

namespace zavo::upload {
namespace {

constexpr std::string_view kModeText =
    "File access mode. Restricts which files can be requested dynamically for upload through 'upload.files' "
    "trigger operation property.\n"
    "Allowed values are:\n"
    "  'strict' - dynamically specifying files for upload is forbidden, the 'files' property must be used "
    "instead\n"
    "  'scoped' - allows upload of any files that match the 'files' glob filter\n"
    "  'lax' - allows upload of any files the upload process has access to";

constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05Z07:00";

// Ends the process through the standard log, as a start-up failure does.
[[noreturn]] void Fatal(std::string_view message) {
  log::WriteStderrLine(message, false);
  std::exit(1);
}

std::string XtimeText(const std::optional<TimePoint>& t) { return t ? FormatRFC3339(*t) : ""; }

// A time setting from its text; the empty text leaves it unset, a malformed one ends the program.
std::optional<TimePoint> ParseXtimeOrExit(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = ParseRFC3339(text);
  if (!t) {
    Fatal(fmt::format("Failed to parse time flag: parsing time {} as \"{}\": not an RFC 3339 date-time from 1678 to 2261",
                      Quote(text), kTimeLayout));
  }
  return t;
}

Status DecodeDuration(const nlohmann::json& v, std::chrono::nanoseconds* out) {
  if (!v.is_string()) return Fail("invalid duration");
  const std::string text = v.get<std::string>();
  auto d = ParseDuration(text);
  if (!d) return Fail(fmt::format("time: invalid duration {}", Quote(text)));
  *out = *d;
  return kOk;
}

Status DecodeMode(const nlohmann::json& v, AccessMode* out) {
  if (!v.is_string()) return Fail("invalid value for property 'mode'");
  const std::string text = v.get<std::string>();
  auto m = ParseAccessMode(text);
  if (!m) return Fail(fmt::format("invalid value '{}' for property 'mode' - {}", text, m.error().message()));
  *out = *m;
  return kOk;
}

Status DecodeXtime(const nlohmann::json& v, std::optional<TimePoint>* out) {
  if (v.is_null()) {
    *out = std::nullopt;
    return kOk;
  }
  if (!v.is_string()) Fatal("Failed to parse time flag: time value is not a JSON string");
  *out = ParseXtimeOrExit(v.get<std::string>());
  return kOk;
}

// Every setting once: key (also the flag name), default and help text with the placeholders filled.
void Declare(settings::Binding& b, UploadConfig& c) {
  b.Text("broker", &c.broker.Broker)
      .Text("username", &c.broker.Username)
      .Text("password", &c.broker.Password)
      .Text("caCert", &c.broker.CaCert)
      .Text("cert", &c.broker.ClientCert)
      .Text("key", &c.broker.ClientKey)
      .Text("featureId", &c.uploadable.FeatureID)
      .Text("context", &c.uploadable.Context)
      .Text("type", &c.uploadable.Type)
      .Custom("period", "duration", [p = &c.uploadable.Period](const nlohmann::json& v) { return DecodeDuration(v, p); })
      .Bool("active", &c.uploadable.Active)
      .Custom("activeFrom", "time", [p = &c.uploadable.ActiveFrom](const nlohmann::json& v) { return DecodeXtime(v, p); })
      .Custom("activeTill", "time", [p = &c.uploadable.ActiveTill](const nlohmann::json& v) { return DecodeXtime(v, p); })
      .Bool("delete", &c.uploadable.Delete)
      .Bool("checksum", &c.uploadable.Checksum)
      .Bool("singleUpload", &c.uploadable.SingleUpload)
      .Int64("maxArchiveSizeMB", &c.uploadable.MaxArchiveSizeMB)
      .Custom("stopTimeout", "duration",
              [p = &c.uploadable.StopTimeout](const nlohmann::json& v) { return DecodeDuration(v, p); })
      .Text("serverCert", &c.uploadable.ServerCert)
      .Text("logFile", &c.log.LogFile)
      .Text("logLevel", &c.log.LogLevel)
      .Int64("logFileSize", &c.log.LogFileSize)
      .Int64("logFileCount", &c.log.LogFileCount)
      .Int64("logFileMaxAge", &c.log.LogFileMaxAge)
      .Text("files", &c.Files)
      .Custom("mode", "mode", [p = &c.Mode](const nlohmann::json& v) { return DecodeMode(v, p); })
      .Text("uploadUrl", &c.UploadUrl);
}

void AddFlags(flags::FlagSet& set, const UploadConfig& d) {
  const std::string time_ref = fmt::format(" ({})", kTimeLayout);
  set.Text("broker", d.broker.Broker, "Local MQTT broker address");
  set.Text("username", d.broker.Username, "Username for authorized local client");
  set.Text("password", d.broker.Password, "Password for authorized local client");
  set.HideDefault("password");
  set.Text("caCert", d.broker.CaCert, "A PEM encoded CA certificates 'file' for MQTT broker connection");
  set.Text("cert", d.broker.ClientCert, "A PEM encoded certificate 'file' for MQTT broker connection");
  set.Text("key", d.broker.ClientKey, "A PEM encoded unencrypted private key 'file' for MQTT broker connection");
  set.Text("featureId", d.uploadable.FeatureID,
           "The Uploadable feature unique identifier in the scope of the edge digital twin.\nShould conform to ");
  set.Text("context", d.uploadable.Context,
           "Context of the files uploaded by Uploadable feature, unique in the scope of the type.");
  set.Text("type", d.uploadable.Type, "Type of the files, uploaded by Uploadable feature.");
  const auto duration = [](std::string_view s) -> Result<std::string> {
    if (!ParseDuration(s)) return Fail("parse error");
    return std::string(s);
  };
  set.Custom("period", "", fmt::format("Upload period. {}", kDurationHelp), duration);
  set.Bool("active", false, "Activate periodic uploads");
  const auto any = [](std::string_view s) -> Result<std::string> { return std::string(s); };
  set.Custom("activeFrom", "",
             "Time from which periodic uploads should be active, in RFC 3339 format" + time_ref +
                 ". If omitted (and 'active' flag is set) current time will be used as start of the periodic "
                 "uploads.",
             any);
  set.Custom("activeTill", "",
             "Time till which periodic uploads should be active, in RFC 3339 format" + time_ref +
                 ". If omitted (and 'active' flag is set) periodic uploads will be active indefinitely.",
             any);
  set.Bool("delete", false, "Delete successfully uploaded files");
  set.Bool("checksum", false,
           "Send MD5 checksum for uploaded files to ensure data integrity. Computing checksums incurs additional "
           "CPU/disk usage.");
  set.Bool("singleUpload", false,
           "Forbid triggering of new uploads when there is upload in progress. Trigger can be forced from the "
           "backend with the 'force' option.");
  set.Int64("maxArchiveSizeMB", d.uploadable.MaxArchiveSizeMB,
            "Maximum allowed bundle archive size in MiB (post-compression).");
  set.Custom("stopTimeout", "",
             fmt::format("Time to wait for running uploads to finish when stopping. {}", kDurationHelp), duration);
  set.Text("serverCert", "",
           "A PEM encoded server certificate for secure file uploads.\nThis certificate will be added to the "
           "trusted certificates during HTTPS uploads. Useful for servers with self-signed certificates.");
  set.Text("logFile", d.log.LogFile, "Log file location in storage directory");
  set.Text("logLevel", d.log.LogLevel, "Log levels are ERROR, WARN, INFO, DEBUG, TRACE");
  set.Int64("logFileSize", d.log.LogFileSize, "Log file size in MB before it gets rotated");
  set.Int64("logFileCount", d.log.LogFileCount, "Log file max rotations count");
  set.Int64("logFileMaxAge", d.log.LogFileMaxAge, "Log file rotations max age in days");
  set.Text("files", "", "Glob pattern for the files to upload");
  set.Custom("mode", "", std::string(kModeText), [](std::string_view s) -> Result<std::string> {
    auto m = ParseAccessMode(s);
    if (!m) return Fail(m.error());
    return std::string(s);
  });
  set.Text("uploadUrl", "", "HTTP(S) URL for multipart file upload");
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string_view AccessModeText(AccessMode mode) {
  switch (mode) {
    case AccessMode::kStrict:
      return "strict";
    case AccessMode::kLax:
      return "lax";
    case AccessMode::kScoped:
      return "scoped";
    case AccessMode::kNone:
      break;
  }
  return "";
}

Result<AccessMode> ParseAccessMode(std::string_view text) {
  if (text.empty()) return AccessMode::kNone;
  if (text == "lax") return AccessMode::kLax;
  if (text == "scoped") return AccessMode::kScoped;
  if (text == "strict") return AccessMode::kStrict;
  return Fail("accepted values are 'strict', 'lax' and 'scoped'");
}

std::string UploadableConfig::String() const {
  return fmt::format(
      "{{FeatureID:{} Context:{} Type:{} Period:{} Active:{} ActiveFrom:{} ActiveTill:{} Delete:{} Checksum:{} "
      "SingleUpload:{} MaxArchiveSizeMB:{} StopTimeout:{} ServerCert:{}}}",
      FeatureID, Context, Type, FormatDuration(Period), Bool(Active), XtimeText(ActiveFrom), XtimeText(ActiveTill),
      Bool(Delete), Bool(Checksum), Bool(SingleUpload), MaxArchiveSizeMB, FormatDuration(StopTimeout), ServerCert);
}

std::string LogConfigText(const agent::LogConfig& l) {
  return fmt::format("{{LogFile:{} LogLevel:{} LogFileSize:{} LogFileCount:{} LogFileMaxAge:{}}}", l.LogFile,
                     l.LogLevel, l.LogFileSize, l.LogFileCount, l.LogFileMaxAge);
}

UploadConfig::UploadConfig() {
  broker.Username.clear();
  broker.Password.clear();
  log.LogFile = "log/zavo-upload.log";
  log.LogLevel = "INFO";
  log.LogFileSize = 2;
  log.LogFileCount = 5;
  log.LogFileMaxAge = 28;
}

ParsedSettings ParseFlags(const std::vector<std::string>& args, std::string_view version) {
  flags::FlagSet set("zavo-upload");
  bool* print_version = set.Bool("version", false, "Prints current version and exits");
  std::string* config_file = set.Text("configFile", "", "Defines the configuration file");
  const UploadConfig defaults;
  AddFlags(set, defaults);
  set.ParseOrExit(args);
  if (*print_version) {
    std::cout << version << "\n" << std::flush;
    std::exit(0);
  }

  ParsedSettings out;
  settings::Binding binding;
  Declare(binding, out.config);
  if (!config_file->empty()) {
    Env& env = *DefaultEnv();
    if (!env.FileExists(*config_file)) {
      out.missing_file = Error::FromErrno(ENOENT, "open", *config_file);
    } else {
      auto text = settings::ReadSettingsText(env, *config_file);
      if (!text) Fatal(fmt::format("Error reading config file: {}", text.error().message()));
      if (Status s = settings::Decode(*text, binding); !s) {
        Fatal(fmt::format("Error reading config file: {}", s.error().message()));
      }
    }
  }
  // Only the flags given replace what defaults and file set; the time flags end the program when they
  // do not parse.
  for (const char* name : {"activeFrom", "activeTill"}) {
    if (set.IsSet(name)) (void)ParseXtimeOrExit(set.Lookup(name)->ValueText());
  }
  if (Status s = settings::MergeFlags(set, binding, settings::MergeRule::kKey); !s) {
    Fatal(fmt::format("Error reading config file: {}", s.error().message()));
  }
  return out;
}

Status Validate(UploadConfig& c) {
  if (!c.Files.empty()) {
    if (Status s = CheckPattern(c.Files); !s) return s;
  } else if (c.Mode != AccessMode::kLax) {
    return Fail("Files glob not specified. To permit unrestricted file upload set 'mode' property to 'lax'.");
  }
  if (c.broker.ClientKey.empty() != c.broker.ClientCert.empty()) {
    return Fail("Either both client MQTT certificate and key must be set or none of them.");
  }
  UploadableConfig& u = c.uploadable;
  if (u.Period.count() <= 0) return Fail("Period should be larger than zero!");
  if (!u.ActiveFrom && !u.ActiveTill) return kOk;
  if (u.ActiveFrom && u.ActiveTill && *u.ActiveTill < *u.ActiveFrom) {
    return Fail("'activeFrom' time should be before 'activeTill' time");
  }
  u.Active = true;
  return kOk;
}

}  // namespace zavo::upload
