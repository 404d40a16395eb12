// The filefd collector: allocated and maximum file handles of proc "sys/fs/file-nr".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::collector {

// Splits the text of file-nr (read from `path`, which the error text names) at single tab
// characters: "allocated" is the first part, "maximum" the third. The kernel separates the fields by
// exactly one tab; text separated otherwise is refused rather than guessed at.
[[nodiscard]] Result<std::map<std::string, std::string>> parseFileFDStatsText(std::string_view text,
                                                                             const std::string& path);

}  // namespace zavo::collector
