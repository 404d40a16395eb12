#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/net/dial.h"
#include "platform/net/wait.h"

namespace zavo::net {
namespace {

using namespace std::chrono_literals;

// Plain sockets (TCP and Unix).
class SocketStream : public Stream {
 public:
  SocketStream(UniqueFd fd, const ErrorSentinel& closed) : fd_(std::move(fd)), closed_(closed) {}

  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
    // A read that got less than it asked for emptied the socket: the next one that may wait waits
    // before it reads, rather than first finding nothing (a call less per wake-up).
    if (drained_ && wait > 0ms && !buf.empty()) {
      if (!WaitFd(fd_.get(), POLLIN, wait)) return 0;
      drained_ = false;
    }
    while (true) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        drained_ = static_cast<size_t>(n) < buf.size();
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        if (buf.empty()) return 0;
        if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
        return Fail(closed_);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadError(errno);
      const auto left = Left(deadline);
      if (left <= 0ms || !WaitFd(fd_.get(), POLLIN, left)) return 0;
    }
  }

  Status Write(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    std::vector<iovec> iov_store;
    iovec small[8];
    std::span<iovec> iov;
    if (pieces.size() <= std::size(small)) {
      iov = std::span<iovec>(small, pieces.size());
    } else {
      iov_store.resize(pieces.size());
      iov = iov_store;
    }
    size_t count = 0;
    for (const auto& p : pieces) {
      if (p.empty()) continue;
      iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    iov = iov.first(count);
    while (!iov.empty()) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = std::min<size_t>(iov.size(), IOV_MAX);
      const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteError(errno);
        const auto left = Left(deadline);
        if (left <= 0ms || !WaitFd(fd_.get(), POLLOUT, left)) {
          if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
          return TimedOut("write");
        }
        continue;
      }
      size_t done = static_cast<size_t>(n);
      while (!iov.empty() && done >= iov.front().iov_len) {
        done -= iov.front().iov_len;
        iov = iov.subspan(1);
      }
      if (done > 0) {
        iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + done;
        iov.front().iov_len -= done;
      }
    }
    return kOk;
  }

  Result<size_t> WriteSome(std::string_view data, std::chrono::milliseconds wait) override {
    for (bool waited = false;;) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteError(errno);
      if (waited || !WaitFd(fd_.get(), POLLOUT, wait)) return 0;
      waited = true;
    }
  }

  void Shutdown() override {
    shut_.store(true, std::memory_order_release);
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  std::unexpected<Error> ReadError(int err) const {
    if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
    return Fail("read: " + ErrnoText(err));
  }
  std::unexpected<Error> WriteError(int err) const {
    if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
    return Fail("write: " + ErrnoText(err));
  }

  const UniqueFd fd_;
  const ErrorSentinel& closed_;  // what a read fails with once the peer has ended the stream
  std::atomic<bool> shut_{false};
  bool drained_ = false;  // the reader's own: its last read emptied the socket
};

}  // namespace

std::unique_ptr<Stream> NewSocketStream(UniqueFd fd, const ErrorSentinel& closed) {
  return std::make_unique<SocketStream>(std::move(fd), closed);
}

}  // namespace zavo::net
