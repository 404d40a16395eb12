// Paths below the roots of the settings table (path.procfs, path.sysfs, path.rootfs, path.udev.data).
//
// The parts are joined with one "/" and cleaned lexically: runs of "/" become one, "." segments go, a ".."
// segment removes the one before it, and no "/" is left at the end except for the root itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/fs.h"
#include "platform/base/error.h"
#include "platform/base/fs.h"

namespace zavo::collector {

// Lexical cleaning as described above (platform/base/fs.h).
using zavo::CleanPath;
using zavo::JoinPaths;

// procFilePath("sys/fs/file-nr") is "/proc/sys/fs/file-nr" at the defaults; more parts are joined in turn.
template <typename... P>
[[nodiscard]] std::string procFilePath(const P&... parts);
template <typename... P>
[[nodiscard]] std::string sysFilePath(const P&... parts);
[[nodiscard]] std::string rootfsFilePath(std::string_view name);
[[nodiscard]] std::string udevDataFilePath(std::string_view name);
// A mount point as seen from the root file system, with path.rootfs removed from its front (unchanged at
// the default "/"; "/" when nothing is left).
[[nodiscard]] std::string rootfsStripPrefix(std::string_view path);
// The same with an explicit root, for the rule itself.
[[nodiscard]] std::string StripRootPrefix(std::string_view rootfs, std::string_view path);

// The roots as the settings hold them.
[[nodiscard]] const std::string& ProcRoot();
[[nodiscard]] const std::string& SysRoot();
[[nodiscard]] const std::string& RootfsRoot();
[[nodiscard]] const std::string& UdevDataRoot();

// Paths below a directory (a clean path, not "/") built in one buffer, without the cleaning JoinPaths does:
// `At(name)` is the directory joined with a clean relative name, valid until the next call.
class PathsBelow {
 public:
  explicit PathsBelow(std::string_view dir) : dirSize_(dir.size()) {
    path_.reserve(dirSize_ + 64);  // the longest name below most directories
    path_.append(dir).push_back('/');
  }
  const std::string& At(std::string_view name) {
    path_.resize(dirSize_ + 1);
    path_.append(name);
    return path_;
  }

 private:
  size_t dirSize_;
  std::string path_;
};

// Reads the whole file, trims white space at both ends and parses a decimal unsigned 64-bit number
// (digits only). A read error is returned unchanged; empty or non-numeric text gives
// `parsing "<text>": invalid syntax`, a number above 18446744073709551615 `parsing "<text>": value out of
// range`.
[[nodiscard]] Result<uint64_t> readUintFromFile(FileSystem& fs, const std::string& path);
// The parse step alone, with the same errors.
[[nodiscard]] Result<uint64_t> ParseUintText(std::string_view text);

template <typename... P>
std::string procFilePath(const P&... parts) {
  return JoinPaths({std::string_view(ProcRoot()), std::string_view(parts)...});
}
template <typename... P>
std::string sysFilePath(const P&... parts) {
  return JoinPaths({std::string_view(SysRoot()), std::string_view(parts)...});
}

}  // namespace zavo::collector
