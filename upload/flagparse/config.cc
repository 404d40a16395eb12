/*
 * Builds the settings record of the upload program and checks it. Declare ties each setting to a
 * field of one UploadConfig through a table of rows, and ParseFlags writes through that table in a
 * fixed order: the record's own defaults, then the JSON file, then the flags given, so the later
 * source wins. Validate comes after ParseFlags and is more than a check, since it may switch
 * periodic uploads on. Bad modes and durations travel back as a Status, while a malformed time
 * ends the process where it is found.
 */
#include "upload/flagparse/config.h"

#include <cstdlib>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/flags/flags.h"
#include "platform/log/line_logger.h"
#include "platform/settings/common.h"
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

// Shown in the help and in the error text only; the parsing itself is ParseRFC3339's and does not
// read this layout.
constexpr std::string_view kTimeLayout = "2006-01-02T15:04:05Z07:00";

// Ends the process through the standard log, as a start-up failure does.
[[noreturn]] void Fatal(std::string_view message) {
  log::WriteStderrLine(message, false);
  std::exit(1);
}

// An unset bound prints as nothing, so the start-up line then reads "ActiveFrom: ActiveTill:...".
std::string XtimeText(const std::optional<TimePoint>& t) { return t ? FormatRFC3339(*t) : ""; }

// A time setting from its text; the empty text leaves it unset, a malformed one ends the program.
std::optional<TimePoint> ParseXtimeOrExit(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = ParseRFC3339(text);
  if (!t) {
    Fatal(fmt::format(
        "Failed to parse time flag: parsing time {} as \"{}\": not an RFC 3339 date-time from 1678 to 2261",
        Quote(text), kTimeLayout));
  }
  return t;
}

// Takes text only: the JSON number 5 is "invalid duration", and "5 minutes" fails in ParseDuration
// and is quoted in the message. On failure the field keeps the value it had.
Status DecodeDuration(const nlohmann::json& v, std::chrono::nanoseconds* out) {
  if (!v.is_string()) return Fail("invalid duration");
  const std::string text = v.get<std::string>();
  auto d = ParseDuration(text);
  if (!d) return Fail(fmt::format("time: invalid duration {}", Quote(text)));
  *out = *d;
  return kOk;
}

// An empty text passes, because ParseAccessMode maps it to kNone; a file with "mode": "" therefore
// replaces the default kStrict.
Status DecodeMode(const nlohmann::json& v, AccessMode* out) {
  if (!v.is_string()) return Fail("invalid value for property 'mode'");
  const std::string text = v.get<std::string>();
  auto m = ParseAccessMode(text);
  if (!m) return Fail(fmt::format("invalid value '{}' for property 'mode' - {}", text, m.error().message()));
  *out = *m;
  return kOk;
}

// JSON null clears the bound. A value of another kind, or a malformed text, exits here instead of
// returning a Status, so its message lacks the "Error reading config file" prefix that ParseFlags
// puts before returned failures.
Status DecodeXtime(const nlohmann::json& v, std::optional<TimePoint>* out) {
  if (v.is_null()) {
    *out = std::nullopt;
    return kOk;
  }
  if (!v.is_string()) Fatal("Failed to parse time flag: time value is not a JSON string");
  *out = ParseXtimeOrExit(v.get<std::string>());
  return kOk;
}

