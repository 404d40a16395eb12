// The settings of zavo-software: built-in defaults, then the JSON settings file named by -configFile,
// then the flags given on the command line (each flag takes the value from the file as its default).
//
// The record is assembled once on the main thread and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "generated/zavo_version.h"
#include "platform/base/error.h"
#include "platform/flags/flags.h"

namespace zavo::software {

inline constexpr std::string_view kVersion = ZAVO_PROGRAM_VERSION;

// The install command: a program and its arguments.
struct Command {
  std::string cmd;
  std::vector<std::string> args;

  // One value of the repeated flag (or one element of the settings list): the first value while cmd
  // is empty becomes cmd (a value longer than two characters ending in ".sh" makes cmd "/bin/sh" with
  // the value as its argument); every later value is appended to args.
  void Add(std::string_view value);
  // cmd alone, or cmd, a blank and the arguments joined with blanks.
  [[nodiscard]] std::string String() const;
  friend bool operator==(const Command&, const Command&) = default;
};

// The agent's settings.
struct ScriptBasedSoftwareUpdatableConfig {
  agent::BrokerConfig Broker;  // broker, username, password, caCert, cert, key
  std::string StorageLocation = ".";
  std::string FeatureID = "SoftwareUpdatable";
  std::string ModuleType = "application";
  std::string ArtifactType = "archive";
  std::string ServerCert;
  int64_t DownloadRetryCount = 0;
  std::chrono::nanoseconds DownloadRetryInterval = std::chrono::seconds(5);
  int64_t QueryRetryCount = 3;                                            // settings file only
  std::chrono::nanoseconds QueryRetryInterval = std::chrono::seconds(2);  // settings file only
  std::vector<std::string> InstallDirs;
  std::string Mode = "strict";
  Command Install;

  // The first failure of: a negative download retry count, a mode other than strict, scoped or lax
  // (letter case ignored), an artifact type other than archive or plain (letter case counts).
  [[nodiscard]] Status Validate() const;
};

struct BasicConfig {
  ScriptBasedSoftwareUpdatableConfig su;
  agent::LogConfig log;
  std::string ConfigFile;
};

// NewDefaultConfig.
[[nodiscard]] BasicConfig NewDefaultConfig();

// getFlagArgs: the one or two arguments (after the program name) that give the flag, or none.
[[nodiscard]] std::vector<std::string> GetFlagArgs(const std::vector<std::string>& args,
                                                   std::string_view name);
// ParseConfigFilePath: the settings file the arguments name, empty when none.
[[nodiscard]] std::string ParseConfigFilePath(const std::vector<std::string>& args);
// LoadConfigFromFile: "incorrect config file <path>" unless the path names something that exists and
// is not a directory; read and decoding failures as they are (a FIFO, a device or a file over the settings
// file limit is not read); durations must be JSON texts ("invalid duration" otherwise).
[[nodiscard]] Status LoadConfigFromFile(const std::string& path, BasicConfig& config);

// LoadConfig for main: args[0] is the program path. Prints the version and exits 0 for -version;
// prints usage and exits 0 for -h, or the problem and usage and exits 2 for a bad flag. A failure of
// the settings file is returned.
[[nodiscard]] Result<BasicConfig> LoadConfig(const std::vector<std::string>& args, std::string_view version);

// The settings in one line for the log, the password masked.
[[nodiscard]] std::string DescribeConfig(const BasicConfig& config);

}  // namespace zavo::software
