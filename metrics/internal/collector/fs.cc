/*
 * Implements file access over POSIX calls, with an optional directory prefix put before each path,
 * and builds pattern matching and a root-bound reader on top of it. Glob and RootReader go through
 * the FileSystem interface alone, so they work the same on real and prefixed trees. OpenRootReader
 * checks the root first and then hands out a reader that joins each relative path to it.
 */
#include "metrics/internal/collector/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>

#include "metrics/internal/collector/paths.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

// Shared by Stat and Lstat; is_symlink can be true only for Lstat, since stat follows links. mode
// keeps the file type bits beside the permissions.
FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.mode = st.st_mode;
  fi.size = static_cast<uint64_t>(st.st_size);
  return fi;
}

// Real files, optionally below a prefix directory. Error texts name the path as the caller gave it.
class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(std::string prefix) : prefix_(std::move(prefix)) {}

  // Reads to the end of the file or to max_bytes, whichever comes first; a longer file is cut
  // without an error. The size from stat is not consulted, as proc files commonly report 0.
  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override {
    const std::string real = Map(path);
    const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FailErrno(errno, "open", path);
    std::string out;
    char buf[8192];
    while (out.size() < max_bytes) {
      // With max_bytes 10000 and a full first read, the requests are 8192 and then 1808 bytes. The
      // loop condition keeps the subtraction from wrapping.
      const size_t want = std::min(sizeof buf, max_bytes - out.size());
      const ssize_t n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        // close may overwrite errno, so the read error is saved first.
        const int e = errno;
        ::close(fd);
        return FailErrno(e, "read", path);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    const std::string real = Map(path);
    DIR* dir = ::opendir(real.c_str());
    if (dir == nullptr) return FailErrno(errno, "open", path);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must start at 0.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return FailErrno(e, "readdirent", path);
    // The kernel's order is unspecified; sorting makes results repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(Map(path).c_str(), &st) != 0) return FailErrno(errno, "stat", path);
    return InfoOf(st);
  }

  // Describes a link itself, so a dangling link succeeds here but fails in Stat.
  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(Map(path).c_str(), &st) != 0) return FailErrno(errno, "lstat", path);
    return InfoOf(st);
  }

  Result<std::string> ReadLink(const std::string& path) override {
    char buf[4096];
    const ssize_t n = ::readlink(Map(path).c_str(), buf, sizeof buf);
    if (n < 0) return FailErrno(errno, "readlink", path);
    // readlink writes no terminating null, so the length must come from n. The target is returned
    // as stored, with no prefix added or removed.
    return std::string(buf, static_cast<size_t>(n));
  }

  Result<FsStats> StatFs(const std::string& path) override {
    struct statfs st {};
    if (::statfs(Map(path).c_str(), &st) != 0) return FailErrno(errno, "statfs", path);
    FsStats out;
    out.type = static_cast<int64_t>(st.f_type);
    out.read_only = (st.f_flags & ST_RDONLY) != 0;
    return out;
  }

 private:
  // With prefix "/tmp/x", both "/proc/stat" and "proc/stat" become "/tmp/x/proc/stat".
  std::string Map(const std::string& path) const {
    if (prefix_.empty()) return path;
    return prefix_ + (path.starts_with('/') ? "" : "/") + path;
  }
  const std::string prefix_;
};

// A backslash counts too, because such a segment needs fnmatch to resolve the escape.
bool HasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Checks that a pattern segment is well formed (every "[" closed, no trailing "\").
bool SegmentWellFormed(std::string_view seg) {
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '\\') {
      // Skips the escaped character, so "\[" opens no bracket.
      if (++i >= seg.size()) return false;
    } else if (seg[i] == '[') {
      size_t j = i + 1;
      if (j < seg.size() && (seg[j] == '^' || seg[j] == '!')) ++j;
      // A "]" directly after the opening is a literal member: "[]a]" is well formed, "[]" is not.
      if (j < seg.size() && seg[j] == ']') ++j;
      while (j < seg.size() && seg[j] != ']') ++j;
      if (j >= seg.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<FileSystem> RealFileSystem() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>("");
  return fs;
}

// "/data//" becomes "/data", while a lone "/" is kept.
std::shared_ptr<FileSystem> NewRootedFileSystem(std::string root) {
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return std::make_shared<PosixFileSystem>(std::move(root));
}

Result<std::vector<std::string>> Glob(FileSystem& fs, const std::string& pattern) {
  const std::string clean = CleanPath(pattern);
  std::vector<std::string_view> segments;
  for (auto seg : Split(clean, '/')) {
    if (!seg.empty()) segments.push_back(seg);
  }
  // The whole pattern is checked before any directory is read, so a malformed one fails even where
  // nothing would match.
  for (auto seg : segments) {
    if (!SegmentWellFormed(seg)) return Fail("syntax error in pattern");
  }
  std::vector<std::string> current{clean.starts_with('/') ? "/" : "."};
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string seg(segments[i]);
    const bool last = i + 1 == segments.size();
    std::vector<std::string> next;
    for (const auto& base : current) {
      auto join = [&](std::string_view name) {
        return base == "/"   ? "/" + std::string(name)
               : base == "." ? std::string(name)
                             : base + "/" + std::string(name);
      };
      if (!HasMeta(seg)) {
        const std::string p = join(seg);
        if (last) {
          // Lstat lets a dangling link count as a match. Earlier plain segments go unchecked,
          // since a missing one makes a later lookup fail.
          if (fs.Lstat(p)) next.push_back(p);
        } else {
          next.push_back(p);
        }
        continue;
      }
      auto names = fs.ReadDir(base);
      // A base that cannot be listed, such as a plain file, is dropped, so no match yields an
      // empty list and no error.
      if (!names) continue;
      for (const auto& n : *names) {
        // With flags 0 a star also matches names with a leading dot, unlike in a shell.
        if (::fnmatch(seg.c_str(), n.c_str(), 0) == 0) next.push_back(join(n));
      }
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  // Sorted listings do not ensure sorted paths: "a" precedes "a-b", yet "a-b/x" precedes "a/x".
  std::sort(current.begin(), current.end());
  return current;
}

std::string RootReader::Path(std::string_view rel) const { return JoinPaths({root_, rel}); }

Result<std::string> RootReader::ReadFile(std::string_view rel, size_t max_bytes) const {
  return fs_->ReadFile(Path(rel), max_bytes);
}

// Matches include the root, so passing one back to ReadFile would join the root again.
Result<std::vector<std::string>> RootReader::Glob(std::string_view rel_pattern) const {
  return collector::Glob(*fs_, Path(rel_pattern));
}

Result<RootReader> OpenRootReader(std::shared_ptr<FileSystem> fs, const std::string& root,
                                  bool check_fs_type) {
  auto info = fs->Stat(root);
  if (!info) return Fail(info.error().Wrap(fmt::format("could not read {}", Quote(root))));
  if (!info->is_dir) return Fail(fmt::format("mount point {} is not a directory", Quote(root)));
  if (check_fs_type) {
    // Only success matters here; the type itself is discarded.
    auto type = fs->FsType(root);
    if (!type) return Fail(type.error());
  }
  return RootReader(std::move(fs), root);
}

}  // namespace zavo::collector
