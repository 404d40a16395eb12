// Reading sysfs attribute files the way the hardware collectors need them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

// Attribute files are read as their first 128 bytes.
inline constexpr size_t kSysAttrBytes = 128;

// The last element of a path ("/sys/class/x/" gives "x").
[[nodiscard]] std::string_view BaseNameOf(std::string_view path);
// The path without its last element ("/a/b" gives "/a", "/a" gives "/", "a" gives ".").
[[nodiscard]] std::string_view DirNameOf(std::string_view path);

// The attribute's first 128 bytes with white space trimmed at both ends.
[[nodiscard]] Result<std::string> ReadSysAttr(FileSystem& fs, const std::string& path);

// An integer whose base follows its prefix: "0x" hexadecimal, "0o" or a leading "0" octal, "0b" binary,
// else decimal; an optional sign. Errors read `strconv.ParseInt: parsing "x": invalid syntax` (or
// `value out of range`).
[[nodiscard]] Result<int64_t> ParseIntAnyBase(std::string_view text);
[[nodiscard]] Result<uint64_t> ParseUintAnyBase(std::string_view text);

}  // namespace zavo::collector
