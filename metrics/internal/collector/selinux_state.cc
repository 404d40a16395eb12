#include "metrics/internal/collector/selinux_state.h"

#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {
namespace {

// Lines of a text without their newline characters.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Mount points in mountinfo escape blank, tab, newline and backslash as a backslash and three octal
// digits.
std::string UnescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> SelinuxConfigValue(std::string_view text, std::string_view key) {
  for (std::string_view line : Lines(text)) {
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq) != key) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

bool FilesystemsListSelinuxfs(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    const auto fields = Fields(line);
    if (!fields.empty() && fields.back() == "selinuxfs") return true;
  }
  return false;
}

std::vector<std::string> SelinuxfsMountPoints(std::string_view mountinfo) {
  // "36 35 98:0 /root /mnt rw,noatime master:1 - selinuxfs selinuxfs rw": the mount point is the fifth
  // field, the file-system type the first field after the lone "-".
  std::vector<std::string> out;
  for (std::string_view line : Lines(mountinfo)) {
    const auto fields = Fields(line);
    if (fields.size() < 5) continue;
    size_t sep = 5;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (sep + 1 >= fields.size()) continue;
    if (fields[sep + 1] != "selinuxfs") continue;
    out.push_back(UnescapeOctal(fields[4]));
  }
  return out;
}

}  // namespace sysstats
}  // namespace zavo::collector
