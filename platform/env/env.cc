#include "platform/env/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/process/runner.h"

namespace zavo {

Result<int64_t> Env::FsType(const std::string& path) {
  auto st = StatFs(path);
  if (!st) return std::unexpected(st.error());
  return st->type;
}

Result<std::optional<std::string>> Env::ReadFileIfExists(const std::string& path, size_t max_bytes) {
  auto data = ReadFile(path, max_bytes);
  if (data) return std::optional<std::string>(*std::move(data));
  if (data.error().kind() == ErrorKind::kNotExist) return std::nullopt;
  return std::unexpected(data.error());
}

Result<std::optional<FileInfo>> Env::StatIfExists(const std::string& path) {
  auto st = Stat(path);
  if (st) return std::optional<FileInfo>(*st);
  if (st.error().kind() == ErrorKind::kNotExist) return std::nullopt;
  return std::unexpected(st.error());
}

namespace {

class PathDir final : public Dir {
 public:
  PathDir(Env& env, std::string path) : env_(env), path_(std::move(path)) {}
  Result<std::string> ReadFile(std::string_view name, size_t max_bytes) override {
    return env_.ReadFile(JoinPaths({path_, name}), max_bytes);
  }

 private:
  Env& env_;
  const std::string path_;
};

}  // namespace

std::unique_ptr<Dir> NewPathDir(Env& env, std::string path) {
  return std::make_unique<PathDir>(env, std::move(path));
}

Result<std::unique_ptr<Dir>> Env::OpenDir(const std::string& path) {
  auto st = Stat(path);
  if (!st) return std::unexpected(st.error());
  return NewPathDir(*this, path);
}

bool Env::FileExists(const std::string& path) {
  if (path.empty()) return false;
  auto st = Stat(path);
  return st && !st->is_dir;
}

void Env::SleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

bool Env::SleepUnlessStopped(std::chrono::nanoseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The waiting ends either way: the predicate holds only once stop is requested.
  (void)cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.mode = st.st_mode;
  fi.size = static_cast<uint64_t>(st.st_size);
  return fi;
}

Result<std::string> ReadAndClose(UniqueFd fd, size_t max_bytes, const std::string& path) {
  std::string out;
  auto st = ReadAppend(fd.get(), max_bytes, path, out);
  fd.Reset();
  if (!st) return std::unexpected(st.error());
  return out;
}

// A directory descriptor opened with O_PATH: it needs no read permission on the directory, only the search
// permission that Stat needs, so opening fails where Stat fails.
class FdDir final : public Dir {
 public:
  FdDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  FdDir(const FdDir&) = delete;
  FdDir& operator=(const FdDir&) = delete;

  Result<std::string> ReadFile(std::string_view name, size_t max_bytes) override {
    const std::string n(name);
    UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return FailErrno(errno, "open", JoinPaths({path_, name}));
    std::string out;
    auto st = ReadAppend(fd.get(), max_bytes, path_, out);
    fd.Reset();
    // The error names the file, as a read by full path does; the path is joined only then.
    if (!st) return FailErrno(st.error().errnum(), "read", JoinPaths({path_, name}));
    return out;
  }

