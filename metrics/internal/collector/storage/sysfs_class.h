// Reading sysfs class attributes as the Fibre Channel, NVMe and tape collectors do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

// The attribute's first 128 bytes (one read), white space trimmed at both ends.
[[nodiscard]] Result<std::string> ReadSysfsText(FileSystem& fs, const std::string& path);
// An unsigned 64-bit number whose base follows its prefix: "0x" hexadecimal, "0o" or a leading 0 octal,
// "0b" binary, else decimal.
[[nodiscard]] Result<uint64_t> ParseUintAutoBase(std::string_view text);
// True when the error is itself a missing path (not a missing path wrapped inside another message).
[[nodiscard]] inline bool IsMissingItself(const Error& err) {
  return err.cause() == nullptr && err.kind() == ErrorKind::kNotExist;
}
// "failed to read file <path quoted>: <cause>".
[[nodiscard]] inline Error ReadFileError(const std::string& path, const Error& cause) {
  return cause.Wrap("failed to read file " + Quote(path));
}

}  // namespace zavo::collector::storage
