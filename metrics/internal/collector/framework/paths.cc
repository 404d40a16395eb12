/*
 * Supplies the configured root directories, builds and strips paths against them, and parses
 * unsigned numbers read from files. Each root is looked up in the default settings on its first
 * use and the same reference is returned afterwards.
 */
#include "metrics/internal/collector/framework/paths.h"

#include <fmt/format.h>

#include "metrics/internal/collector/framework/settings.h"
#include "platform/base/text.h"

namespace zavo::collector {

const std::string& ProcRoot() {
  static const std::string& v = Settings::Default().Text("path.procfs");
  return v;
}
const std::string& SysRoot() {
  static const std::string& v = Settings::Default().Text("path.sysfs");
  return v;
}
const std::string& RootfsRoot() {
  static const std::string& v = Settings::Default().Text("path.rootfs");
  return v;
}
const std::string& UdevDataRoot() {
  static const std::string& v = Settings::Default().Text("path.udev.data");
  return v;
}

std::string rootfsFilePath(std::string_view name) { return JoinPaths({RootfsRoot(), name}); }
std::string udevDataFilePath(std::string_view name) { return JoinPaths({UdevDataRoot(), name}); }

std::string StripRootPrefix(std::string_view rootfs, std::string_view path) {
  // Returned early because removing "/" would turn "/home" into "home".
  if (rootfs == "/") return std::string(path);
  // With rootfs "/host", "/host/home" becomes "/home", and "/host" itself becomes empty, then "/".
  if (path.starts_with(rootfs)) path.remove_prefix(rootfs.size());
  if (path.empty()) return "/";
  return std::string(path);
}

std::string rootfsStripPrefix(std::string_view path) { return StripRootPrefix(RootfsRoot(), path); }

Result<uint64_t> ParseUintText(std::string_view text) {
  const auto invalid = [&] { return Fail(fmt::format("parsing {}: invalid syntax", Quote(text))); };
  if (text.empty()) return invalid();
  uint64_t v = 0;
  bool overflow = false;
  // Nineteen digits always fit; only a longer number is checked digit by digit.
  const bool mayOverflow = text.size() > 19;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: at v = 1844674407370955161 a next digit 5 still fits, while 6
    // overflows. The loop goes on after an overflow, so a later non-digit is still reported as
    // invalid syntax; the wrapped v is never returned.
    if (mayOverflow && v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  return v;
}

Result<uint64_t> readUintFromFile(FileSystem& fs, const std::string& path) {
  auto data = fs.ReadFile(path);
  if (!data) return Fail(data.error());
  // Trimmed first, since the parser rejects even the newline that usually ends such files.
  return ParseUintText(TrimSpace(*data));
}

}  // namespace zavo::collector
