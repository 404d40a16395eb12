// An open file to send: a read-only descriptor with the path it was opened by, closed when the object
// goes. One owner at a time (movable, not copyable); not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"

namespace zavo::upload {

class File {
 public:
  // Opens the path for reading (following symbolic links) without ever waiting; anything but a regular
  // file is refused ("open <path>: not a regular file").
  [[nodiscard]] static Result<File> Open(const std::string& path);
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The size the file has now.
  [[nodiscard]] Result<int64_t> Size() const;
  // Reads up to n bytes from the current position; 0 at the end.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n);
  // Moves the position back to the start.
  [[nodiscard]] Status Rewind();

 private:
  File(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace zavo::upload
