// Reading the SELinux state of the machine: whether SELinux is enabled, the modes it is configured for
// and runs in.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/fs.h"
#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

// The value of `key` in the text of an SELinux configuration file: lines are trimmed of white space,
// empty lines and lines starting with '#' or ';' are skipped, other lines are split at their first '='
// and the part before it must equal the key exactly; double quotes around the value are removed.
// The first matching line counts. Absent when no line matches.
[[nodiscard]] std::optional<std::string> SelinuxConfigValue(std::string_view text, std::string_view key);

// True when the text of /proc/filesystems lists selinuxfs.
[[nodiscard]] bool FilesystemsListSelinuxfs(std::string_view text);

// The mount points of every selinuxfs mount in the text of a mountinfo file, in file order, with the
// kernel's octal escapes (\040 for a blank, ...) decoded.
[[nodiscard]] std::vector<std::string> SelinuxfsMountPoints(std::string_view mountinfo);

}  // namespace sysstats

// The SELinux state of this machine, read through a FileSystem at the fixed paths /sys/fs/selinux,
// /proc/filesystems, /proc/self/mountinfo, /proc/self/attr/current and /etc/selinux/config (a rooted
// FileSystem moves them all below a fixture tree).
//
// Whether SELinux is enabled, and where its file system is mounted, is decided on the first question and
// remembered for the life of the object: SELinux cannot be switched on or off without a reboot. The
// configuration file and the enforce file are read on every question.
//
// Thread-safe: the remembered state has its own lock.
class SelinuxState {
 public:
  explicit SelinuxState(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}

  // True when a writable selinuxfs is mounted (at /sys/fs/selinux, else the first writable one listed in
  // the mount table when /proc/filesystems lists selinuxfs) and this process's security label is not
  // "kernel".
  [[nodiscard]] bool Enabled();
  // The value of a key of /etc/selinux/config; absent when the file cannot be read or has no such key.
  [[nodiscard]] std::optional<std::string> ConfigValue(std::string_view key);
  // The content of "enforce" in the SELinux file system as a number (1 enforcing, 0 permissive); -1 when
  // SELinux is not enabled or the file cannot be read or parsed.
  [[nodiscard]] int EnforceMode();

  // Forgets the remembered state, so the next question decides it anew. For tests.
  void Reset();

 private:
  // The mount point of a writable selinuxfs, or empty.
  std::string FindMount();
  bool IsWritableSelinuxfs(const std::string& path);

  const std::shared_ptr<FileSystem> fs_;

  std::mutex mu_;
  bool decided_ = false;  // guarded by mu_
  bool enabled_ = false;  // guarded by mu_
  std::string mount_;     // guarded by mu_
};

}  // namespace zavo::collector
