#include "upload/client/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/base/fs.h"
#include "platform/base/shared_library.h"
#include "platform/base/unique_fd.h"
#include "platform/base/utf8_locale.h"

namespace zavo::upload {
namespace {

constexpr size_t kCopyBuffer = 128 * 1024;

// libarchive is loaded when the first archive is written, not with the program: most runs never pack
// files, and libarchive brings libxml2, ICU and its compressors along, whose relocated data each process
// that maps them holds privately.
#define ZAVO_ARCHIVE_FUNCTIONS(F)                                             \
  F(write_new, archive_write_new)                                             \
  F(write_free, archive_write_free)                                           \
  F(write_add_filter_gzip, archive_write_add_filter_gzip)                     \
  F(write_set_format_pax_restricted, archive_write_set_format_pax_restricted) \
  F(write_set_bytes_in_last_block, archive_write_set_bytes_in_last_block)     \
  F(write_open_fd, archive_write_open_fd)                                     \
  F(write_header, archive_write_header)                                       \
  F(write_data, archive_write_data)                                           \
  F(write_finish_entry, archive_write_finish_entry)                           \
  F(write_close, archive_write_close)                                         \
  F(error_string, archive_error_string)                                       \
  F(entry_new, archive_entry_new)                                             \
  F(entry_free, archive_entry_free)                                           \
  F(entry_copy_stat, archive_entry_copy_stat)                                 \
  F(entry_set_pathname, archive_entry_set_pathname)                           \
  F(entry_set_uname, archive_entry_set_uname)                                 \
  F(entry_set_gname, archive_entry_set_gname)
struct ArchiveLibrary {
  ZAVO_LIBRARY_TABLE(ZAVO_ARCHIVE_FUNCTIONS)
};
#undef ZAVO_ARCHIVE_FUNCTIONS

// The soname is libarchive 3's, the version whose headers this is built with.
static_assert(ARCHIVE_VERSION_NUMBER >= 3000000 && ARCHIVE_VERSION_NUMBER < 4000000);

Result<ArchiveLibrary> LoadArchiveLibrary() {
  auto lib = SharedLibrary::Open("libarchive.so.13", "libarchive");
  if (!lib) return Fail(lib.error());
  ArchiveLibrary l;
  l.FindIn(*lib);
  if (Status found = lib->Found(); !found) return Fail(found.error());
  return l;  // the library stays loaded for the rest of the process
}

// The library, loaded by the first archive written.
const Result<ArchiveLibrary>& Libarchive() {
  static const Result<ArchiveLibrary> lib = LoadArchiveLibrary();
  return lib;
}

std::string Absolute(const std::string& path) {
  if (path.starts_with("/")) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Visits every entry below the directory, in byte order of the names, depth first; directories are
// entered (symbolic links to them are not) and not visited themselves. `visit` gets the entry's path
// and its name relative to the root.
Status Walk(const std::string& dir, const std::string& relative,
            const std::function<Status(const std::string& path, const std::string& rel)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return FailErrno(errno, "open", dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return FailErrno(err, "readdir", dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return FailErrno(errno, "lstat", path);
    if (S_ISDIR(st.st_mode)) {
      if (Status s = Walk(path, rel, visit); !s) return s;
    } else if (Status s = visit(path, rel); !s) {
      return s;
    }
  }
  return kOk;
}

// The owner's user or group name as the tar header carries it, looked up once per ID.
template <class Id, class Lookup>
std::string NameOf(Id id, Lookup lookup) {
  static std::mutex mu;
  static std::map<Id, std::string> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  return cache[id] = lookup(id);
}

std::string UserName(uid_t uid) {
  return NameOf(uid, [](uid_t id) {
    passwd pw{}, *out = nullptr;
    char buf[4096];
    return ::getpwuid_r(id, &pw, buf, sizeof buf, &out) == 0 && out != nullptr ? std::string(out->pw_name)
                                                                               : "";
  });
}

std::string GroupName(gid_t gid) {
  return NameOf(gid, [](gid_t id) {
    group gr{}, *out = nullptr;
    char buf[4096];
    return ::getgrgid_r(id, &gr, buf, sizeof buf, &out) == 0 && out != nullptr ? std::string(out->gr_name)
                                                                               : "";
  });
}

// The real path of what the descriptor opened (links resolved, whatever was renamed or swapped
// meanwhile); the real path of `path` when /proc cannot tell.
std::string RealPathOf(int fd, const std::string& path) {
  char buf[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

bool Below(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// The directory a walk packs and what may be packed from outside it.
struct Confinement {
  std::string real_root;
  const OutsideRule& outside;
};

class TarGzWriter {
 public:
  TarGzWriter(const ArchiveLibrary& lib, UniqueFd fd, std::string path, log::Logger& log)
      : lib_(lib),
        fd_(std::move(fd)),
        path_(std::move(path)),
        log_(log),
        a_(lib_.write_new()),
        buf_(kCopyBuffer) {}
  ~TarGzWriter() {
    if (a_ != nullptr) lib_.write_free(a_);
  }

  Status Open() {
    if (a_ == nullptr) return Fail("cannot create an archive writer");
    if (lib_.write_add_filter_gzip(a_) != ARCHIVE_OK ||
        lib_.write_set_format_pax_restricted(a_) != ARCHIVE_OK ||
        lib_.write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        lib_.write_open_fd(a_, fd_.get()) != ARCHIVE_OK) {
      return ArchiveError("open");
    }
    return kOk;
  }

  // Adds the file under the name; a directory adds nothing, nor does a file that is neither regular nor a
  // link to a regular file, nor one that lies outside the confinement and is not admitted by its rule.
  Status Add(const std::string& path, std::string name, const Confinement* confinement = nullptr) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return FailErrno(errno, "open", path);
    const int fd = file.get();
    struct stat st{};
    if (::fstat(fd, &st) != 0) return FailErrno(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return kOk;
    if (confinement != nullptr) {
      const std::string real = RealPathOf(fd, path);
      if (!Below(real, confinement->real_root) && !confinement->outside(real)) {
        log_.Warnf("{} left out of the archive: it leads to {}, outside the files permitted", path, real);
        return kOk;
      }
    }
    if (name.starts_with("/")) name.erase(0, 1);
    if (name.empty()) name = BaseName(path);

    std::unique_ptr<archive_entry, decltype(lib_.entry_free)> entry(lib_.entry_new(), lib_.entry_free);
    lib_.entry_copy_stat(entry.get(), &st);
    lib_.entry_set_pathname(entry.get(), name.c_str());
    lib_.entry_set_uname(entry.get(), UserName(st.st_uid).c_str());
    lib_.entry_set_gname(entry.get(), GroupName(st.st_gid).c_str());
    // A warning still writes the header: a name that is not UTF-8 goes in as the bytes it is, marked as
    // such in its extended header.
    if (const int rc = lib_.write_header(a_, entry.get()); rc == ARCHIVE_WARN) {
      const char* text = lib_.error_string(a_);
      log_.Warnf("{} archived under its name as it stands: {}", path,
                 text != nullptr ? text : "archive warning");
    } else if (rc != ARCHIVE_OK) {
      return ArchiveError("write header for " + name);
    }

    int64_t left = st.st_size;
    while (left > 0) {
      const ssize_t got = ::read(fd, buf_.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer)));
      if (got < 0) {
        if (errno == EINTR) continue;
        return FailErrno(errno, "read", path);
      }
      if (got == 0) {
        log_.Warnf("file {} shrank while it was archived: {} of {} bytes read, the rest is padded with zeros",
                   path, st.st_size - left, st.st_size);
        std::fill(buf_.begin(), buf_.end(), '\0');
        while (left > 0) {
          const size_t n = static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer));
          if (lib_.write_data(a_, buf_.data(), n) < 0) return ArchiveError("write " + name);
          left -= static_cast<int64_t>(n);
        }
        break;
      }
      if (lib_.write_data(a_, buf_.data(), static_cast<size_t>(got)) < 0)
        return ArchiveError("write " + name);
      left -= got;
    }
    if (lib_.write_finish_entry(a_) != ARCHIVE_OK) return ArchiveError("finish " + name);
    return kOk;
  }

  Status Close() {
    const int rc = lib_.write_close(a_);
    if (rc != ARCHIVE_OK) return ArchiveError("close");
    lib_.write_free(a_);
    a_ = nullptr;
    // No fsync: the archive is read back at once (from the page cache) and removed after its upload, so
    // waiting for the disk would only delay the transfer; a full disk fails the writes themselves.
    if (!fd_.Close()) return FailErrno(errno, "close", path_);
    return kOk;
  }

 private:
  Status ArchiveError(const std::string& what) {
    const char* text = lib_.error_string(a_);
    return Fail(fmt::format("{} {}: {}", what, path_, text != nullptr ? text : "archive error"));
  }

  // File names are the bytes they are, whatever locale the program runs in; first, so that it covers
  // the writer's whole life.
  const Utf8TextsOnThisThread utf8_;
  const ArchiveLibrary& lib_;
  UniqueFd fd_;
  const std::string path_;
  log::Logger& log_;
  archive* a_;
  std::vector<char> buf_;
};

Status AddPath(TarGzWriter& w, const std::string& given, const OutsideRule& outside) {
  const std::string path = Absolute(given);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return FailErrno(errno, "stat", path);
  if (!S_ISDIR(st.st_mode)) return w.Add(path, BaseName(path));
  std::string root = path;
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat lst{};
  if (::lstat(root.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return kOk;  // a link to a directory
  const std::string base = BaseName(root);
  std::optional<Confinement> confinement;
  if (outside) {
    char real[PATH_MAX];
    if (::realpath(root.c_str(), real) == nullptr) return FailErrno(errno, "realpath", root);
    confinement.emplace(Confinement{real, outside});
  }
  return Walk(root, "", [&](const std::string& entry, const std::string& rel) {
    struct stat est{};
    if (::stat(entry.c_str(), &est) != 0) return Status(FailErrno(errno, "stat", entry));
    if (S_ISDIR(est.st_mode)) return kOk;
    return w.Add(entry, base + "/" + rel, confinement ? &*confinement : nullptr);
  });
}

std::vector<std::string_view> Views(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

}  // namespace

Result<std::string> CreateTarGz(std::span<const std::string_view> paths, const std::string& temp_dir,
                                log::Logger& log, const OutsideRule& outside) {
  if (paths.empty()) return Fail("no input paths to archive");
  const Result<ArchiveLibrary>& lib = Libarchive();
  if (!lib) return Fail(lib.error());
  std::string name;
  UniqueFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    name = fmt::format("{}/zavo-upload-{}.tar.gz", temp_dir, ns + attempt);
    fd.Reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid() && (errno != EEXIST || attempt > 100)) return FailErrno(errno, "open", name);
  }
  auto result = [&]() -> Status {
    TarGzWriter w(*lib, std::move(fd), name, log);
    if (Status s = w.Open(); !s) return s;
    for (const std::string_view p : paths) {
      if (p.empty()) continue;
      if (Status s = AddPath(w, std::string(p), outside); !s) return s;
    }
    return w.Close();
  }();
  if (!result) {
    ::unlink(name.c_str());
    return Fail(result.error());
  }
  return name;
}

Result<int64_t> TotalInputSize(std::span<const std::string_view> paths) {
  int64_t total = 0;
  std::string p;
  for (const std::string_view named : paths) {
    if (named.empty()) continue;
    p = named;
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return FailErrno(errno, "stat", p);
    if (!S_ISDIR(st.st_mode)) {
      total += st.st_size;
      continue;
    }
    Status s = Walk(p, "", [&](const std::string& entry, const std::string&) {
      struct stat est{};
      if (::stat(entry.c_str(), &est) != 0) return Status(FailErrno(errno, "stat", entry));
      if (!S_ISDIR(est.st_mode)) total += est.st_size;
      return kOk;
    });
    if (!s) return Fail(s.error());
  }
  return total;
}

Result<std::string> CreateTarGz(const std::vector<std::string>& paths, const std::string& temp_dir,
                                log::Logger& log, const OutsideRule& outside) {
  return CreateTarGz(Views(paths), temp_dir, log, outside);
}

Result<int64_t> TotalInputSize(const std::vector<std::string>& paths) { return TotalInputSize(Views(paths)); }

Result<int64_t> FreeSpaceBytes(const std::string& dir) {
  struct statfs st{};
  if (::statfs(dir.c_str(), &st) != 0) return FailErrno(errno, "statfs", dir);
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
}

}  // namespace zavo::upload
