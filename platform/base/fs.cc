/*
 * Reads and replaces whole files, opens paths component by component below a directory, makes
 * directories, and joins and cleans path text. The functions that touch the file system report
 * failures as errors carrying errno, except FileExists, which just answers no. Where cleanup
 * follows a failed call, errno is saved first. CleanPath and JoinPaths work on text alone and
 * share IsClean as a quick test that spares most paths the splitting.
 */
#include "platform/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/base/text.h"
#include "platform/base/unique_fd.h"

namespace zavo {

// What out already holds counts towards max_bytes: with 10 bytes in it and a limit of 16, at most
// 6 are read. When a read fails, the bytes appended before it stay in out.
Status ReadAppend(int fd, size_t max_bytes, const std::string& path, std::string& out) {
  char buf[16384];
  while (out.size() < max_bytes) {
    const size_t want = std::min(sizeof buf, max_bytes - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "read", path);
    }
    // A read shorter than asked for is not the end; only 0 is, so the loop goes on after partial
    // reads.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return kOk;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FailErrno(errno, "open", path);
  std::string out;
  auto read = ReadAppend(fd.get(), std::numeric_limits<size_t>::max(), path, out);
  if (!read) return std::unexpected(read.error());
  return out;
}

// Data goes to the temporary first, so readers of path see the old content or the complete new
// one. The order matters: mode, data, fsync and close all come before the rename that makes the
// file visible, and a failure on the way removes the temporary and leaves path as it was.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // The pid keeps two processes writing the same path from sharing a temporary. O_TRUNC empties
  // one left behind under the same name.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return FailErrno(errno, "open", tmp);
  // The umask can take bits from the mode given to open, and a file that exists already keeps its
  // own mode; fchmod sets the exact bits in both cases.
  if (::fchmod(fd.get(), mode) != 0) {
    // Closing and unlinking can overwrite errno, so the cause is kept before either runs.
    const int e = errno;
    fd.Reset();
    ::unlink(tmp.c_str());
    return FailErrno(e, "chmod", tmp);
  }
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      fd.Reset();
      ::unlink(tmp.c_str());
      return FailErrno(e, "write", tmp);
    }
    off += static_cast<size_t>(n);
  }
  // Without the fsync a crash after the rename could leave the new name on data that never reached
  // the disk. A failed close counts as a failed write too.
  if (::fsync(fd.get()) != 0 || !fd.Close()) {
    const int e = errno;
    fd.Reset();
    ::unlink(tmp.c_str());
    return FailErrno(e, "sync", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return FailErrno(e, "rename", path);
  }
  return kOk;
}

namespace {
// The path below base as errors show it.
std::string Shown(const std::string& base, std::string_view path) {
  if (base.empty()) return path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (path.starts_with('/') || base.ends_with('/')) return base + std::string(path);
  return base + "/" + std::string(path);
}

// The error of an openat with O_NOFOLLOW of name in dir that failed with e: a link there is refused
// (ELOOP, or ENOTDIR where O_DIRECTORY was asked for).
Error OpenError(int e, int dir, const std::string& name, const std::string& shown) {
  struct stat st{};
  // ENOTDIR also arises when the name is a regular file, so the entry itself is looked at, without
  // following it, before the failure is called a refused link.
  if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Error(kErrLinkRefused).Wrap("open " + shown);
  }
  return Error::FromErrno(e, "open", shown);
}
}  // namespace

