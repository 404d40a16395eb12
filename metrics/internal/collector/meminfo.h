// The meminfo collector: one gauge per known line of the kernel's memory summary (proc "meminfo"),
// sizes in bytes, huge-page counts as counts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

// The memory map of one gather: metric key (for example "MemTotal_bytes", "HugePages_Free") to value.
using MemInfo = std::map<std::string, double>;

// Parses the text of "meminfo". Every line holds a name with a colon, an unsigned number and
// optionally the unit kB. Lines of known names add their key; unknown names are skipped. The whole
// text is refused when any line, known or not, has a number that is not an unsigned integer, a unit
// other than kB, more than three fields or a lone name.
[[nodiscard]] Result<MemInfo> ParseMeminfo(std::string_view text);

// "key1=value1 key2=value2 ..." in key order, for the debug line of a gather.
[[nodiscard]] std::string FormatMemInfo(const MemInfo& info);

}  // namespace sysstats

}  // namespace zavo::collector
