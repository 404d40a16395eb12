/*
 * Turns a sysfs attribute into trimmed text, and such text into an unsigned number whose prefix
 * selects the base.
 */
#include "metrics/internal/collector/storage/sysfs_class.h"

namespace zavo::collector::storage {

Result<std::string> ReadSysfsText(FileSystem& fs, const std::string& path) {
  auto t = fs.ReadFile(path, 128);
  if (!t) return std::unexpected(t.error());
  return std::string(TrimSpace(*t));
}

Result<uint64_t> ParseUintAutoBase(std::string_view text) {
  std::string_view s = text;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // A lone "0" is too short for this branch and stays decimal. A bare "0x" does come here, as
    // octal "x", and fails in ParseUint.
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return Fail("parsing " + Quote(text) + ": invalid syntax");
  auto v = ParseUint(s, base);
  if (!v) return Fail("parsing " + Quote(text) + ": invalid syntax");
  return *v;
}

}  // namespace zavo::collector::storage
