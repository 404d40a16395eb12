#include "software/internal/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "platform/base/json_kind.h"
#include "platform/base/text.h"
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
  return [p](const nlohmann::json& v) -> Status {
    if (!v.is_string()) return Fail("invalid duration");
    const std::string text = v.get<std::string>();
    const auto d = ParseDuration(text);
    if (!d) return Fail(fmt::format("time: invalid duration {}", Quote(text)));
    *p = *d;
    return kOk;
  };
}

void Declare(settings::Binding& b, BasicConfig& c) {
  auto& s = c.su;
  b.Text("broker", &s.Broker.Broker)
      .Text("username", &s.Broker.Username)
      .Text("password", &s.Broker.Password)
      .Text("caCert", &s.Broker.CaCert)
      .Text("cert", &s.Broker.ClientCert)
      .Text("key", &s.Broker.ClientKey)
      .Text("storageLocation", &s.StorageLocation)
      .Text("featureId", &s.FeatureID)
      .Text("moduleType", &s.ModuleType)
      .Text("artifactType", &s.ArtifactType)
      .Text("serverCert", &s.ServerCert)
      .Int64("downloadRetryCount", &s.DownloadRetryCount)
      .Custom("downloadRetryInterval", "durationTime", DurationText(&s.DownloadRetryInterval))
      .Int64("queryRetryCount", &s.QueryRetryCount)
      .Custom("queryRetryInterval", "durationTime", DurationText(&s.QueryRetryInterval))
      .TextList("installDirs", &s.InstallDirs)
      .Text("mode", &s.Mode)
      .Custom("install", "command",
              [p = &s.Install](const nlohmann::json& v) -> Status {
                if (v.is_null()) return kOk;
                if (!v.is_array()) return Fail("json: cannot unmarshal " + JsonKindName(v) +
                                               " into Go struct field BasicConfig.install of type []string");
                Command cmd;
                for (const auto& e : v) {
                  if (!e.is_string()) return Fail("json: cannot unmarshal " + JsonKindName(e) +
                                                  " into Go struct field BasicConfig.install of type string");
                  cmd.Add(e.get<std::string>());
                }
                *p = std::move(cmd);
                return kOk;
              })
      .Text("logFile", &c.log.LogFile)
      .Text("logLevel", &c.log.LogLevel)
      .Int64("logFileSize", &c.log.LogFileSize)
      .Int64("logFileCount", &c.log.LogFileCount)
      .Int64("logFileMaxAge", &c.log.LogFileMaxAge)
      .Text("configFile", &c.ConfigFile);
}

std::string Mask(const std::string& secret) { return secret.empty() ? "" : "******"; }

}  // namespace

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

std::string Command::String() const {
  if (args.empty()) return cmd;
  std::string out = cmd;
  for (const auto& a : args) out += " " + a;
  return out;
}

Status ScriptBasedSoftwareUpdatableConfig::Validate() const {
  if (DownloadRetryCount < 0) return Fail(fmt::format("negative download retry count value - {}", DownloadRetryCount));
  if (!EqualFold(Mode, "strict") && !EqualFold(Mode, "scoped") && !EqualFold(Mode, "lax"))
    return Fail("invalid mode value, must be either strict, scoped or lax");
  if (ArtifactType != "archive" && ArtifactType != "plain")
    return Fail(fmt::format("invalid artifact type - ({}), must be either {} or {}", ArtifactType, "archive", "plain"));
  return kOk;
}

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

std::vector<std::string> GetFlagArgs(const std::vector<std::string>& args, std::string_view name) {
  const std::string one = "-" + std::string(name), two = "--" + std::string(name);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with(one + "=") || a.starts_with(two + "=")) return {a};
    if ((a == one || a == two) && i + 1 < args.size()) return {a, args[i + 1]};
  }
  return {};
}

std::string ParseConfigFilePath(const std::vector<std::string>& args) {
  const auto taken = GetFlagArgs(args, "configFile");
  if (taken.empty()) return "";
  flags::FlagSet set("");
  std::string* path = set.Text("configFile", "", "");
  if (!set.Parse(taken)) return "";
  return *path;
}

Status LoadConfigFromFile(const std::string& path, BasicConfig& config) {
  Env& env = *DefaultEnv();
  if (!env.FileExists(path)) return Fail(fmt::format("incorrect config file {}", path));
  auto text = settings::ReadSettingsText(env, path);
  if (!text) return Fail(text.error());
  return settings::DecodeRecord(*text, &config, Declare);
}

