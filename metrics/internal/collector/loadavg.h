// The loadavg collector: the 1, 5 and 15 minute load averages of proc "loadavg".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::collector {

// Parses the text of the load file (read from `path`, which the error texts name): the first three
// white-space separated fields are the averages; the rest (tasks, last process ID) is ignored.
[[nodiscard]] Result<std::array<double, 3>> parseLoad(std::string_view text, const std::string& path);

}  // namespace zavo::collector
