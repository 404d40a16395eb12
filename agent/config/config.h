// The settings of a template agent: built-in defaults, then the JSON settings file named by
// -configFile, then the flags given on the command line.
//
// The record is built once by Parse on the main thread and then shared read-only; nothing changes it
// afterwards. Every setting is one row (platform/settings): its flag, its settings-file key and its
// default. Programs with settings of their own (the metrics agent) declare their record's rows with
// DeclareBroker/DeclareLog and their own, and parse it with ParseWith. The settings file is read by
// settings::ReadSettingsFile (platform/settings/file.h), the one reader of every program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/program.h"
#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/flags/flags.h"
#include "platform/settings/settings.h"

namespace zavo::agent {

// The local broker connection. Certificates are accepted and checked for pairing only; the connection
// uses the transport the scheme of the broker address names.
struct BrokerConfig {
  std::string Broker = "tcp://localhost:1883";
  std::string Username = "myuser";
  std::string Password = "qtvbrxhz";
  std::string CaCert;
  std::string ClientCert;
  std::string ClientKey;

  // "broker is missing"; "either both client MQTT certificate and key must be set or none of them".
  [[nodiscard]] Status Validate() const;
};

struct LogConfig {
  std::string LogFile;
  std::string LogLevel = "DEBUG";
  int64_t LogFileSize = 2;     // megabytes before rotation
  int64_t LogFileCount = 5;    // rotated files kept
  int64_t LogFileMaxAge = 28;  // days; 0 = no age limit

  // "logFileSize <= 0"; "logFileCount <= 0"; "logFileMaxAge < 0".
  [[nodiscard]] Status Validate() const;
};

// The settings record of zavo-config and zavo-transaction.
struct Config {
  BrokerConfig broker;
  LogConfig log;

  // Broker checks first, then log checks; the first failure alone.
  [[nodiscard]] Status Validate() const;
};

// The built-in defaults of a program (the log file depends on it).
[[nodiscard]] Config DefaultConfig(const ProgramInfo& program);

// The rows of the broker and the log settings, each with its flag (help texts of the template agents).
// The broker settings are read from the settings file under their flag names, the log settings under
// their field names (LogFile, ...), both without regard to case.
void DeclareBroker(settings::Binding& binding, BrokerConfig& config);
void DeclareLog(settings::Binding& binding, LogConfig& config);
// The eleven rows of Config.
void Declare(settings::Binding& binding, Config& config);

// copy: name and typed value of every flag given on the command line, and of no other flag.
[[nodiscard]] std::vector<std::pair<std::string, flags::Value>> Copy(const flags::FlagSet& set);

// The pieces ParseWith needs of a settings record.
struct RecordHooks {
  std::function<void(settings::Binding&)> declare;  // the record's rows
  std::function<Status()> validate;                 // checks the record
};

// Parse for any settings record: registers -version and -configFile, then the record's flags (their
// defaults: the record's values on entry, which must be its built-in defaults); parses
// args (malformed flags: message and usage on standard error, exit 2; -h/-help: usage, exit 0);
// -version prints the version and exits 0 before the settings file is read; then the settings file
// named by -configFile is read through env (settings::ReadSettingsFile: a missing file is no file,
// anything else unreadable, a directory, a FIFO or a file over the limit is an error), the given flags are
// merged (each into the field of its row; failures wrapped in program.merge_context) and the record is
// validated.
[[nodiscard]] Status ParseWith(flags::FlagSet& set, const std::vector<std::string>& args,
                               std::string_view version, const ProgramInfo& program, const RecordHooks& hooks,
                               Env& env = *DefaultEnv());

// Parse: the settings record of zavo-config and zavo-transaction.
[[nodiscard]] Result<Config> Parse(flags::FlagSet& set, const std::vector<std::string>& args,
                                   std::string_view version, const ProgramInfo& program,
                                   Env& env = *DefaultEnv());

}  // namespace zavo::agent
