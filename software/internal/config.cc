/*
 * Assembles the program's settings from built-in defaults, an optional settings file and the
 * command line, each overriding the one before. Declare ties every setting to a field of one
 * BasicConfig, and both the file decoder and the flag definitions work from those ties. LoadConfig
 * runs the sequence: it finds the file's path in the raw arguments, loads the file over the
 * defaults, and only then defines and parses the flags, whose defaults are the values reached so
 * far. Validate is a separate step that LoadConfig does not take, and DescribeConfig renders the
 * result as one line of text.
 */
#include "software/internal/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "platform/base/json_kind.h"
#include "platform/base/text.h"
#include "platform/settings/common.h"
#include "platform/settings/file.h"
#include "platform/settings/settings.h"

namespace zavo::software {

namespace {

constexpr const char* kModeHelp =
    "Artifact access mode. Restricts where local file system artifacts can be located.\n"
    "Allowed values are:\n"
    "  'strict' - artifacts can only be located in directories, included in installDirs property value\n"
    "  'scoped' - artifacts can only be located in directories or their subdirectories recursively, "
    "included in installDirs property value\n"
    "  'lax' - artifacts can be located anywhere on local file system. Use with care!";

constexpr const char* kIntervalHelp =
    "Interval between retries, in case of a failed download. Should be a sequence of decimal numbers, each "
    "with optional fraction and a unit suffix, such as '300ms', '1.5h', '10m30s', etc. Valid time units are "
    "'ns', 'us' (or 'µs'), 'ms', 's', 'm', 'h'";

// A duration in the settings file: a JSON text in the duration syntax.
settings::JsonDecoder DurationText(std::chrono::nanoseconds* p) {
  // The pointer is captured by value, so the decoder may outlive this call but not the field it
  // points to. The field is written only after the text has parsed; a bare JSON number is refused,
  // since it has no unit.
  return [p](const nlohmann::json& v) -> Status {
    if (!v.is_string()) return Fail("invalid duration");
    const std::string text = v.get<std::string>();
    const auto d = ParseDuration(text);
    if (!d) return Fail(fmt::format("time: invalid duration {}", Quote(text)));
    *p = *d;
    return kOk;
  };
}

// Every setting once: its key (also its flag's name), its field (the default) and its flag's help. The
// flags all take a text, written into the record once the command line is parsed; -install adds to the
// command as it is parsed, one value at a time.
void Declare(settings::Binding& b, BasicConfig& c) {
  auto& s = c.su;
  settings::DeclareBroker(
      b,
      {&s.Broker.Broker, &s.Broker.Username, &s.Broker.Password, &s.Broker.CaCert, &s.Broker.ClientCert,
       &s.Broker.ClientKey},
      {.username = {"username", "Username that is a part of the credentials"},
       .password = {"password", "Password that is a part of the credentials"},
       .ca_cert = {"caCert", "A PEM encoded CA certificates file for MQTT broker connection"},
       .cert = {"cert", "A PEM encoded certificate file to authenticate to the MQTT server/broker"},
       .key = {"key", "A PEM encoded unencrypted private key file to authenticate to the MQTT server/broker"},
       .text_flags = true});
  b.Text("storageLocation", &s.StorageLocation).Flag("Location of the storage").TextFlag();
  b.Text("featureId", &s.FeatureID).Flag("Feature identifier of SoftwareUpdatable").TextFlag();
  b.Text("moduleType", &s.ModuleType).Flag("Module type of SoftwareUpdatable").TextFlag();
  b.Text("artifactType", &s.ArtifactType)
      .Flag("Defines the module artifact type: archive or plain")
      .TextFlag();
  b.Text("serverCert", &s.ServerCert)
      .Flag("A PEM encoded certificate 'file' for secure artifact download")
      .TextFlag();
  b.Int64("downloadRetryCount", &s.DownloadRetryCount)
      .Flag("Number of retries, in case of a failed download. By default no retries are supported.")
      .TextFlag();
  // The decoder given here makes the file use the same notation as the flag, for example "10m30s".
  b.Duration("downloadRetryInterval", &s.DownloadRetryInterval)
      .Json(DurationText(&s.DownloadRetryInterval))
      .Flag(kIntervalHelp)
      .TextFlag();
  // The two query settings are declared without a flag, so they are meant for the settings file
  // alone.
  b.Int64("queryRetryCount", &s.QueryRetryCount);
  b.Duration("queryRetryInterval", &s.QueryRetryInterval).Json(DurationText(&s.QueryRetryInterval));
  b.TextList("installDirs", &s.InstallDirs)
      .Flag("Local file system directories, where to search for module artifacts")
      .TextFlag();
  b.Text("mode", &s.Mode).Flag(kModeHelp).TextFlag();
  // The callbacks below run after this function has returned, so they capture this pointer by
  // value and not the local reference. The record must therefore stay in place for as long as the
  // binding is used.
  Command* install = &s.Install;
  b.Custom(
       "install", "command",
       [install](const nlohmann::json& v) -> Status {
         // A null leaves the command as it is, whereas an empty array replaces it with an empty
         // command.
         if (v.is_null()) return kOk;
         if (!v.is_array())
           return Fail("json: cannot unmarshal " + JsonKindName(v) +
                       " into Go struct field BasicConfig.install of type []string");
         // Collected in a separate object, so that a bad element further down the array leaves the
         // earlier command untouched.
         Command cmd;
         for (const auto& e : v) {
           if (!e.is_string())
             return Fail("json: cannot unmarshal " + JsonKindName(e) +
                         " into Go struct field BasicConfig.install of type string");
           // Elements pass through the same Add as flag values, so a script in first place gets
           // its shell here too.
           cmd.Add(e.get<std::string>());
         }
         *install = std::move(cmd);
         return kOk;
       },
       [](const flags::Value&) -> Status { return kOk; })  // already added while parsing
      .AsText([install] { return install->String(); })
      .Flag("Defines the absolute path to install script")
      .TextFlag([install](std::string_view v) -> Result<std::string> {
        // Repeated flags build up one command: "-install /opt/run.sh -install -v" gives "/bin/sh
        // /opt/run.sh -v" when the command was empty before. The joined text is returned as the
        // flag's current value.
        install->Add(v);
        return install->String();
      });
  settings::DeclareLog(b,
                       {.file = &c.log.LogFile,
                        .level_text = &c.log.LogLevel,
                        .size = &c.log.LogFileSize,
                        .count = &c.log.LogFileCount,
                        .max_age = &c.log.LogFileMaxAge},
                       {.text_flags = true});
  b.Text("configFile", &c.ConfigFile).Flag("Defines the configuration file").TextFlag();
}

// The mask has a fixed length, so it does not give away the length of the secret. An empty secret
// stays empty, which shows that none was set.
std::string Mask(const std::string& secret) { return secret.empty() ? "" : "******"; }

}  // namespace

// The first value becomes the command and later ones its arguments. A first value ending in ".sh"
// is run through /bin/sh, so the script needs no execute permission: "/opt/run.sh" gives the
// command "/bin/sh" with "/opt/run.sh" as its first argument. An empty first value leaves the
// command empty, so the next value is still treated as the first.
void Command::Add(std::string_view value) {
  if (cmd.empty()) {
    if (value.size() > 2 && value.ends_with(".sh")) {
      cmd = "/bin/sh";
      args = {std::string(value)};
    } else {
      cmd = std::string(value);
      args.clear();
    }
    return;
  }
  args.emplace_back(value);
}

// Joins with single spaces and adds no quotes, so an argument that contains a space cannot be told
// from two arguments. The text is for display and cannot be split back reliably.
std::string Command::String() const {
  if (args.empty()) return cmd;
  std::string out = cmd;
  for (const auto& a : args) out += " " + a;
  return out;
}

// Stops at the first violation, so one call reports one problem. A retry count of zero is valid.
Status ScriptBasedSoftwareUpdatableConfig::Validate() const {
  if (DownloadRetryCount < 0)
    return Fail(fmt::format("negative download retry count value - {}", DownloadRetryCount));
  if (!EqualFold(Mode, "strict") && !EqualFold(Mode, "scoped") && !EqualFold(Mode, "lax"))
    return Fail("invalid mode value, must be either strict, scoped or lax");
  // Unlike the mode, the artifact type is matched with exact case: "Strict" passes above, but
  // "Archive" is refused here.
  if (ArtifactType != "archive" && ArtifactType != "plain")
    return Fail(fmt::format("invalid artifact type - ({}), must be either {} or {}", ArtifactType, "archive",
                            "plain"));
  return kOk;
}

// Fields not assigned here keep the initial values that their types give them.
BasicConfig NewDefaultConfig() {
  BasicConfig c;
  c.su.Broker.Broker = "tcp://localhost:1883";
  c.su.Broker.Username.clear();
  c.su.Broker.Password.clear();
  c.log.LogFile = "/var/log/zavo/zavo-software.log";
  c.log.LogLevel = "INFO";
  c.log.LogFileSize = 2;
  c.log.LogFileCount = 5;
  c.log.LogFileMaxAge = 28;
  return c;
}

// Returns the first occurrence of a flag as it stands in the arguments, ready to be parsed again:
// {"-name", "x"} for the spaced form and {"--name=x"} for the joined one. The scan starts at 1
// because the first argument is the program's name.
std::vector<std::string> GetFlagArgs(const std::vector<std::string>& args, std::string_view name) {
  const std::string one = "-" + std::string(name), two = "--" + std::string(name);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with(one + "=") || a.starts_with(two + "=")) return {a};
    // A flag in last place has no value to return, so it is passed over and the result is empty.
    if ((a == one || a == two) && i + 1 < args.size()) return {a, args[i + 1]};
  }
  return {};
}

