#include "agent/config/config.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/settings/file.h"

namespace zavo::agent {

Status BrokerConfig::Validate() const {
  if (Broker.empty()) return Fail("broker is missing");
  if (ClientCert.empty() != ClientKey.empty()) {
    return Fail("either both client MQTT certificate and key must be set or none of them");
  }
  return kOk;
}

Status LogConfig::Validate() const {
  if (LogFileSize <= 0) return Fail("logFileSize <= 0");
  if (LogFileCount <= 0) return Fail("logFileCount <= 0");
  if (LogFileMaxAge < 0) return Fail("logFileMaxAge < 0");
  return kOk;
}

Status Config::Validate() const {
  if (auto s = broker.Validate(); !s) return s;
  return log.Validate();
}

Config DefaultConfig(const ProgramInfo& program) {
  Config c;
  c.log.LogFile = std::string(program.default_log_file);
  return c;
}

void AddBrokerFlags(flags::FlagSet& set, const BrokerConfig& d) {
  set.Text("broker", d.Broker, "Local MQTT broker address");
  set.Text("username", d.Username, "Username for authorized local client");
  set.Text("password", d.Password, "Password for authorized local client");
  set.HideDefault("password");
  set.Text("caCert", d.CaCert, "A PEM encoded CA certificates `file` for MQTT broker connection");
  set.Text("clientCert", d.ClientCert,
           "A PEM encoded certificate `file` to authenticate to the MQTT server/broker");
  set.Text("clientKey", d.ClientKey,
           "A PEM encoded unencrypted private key `file` to authenticate to the MQTT server/broker");
}

void AddLogFlags(flags::FlagSet& set, const LogConfig& d) {
  set.Text("logFile", d.LogFile, "Log file location in storage directory");
  set.Text("logLevel", d.LogLevel, "Log levels are ERROR, WARNING, INFO, DEBUG, TRACE");
  set.Int64("logFileSize", d.LogFileSize, "Log file size in MB before it gets rotated");
  set.Int64("logFileCount", d.LogFileCount, "Log file max rotations count");
  set.Int64("logFileMaxAge", d.LogFileMaxAge, "Log file rotations max age in days");
}

void Add(flags::FlagSet& set, const Config& defaults) {
  AddBrokerFlags(set, defaults.broker);
  AddLogFlags(set, defaults.log);
}

void DeclareBroker(settings::Binding& b, BrokerConfig& c) {
  b.Text("broker", &c.Broker, "Broker")
      .Text("username", &c.Username, "Username")
      .Text("password", &c.Password, "Password")
      .Text("caCert", &c.CaCert, "CaCert")
      .Text("clientCert", &c.ClientCert, "ClientCert")
      .Text("clientKey", &c.ClientKey, "ClientKey");
}

void DeclareLog(settings::Binding& b, LogConfig& c) {
  b.Text("LogFile", &c.LogFile)
      .Text("LogLevel", &c.LogLevel)
      .Int64("LogFileSize", &c.LogFileSize)
      .Int64("LogFileCount", &c.LogFileCount)
      .Int64("LogFileMaxAge", &c.LogFileMaxAge);
}

std::vector<std::pair<std::string, flags::Value>> Copy(const flags::FlagSet& set) {
  std::vector<std::pair<std::string, flags::Value>> out;
  set.Visit([&](const flags::Flag& f) { out.emplace_back(f.name, f.value); });
  return out;
}

Status ParseWith(flags::FlagSet& set, const std::vector<std::string>& args, std::string_view version,
                 const ProgramInfo& program, const RecordHooks& hooks, Env& env) {
  bool* show_version = set.Bool("version", false, "Prints current version and exits");
  std::string* config_file =
      set.Text("configFile", "", "Configuration `file` in JSON format with flags values");
  hooks.add(set);
  set.ParseOrExit(args);
  if (*show_version) {
    std::fwrite(version.data(), 1, version.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  settings::Binding binding;
  hooks.declare(binding);
  ZAVO_RETURN_IF_ERROR(settings::ReadSettingsFile(env, *config_file, binding));
  if (auto s = settings::MergeValues(Copy(set), binding, settings::MergeRule::kFieldName); !s) {
    return WrapErr(s, program.merge_context);
  }
  return hooks.validate();
}

Result<Config> Parse(flags::FlagSet& set, const std::vector<std::string>& args, std::string_view version,
                     const ProgramInfo& program, Env& env) {
  Config config = DefaultConfig(program);
  const Config defaults = config;
  RecordHooks hooks{
      [&](flags::FlagSet& s) { Add(s, defaults); },
      [&](settings::Binding& b) {
        DeclareBroker(b, config.broker);
        DeclareLog(b, config.log);
      },
      [&] { return config.Validate(); },
  };
  if (auto s = ParseWith(set, args, version, program, hooks, env); !s) return Fail(s.error());
  return config;
}

}  // namespace zavo::agent
