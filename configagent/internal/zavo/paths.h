// Every fixed path of the configuration agent, built from one root ("" on the device, a temporary tree
// in tests). Target paths of configurations are placed below the same root.
#pragma once

#include <string>
#include <string_view>

namespace zavo::configagent {

struct Paths {
  std::string root;  // "" or a directory without a trailing "/"
  std::string environment = "/etc/environment";
  std::string sources = "/etc/apt/sources.list";
  std::string pins = "/etc/apt/preferences.d/zavo.pref";
  std::string apt_auth = "/etc/apt/auth.conf.d/zavo.conf";  // the credentials of the sources, 0600
  std::string containerd_dir = "/etc/containerd";
  std::string containerd_config = "/etc/containerd/config.toml";
  std::string store = "/var/lib/zavo-config/data.db";
  std::string backup_root = "/etc/zavo-config/backup/";
  std::string download_root = "/etc/zavo-config/download/";
  std::string temp_dir;  // temporary copies of rewritten files; TMPDIR or /tmp when empty

  // A fixed or configured absolute path on this system (the root in front).
  [[nodiscard]] std::string On(std::string_view path) const { return root + std::string(path); }
  // On(path) with every symbolic link in it followed, each link read as seen from the root (an absolute
  // link starts again at the root, ".." never climbs above it): the file that a write of path replaces.
  // A missing part ends the following; the rest is taken as written.
  [[nodiscard]] std::string Resolved(std::string_view path) const;
  // The directory for temporary copies.
  [[nodiscard]] std::string Temp() const;
};

}  // namespace zavo::configagent