// The path is needed before the full set of flags can exist, because their defaults come from the
// file. The flag is therefore parsed alone in a set of its own, where the other arguments cannot
// cause errors. Empty text means that no file is used.
std::string ParseConfigFilePath(const std::vector<std::string>& args) {
  const auto taken = GetFlagArgs(args, "configFile");
  if (taken.empty()) return "";
  flags::FlagSet set("");
  std::string* path = set.Text("configFile", "", "");
  if (!set.Parse(taken)) return "";
  return *path;
}

// Decodes over the record passed in, which should already hold the defaults. A path that does not
// exist is an error and not a reason to carry on with defaults, since it is only tried when one
// was given.
Status LoadConfigFromFile(const std::string& path, BasicConfig& config) {
  Env& env = *DefaultEnv();
  if (!env.FileExists(path)) return Fail(fmt::format("incorrect config file {}", path));
  auto text = settings::ReadSettingsText(env, path);
  if (!text) return Fail(text.error());
  // The decoder's text alone does not say which file it is about.
  if (auto decoded = settings::DecodeRecord(*text, &config, Declare); !decoded)
    return Fail(decoded.error().Wrap(path));
  return kOk;
}

Result<BasicConfig> LoadConfig(const std::vector<std::string>& args, std::string_view version) {
  const std::string path = ParseConfigFilePath(args);
  BasicConfig config = NewDefaultConfig();
  if (!path.empty()) {
    if (auto s = LoadConfigFromFile(path, config); !s) return Fail(s.error());
  }
  // Values of -install given with "=" replace the command of the file instead of adding to it.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("-install=") || args[i].starts_with("--install=")) {
      // This has to happen after the file is loaded and before the flags are parsed, because
      // parsing itself appends to the command. It is done once, so several "-install=" values
      // still add up among themselves.
      config.su.Install = {};
      break;
    }
  }
  // The flags' defaults are the values of the settings file.
  flags::FlagSet set(args.empty() ? "zavo-software" : args[0]);
  // The flags get a fresh binding to the same record, now holding the file's values.
  settings::Binding rows;
  Declare(rows, config);
  settings::DefineFlags(set, rows);
  bool* print_version = set.Bool("version", false, "Prints current version and exits");
  // The program name is dropped, and an empty argument list is guarded against because stepping
  // past its beginning would be undefined. Invalid flags end the process here instead of returning
  // an error.
  set.ParseOrExit(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (*print_version) {
    std::string line = std::string(version) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    std::exit(0);
  }
  // Only now do the parsed texts reach the record, so the fields must not be read for flag values
  // before this call. The install row does nothing at this point, or its values would be added
  // twice.
  if (auto s = settings::MergeFlags(set, rows); !s) return Fail(s.error());
  return config;
}