void InitFlags(flags::FlagSet& set, BasicConfig& c) {
  auto& s = c.su;
  // Each flag writes straight into its field, starting from the field's current value.
  auto text = [&set](std::string name, std::string* field, std::string usage) {
    set.Custom(std::move(name), *field, std::move(usage), [field](std::string_view v) -> Result<std::string> {
      *field = std::string(v);
      return std::string(v);
    });
  };
  auto integer = [&set](std::string name, int64_t* field, std::string usage) {
    set.Custom(std::move(name), std::to_string(*field), std::move(usage),
               [field](std::string_view v) -> Result<std::string> {
                 auto n = flags::ParseInt64(v);
                 if (!n) return Fail(n.error());
                 *field = *n;
                 return std::string(v);
               });
  };
  text("broker", &s.Broker.Broker, "Local MQTT broker address");
  text("username", &s.Broker.Username, "Username that is a part of the credentials");
  text("password", &s.Broker.Password, "Password that is a part of the credentials");
  set.HideDefault("password");
  text("caCert", &s.Broker.CaCert, "A PEM encoded CA certificates file for MQTT broker connection");
  text("cert", &s.Broker.ClientCert, "A PEM encoded certificate file to authenticate to the MQTT server/broker");
  text("key", &s.Broker.ClientKey,
       "A PEM encoded unencrypted private key file to authenticate to the MQTT server/broker");
  text("storageLocation", &s.StorageLocation, "Location of the storage");
  text("featureId", &s.FeatureID, "Feature identifier of SoftwareUpdatable");
  text("moduleType", &s.ModuleType, "Module type of SoftwareUpdatable");
  text("artifactType", &s.ArtifactType, "Defines the module artifact type: archive or plain");
  text("serverCert", &s.ServerCert, "A PEM encoded certificate 'file' for secure artifact download");
  integer("downloadRetryCount", &s.DownloadRetryCount,
          "Number of retries, in case of a failed download. By default no retries are supported.");
  set.Custom("downloadRetryInterval", FormatDuration(s.DownloadRetryInterval), kIntervalHelp,
             [p = &s.DownloadRetryInterval](std::string_view v) -> Result<std::string> {
               const auto d = ParseDuration(v);
               if (!d) return Fail("parse error");
               *p = *d;
               return std::string(v);
             });
  set.Custom("installDirs", fmt::format("{}", fmt::join(s.InstallDirs, " ")),
             "Local file system directories, where to search for module artifacts",
             [p = &s.InstallDirs](std::string_view v) -> Result<std::string> {
               std::vector<std::string> dirs;
               for (auto w : Fields(v)) dirs.emplace_back(w);
               if (dirs.empty()) return Fail("value cannot be empty");
               *p = std::move(dirs);
               return std::string(v);
             });
  text("mode", &s.Mode, kModeHelp);
  set.Custom("install", s.Install.String(), "Defines the absolute path to install script",
             [p = &s.Install](std::string_view v) -> Result<std::string> {
               p->Add(v);
               return p->String();
             });
  text("logFile", &c.log.LogFile, "Log file location in storage directory");
  text("logLevel", &c.log.LogLevel, "Log levels are ERROR, WARN, INFO, DEBUG, TRACE");
  integer("logFileSize", &c.log.LogFileSize, "Log file size in MB before it gets rotated");
  integer("logFileCount", &c.log.LogFileCount, "Log file max rotations count");
  integer("logFileMaxAge", &c.log.LogFileMaxAge, "Log file rotations max age in days");
  text("configFile", &c.ConfigFile, "Defines the configuration file");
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
      config.su.Install = {};
      break;
    }
  }
  flags::FlagSet set(args.empty() ? "zavo-software" : args[0]);
  InitFlags(set, config);
  bool* print_version = set.Bool("version", false, "Prints current version and exits");
  set.ParseOrExit(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (*print_version) {
    std::string line = std::string(version) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    std::exit(0);
  }
  return config;
}

std::string DescribeConfig(const BasicConfig& c) {
  const auto& s = c.su;
  return fmt::format(
      "{{Broker:{} Username:{} Password:{} CaCert:{} Cert:{} Key:{} StorageLocation:{} FeatureID:{} ModuleType:{} "
      "ArtifactType:{} ServerCert:{} DownloadRetryCount:{} DownloadRetryInterval:{} QueryRetryCount:{} "
      "QueryRetryInterval:{} InstallDirs:[{}] Mode:{} Install:{} LogFile:{} LogLevel:{} LogFileSize:{} "
      "LogFileCount:{} LogFileMaxAge:{} ConfigFile:{}}}",
      RedactedUrl(s.Broker.Broker), s.Broker.Username, Mask(s.Broker.Password), s.Broker.CaCert, s.Broker.ClientCert,
      s.Broker.ClientKey, s.StorageLocation, s.FeatureID, s.ModuleType, s.ArtifactType, s.ServerCert,
      s.DownloadRetryCount, FormatDuration(s.DownloadRetryInterval), s.QueryRetryCount,
      FormatDuration(s.QueryRetryInterval), fmt::join(s.InstallDirs, " "), s.Mode, s.Install.String(), c.log.LogFile,
      c.log.LogLevel, c.log.LogFileSize, c.log.LogFileCount, c.log.LogFileMaxAge, c.ConfigFile);
}

}  // namespace zavo::software
