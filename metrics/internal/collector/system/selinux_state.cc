/*
 * Finds a writable selinuxfs mount, decides from it and the process's own label whether SELinux is
 * active, and reads the configured and current modes. Enabled searches once and keeps its answer
 * and the mount under mu_ until Reset. EnforceMode needs that mount and gives -1 until Enabled has
 * stored one, while ConfigValue reads its file on each call and uses no stored state.
 */
#include "metrics/internal/collector/system/selinux_state.h"

#include <charconv>

#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {
namespace {

// Lines of a text without their newline characters.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into text, which must outlive them.
  std::vector<std::string_view> out;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) out.push_back(line);
  return out;
}

// Mount points in mountinfo escape blank, tab, newline and backslash as a backslash and three octal
// digits.
std::string UnescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // "\040" becomes (0 << 6) | (4 << 3) | 0 = 32, a blank. A backslash without three octal digits
    // after it is kept as it stands.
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

// The first matching line wins. The name must reach right up to the "=", and outer double quotes
// are dropped, so SELINUX="enforcing" gives enforcing. A key with nothing after "=" gives an empty
// string, not nullopt.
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
    // The name is the last field because "nodev" may stand before it.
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
    // The number of optional fields varies, so the "-" has to be searched for. In the example it
    // is at index 7 and the type at index 8.
    size_t sep = 5;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    // Covers both a line without "-" and one that ends with it.
    if (sep + 1 >= fields.size()) continue;
    if (fields[sep + 1] != "selinuxfs") continue;
    out.push_back(UnescapeOctal(fields[4]));
  }
  return out;
}

}  // namespace sysstats
}  // namespace zavo::collector

namespace zavo::collector {
namespace {

constexpr int64_t kSelinuxMagic = 0xf97cff8c;
constexpr std::string_view kSelinuxDefaultMount = "/sys/fs/selinux";

}  // namespace

// A failed StatFs, another file-system type and a read-only mount all count as no.
bool SelinuxState::IsWritableSelinuxfs(const std::string& path) {
  auto st = fs_->StatFs(path);
  return st && st->type == kSelinuxMagic && !st->read_only;
}

std::string SelinuxState::FindMount() {
  std::string def(kSelinuxDefaultMount);
  // Trying the usual place first spares reading the two proc files. An empty result means that no
  // usable mount was found.
  if (IsWritableSelinuxfs(def)) return def;
  auto filesystems = fs_->ReadFile("/proc/filesystems");
  if (!filesystems || !sysstats::FilesystemsListSelinuxfs(*filesystems)) return {};
  auto mountinfo = fs_->ReadFile("/proc/self/mountinfo");
  if (!mountinfo) return {};
  for (const auto& mount : sysstats::SelinuxfsMountPoints(*mountinfo))
    if (IsWritableSelinuxfs(mount)) return mount;
  return {};
}

bool SelinuxState::Enabled() {
  std::lock_guard lock(mu_);
  if (decided_) return enabled_;
  // Set before the search, so a search that finds nothing is remembered too. The lock is held
  // throughout, so simultaneous first callers wait for one search.
  decided_ = true;
  mount_ = FindMount();
  if (!mount_.empty()) {
    // A label that cannot be read is no label, which is not "kernel": the writable selinuxfs already
    // shows that SELinux is active.
    std::string label;
    if (auto current = fs_->ReadFile("/proc/self/attr/current")) label = *current;
    // Trailing NULs, newlines and blanks would make the comparison with "kernel" fail.
    while (!label.empty() && (label.back() == '\0' || label.back() == '\n' || label.back() == ' '))
      label.pop_back();
    enabled_ = label != "kernel";
  }
  // EnforceMode takes a non-empty mount as a sign that SELinux is active.
  if (!enabled_) mount_.clear();
  return enabled_;
}

std::optional<std::string> SelinuxState::ConfigValue(std::string_view key) {
  auto text = fs_->ReadFile("/etc/selinux/config");
  if (!text) return std::nullopt;
  return sysstats::SelinuxConfigValue(*text, key);
}

int SelinuxState::EnforceMode() {
  std::string mount;
  {
    // The path is copied so that the file is read without holding the lock.
    std::lock_guard lock(mu_);
    mount = mount_;
  }
  if (mount.empty()) return -1;
  auto text = fs_->ReadFile(mount + "/enforce");
  if (!text) return -1;
  const std::string_view trimmed = TrimSpace(*text);
  int value = 0;
  const auto [p, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // The whole text must be one integer: "1" gives 1, while "1x" gives -1.
  if (trimmed.empty() || ec != std::errc() || p != trimmed.data() + trimmed.size()) return -1;
  return value;
}

// The next Enabled call searches again.
void SelinuxState::Reset() {
  std::lock_guard lock(mu_);
  decided_ = false;
  enabled_ = false;
  mount_.clear();
}

}  // namespace zavo::collector