Result<UniqueFd> OpenBeneath(const std::string& base, std::string_view path, int flags, unsigned mode,
                             std::optional<unsigned> make_dirs) {
  const std::string shown = Shown(base, path);
  // The whole path is checked before anything is opened or made, so a ".." near the end leaves no
  // directories behind. A leading "/" yields an empty part and is skipped, which keeps "/etc/x"
  // below base.
  std::vector<std::string> parts;
  for (const std::string_view part : Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(fmt::format("open {}: a \"..\" element leaves the directory", shown));
    parts.emplace_back(part);
  }
  UniqueFd dir(::open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return FailErrno(errno, "open", shown);
  // No components remain, as for "" or ".": the result is base itself, opened read-only, and only
  // a caller asking for a directory gets it.
  if (parts.empty()) {
    if ((flags & O_DIRECTORY) == 0) return FailErrno(EISDIR, "open", shown);
    return dir;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && make_dirs) {
      // EEXIST is accepted because another process may have made the entry in the meantime. The
      // second open then judges what is there, and a link is still refused.
      if (::mkdirat(dir.get(), name, *make_dirs) != 0 && errno != EEXIST)
        return FailErrno(errno, "mkdir", shown);
      next.Reset(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) return Fail(OpenError(errno, dir.get(), parts[i], shown));
    // The next lookup starts from this open descriptor and not from a path string, so replacing a
    // directory already passed with a link cannot redirect it.
    dir = std::move(next);
  }
  const std::string& last = parts.back();
  UniqueFd fd(::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  // Here only a wanted directory is made; whether a missing file is created is left to O_CREAT in
  // flags.
  if (!fd.valid() && errno == ENOENT && make_dirs && (flags & O_DIRECTORY) != 0) {
    if (::mkdirat(dir.get(), last.c_str(), *make_dirs) != 0 && errno != EEXIST) {
      return FailErrno(errno, "mkdir", shown);
    }
    fd.Reset(::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  }
  if (!fd.valid()) return Fail(OpenError(errno, dir.get(), last, shown));
  return fd;
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  // stat follows links, so a link to a file counts and a dangling one does not. Any other failure,
  // such as a parent that may not be searched, also reads as false.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return kOk;
  // Mostly the directory is there already: one look instead of a mkdir for every part of the path.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kOk;
  std::string cur;
  size_t i = 0;
  // Makes each prefix in turn: "/a/b" gives "" (skipped), "/a" and "/a/b".
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    cur = path.substr(0, end);
    if (!cur.empty()) {
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return FailErrno(errno, "mkdir", cur);
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  // EEXIST above also covers a plain file of that name, so the end result is checked to be a
  // directory.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return FailErrno(errno, "mkdir", path);
  if (!S_ISDIR(st.st_mode)) return FailErrno(ENOTDIR, "mkdir", path);
  return kOk;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // At most one slash goes from each side and nothing else is cleaned. "/" and "x" still give
  // "/x", since the separator is added back.
  if (out.back() == '/') out.pop_back();
  if (b.front() == '/') b.remove_prefix(1);
  out += '/';
  out += b;
  return out;
}

namespace {

// Whether CleanPath gives the path back as it is: no empty, "." or ".." segment and no slash at the end
// (but "/" itself), as almost every path the programs join is.
bool IsClean(std::string_view path) {
  const size_t n = path.size();
  if (n == 0) return false;
  const char* const s = path.data();
  if (n == 1) return s[0] != '.';  // "/" and a one-letter name
  if (s[n - 1] == '/') return false;
  // Each segment starts at the front (past a leading "/") or after a slash, and the path does not end in
  // one: every start is within it. Only its first characters tell an empty, "." or ".." segment.
  for (size_t i = s[0] == '/' ? 1 : 0;;) {
    if (s[i] == '/') return false;
    if (s[i] == '.') {
      if (i + 1 == n || s[i + 1] == '/') return false;
      // The third character decides: "..b" and "..." are ordinary names and pass.
      if (s[i + 1] == '.' && (i + 2 == n || s[i + 2] == '/')) return false;
    }
    const void* slash = std::memchr(s + i + 1, '/', n - i - 1);
    if (slash == nullptr) return true;
    i = static_cast<size_t>(static_cast<const char*>(slash) - s) + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (auto seg : Split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels a name but never another "..". In "a/../.." the first removes "a" and the
      // second is kept, giving ".."; in a rooted path it is dropped instead.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPaths(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (auto p : parts) {
    if (p.empty()) continue;
    // Parts keep their own slashes here: "/sys/" and "/class" become "/sys///class", which fails
    // IsClean and is reduced by CleanPath.
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  // CleanPath would turn "" into ".", so the empty case returns first.
  if (joined.empty()) return "";
  if (IsClean(joined)) return joined;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps one character, so "//" arrives here as "/"; without this test the text
  // after its slash would be empty.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace zavo
