// Number parsing for the kernel-statistics parsers: whole-field parses that fail with a text naming the
// field, so a malformed /proc line is reported rather than read as a wrong number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::collector::sysstats {

// How much of the kernel's stat file (proc "stat") its two readers, the cpu and the stat collector, take.
// They share one read per gather, so both read it with this limit. The file is a few kilobytes even on
// large machines.
inline constexpr size_t kProcStatReadLimit = size_t{16} << 20;

namespace internal {
[[nodiscard]] Result<uint64_t> ParseUintFieldInFull(std::string_view text);
}  // namespace internal

// Decimal unsigned 64-bit integer: digits only, no sign, no prefix. Errors read
// `parsing "x": invalid syntax` or `parsing "x": value out of range`.
[[nodiscard]] inline Result<uint64_t> ParseUintField(std::string_view text) {
  // The kernel's counters, up to 19 digits (always in range), are read here; anything else there.
  if (text.empty() || text.size() > 19) return internal::ParseUintFieldInFull(text);
  uint64_t v = 0;
  for (const char c : text) {
    const unsigned d = static_cast<unsigned char>(c) - unsigned{'0'};
    if (d > 9) return internal::ParseUintFieldInFull(text);
    v = v * 10 + d;
  }
  return v;
}
// Decimal signed 64-bit integer with an optional sign.
[[nodiscard]] Result<int64_t> ParseIntField(std::string_view text);
// 64-bit floating-point number as ParseDouble reads it (decimal or exponent form, "NaN", "Inf" and its
// signed forms).
[[nodiscard]] Result<double> ParseFloatField(std::string_view text);

// For the long lines of counters in proc "stat" ("intr", "softirq": hundreds of numbers): when line is
// key followed by at least one counter and holds nothing else than white space and runs of at most 19
// decimal digits (numbers that every field parse here accepts), the first counter; otherwise nullopt, and
// the caller reads the line field by field, which names what is wrong with it.
[[nodiscard]] std::optional<uint64_t> PlainCounterLine(std::string_view line, std::string_view key);

}  // namespace zavo::collector::sysstats
