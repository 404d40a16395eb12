// The settings of a template agent: built-in defaults, then the JSON settings file named by
// -configFile, then the flags given on the command line.
//
// The record is built once by Parse on the main thread and then shared read-only; nothing changes it
// afterwards. Programs with settings of their own (the metrics agent) build their record from the same
// pieces: AddBrokerFlags/AddLogFlags, DeclareBroker/DeclareLog, Copy and ParseWith. The settings file is
// read by settings::ReadSettingsFile (platform/settings/file.h), the one reader of every program.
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

// Registers the six broker flags and the five log flags with the given defaults, in record order.
void AddBrokerFlags(flags::FlagSet& set, const BrokerConfig& defaults);
void AddLogFlags(flags::FlagSet& set, const LogConfig& defaults);
// add: the eleven settings flags of Config.
void Add(flags::FlagSet& set, const Config& defaults);

// Binds the fields for the settings file and the flag merge. The broker settings are read under their
// flag names, the log settings under their field names (LogFile, ...), both without regard to case.
void DeclareBroker(settings::Binding& binding, BrokerConfig& config);
void DeclareLog(settings::Binding& binding, LogConfig& config);

// copy: name and typed value of every flag given on the command line, and of no other flag.
[[nodiscard]] std::vector<std::pair<std::string, flags::Value>> Copy(const flags::FlagSet& set);

// The pieces ParseWith needs of a settings record.
struct RecordHooks {
  std::function<void(flags::FlagSet&)> add;         // registers the settings flags
  std::function<void(settings::Binding&)> declare;  // binds the record's fields
  std::function<Status()> validate;                 // checks the record
};

// Parse for any settings record: registers -version and -configFile, then the record's flags; parses
// args (malformed flags: message and usage on standard error, exit 2; -h/-help: usage, exit 0);
// -version prints the version and exits 0 before the settings file is read; then the settings file
// named by -configFile is read through env (settings::ReadSettingsFile: a missing file or a directory is
// no file, anything else unreadable, a FIFO or a file over the limit is an error), the given flags are
// merged (field name = flag name with its first letter upper-cased; failures wrapped in
// program.merge_context) and the record is validated. The record must hold its defaults on entry.
[[nodiscard]] Status ParseWith(flags::FlagSet& set, const std::vector<std::string>& args,
                               std::string_view version, const ProgramInfo& program, const RecordHooks& hooks,
                               Env& env = *DefaultEnv());

// Parse: the settings record of zavo-config and zavo-transaction.
[[nodiscard]] Result<Config> Parse(flags::FlagSet& set, const std::vector<std::string>& args,
                                   std::string_view version, const ProgramInfo& program,
                                   Env& env = *DefaultEnv());

}  // namespace zavo::agent