// Every setting once: its key (also its flag's name), its field (the default) and its flag's help with
// the placeholders filled. The durations, the access mode and the time window take a text and list no
// default.
void Declare(settings::Binding& b, UploadConfig& c) {
  settings::DeclareBroker(
      b,
      {&c.broker.Broker, &c.broker.Username, &c.broker.Password, &c.broker.CaCert, &c.broker.ClientCert,
       &c.broker.ClientKey},
      {.ca_cert = {"caCert", "A PEM encoded CA certificates 'file' for MQTT broker connection"},
       .cert = {"cert", "A PEM encoded certificate 'file' for MQTT broker connection"},
       .key = {"key", "A PEM encoded unencrypted private key 'file' for MQTT broker connection"}});
  // The rows and the lambdas below keep pointers into the caller's record, so it must stay in
  // place until the last use of the binding. The lambdas capture the field's address by value and
  // do not depend on this local reference.
  UploadableConfig& u = c.uploadable;
  const std::string time_ref = fmt::format(" ({})", kTimeLayout);
  b.Text("featureId", &u.FeatureID)
      .Flag(
          "The Uploadable feature unique identifier in the scope of the edge digital twin.\nShould conform "
          "to ");
  b.Text("context", &u.Context)
      .Flag("Context of the files uploaded by Uploadable feature, unique in the scope of the type.");
  b.Text("type", &u.Type).Flag("Type of the files, uploaded by Uploadable feature.");
  b.Duration("period", &u.Period)
      .Json([p = &u.Period](const nlohmann::json& v) { return DecodeDuration(v, p); })
      .Flag(fmt::format("Upload period. {}", kDurationHelp))
      .TextFlag()
      .NoDefault();
  b.Bool("active", &u.Active).Flag("Activate periodic uploads");
  // No text check is attached to the flag here, unlike 'mode'; ParseFlags checks the two time
  // flags itself.
  b.Custom("activeFrom", "time", [p = &u.ActiveFrom](const nlohmann::json& v) { return DecodeXtime(v, p); })
      .Flag("Time from which periodic uploads should be active, in RFC 3339 format" + time_ref +
            ". If omitted (and 'active' flag is set) current time will be used as start of the periodic "
            "uploads.")
      .NoDefault();
  b.Custom("activeTill", "time", [p = &u.ActiveTill](const nlohmann::json& v) { return DecodeXtime(v, p); })
      .Flag("Time till which periodic uploads should be active, in RFC 3339 format" + time_ref +
            ". If omitted (and 'active' flag is set) periodic uploads will be active indefinitely.")
      .NoDefault();
  b.Bool("delete", &u.Delete).Flag("Delete successfully uploaded files");
  b.Bool("checksum", &u.Checksum)
      .Flag(
          "Send MD5 checksum for uploaded files to ensure data integrity. Computing checksums incurs "
          "additional CPU/disk usage.");
  b.Bool("singleUpload", &u.SingleUpload)
      .Flag(
          "Forbid triggering of new uploads when there is upload in progress. Trigger can be forced from the "
          "backend with the 'force' option.");
  b.Int64("maxArchiveSizeMB", &u.MaxArchiveSizeMB)
      .Flag("Maximum allowed bundle archive size in MiB (post-compression).");
  b.Duration("stopTimeout", &u.StopTimeout)
      .Json([p = &u.StopTimeout](const nlohmann::json& v) { return DecodeDuration(v, p); })
      .Flag(fmt::format("Time to wait for running uploads to finish when stopping. {}", kDurationHelp))
      .TextFlag()
      .NoDefault();
  b.Text("serverCert", &u.ServerCert)
      .Flag(
          "A PEM encoded server certificate for secure file uploads.\nThis certificate will be added to the "
          "trusted certificates during HTTPS uploads. Useful for servers with self-signed certificates.");
  settings::DeclareLog(b, {.file = &c.log.LogFile,
                           .level_text = &c.log.LogLevel,
                           .size = &c.log.LogFileSize,
                           .count = &c.log.LogFileCount,
                           .max_age = &c.log.LogFileMaxAge});
  b.Text("files", &c.Files).Flag("Glob pattern for the files to upload");
  // The mode is checked twice. The flag's check only accepts or refuses the text and hands it on
  // unchanged, so -mode=Strict is a usage error with status 2; DecodeMode turns text into the
  // enum, and the same word in the file ends with status 1.
  b.Custom("mode", "mode", [p = &c.Mode](const nlohmann::json& v) { return DecodeMode(v, p); })
      .Flag(std::string(kModeText))
      .TextFlag([](std::string_view s) -> Result<std::string> {
        auto m = ParseAccessMode(s);
        if (!m) return Fail(m.error());
        return std::string(s);
      })
      .NoDefault();
  b.Text("uploadUrl", &c.UploadUrl).Flag("HTTP(S) URL for multipart file upload");
}

std::string Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a case; kNone and
// values outside the enum fall through to the empty text.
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
  // Without a mode the program still needs a glob: Validate lets an empty 'files' through for kLax
  // alone.
  if (text.empty()) return AccessMode::kNone;
  if (text == "lax") return AccessMode::kLax;
  if (text == "scoped") return AccessMode::kScoped;
  if (text == "strict") return AccessMode::kStrict;
  return Fail("accepted values are 'strict', 'lax' and 'scoped'");
}

