// Reading the SELinux state of the machine: whether SELinux is enabled, the modes it is configured for
// and runs in.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

// The value of `key` in the text of an SELinux configuration file: lines are trimmed of white space,
// empty lines and lines starting with '#' or ';' are skipped, other lines are split at their first '='
// and the part before it must equal the key exactly; double quotes around the value are removed.
// The first matching line counts. Absent when no line matches.
[[nodiscard]] std::optional<std::string> SelinuxConfigValue(std::string_view text, std::string_view key);

// True when the text of /proc/filesystems lists selinuxfs.
[[nodiscard]] bool FilesystemsListSelinuxfs(std::string_view text);

// The mount points of every selinuxfs mount in the text of a mountinfo file, in file order, with the
// kernel's octal escapes (\040 for a blank, ...) decoded.
[[nodiscard]] std::vector<std::string> SelinuxfsMountPoints(std::string_view mountinfo);

}  // namespace sysstats

}  // namespace zavo::collector