 private:
  const UniqueFd fd_;
  const std::string path_;
};

// Real files, optionally below a prefix directory. Error texts name the path as the caller gave it.
class PosixEnv final : public Env {
 public:
  PosixEnv(std::string prefix, std::shared_ptr<process::CommandRunner> runner)
      : prefix_(std::move(prefix)), runner_(std::move(runner)) {}

  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override {
    UniqueFd fd(::open(Map(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return FailErrno(errno, "open", path);
    return ReadAndClose(std::move(fd), max_bytes, path);
  }

  Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) override {
    // One open and a look at the descriptor, not a look at the path first: what is read is what was
    // examined, even when the path is replaced meanwhile. A FIFO or device is opened before it is refused,
    // but without waiting for a writer (O_NONBLOCK) and never as our terminal (O_NOCTTY); nothing is read
    // from it.
    UniqueFd fd(::open(Map(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
      const int e = errno;
      // A socket cannot be opened at all: it is refused as what it is, not by the open's error.
      struct stat st{};
      if (e == ENXIO && ::stat(Map(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return Fail(Error(ErrNotRegularFile).Wrap(fmt::format("open {}", path)));
      }
      return FailErrno(e, "open", path);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return FailErrno(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return Fail(Error(ErrNotRegularFile).Wrap(fmt::format("open {}", path)));
    std::string out;
    const size_t limit = max_bytes == kNoLimit ? kNoLimit : max_bytes + 1;
    auto read = ReadAppend(fd.get(), limit, path, out);
    fd.Reset();
    if (!read) return std::unexpected(read.error());
    if (out.size() > max_bytes) {
      return Fail(Error(ErrFileTooLarge).Wrap(fmt::format("read {} (limit {} bytes)", path, max_bytes)));
    }
    return out;
  }

  Result<std::vector<std::string>> ReadDir(const std::string& path) override {
    DIR* dir = ::opendir(Map(path).c_str());
    if (dir == nullptr) return FailErrno(errno, "open", path);
    // The names are gathered in one buffer and sorted as views: each string is made once, in its place.
    std::string all;
    std::vector<std::pair<size_t, size_t>> at;  // where each name starts in `all`, and its size
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      at.emplace_back(all.size(), n.size());
      all.append(n);
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return FailErrno(e, "readdirent", path);
    std::vector<std::string_view> sorted;
    sorted.reserve(at.size());
    for (const auto& [start, size] : at) sorted.emplace_back(all.data() + start, size);
    std::sort(sorted.begin(), sorted.end());
    return std::vector<std::string>(sorted.begin(), sorted.end());
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st{};
    if (::stat(Map(path).c_str(), &st) != 0) return FailErrno(errno, "stat", path);
    return InfoOf(st);
  }

  Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t max_bytes) override {
    UniqueFd fd(::open(Map(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return FailErrno(errno, "open", path);
    }
    auto data = ReadAndClose(std::move(fd), max_bytes, path);
    if (!data) return std::unexpected(data.error());
    return std::optional<std::string>(*std::move(data));
  }

  Result<std::optional<FileInfo>> StatIfExists(const std::string& path) override {
    struct stat st{};
    if (::stat(Map(path).c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return FailErrno(errno, "stat", path);
    }
    return std::optional<FileInfo>(InfoOf(st));
  }

  Result<std::unique_ptr<Dir>> OpenDir(const std::string& path) override {
    UniqueFd fd(::open(Map(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) return std::unique_ptr<Dir>(std::make_unique<FdDir>(std::move(fd), path));
    // Not a directory, or not there: Stat gives the error, or the reads by full path do.
    return Env::OpenDir(path);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st{};
    if (::lstat(Map(path).c_str(), &st) != 0) return FailErrno(errno, "lstat", path);
    return InfoOf(st);
  }

  Result<std::string> ReadLink(const std::string& path) override {
    char buf[4096];
    const ssize_t n = ::readlink(Map(path).c_str(), buf, sizeof buf);
    if (n < 0) return FailErrno(errno, "readlink", path);
    return std::string(buf, static_cast<size_t>(n));
  }

  Result<FsStats> StatFs(const std::string& path) override {
    struct statfs st{};
    if (::statfs(Map(path).c_str(), &st) != 0) return FailErrno(errno, "statfs", path);
    FsStats out;
    out.type = static_cast<int64_t>(st.f_type);
    out.read_only = (st.f_flags & ST_RDONLY) != 0;
    return out;
  }

  Status Unlink(const std::string& path) override {
    if (::unlink(Map(path).c_str()) != 0) return FailErrno(errno, "remove", path);
    return kOk;
  }

  process::CommandRunner& Runner() override { return *runner_; }

 private:
  // The path as the system is asked for it: the caller's own text when there is no prefix (no copy), else
  // the prefix joined in front.
  class MappedPath {
   public:
    explicit MappedPath(const char* text) : text_(text) {}
    explicit MappedPath(std::string&& joined) : joined_(std::move(joined)) {}
    MappedPath(const MappedPath&) = delete;
    MappedPath& operator=(const MappedPath&) = delete;
    [[nodiscard]] const char* c_str() const { return text_ != nullptr ? text_ : joined_.c_str(); }

   private:
    const char* text_ = nullptr;
    std::string joined_;
  };
  MappedPath Map(const std::string& path) const {
    if (prefix_.empty()) return MappedPath(path.c_str());
    return MappedPath(prefix_ + (path.starts_with('/') ? "" : "/") + path);
  }
  const std::string prefix_;
  const std::shared_ptr<process::CommandRunner> runner_;
};

// Where a pattern segment's first special character is (npos: none), one comparison per character.
size_t FirstMeta(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '*' || c == '?' || c == '[' || c == '\\') return i;
  }
  return std::string_view::npos;
}
bool HasMeta(std::string_view s) { return FirstMeta(s) != std::string_view::npos; }

// Checks that a pattern segment is well formed (every "[" closed, no trailing "\").
bool SegmentWellFormed(std::string_view seg) {
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '\\') {
      if (++i >= seg.size()) return false;
    } else if (seg[i] == '[') {
      size_t j = i + 1;
      if (j < seg.size() && (seg[j] == '^' || seg[j] == '!')) ++j;
      if (j < seg.size() && seg[j] == ']') ++j;
      while (j < seg.size() && seg[j] != ']') ++j;
      if (j >= seg.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<Env> DefaultEnv() {
  static const std::shared_ptr<Env> env = std::make_shared<PosixEnv>("", process::DefaultRunner());
  return env;
}

std::shared_ptr<Env> NewRootedEnv(std::string root, std::shared_ptr<process::CommandRunner> runner) {
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  if (!runner) runner = process::DefaultRunner();
  return std::make_shared<PosixEnv>(std::move(root), std::move(runner));
}

Result<std::vector<std::string>> Glob(Env& env, const std::string& pattern) {
  const std::string clean = CleanPath(pattern);
  // The segments as views of `clean`; most patterns have a handful.
  std::array<std::string_view, 16> few;
  std::vector<std::string_view> more;
  size_t n = 0;
  const auto add = [&](std::string_view seg) {
    if (n < few.size()) {
      few[n] = seg;
    } else {
      if (more.empty()) more.assign(few.begin(), few.end());
      more.push_back(seg);
    }
    ++n;
  };
  for (size_t start = 0; start <= clean.size();) {
    const size_t slash = std::min(clean.find('/', start), clean.size());
    if (slash > start) add(std::string_view(clean).substr(start, slash - start));
    start = slash + 1;
  }
  const std::string_view* const segments = more.empty() ? few.data() : more.data();
  for (size_t i = 0; i < n; ++i) {
    if (!SegmentWellFormed(segments[i])) return Fail("syntax error in pattern");
  }
  // base joined with name: "/" and "." as the shell writes them.
  const auto join = [](std::string_view base, std::string_view name) {
    std::string out;
    if (base == ".") {
      out.assign(name);
      return out;
    }
    const bool root = base == "/";
    out.reserve(base.size() + 1 + name.size());
    out.append(base);
    if (!root) out.push_back('/');
    out.append(name);
    return out;
  };
  // The plain segments before the first pattern (but the last segment) make one path, with no look.
  size_t first = 0;
  while (first + 1 < n && !HasMeta(segments[first])) ++first;
  std::string lead = clean.starts_with('/') ? "/" : ".";
  for (size_t i = 0; i < first; ++i) lead = join(lead, segments[i]);
  std::vector<std::string> current;
  current.push_back(std::move(lead));
  std::vector<std::string> next;
  std::string seg;  // the segment with its terminating NUL, for fnmatch
  for (size_t i = first; i < n; ++i) {
    seg.assign(segments[i]);
    const bool last = i + 1 == n;
    const size_t meta = FirstMeta(seg);
    // The segment's plain first characters must start a matching name: the others need no fnmatch.
    const std::string_view literal = std::string_view(seg).substr(0, meta);
    next.clear();
    for (const auto& base : current) {
      if (meta == std::string_view::npos) {
        std::string p = join(base, seg);
        if (!last || env.Lstat(p)) next.push_back(std::move(p));
        continue;
      }
      auto names = env.ReadDir(base);
      if (!names) continue;
      for (const auto& name : *names) {
        if (name.starts_with(literal) && ::fnmatch(seg.c_str(), name.c_str(), 0) == 0) {
          next.push_back(join(base, name));
        }
      }
    }
    current.swap(next);
    if (current.empty()) break;
  }
  // Names of one directory come sorted, and so do their paths: most patterns need no sorting here.
  if (!std::is_sorted(current.begin(), current.end())) std::sort(current.begin(), current.end());
  return current;
}

}  // namespace zavo
