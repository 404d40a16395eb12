#include "platform/base/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstddef>

namespace zavo {
namespace {

// Random bytes from the kernel, fetched a block at a time per thread: every routed message takes a new
// ID, and one system call per ID (libuuid makes six) is a measurable part of a message's trip.
class RandomBlock {
 public:
  // Fills out with n bytes; false when the kernel's source failed.
  bool Take(unsigned char* out, size_t n) {
    if (n > sizeof(buf_)) return false;
    if (sizeof(buf_) - pos_ < n && !Refill()) return false;
    for (size_t i = 0; i < n; ++i) {
      out[i] = buf_[pos_];
      buf_[pos_++] = 0;  // a byte is handed out once
    }
    return true;
  }

 private:
  bool Refill() {
    size_t got = 0;
    while (got < sizeof(buf_)) {
      ssize_t r = getrandom(buf_ + got, sizeof(buf_) - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<size_t>(r);
    }
    pos_ = 0;
    return true;
  }

  unsigned char buf_[512];
  size_t pos_ = sizeof(buf_);
};

}  // namespace

std::string NewUUID() {
  thread_local RandomBlock random;
  uuid_t id;
  if (random.Take(id, sizeof(id))) {
    id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(id);
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace zavo
