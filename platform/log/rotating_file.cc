#include "platform/log/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base/unique_fd.h"

namespace zavo::log {

namespace {

constexpr char kGzSuffix[] = ".gz";
constexpr char kTimeLayoutExample[] = "2006-01-02T15-04-05.000";

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtOf(const std::string& base) {
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Parses "YYYY-MM-DDThh-mm-ss.mmm" as local time.
std::optional<std::chrono::system_clock::time_point> ParseBackupTime(std::string_view text) {
  if (text.size() != sizeof(kTimeLayoutExample) - 1) return std::nullopt;
  int y, mo, d, h, mi, s, ms;
  char tail;
  const std::string t(text);
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail) != 7)
    return std::nullopt;
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  const time_t secs = mktime(&tm);
  if (secs == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

// The log's directory may be one that other users can write: every name in it is reached through a
// descriptor of the directory, never through a link, and only files this process could have made are
// written, compressed or counted (a regular file of its own user, with no other name).
UniqueFd OpenDir(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool IsOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

bool IsOwnEntry(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnFile(st);
}

// Opens name in dir without following a link or blocking on a pipe; the descriptor only when it is a
// file of this process's own (errno EPERM for an entry of another kind or owner).
UniqueFd OpenOwn(int dir, const std::string& name, int flags) {
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!IsOwnFile(st)) {
    errno = EPERM;
    return UniqueFd();
  }
  return fd;
}

// Compresses src into dst (same mode as src, a new file) and removes src; on failure removes dst and
// keeps src.
void CompressFile(int dir, const std::string& src, const std::string& dst) {
  const UniqueFd in = OpenOwn(dir, src, O_RDONLY);
  if (!in.valid()) return;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return;
  UniqueFd out(
      ::openat(dir, dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return;
  gzFile gz = gzdopen(out.get(), "wb");
  if (gz == nullptr) {
    out.Reset();
    ::unlinkat(dir, dst.c_str(), 0);
    return;
  }
  (void)out.Release();  // gzclose closes it
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlinkat(dir, dst.c_str(), 0);
    return;
  }
  ::unlinkat(dir, src.c_str(), 0);
}

}  // namespace

RotatingFile::RotatingFile(LogFileOptions options)
    : options_([&] {
        if (!options.clock) options.clock = SystemClock();
        return std::move(options);
      }()),
      max_bytes_(options_.max_size_mb * 1024 * 1024),
      dir_(DirOf(options_.path)),
      base_(BaseOf(options_.path)),
      prefix_([this] {
        const std::string base = BaseOf(options_.path);
        return base.substr(0, base.size() - ExtOf(base).size()) + "-";
      }()),
      ext_(ExtOf(BaseOf(options_.path))) {}

RotatingFile::~RotatingFile() { Close(); }

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  std::string dir = dir_ == "." && options_.path.find('/') == std::string::npos ? std::string() : dir_;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + BackupBase(t);
}

std::string RotatingFile::BackupBase(std::chrono::system_clock::time_point t) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm{};
  localtime_r(&secs, &tm);
  const std::string stamp = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return prefix_ + stamp + ext_;
}

bool RotatingFile::Write(std::string_view line) { return Append(line).has_value(); }

Status RotatingFile::Append(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("log file " + options_.path + " is closed");
  const auto len = static_cast<int64_t>(data.size());
  if (len > max_bytes_)
    return Fail(fmt::format("write length {} exceeds maximum file size {}", len, max_bytes_));
  if (!fd_.valid()) {
    if (auto st = OpenLocked(data.size()); !st) return st;
  } else if (size_ + len > max_bytes_) {
    if (auto st = RotateLocked(); !st) return st;
  }
  if (!WriteAll(fd_.get(), data)) return FailErrno(errno, "write", options_.path);
  size_ += len;
  return kOk;
}

Status RotatingFile::Rotate() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("log file " + options_.path + " is closed");
  return RotateLocked();
}

Status RotatingFile::OpenLocked(size_t write_len) {
  // Rotated files left from an earlier run are compressed and trimmed too.
  RequestMillLocked();
  const UniqueFd dir = OpenDir(dir_);
  if (!dir.valid()) return FailErrno(errno, "open", dir_);
  // An entry under the log's name that is not a file of its own (a link, a pipe, another user's file,
  // a second name of some other file) is never written: it is moved aside like a full log.
  UniqueFd fd = OpenOwn(dir.get(), base_, O_WRONLY | O_APPEND);
  if (!fd.valid()) return RotateLocked(dir.get());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return FailErrno(errno, "stat", options_.path);
  if (st.st_size + static_cast<int64_t>(write_len) >= max_bytes_) return RotateLocked(dir.get());
  fd_ = std::move(fd);
  size_ = st.st_size;
  return kOk;
}

Status RotatingFile::RotateLocked() {
  const UniqueFd dir = OpenDir(dir_);
  if (!dir.valid()) return FailErrno(errno, "open", dir_);
  return RotateLocked(dir.get());
}

