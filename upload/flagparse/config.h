// The settings of zavo-upload: built-in defaults, then the JSON settings file named by -configFile, then
// the flags given on the command line, and the checks that end the program when they fail. Each setting
// is one row (platform/settings) that serves the usage listing, the flags and the settings file alike.
//
// Assembled once on the main thread before anything else runs; read-only afterwards, except that the
// feature keeps `active` in a state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace zavo::upload {

// Which files a trigger may name in its option "upload.files".
enum class AccessMode { kNone = 0, kStrict = 1, kLax = 2, kScoped = 3 };
// "strict", "lax", "scoped"; "" for none.
[[nodiscard]] std::string_view AccessModeText(AccessMode mode);
// The text forms above (letter case counts), "" giving none; anything else:
// "accepted values are 'strict', 'lax' and 'scoped'".
[[nodiscard]] Result<AccessMode> ParseAccessMode(std::string_view text);

struct UploadableConfig {
  std::string FeatureID = "AutoUploadable";
  std::string Context = "edge";
  std::string Type = "file";
  std::chrono::nanoseconds Period = std::chrono::hours(10);
  bool Active = false;
  std::optional<TimePoint> ActiveFrom;
  std::optional<TimePoint> ActiveTill;
  bool Delete = false;
  bool Checksum = false;
  bool SingleUpload = false;
  int64_t MaxArchiveSizeMB = 100;
  std::chrono::nanoseconds StopTimeout = std::chrono::seconds(30);
  std::string ServerCert;

  // The record as the start-up line prints it ("{FeatureID:AutoUploadable Context:edge ...}").
  [[nodiscard]] std::string String() const;
};

// The broker and log records are the ones the shared agent log and edge link read.
struct UploadConfig {
  UploadConfig();
  agent::BrokerConfig broker;
  UploadableConfig uploadable;
  agent::LogConfig log;
  std::string Files;
  AccessMode Mode = AccessMode::kStrict;
  std::string UploadUrl;
};

struct ParsedSettings {
  UploadConfig config;
  std::optional<Error> missing_file;  // the settings file named does not exist: warned once the log is open
};

// Defaults, settings file, given flags. Ends the process where the program must: bad flags (usage,
// status 2), -h/-help (status 0), -version (prints the version, status 0), an unreadable or undecodable
// settings file ("Error reading config file: ...", status 1), a time that does not parse ("Failed to parse
// time flag: ...", status 1).
[[nodiscard]] ParsedSettings ParseFlags(const std::vector<std::string>& args, std::string_view version);

// The log settings as the start-up line prints them ("{LogFile:log/zavo-upload.log LogLevel:INFO ...}").
[[nodiscard]] std::string LogConfigText(const agent::LogConfig& log);

// The start-up checks, in order; the first failure's text. Sets `active` when a window bound is given.
[[nodiscard]] Status Validate(UploadConfig& config);

// The text of text D of the help texts (duration syntax), kept for the usage listing.
inline constexpr std::string_view kDurationHelp =
    "Should be a sequence of decimal numbers, each with optional fraction and a unit suffix, such as "
    "'300ms', "
    "'1.5h', '10m30s', etc. Valid time units are 'ns', 'us' (or 'µs'), 'ms', 's', 'm', 'h'";

}  // namespace zavo::upload
