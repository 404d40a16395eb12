// Number parsing for the kernel-statistics parsers: whole-field parses that fail with a text naming the
// field, so a malformed /proc line is reported rather than read as a wrong number.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::collector::sysstats {

// Decimal unsigned 64-bit integer: digits only, no sign, no prefix. Errors read
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
[[nodiscard]] Result<uint64_t> ParseUintField(std::string_view text);
// Decimal signed 64-bit integer with an optional sign.
[[nodiscard]] Result<int64_t> ParseIntField(std::string_view text);
// 64-bit floating-point number in decimal or exponent form (also "NaN", "Inf" and their signed forms).
[[nodiscard]] Result<double> ParseFloatField(std::string_view text);

}  // namespace zavo::collector::sysstats
