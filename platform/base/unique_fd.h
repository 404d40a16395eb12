// An owned file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace zavo {

// Owns one file descriptor (or none: -1) and closes it when it goes. It moves and never copies, so a
// descriptor has one owner and is closed once. Not thread-safe: one owner uses it at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd, which may be -1 (the result of a failed open, socket, ...).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, still owned here; -1 when there is none.
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it from then on.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes fd instead.
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now, for a caller that must know whether the close itself failed (a deferred write error):
  // false with errno set when it did. The descriptor is gone either way; true when there was none.
  [[nodiscard]] bool Close() noexcept {
    const int old = std::exchange(fd_, -1);
    return old < 0 || ::close(old) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace zavo
