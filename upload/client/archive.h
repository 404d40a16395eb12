// The archives of the "start" operation: several files and directories packed into one gzip-compressed
// tar file in the temporary directory, and the size and space figures checked before packing.
//
// An archive holds one entry per regular file (a symbolic link to a regular file gives the target's
// content); directories have no entries of their own, other kinds of file (devices, pipes, sockets) are
// left out, and a symbolic link to a directory met inside a walk is not followed. A directory named in
// the paths contributes its files under its base name ("apt/history.log"); any other path is stored under
// its base name.
//
// A file met inside a named directory whose real path (links resolved, taken from the opened file) lies
// outside that directory goes in only when the rule given admits that real path; without a rule it
// always does. Files left out are logged.
//
// Each entry gets exactly the size its header names: a file that grows while it is packed is cut at the
// size it had when its header was written; one that shrinks is padded with zeros to that size and a
// warning is logged. The archive is created exclusively with mode 0600 and removed again when packing fails.
//
// Thread-safe: the functions share no state; concurrent calls make archives with different names.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace zavo::upload {

// Whether a file that a link inside a named directory leads to, outside that directory, may be packed;
// it gets the file's real path.
using OutsideRule = std::function<bool(const std::string& real_path)>;

// Packs the paths (empty ones are skipped) into a new archive "zavo-upload-<unix nanoseconds>.tar.gz" in
// the directory and returns its path.
[[nodiscard]] Result<std::string> CreateTarGz(std::span<const std::string_view> paths,
                                              const std::string& temp_dir, log::Logger& log,
                                              const OutsideRule& outside = {});
[[nodiscard]] Result<std::string> CreateTarGz(const std::vector<std::string>& paths,
                                              const std::string& temp_dir, log::Logger& log,
                                              const OutsideRule& outside = {});

// The bytes the paths hold: a directory counts every file below it (following symbolic links).
[[nodiscard]] Result<int64_t> TotalInputSize(std::span<const std::string_view> paths);
[[nodiscard]] Result<int64_t> TotalInputSize(const std::vector<std::string>& paths);

// Bytes available to unprivileged users on the file system of the directory.
[[nodiscard]] Result<int64_t> FreeSpaceBytes(const std::string& dir);

}  // namespace zavo::upload
