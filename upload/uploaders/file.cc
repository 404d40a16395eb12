#include "upload/uploaders/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace zavo::upload {

Result<File> File::Open(const std::string& path) {
  // Without O_NONBLOCK a FIFO would hold open() until a writer comes, and a cancel could never end the
  // transfer. The flag stays: it changes nothing for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return FailErrno(errno, "open", path);
  File file(std::move(fd), path);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) return FailErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  return file;
}

Result<int64_t> File::Size() const {
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return FailErrno(errno, "stat", path_);
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> File::Read(char* buf, size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return FailErrno(errno, "read", path_);
  }
}

Status File::Rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return FailErrno(errno, "seek", path_);
  return kOk;
}

}  // namespace zavo::upload
