// The kernel's CPU list format ("0-3,6,8-9"), used by the isolated and offline CPU files.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace zavo::collector {

// Items are separated by ","; empty items are skipped; "a-b" stands for a to b inclusive (nothing when b is
// below a); anything else is one number. Numbers are decimal and fit 16 bits. Errors: "invalid cpu range:
// <item>" (more than one "-"), "invalid cpu start range: <cause>", "invalid cpu end range: <cause>", or the
// number's own parse error. The caller drops the trailing line feed first.
[[nodiscard]] Result<std::vector<uint16_t>> ParseCPUList(std::string_view text);

}  // namespace zavo::collector
