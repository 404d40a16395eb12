/*
 * Receives service notifications on a datagram socket and stores each one as a string. The
 * constructor starts the reader thread only after the bind succeeds; the reader appends under the
 * lock, and the query methods work on copies. An eventfd wakes the reader so that the destructor
 * can join it.
 */
#include "testing/notify_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace zavo::testing {

NotifySocket::NotifySocket()
    : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), stop_(::eventfd(0, EFD_CLOEXEC)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_.Path("notify");
  // The path must leave room for the terminating zero, which the zeroed address supplies. Any
  // failure here leaves path_ empty and the reader unstarted.
  if (!fd_.valid() || !stop_.valid() || path.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
  path_ = path;
  reader_ = std::thread([this] { Read(); });
}

NotifySocket::~NotifySocket() {
  if (!reader_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  reader_.join();
}

void NotifySocket::Read() {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is checked first, so datagrams still queued at destruction are not collected.
    if (fds[1].revents != 0) return;
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
      // The socket is non-blocking, so recv fails once the queue is drained and control returns to
      // poll.
      if (n < 0) break;
      std::lock_guard lock(mu_);
      got_.emplace_back(buffer, static_cast<size_t>(n));
    }
  }
}

std::vector<std::string> NotifySocket::messages() const {
  std::lock_guard lock(mu_);
  return got_;
}

bool NotifySocket::WaitFor(const std::function<bool(const std::string&)>& match,
                           std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each round tests all messages again on a copy, without the lock, so match may see one
    // message many times.
    for (const auto& m : messages()) {
      if (match(m)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string NotifySocket::LastStatus() const {
  std::string last;
  for (const auto& m : messages()) {
    // Only a message that begins with the 7-character prefix counts: "STATUS=ready" gives "ready".
    if (m.starts_with("STATUS=")) last = m.substr(7);
  }
  return last;
}

}  // namespace zavo::testing