// Meant for output that others may read: the broker address is redacted and the password masked,
// while the username and the certificate and key settings appear as they are. A new secret setting
// needs the same treatment.
std::string DescribeConfig(const BasicConfig& c) {
  const auto& s = c.su;
  // Doubled braces print as single ones. The arguments are matched to the placeholders by
  // position, so a new setting must be added at the same place in both lists.
  return fmt::format(
      "{{Broker:{} Username:{} Password:{} CaCert:{} Cert:{} Key:{} StorageLocation:{} FeatureID:{} "
      "ModuleType:{} "
      "ArtifactType:{} ServerCert:{} DownloadRetryCount:{} DownloadRetryInterval:{} QueryRetryCount:{} "
      "QueryRetryInterval:{} InstallDirs:[{}] Mode:{} Install:{} LogFile:{} LogLevel:{} LogFileSize:{} "
      "LogFileCount:{} LogFileMaxAge:{} ConfigFile:{}}}",
      RedactedUrl(s.Broker.Broker), s.Broker.Username, Mask(s.Broker.Password), s.Broker.CaCert,
      s.Broker.ClientCert, s.Broker.ClientKey, s.StorageLocation, s.FeatureID, s.ModuleType, s.ArtifactType,
      s.ServerCert, s.DownloadRetryCount, FormatDuration(s.DownloadRetryInterval), s.QueryRetryCount,
      FormatDuration(s.QueryRetryInterval), fmt::join(s.InstallDirs, " "), s.Mode, s.Install.String(),
      c.log.LogFile, c.log.LogLevel, c.log.LogFileSize, c.log.LogFileCount, c.log.LogFileMaxAge,
      c.ConfigFile);
}

}  // namespace zavo::software