Status RotatingFile::RotateLocked(int dir) {
  CloseFileLocked();
  struct stat st{};
  if (::fstatat(dir, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Two rotations in the same millisecond (or under a clock that stands still) must not overwrite
    // the earlier rotated file or its compressed copy: move on by a millisecond until the name is free.
    auto when = options_.clock();
    std::string backup = BackupBase(when);
    struct stat taken{};
    for (int i = 0;
         i < 100000 && (::fstatat(dir, backup.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 ||
                        ::fstatat(dir, (backup + kGzSuffix).c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0);
         ++i) {
      when += std::chrono::milliseconds(1);
      backup = BackupBase(when);
    }
    if (::renameat(dir, base_.c_str(), dir, backup.c_str()) != 0)
      return FailErrno(errno, "rename", options_.path);
    RequestMillLocked();
  } else if (errno != ENOENT) {
    return FailErrno(errno, "stat", options_.path);
  }
  // Always a new file: whatever another user puts under the name in the meantime makes this fail (the
  // next write moves it aside) rather than be written.
  UniqueFd fd(::openat(dir, base_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                       options_.mode));
  if (!fd.valid()) return FailErrno(errno, "open", options_.path);
  fd_ = std::move(fd);
  size_ = 0;
  return kOk;
}

void RotatingFile::CloseFileLocked() {
  fd_.Reset();
  size_ = 0;
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(mu_);
  const uint64_t target = requested_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

void RotatingFile::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    CloseFileLocked();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void RotatingFile::RequestMillLocked() {
  ++requested_;
  // A running worker takes the request when it finishes the run in hand.
  if (working_) return;
  // The last worker has left mu_ for good: joining it waits only for its thread to finish returning.
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = std::thread([this] { Worker(); });
    working_ = true;
  } catch (const std::system_error&) {
    // No thread for it: the rotated files stay as they are, and the log goes on.
    done_ = requested_;
    cv_.notify_all();
  }
}

void RotatingFile::Worker() {
  std::unique_lock lock(mu_);
  while (done_ < requested_) {
    const uint64_t target = requested_;
    lock.unlock();
    try {
      Mill();
    } catch (...) {
      // A failed clean-up only leaves files behind; the log goes on.
    }
    lock.lock();
    done_ = target;
    cv_.notify_all();
  }
  // Nothing more to do: the next request starts a worker again.
  working_ = false;
}

void RotatingFile::Mill() {
  struct Backup {
    std::string name;
    std::chrono::system_clock::time_point time;
    bool compressed;
  };
  std::vector<Backup> files;
  const UniqueFd dir = OpenDir(dir_);
  if (!dir.valid()) return;
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix_.size() || name.compare(0, prefix_.size(), prefix_) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix_.size());
    bool compressed = false;
    if (EndsWith(rest, std::string(ext_) + kGzSuffix)) {
      compressed = true;
      rest.remove_suffix(ext_.size() + sizeof(kGzSuffix) - 1);
    } else if (EndsWith(rest, ext_)) {
      rest.remove_suffix(ext_.size());
    } else {
      continue;
    }
    const auto t = ParseBackupTime(rest);
    if (!t) continue;
    // Names another user planted are neither compressed nor counted.
    if (!IsOwnEntry(dir.get(), name)) continue;
    files.push_back({name, *t, compressed});
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> remove;
  if (options_.max_count > 0) {
    // A rotated file and its compressed copy count as one.
    std::vector<std::string> seen;
    std::vector<Backup> kept;
    for (const auto& f : files) {
      const std::string key = f.compressed ? f.name.substr(0, f.name.size() - 3) : f.name;
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
      if (static_cast<int64_t>(seen.size()) > options_.max_count)
        remove.push_back(f.name);
      else
        kept.push_back(f);
    }
    files = std::move(kept);
  }
  if (options_.max_age_days > 0) {
    const auto cutoff = options_.clock() - std::chrono::hours(24) * options_.max_age_days;
    std::vector<Backup> kept;
    for (const auto& f : files) {
      if (f.time < cutoff)
        remove.push_back(f.name);
      else
        kept.push_back(f);
    }
    files = std::move(kept);
  }
  for (const auto& name : remove) ::unlinkat(dir.get(), name.c_str(), 0);
  if (!options_.compress) return;
  for (const auto& f : files) {
    if (f.compressed) continue;
    const std::string dst = f.name + kGzSuffix;
    struct stat st{};
    if (::fstatat(dir.get(), dst.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Already compressed (a crash between writing the copy and removing the original); a copy's name
      // that another user took leaves the rotated file as it is.
      if (IsOwnFile(st)) ::unlinkat(dir.get(), f.name.c_str(), 0);
      continue;
    }
    CompressFile(dir.get(), f.name, dst);
  }
}

}  // namespace zavo::log
