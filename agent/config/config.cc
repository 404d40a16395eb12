/*
 * Turns a settings record into rows that point at its fields, and fills the record through those
 * rows. ParseWith drives the sequence: the rows give the flags their defaults, the command line is
 * parsed, the settings file is written into the record, the given flags are written over it, and
 * the record is checked last. Parse runs that sequence for Config through two hooks that refer to
 * its local record.
 */
#include "agent/config/config.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/settings/common.h"
#include "platform/settings/file.h"

namespace zavo::agent {

Status BrokerConfig::Validate() const {
  if (Broker.empty()) return Fail("broker is missing");
  // True when exactly one of the two is set: certificate "c" without a key gives false != true and
  // fails, while two empty or two filled values pass.
  if (ClientCert.empty() != ClientKey.empty()) {
    return Fail("either both client MQTT certificate and key must be set or none of them");
  }
  return kOk;
}

Status LogConfig::Validate() const {
  if (LogFileSize <= 0) return Fail("logFileSize <= 0");
  if (LogFileCount <= 0) return Fail("logFileCount <= 0");
  // Zero passes here, unlike size and count, because it means no age limit.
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

void DeclareBroker(settings::Binding& b, BrokerConfig& c) {
  // The pointers go in by position and have the same type, so a swapped pair would still compile
  // and fill the wrong fields. The record must outlive the binding.
  settings::DeclareBroker(b, {&c.Broker, &c.Username, &c.Password, &c.CaCert, &c.ClientCert, &c.ClientKey});
}

void DeclareLog(settings::Binding& b, LogConfig& c) {
  settings::DeclareLog(b,
                       {.file = &c.LogFile,
                        .level_text = &c.LogLevel,
                        .size = &c.LogFileSize,
                        .count = &c.LogFileCount,
                        .max_age = &c.LogFileMaxAge},
                       {.file = {"LogFile", "Log file location in storage directory"},
                        .level = {"LogLevel", "Log levels are ERROR, WARNING, INFO, DEBUG, TRACE"},
                        .size = {"LogFileSize", "Log file size in MB before it gets rotated"},
                        .count = {"LogFileCount", "Log file max rotations count"},
                        .max_age = {"LogFileMaxAge", "Log file rotations max age in days"}});
}

void Declare(settings::Binding& b, Config& c) {
  DeclareBroker(b, c.broker);
  DeclareLog(b, c.log);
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
  // One table of rows over the record: its values before the parse are the flags' defaults.
  settings::Binding binding;
  // The rows must exist before the flags are defined from them, and the record must still hold its
  // defaults at this point.
  hooks.declare(binding);
  settings::DefineFlags(set, binding);
  // The path in config_file is known only after this parse, so the flags are read before the file
  // although they rank above it.
  set.ParseOrExit(args);
  if (*show_version) {
    std::fwrite(version.data(), 1, version.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  ZAVO_RETURN_IF_ERROR(settings::ReadSettingsFile(env, *config_file, binding));
  // Copy leaves out flags that were not given. Were their defaults merged as well, they would
  // overwrite what the file has just set.
  if (auto s = settings::MergeValues(Copy(set), binding); !s) {
    return WrapErr(s, program.merge_context);
  }
  return hooks.validate();
}

Result<Config> Parse(flags::FlagSet& set, const std::vector<std::string>& args, std::string_view version,
                     const ProgramInfo& program, Env& env) {
  Config config = DefaultConfig(program);
  // Both hooks refer to the local record; ParseWith calls them before it returns, while the record
  // is alive.
  RecordHooks hooks{
      [&](settings::Binding& b) { Declare(b, config); },
      [&] { return config.Validate(); },
  };
  if (auto s = ParseWith(set, args, version, program, hooks, env); !s) return Fail(s.error());
  return config;
}

}  // namespace zavo::agent
