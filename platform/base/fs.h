// File helpers with errno-carrying errors ("open /proc/stat: No such file or directory").
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"

namespace zavo {

// Reads a whole file (also /proc and /sys files whose size reads as 0).
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Appends what fd holds from its offset to its end, stopping once `out` holds max_bytes; closes nothing.
// A failed read is "read <path>: <errno text>".
[[nodiscard]] Status ReadAppend(int fd, size_t max_bytes, const std::string& path, std::string& out);
// Writes a file through a temporary in the same directory and renames it into place, with the mode.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);
// True when path names an existing file that is not a directory (the "settings file exists" rule).
[[nodiscard]] bool FileExists(const std::string& path);
// Creates the directory and its missing parents.
[[nodiscard]] Status MakeDirs(const std::string& path, unsigned mode);
// The last element of a path, trailing slashes ignored ("/var/log/" -> "log", "/" -> "/", "" -> ".").
[[nodiscard]] std::string BaseName(std::string_view path);
// A symbolic link met where a file is opened without following links. Errors carry it as
// "open <path>: symbolic link refused".
inline constexpr ErrorSentinel kErrLinkRefused{"symbolic link refused", ErrorKind::kPermission};
// Opens path, taken below the directory base, without following a symbolic link in any of path's
// components: each one is opened from the directory before it with O_NOFOLLOW (directories with
// O_DIRECTORY), so no link can lead the open elsewhere, neither the last component nor one above it
// (kErrLinkRefused). base itself ("" is "/") is opened as usual. flags and mode are open's (O_NOFOLLOW
// and O_CLOEXEC are added); empty and "." components are skipped, ".." is refused. With make_dirs,
// missing directories on the way (and the last component, when flags hold O_DIRECTORY) are made with
// that mode. Errors name base and path joined: "open /etc/x/y: No such file or directory".
[[nodiscard]] Result<UniqueFd> OpenBeneath(const std::string& base, std::string_view path, int flags,
                                           unsigned mode = 0,
                                           std::optional<unsigned> make_dirs = std::nullopt);
// Joins two path pieces with one "/".
[[nodiscard]] std::string JoinPath(std::string_view a, std::string_view b);
// Lexical cleaning: runs of "/" become one, "." segments go, a ".." segment removes the one before it (at
// the root it stays the root), and no "/" is left at the end except for the root itself; "" is ".".
[[nodiscard]] std::string CleanPath(std::string_view path);
// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
[[nodiscard]] std::string JoinPaths(std::initializer_list<std::string_view> parts);

}  // namespace zavo