// Doubled braces are fmt's escape for a literal one. The arguments follow the labels by position,
// so a new field must go into both lists at the same place.
std::string UploadableConfig::String() const {
  return fmt::format(
      "{{FeatureID:{} Context:{} Type:{} Period:{} Active:{} ActiveFrom:{} ActiveTill:{} Delete:{} "
      "Checksum:{} "
      "SingleUpload:{} MaxArchiveSizeMB:{} StopTimeout:{} ServerCert:{}}}",
      FeatureID, Context, Type, FormatDuration(Period), Bool(Active), XtimeText(ActiveFrom),
      XtimeText(ActiveTill), Bool(Delete), Bool(Checksum), Bool(SingleUpload), MaxArchiveSizeMB,
      FormatDuration(StopTimeout), ServerCert);
}

std::string LogConfigText(const agent::LogConfig& l) {
  return fmt::format("{{LogFile:{} LogLevel:{} LogFileSize:{} LogFileCount:{} LogFileMaxAge:{}}}", l.LogFile,
                     l.LogLevel, l.LogFileSize, l.LogFileCount, l.LogFileMaxAge);
}

// What is set here also becomes the default of the matching flag, since ParseFlags declares the
// rows over a record already constructed. The login is cleared whatever the shared broker record
// starts with.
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
  // These two flags have no row in Declare; their pointers are read only after ParseOrExit.
  bool* print_version = set.Bool("version", false, "Prints current version and exits");
  std::string* config_file = set.Text("configFile", "", "Defines the configuration file");
  // One table of rows over the record: its defaults are the flags' defaults, the file and the flags
  // given are written into it.
  ParsedSettings out;
  settings::Binding binding;
  Declare(binding, out.config);
  settings::DefineFlags(set, binding);
  set.ParseOrExit(args);
  // Comes before the settings file is opened, so -version answers even when -configFile names a
  // broken one.
  if (*print_version) {
    std::cout << version << "\n" << std::flush;
    std::exit(0);
  }

  if (!config_file->empty()) {
    // Read as the other programs read theirs: a path that names nothing is a missing file, a directory
    // (or anything else that is not a regular file) an error.
    auto text = settings::ReadSettingsTextIfAny(*DefaultEnv(), *config_file);
    // Three outcomes: the outer result failed (exit), it holds no text (the file is missing, so
    // the error is kept for the caller and the start goes on), or it holds the text to decode.
    if (!text) Fatal(fmt::format("Error reading config file: {}", text.error().message()));
    if (!*text) {
      out.missing_file = Error::FromErrno(ENOENT, "open", *config_file);
    } else if (Status s = settings::Decode(**text, binding); !s) {
      Fatal(fmt::format("Error reading config file: {}", s.error().message()));
    }
  }
  // Only the flags given replace what defaults and file set; the time flags end the program when they
  // do not parse.
  for (const char* name : {"activeFrom", "activeTill"}) {
    // A check only, its result dropped; MergeFlags below sets the field. -activeFrom=yesterday
    // ends here with the time message.
    if (set.IsSet(name)) (void)ParseXtimeOrExit(set.Lookup(name)->ValueText());
  }
  // Must follow the decoding above, or the file would overwrite the flags.
  if (Status s = settings::MergeFlags(set, binding); !s) {
    Fatal(fmt::format("Error reading config file: {}", s.error().message()));
  }
  return out;
}

Status Validate(UploadConfig& c) {
  // A glob given is checked for its syntax, whatever the mode. The plain defaults, no glob and
  // kStrict, are refused.
  if (!c.Files.empty()) {
    if (Status s = CheckPattern(c.Files); !s) return s;
  } else if (c.Mode != AccessMode::kLax) {
    return Fail("Files glob not specified. To permit unrestricted file upload set 'mode' property to 'lax'.");
  }
  // Unequal emptiness means exactly one of the two is set.
  if (c.broker.ClientKey.empty() != c.broker.ClientCert.empty()) {
    return Fail("Either both client MQTT certificate and key must be set or none of them.");
  }
  UploadableConfig& u = c.uploadable;
  if (u.Period.count() <= 0) return Fail("Period should be larger than zero!");
  if (!u.ActiveFrom && !u.ActiveTill) return kOk;
  // Equal bounds pass; an end of 15:04:04 against a start of 15:04:05 fails.
  if (u.ActiveFrom && u.ActiveTill && *u.ActiveTill < *u.ActiveFrom) {
    return Fail("'activeFrom' time should be before 'activeTill' time");
  }
  // One bound is enough, and it overrides an explicit 'active' of false. Without bounds the
  // function has returned and 'active' stays as configured.
  u.Active = true;
  return kOk;
}

}  // namespace zavo::upload
