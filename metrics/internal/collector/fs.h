// The one way collectors reach the operating system's files.
//
// Every read of /proc, /sys and the other roots goes through a FileSystem, so tests run the collectors on
// fixture trees (NewRootedFileSystem maps every absolute path below a temporary directory) and can make a
// single path fail with any errno (collector/testing/fixture.h), which file modes cannot do for root.
// Errors carry the errno and name the operation and the path as the collector asked for it
// ("open /proc/stat: No such file or directory").
//
// Implementations are thread-safe: collectors of one gather, and overlapping gathers, read at the same time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace zavo::collector {

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from Lstat
  mode_t mode = 0;
  uint64_t size = 0;
};

struct FsStats {
  int64_t type = 0;        // f_type magic
  bool read_only = false;  // mounted read-only (ST_RDONLY in f_flags)
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The file's contents, or at most its first max_bytes bytes. Works for /proc and /sys files whose size
  // reads as 0.
  [[nodiscard]] virtual Result<std::string> ReadFile(const std::string& path,
                                                     size_t max_bytes = kNoLimit) = 0;
  // The names in a directory ("." and ".." left out), sorted.
  [[nodiscard]] virtual Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
  // Follows symbolic links.
  [[nodiscard]] virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Does not follow a final symbolic link.
  [[nodiscard]] virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // The type and mount state of the file system holding path (statfs).
  [[nodiscard]] virtual Result<FsStats> StatFs(const std::string& path) = 0;
  // The file-system type magic alone (statfs f_type).
  [[nodiscard]] Result<int64_t> FsType(const std::string& path) {
    auto st = StatFs(path);
    if (!st) return std::unexpected(st.error());
    return st->type;
  }
};

// The machine's own files.
[[nodiscard]] std::shared_ptr<FileSystem> RealFileSystem();
// The machine's files below `root`: the path "/proc/stat" is read from root + "/proc/stat"; errors and
// results name the path as asked ("/proc/stat"). For fixture trees.
[[nodiscard]] std::shared_ptr<FileSystem> NewRootedFileSystem(std::string root);

// Paths matching a shell pattern ("*", "?", "[...]" within one path segment), in lexical order; an absent
// directory on the way gives no matches. Fails only on a malformed pattern.
[[nodiscard]] Result<std::vector<std::string>> Glob(FileSystem& fs, const std::string& pattern);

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
  // Matches of a pattern relative to the root, as full paths.
  [[nodiscard]] Result<std::vector<std::string>> Glob(std::string_view rel_pattern) const;

 private:
  std::shared_ptr<FileSystem> fs_;
  std::string root_;
};

// Opens a reader at the root. Errors: "could not read %q: %w" when the root cannot be examined,
// "mount point %q is not a directory", and (check_fs_type) the system's error of the type query.
[[nodiscard]] Result<RootReader> OpenRootReader(std::shared_ptr<FileSystem> fs, const std::string& root,
                                                bool check_fs_type);

}  // namespace zavo::collector
