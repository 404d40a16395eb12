#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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
  // A read that may wait blocks in recv, bounded by the socket's receive time-out: one call a wake-up
  // instead of a wait and a read. Every other call says MSG_DONTWAIT, so the descriptor's mode matters to
  // reads alone; one that stays non-blocking still works, waiting in poll.
  SocketStream(UniqueFd fd, const ErrorSentinel& closed) : fd_(std::move(fd)), closed_(closed) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) (void)::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK);
    int domain = 0;
    socklen_t len = sizeof domain;
    unix_ = ::getsockopt(fd_.get(), SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  }

  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
    // Waiting in poll, a read that got less than it asked for emptied the socket: the next one that may
    // wait polls before it reads, rather than first finding nothing.
    if (poll_ && drained_ && wait > 0ms && !buf.empty()) {
      if (!Poll(wait)) return 0;
      drained_ = false;
    }
    for (auto left = wait;; left = Left(deadline)) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      const uint64_t writes = writes_.load(std::memory_order_relaxed);
      const bool block = !poll_ && left > 0ms && !buf.empty() && ReceiveTimeout(left);
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), block ? 0 : MSG_DONTWAIT);
      if (block) Waited(writes);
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
      // The time-out, or a read that must not wait or that waits in poll.
      left = Left(deadline);
      if (left <= 0ms || !Poll(left)) return 0;
    }
  }

  Status Write(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout) override {
    writes_.fetch_add(1, std::memory_order_relaxed);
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
    writes_.fetch_add(1, std::memory_order_relaxed);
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
  // Makes a blocking recv give up after about `wait`: never much later (a sixteenth of it, at most a
  // second), and never sooner, so that the reader's own timers are not woken early. The time-out is set
  // only when it is off by more than that, which a reader whose wait changes little (the keep-alive's,
  // renewed by every write) seldom is. False when the socket refuses it: the read then polls.
  bool ReceiveTimeout(std::chrono::milliseconds wait) {
    const auto slack = std::min<std::chrono::milliseconds>(wait / 16, 1s);
    if (receive_timeout_ >= wait && receive_timeout_ <= wait + slack) return true;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      receive_timeout_ = 0ms;
      return false;
    }
    receive_timeout_ = wait;
    return true;
  }

  bool Poll(std::chrono::milliseconds wait) {
    const uint64_t writes = writes_.load(std::memory_order_relaxed);
    const bool ready = WaitFd(fd_.get(), POLLIN, wait);
    Waited(writes);
    return ready;
  }

  // A reader blocked in recv on a Unix socket is woken each time the peer takes in something written
  // on it (poll is not: it waits for input alone), and goes back to sleep: a context switch for nothing.
  // So while other threads write during the reader's waits (a router forwarding onto this link), it
  // waits in poll and reads after, a call more a wake-up; once a wait sees no such write, in recv again.
  // TCP wakes a blocked reader only for room that a full socket was waiting for.
  void Waited(uint64_t writes_before) {
    if (unix_) poll_ = writes_.load(std::memory_order_relaxed) != writes_before;
  }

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
  bool unix_ = false;
  std::atomic<uint64_t> writes_{0};  // Write and WriteSome calls so far
  // The reader's own:
  std::chrono::milliseconds receive_timeout_{0};  // SO_RCVTIMEO as set (0: none)
  bool poll_ = false;                             // waits in poll rather than in recv
  bool drained_ = false;                          // the last read emptied the socket
};

}  // namespace

std::unique_ptr<Stream> NewSocketStream(UniqueFd fd, const ErrorSentinel& closed) {
  return std::make_unique<SocketStream>(std::move(fd), closed);
}

}  // namespace zavo::net
