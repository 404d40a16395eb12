// The collectors' view of the operating system: the platform Env (platform/env/env.h) under the name
// FileSystem, and RootReader, a /proc or /sys root opened for one collector.
//
// Every read of /proc, /sys and the other roots goes through it, so tests run the collectors on fixture
// trees (NewRootedFileSystem maps every absolute path below a temporary directory) and can make a single
// path fail with any errno (collector/testing/fixture.h), which file modes cannot do for root.
// Errors carry the errno and name the operation and the path as the collector asked for it
// ("open /proc/stat: No such file or directory").
//
// Implementations are thread-safe: collectors of one gather, and overlapping gathers, read at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"

namespace zavo::collector {

// The collectors' name for the operating-system seam.
using FileSystem = zavo::Env;
using zavo::FileInfo;
using zavo::FsStats;
using zavo::Glob;
using zavo::kNoLimit;

// The machine's own files (DefaultEnv()).
[[nodiscard]] std::shared_ptr<FileSystem> RealFileSystem();
// The machine's files below `root` (NewRootedEnv), for fixture trees.
[[nodiscard]] std::shared_ptr<FileSystem> NewRootedFileSystem(std::string root);

// A /proc or /sys root opened for one collector: the root directory exists and is a directory (and, for
// /proc, its file-system type can be queried). Copyable; keeps the FileSystem alive.
class RootReader {
 public:
  RootReader(std::shared_ptr<FileSystem> fs, std::string root) : fs_(std::move(fs)), root_(std::move(root)) {}

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] FileSystem& fs() const { return *fs_; }
  [[nodiscard]] const std::shared_ptr<FileSystem>& fs_ptr() const { return fs_; }
  // The root joined with the relative name, cleaned ("devices/system/cpu" -> "/sys/devices/system/cpu").
  [[nodiscard]] std::string Path(std::string_view rel) const;
  [[nodiscard]] Result<std::string> ReadFile(std::string_view rel, size_t max_bytes = kNoLimit) const;
  // Matches of a pattern relative to the root, as full paths; within a gather, the gather's one listing
  // (gather_files.h), shared by every collector that asks for it.
  [[nodiscard]] Result<std::shared_ptr<const std::vector<std::string>>> Glob(
      std::string_view rel_pattern) const;

 private:
  std::shared_ptr<FileSystem> fs_;
  std::string root_;
};

// Opens a reader at the root. Errors: "could not read %q: %w" when the root cannot be examined,
// "mount point %q is not a directory", and (check_fs_type) the system's error of the type query. Within
// a gather the root is examined once, for every collector that opens it (gather_files.h).
[[nodiscard]] Result<RootReader> OpenRootReader(std::shared_ptr<FileSystem> fs, const std::string& root,
                                                bool check_fs_type);

}  // namespace zavo::collector
