// Reading the files an operator names on a command line or in a settings file: settings files, the
// connector's identity and message mapper files, its .proto files and pass phrase file.
//
// Such a path may name anything: a FIFO nobody writes to, a device, a link to /dev/zero. These files are
// read only when they are regular files and hold at most kMaxSettingsFileBytes, so a wrong path makes the
// program fail at once with a clear message instead of blocking or growing without bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/settings/settings.h"

namespace zavo::settings {

// The largest settings, mapper or identity file the programs read. Real ones are a few kilobytes.
inline constexpr size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// The whole file at path when it is a regular file of at most kMaxSettingsFileBytes; otherwise the error
// of Env::ReadRegularFile ("open <path>: not a regular file", "read <path> (limit ...): file too large").
[[nodiscard]] Result<std::string> ReadSettingsText(Env& env, const std::string& path);

// The text of the settings file at path, or nullopt when there is none: an empty path, or one that names
// nothing (ENOENT, ENOTDIR). Everything else that cannot be read is an error, a directory, FIFO, device or
// socket and a file over the limit included (the errors of Env::Stat and ReadSettingsText).
[[nodiscard]] Result<std::optional<std::string>> ReadSettingsTextIfAny(Env& env, const std::string& path);

// Reads the JSON settings file at path into the bound record. An empty path and a path that names
// nothing (ENOENT, ENOTDIR) mean there is no settings file; so does an empty file: success, the record
// unchanged. Everything else that cannot be read is an error, a directory, FIFO, device or socket and a
// file over the limit included ("open <path>: not a regular file"). Failure texts:
//   "error reading configuration file: <path>: <cause>"
//   "provided configuration file '<path>' is not a valid JSON: <cause>"
// After a decode failure the record is unchanged (Decode's rule).
[[nodiscard]] Status ReadSettingsFile(Env& env, const std::string& path, const Binding& binding);

// What a program warns of, once its log is open, when the settings file its command line names does not
// exist (the defaults and the flags apply without it): "Provided configuration file \"<path>\" does not
// exist". Nothing for an empty path or one that names something.
[[nodiscard]] std::optional<std::string> MissingFileWarning(Env& env, const std::string& path);

}  // namespace zavo::settings
