#include "platform/mqtt/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/base64.h"
#include "platform/base/text.h"

namespace zavo::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a dial that waits looks at its stop token.
constexpr auto kStopSlice = 50ms;
// Pieces up to this size together go out as one TLS record; larger payloads are written in place.
constexpr size_t kTlsRecord = 16384;

constexpr std::string_view kClosedByBroker = "connection closed by the broker";

// The system's text for an errno, in the lower case the other error texts use ("connection refused").
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::unexpected<Error> TimedOut(std::string_view what) {
  return Fail(Error::WithKind(ErrorKind::kTimeout, fmt::format("{}: timed out", what)));
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

int PollMs(std::chrono::milliseconds ms) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 24 * 3600 * 1000));
}

// Waits until fd is ready for events or the time is up; true when it is ready (or in error, which the
// next call on it reports).
bool WaitFd(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  const auto deadline = Clock::now() + wait;
  while (true) {
    const int n = ::poll(&p, 1, PollMs(Left(deadline)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call on fd report it
  }
}

enum class Waited { kReady, kTimedOut, kCanceled };

// The same for a dial: in short slices, so that a stop request ends the wait soon.
Waited WaitDial(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  while (true) {
    if (stop.stop_requested()) return Waited::kCanceled;
    const auto left = Left(deadline);
    if (left <= 0ms) return Waited::kTimedOut;
    if (WaitFd(fd, events, std::min(left, std::chrono::milliseconds(kStopSlice)))) return Waited::kReady;
  }
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// "host:port", with brackets around an IPv6 address.
std::string HostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// ---------------------------------------------------------------------------------------------------
// Plain sockets (TCP and Unix).

class SocketStream : public Stream {
 public:
  explicit SocketStream(Fd fd) : fd_(std::move(fd)) {}

  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) override {
    const auto deadline = Clock::now() + wait;
    while (true) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      const ssize_t n = ::recv(fd_.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        if (buf.empty()) return 0;
        if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
        return Fail(std::string(kClosedByBroker));
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadError(errno);
      const auto left = Left(deadline);
      if (left <= 0ms || !WaitFd(fd_.fd, POLLIN, left)) return 0;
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
      const ssize_t n = ::sendmsg(fd_.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return WriteError(errno);
        const auto left = Left(deadline);
        if (left <= 0ms || !WaitFd(fd_.fd, POLLOUT, left)) {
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

  void Shutdown() override {
    shut_.store(true, std::memory_order_release);
    ::shutdown(fd_.fd, SHUT_RDWR);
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

  const Fd fd_;
  std::atomic<bool> shut_{false};
};

// ---------------------------------------------------------------------------------------------------
// Dialling.

// Connects the non-blocking socket: 0 once connected, else the errno of the refusal. The deadline and
// a stop request end the wait with their own errors.
Result<int> Connect(int fd, const sockaddr* sa, socklen_t len, Clock::time_point deadline,
                    const std::stop_token& stop, std::string_view what) {
  while (::connect(fd, sa, len) != 0) {
    const int err = errno;
    if (err == EAGAIN) {
      // A Unix socket whose backlog is full: the broker is busy accepting, so try again soon. The socket
      // cannot tell when there is room, so this waits a moment instead.
      if (stop.stop_requested()) return Fail(kErrCanceled);
      const auto left = Left(deadline);
      if (left <= 0ms) return TimedOut(what);
      ::poll(nullptr, 0, PollMs(std::min(left, std::chrono::milliseconds(10))));
      continue;
    }
    if (err != EINPROGRESS && err != EINTR) return err;
    // The connect goes on in the background; the socket turns writable when it ends.
    switch (WaitDial(fd, POLLOUT, deadline, stop)) {
      case Waited::kCanceled:
        return Fail(kErrCanceled);
      case Waited::kTimedOut:
        return TimedOut(what);
      case Waited::kReady:
        break;
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    return so_error;
  }
  return 0;
}

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// A host name lookup on the C library's resolver thread, so that the caller can give up on it at the
// deadline or at a stop request: a resolver whose server does not answer takes many seconds.
struct PendingLookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  gaicb request{};
};

// ThreadSanitizer does not know the C library's resolver threads and crashes in them: its builds look
// names up on the caller's thread, which a stop request cannot interrupt.
#if defined(__SANITIZE_THREAD__)
constexpr bool kLookupOnResolverThread = false;
#else
constexpr bool kLookupOnResolverThread = true;
#endif

Result<AddrInfoPtr> Resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                            const std::stop_token& stop, std::string_view what) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const auto failed = [&](int rc) {
    if (rc == EAI_SYSTEM) return Fail(fmt::format("{}: {}", what, ErrnoText(errno)));
    return Fail(fmt::format("{}: {}", what, ::gai_strerror(rc)));
  };
  if (!kLookupOnResolverThread || IsIpAddress(host)) {
    if (IsIpAddress(host)) hints.ai_flags = AI_NUMERICHOST;  // nothing to look up
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) return failed(rc);
    return AddrInfoPtr(list, &::freeaddrinfo);
  }
  auto lookup = std::make_unique<PendingLookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return failed(rc);
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = Left(deadline);
    if (stop.stop_requested() || left <= 0ms) {
      if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
        // The resolver thread still writes into the request when it is done; it is left to it. This
        // happens only when a lookup hangs at a stop or a deadline, and costs a few hundred bytes.
        (void)lookup.release();
      } else if (lookup->request.ar_result != nullptr) {
        ::freeaddrinfo(lookup->request.ar_result);
      }
      if (stop.stop_requested()) return Fail(kErrCanceled);
      return TimedOut(what);
    }
    const auto slice = std::min(left, std::chrono::milliseconds(kStopSlice));
    const timespec ts{0, static_cast<long>(std::chrono::nanoseconds(slice).count())};
    (void)::gai_suspend(list, 1, &ts);
  }
  if (const int rc = ::gai_error(&lookup->request); rc != 0) return failed(rc);
  return AddrInfoPtr(lookup->request.ar_result, &::freeaddrinfo);
}

Result<Fd> DialTcp(const Address& a, Clock::time_point deadline, const std::stop_token& stop) {
  const std::string port = a.PortOrDefault();
  const std::string what = "dial tcp " + HostPort(a.host, port);
  if (stop.stop_requested()) return Fail(kErrCanceled);
  auto resolved = Resolve(a.host, port, deadline, stop, what);
  if (!resolved) return std::unexpected(resolved.error());
  const addrinfo* list = resolved->get();
  int last = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (stop.stop_requested()) return Fail(kErrCanceled);
    if (Left(deadline) <= 0ms) return TimedOut(what);
    Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (s.fd < 0) {
      last = errno;
      continue;
    }
    // Every MQTT packet is small and must go out at once.
    const int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto err = Connect(s.fd, ai->ai_addr, ai->ai_addrlen, deadline, stop, what);
    if (!err) return std::unexpected(err.error());
    if (*err == 0) return s;
    last = *err;
  }
  return Fail(what + ": " + (last != 0 ? ErrnoText(last) : std::string("no address")));
}

Result<Fd> DialUnix(const Address& a, Clock::time_point deadline, const std::stop_token& stop) {
  const std::string what = "dial unix " + a.path;
  if (stop.stop_requested()) return Fail(kErrCanceled);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (a.path.empty() || a.path.size() >= sizeof sa.sun_path) return Fail(what + ": invalid socket path");
  std::memcpy(sa.sun_path, a.path.data(), a.path.size());
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return Fail(what + ": " + ErrnoText(errno));
  auto err = Connect(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, deadline, stop, what);
  if (!err) return std::unexpected(err.error());
  if (*err != 0) return Fail(what + ": " + ErrnoText(*err));
  return s;
}

// ---------------------------------------------------------------------------------------------------
// TLS.

// The socket under an SSL object. OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE
// when the peer has gone; this one sends with MSG_NOSIGNAL and remembers the errno of the last failure
// for the error text.
struct SocketBio {
  int fd = -1;
  int last_errno = 0;
};

int BioWrite(BIO* bio, const char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  while (true) {
    const ssize_t n = ::send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int BioRead(BIO* bio, char* data, int len) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  while (true) {
    const ssize_t n = ::recv(s->fd, data, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

int BioPuts(BIO* bio, const char* text) { return BioWrite(bio, text, static_cast<int>(std::strlen(text))); }

long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "zavo socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&::SSL_free)>;

// The reason of the newest error on this thread's OpenSSL queue ("wrong version number"); empty when
// there is none. Clears the queue, so nothing is left for the next TLS user on this thread.
std::string TakeSslError() {
  const unsigned long e = ::ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    const char* reason = ::ERR_reason_error_string(e);
    if (reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      ::ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  ::ERR_clear_error();
  return text;
}

class TlsStream : public Stream {
 public:
  TlsStream(Fd fd, SslCtxPtr ctx, SslPtr ssl, std::unique_ptr<SocketBio> bio)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), bio_(std::move(bio)) {
    out_.reserve(kTlsRecord);
  }

  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) override {
    if (buf.empty()) return 0;
    const auto deadline = Clock::now() + wait;
    const int len = static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX));
    while (true) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      const auto [n, err, sys_errno, ssl_error] =
          Guarded([&] { return ::SSL_read(ssl_.get(), buf.data(), len); }, false);
      switch (err) {
        case SSL_ERROR_NONE:
          return static_cast<size_t>(n);
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: {
          const auto left = Left(deadline);
          if (left <= 0ms || !WaitFd(fd_.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left)) return 0;
          continue;
        }
        default:
          return Failure("read", err, sys_errno, ssl_error);
      }
    }
  }

  Status Write(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    // Small pieces are gathered so that a packet goes out as one record; a large payload is written
    // from the caller's memory, after the buffer has been topped up with its first bytes.
    out_.clear();
    for (std::string_view p : pieces) {
      while (!p.empty()) {
        if (out_.empty() && p.size() >= kTlsRecord) {
          ZAVO_RETURN_IF_ERROR(WriteAll(p, deadline));
          break;
        }
        const size_t take = std::min(p.size(), kTlsRecord - out_.size());
        out_.append(p.substr(0, take));
        p.remove_prefix(take);
        if (out_.size() == kTlsRecord) {
          ZAVO_RETURN_IF_ERROR(WriteAll(out_, deadline));
          out_.clear();
        }
      }
    }
    if (!out_.empty()) ZAVO_RETURN_IF_ERROR(WriteAll(out_, deadline));
    return kOk;
  }

  void Shutdown() override {
    shut_.store(true, std::memory_order_release);
    ::shutdown(fd_.fd, SHUT_RDWR);
  }

 private:
  // What one SSL_read or SSL_write call gave.
  struct Outcome {
    int n;
    int err;        // SSL_get_error's verdict, SSL_ERROR_NONE for a success
    int sys_errno;  // what the socket call under it failed with
    std::string ssl_error;
  };

  // Runs one SSL call under the stream's lock, starting on an empty error queue (SSL_get_error reads
  // this thread's queue: whatever someone else left there would pass for a failure of this call) and
  // leaving it empty. A write that fails on a connection the broker ended names the broker's alert.
  template <class Call>
  Outcome Guarded(Call call, bool writing) {
    std::lock_guard lock(ssl_mu_);
    ::ERR_clear_error();
    bio_->last_errno = 0;
    Outcome o;
    o.n = call();
    o.err = o.n > 0 ? SSL_ERROR_NONE : ::SSL_get_error(ssl_.get(), o.n);
    o.sys_errno = bio_->last_errno;
    if (o.err == SSL_ERROR_SSL || o.err == SSL_ERROR_SYSCALL) {
      o.ssl_error = TakeSslError();
      if (writing && o.ssl_error.empty()) o.ssl_error = PeerAlert();
    } else if (o.err != SSL_ERROR_NONE) {
      ::ERR_clear_error();
    }
    return o;
  }

  Status WriteAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      const auto [n, err, sys_errno, ssl_error] = Guarded(
          [&] {
            return ::SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)));
          },
          true);
      switch (err) {
        case SSL_ERROR_NONE:
          data.remove_prefix(static_cast<size_t>(n));
          continue;
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_READ: {
          const auto left = Left(deadline);
          if (left <= 0ms) return TimedOut("write");
          // The reader may take the bytes this write waits for: look again soon.
          const auto slice = err == SSL_ERROR_WANT_READ ? std::min(left, 10ms) : left;
          if (!WaitFd(fd_.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, slice) &&
              err == SSL_ERROR_WANT_WRITE) {
            if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
            return TimedOut("write");
          }
          continue;
        }
        default:
          return Failure("write", err, sys_errno, ssl_error);
      }
    }
    return kOk;
  }

  // After a write failed on a broken connection: the alert the server sent before it closed, if one
  // is there to read ("tlsv13 alert certificate required" when it wanted a client certificate, which
  // under TLS 1.3 it says only after the handshake). The stream is of no further use, so what else
  // arrived does not matter. Empty when there is none. Called with ssl_mu_ held.
  std::string PeerAlert() {
    char scratch[256];
    const int n = ::SSL_read(ssl_.get(), scratch, sizeof scratch);
    std::string text;
    if (n <= 0 && ::SSL_get_error(ssl_.get(), n) == SSL_ERROR_SSL) text = TakeSslError();
    ::ERR_clear_error();
    return text.find("alert") != std::string::npos ? text : std::string();
  }

  std::unexpected<Error> Failure(std::string_view op, int err, int sys_errno,
                                 const std::string& ssl_error) const {
    if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(std::string(kClosedByBroker));
    if (!ssl_error.empty()) {
      // The broker closed the socket without ending the TLS session first.
      if (ssl_error == "unexpected eof while reading") return Fail(std::string(kClosedByBroker));
      return Fail(fmt::format("{}: {}", op, ssl_error));
    }
    if (sys_errno != 0) return Fail(fmt::format("{}: {}", op, ErrnoText(sys_errno)));
    return Fail(std::string(kClosedByBroker));
  }

  const Fd fd_;
  const SslCtxPtr ctx_;
  std::atomic<bool> shut_{false};
  // SSL_read and SSL_write never run at the same time on one SSL object; poll runs outside the lock.
  std::mutex ssl_mu_;
  const SslPtr ssl_;                      // guarded by ssl_mu_
  const std::unique_ptr<SocketBio> bio_;  // guarded by ssl_mu_
  std::string out_;                       // the writer's own: never more than one record
};

Result<std::unique_ptr<Stream>> HandshakeTls(Fd fd, const Address& a, const TlsOptions* tls,
                                             Clock::time_point deadline, const std::stop_token& stop) {
  const std::string what = "TLS handshake with " + HostPort(a.host, a.PortOrDefault());
  auto fail = [&](std::string text) {
    ::ERR_clear_error();
    return Fail(what + ": " + text);
  };
  SslCtxPtr ctx(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free);
  if (!ctx) return fail(TakeSslError());
  if (::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return fail("cannot require TLS 1.2: " + TakeSslError());
  ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  ::SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whatever has arrived is taken in one read, not a record header and then its body.
  ::SSL_CTX_set_read_ahead(ctx.get(), 1);
  if (tls != nullptr && !tls->ca_file.empty()) {
    if (::SSL_CTX_load_verify_locations(ctx.get(), tls->ca_file.c_str(), nullptr) != 1)
      return fail(fmt::format("cannot load CA file {}: {}", tls->ca_file, TakeSslError()));
  } else if (::SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return fail("cannot load the system's CA certificates: " + TakeSslError());
  }
  if (tls != nullptr && (!tls->cert_file.empty() || !tls->key_file.empty())) {
    if (tls->cert_file.empty() || tls->key_file.empty())
      return fail("a client certificate needs both a certificate file and a key file");
    if (::SSL_CTX_use_certificate_chain_file(ctx.get(), tls->cert_file.c_str()) != 1)
      return fail(fmt::format("cannot load client certificate {}: {}", tls->cert_file, TakeSslError()));
    if (::SSL_CTX_use_PrivateKey_file(ctx.get(), tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail(fmt::format("cannot load client key {}: {}", tls->key_file, TakeSslError()));
    if (::SSL_CTX_check_private_key(ctx.get()) != 1)
      return fail(fmt::format("client key {} does not match certificate {}: {}", tls->key_file,
                              tls->cert_file, TakeSslError()));
  }
  SslPtr ssl(::SSL_new(ctx.get()), &::SSL_free);
  if (!ssl) return fail(TakeSslError());
  auto bio_state = std::make_unique<SocketBio>();
  bio_state->fd = fd.fd;
  BIO* bio = ::BIO_new(SocketBioMethod());
  if (bio == nullptr) return fail(TakeSslError());
  ::BIO_set_data(bio, bio_state.get());
  ::SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO now
  X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl.get());
  // Each of these fails for a name it cannot take; going on would verify the chain without the name.
  if (IsIpAddress(a.host)) {
    if (::X509_VERIFY_PARAM_set1_ip_asc(param, a.host.c_str()) != 1)
      return fail(fmt::format("cannot verify the address {}: {}", a.host, TakeSslError()));
  } else {
    if (::SSL_set_tlsext_host_name(ssl.get(), a.host.c_str()) != 1)
      return fail(fmt::format("cannot send the server name {}: {}", Excerpt(a.host, 64), TakeSslError()));
    if (::SSL_set1_host(ssl.get(), a.host.c_str()) != 1)
      return fail(fmt::format("cannot verify the host name {}: {}", Excerpt(a.host, 64), TakeSslError()));
  }
  while (true) {
    ::ERR_clear_error();
    bio_state->last_errno = 0;
    const int rc = ::SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = ::SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ::ERR_clear_error();
      switch (WaitDial(fd.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop)) {
        case Waited::kCanceled:
          return Fail(kErrCanceled);
        case Waited::kTimedOut:
          return TimedOut(what);
        case Waited::kReady:
          continue;
      }
    }
    if (const long verdict = ::SSL_get_verify_result(ssl.get()); verdict != X509_V_OK)
      return fail(std::string("server certificate refused: ") + ::X509_verify_cert_error_string(verdict));
    std::string text = TakeSslError();
    if (text == "unexpected eof while reading" || (text.empty() && bio_state->last_errno == 0))
      text = std::string(kClosedByBroker);
    else if (text.empty())
      text = ErrnoText(bio_state->last_errno);
    return fail(text);
  }
  return std::make_unique<TlsStream>(std::move(fd), std::move(ctx), std::move(ssl), std::move(bio_state));
}

// ---------------------------------------------------------------------------------------------------
// WebSocket over a TCP or TLS stream.

constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
                  kOpPong = 0xa;
// The largest MQTT packet with its fixed header: no frame of the broker's needs more.
constexpr uint64_t kMaxFramePayload = 268435455 + 5;
// Masked payload is written out in pieces of this size.
constexpr size_t kMaskChunk = 64 * 1024;
// The most a header of the broker's answer to the upgrade may take.
constexpr size_t kMaxUpgradeResponse = 16 * 1024;
// How long the reader gives a pong or a close answer to go out. A writer that comes meanwhile waits for
// it, so this is also the most by which a write can overrun its own time-out.
constexpr auto kControlTimeout = 1s;

// XORs data with the mask key, the key's first byte standing at stream offset `offset`.
void Mask(char* data, size_t n, const uint8_t key[4], uint64_t offset) {
  uint8_t k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  uint64_t word;
  std::memcpy(&word, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= word;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ k[i % 8]);
}

class WebSocketStream : public Stream {
 public:
  WebSocketStream(std::unique_ptr<Stream> inner, std::string leftover)
      : inner_(std::move(inner)), in_(std::move(leftover)) {}

  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) override {
    if (buf.empty()) return 0;
    const auto deadline = Clock::now() + wait;
    while (true) {
      if (closed_) return Fail(std::string(kClosedByBroker));
      if (left_ > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
        if (in_pos_ < in_.size()) {
          const size_t n = std::min(want, in_.size() - in_pos_);
          std::memcpy(buf.data(), in_.data() + in_pos_, n);
          in_pos_ += n;
          left_ -= n;
          Compact();
          return n;
        }
        // Straight into the caller's buffer: a big payload is not copied twice.
        auto n = inner_->Read(buf.first(want), Left(deadline));
        if (!n) return std::unexpected(n.error());
        left_ -= *n;
        return *n;
      }
      auto header = ParseHeader();
      if (!header) return std::unexpected(header.error());
      if (!header->complete) {
        auto more = Fill(deadline);
        if (!more) return std::unexpected(more.error());
        if (*more == 0) return 0;
        continue;
      }
      const uint8_t op = header->opcode;
      if (op == kOpBinary || op == kOpContinuation) {
        in_pos_ += header->size;
        left_ = header->length;
        Compact();
        continue;
      }
      // A control frame: taken whole before it is acted on.
      if (in_.size() - in_pos_ < header->size + header->length) {
        auto more = Fill(deadline);
        if (!more) return std::unexpected(more.error());
        if (*more == 0) return 0;
        continue;
      }
      std::string payload = in_.substr(in_pos_ + header->size, static_cast<size_t>(header->length));
      in_pos_ += header->size + static_cast<size_t>(header->length);
      Compact();
      if (op == kOpPing) {
        QueueControl(kOpPong, std::move(payload));
      } else if (op == kOpClose) {
        // Answer with the broker's status code, as the protocol asks, and end here.
        closed_ = true;
        QueueControl(kOpClose, payload.substr(0, std::min<size_t>(payload.size(), 2)));
        return Fail(std::string(kClosedByBroker));
      }
      // A pong needs nothing.
    }
  }

  Status Write(std::span<const std::string_view> pieces, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    Status st;
    {
      std::lock_guard lock(write_mu_);
      // After a close frame the protocol allows no more data.
      if (close_sent_) return Fail(kErrStreamClosed);
      st = SendFrame(kOpBinary, pieces, deadline);
      if (st) st = SendControls(deadline);
    }
    FlushControls();
    return st;
  }

  // The client's side of the closing handshake; the broker answers with its own close frame, which
  // ends the reading. A close frame already sent (the answer to the broker's) is not sent again.
  void EndWriting(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(write_mu_);
    if (close_sent_) return;
    close_sent_ = true;
    static constexpr char kNormalClosure[] = {'\x03', '\xe8'};  // status 1000
    const std::string_view payload[] = {std::string_view(kNormalClosure, sizeof kNormalClosure)};
    (void)SendFrame(kOpClose, payload, Clock::now() + timeout);
  }

  void Shutdown() override { inner_->Shutdown(); }

 private:
  struct Header {
    bool complete = false;
    uint8_t opcode = 0;
    size_t size = 0;  // of the header itself
    uint64_t length = 0;
  };

  // The header of the next frame in in_, checked against what the broker may send.
  Result<Header> ParseHeader() const {
    Header h;
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + in_pos_);
    const size_t avail = in_.size() - in_pos_;
    if (avail < 2) return h;
    const bool fin = (p[0] & 0x80) != 0;
    h.opcode = p[0] & 0x0f;
    if ((p[0] & 0x70) != 0) return Fail("read: WebSocket frame with reserved bits set");
    if ((p[1] & 0x80) != 0) return Fail("read: masked WebSocket frame from the broker");
    const uint8_t len7 = p[1] & 0x7f;
    h.size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (avail < h.size) return h;
    if (len7 < 126) {
      h.length = len7;
    } else {
      for (size_t i = 2; i < h.size; ++i) h.length = (h.length << 8) | p[i];
    }
    switch (h.opcode) {
      case kOpBinary:
      case kOpContinuation:
        if (h.length > kMaxFramePayload)
          return Fail(fmt::format("read: WebSocket frame of {} bytes is too large", h.length));
        break;
      case kOpClose:
      case kOpPing:
      case kOpPong:
        if (!fin || h.length > 125) return Fail("read: malformed WebSocket control frame");
        break;
      case kOpText:
        return Fail("read: WebSocket text frame from the broker");
      default:
        return Fail(fmt::format("read: WebSocket frame with unknown opcode {}", h.opcode));
    }
    h.complete = true;
    return h;
  }

  // Reads more of the stream into in_; 0 when nothing came before the deadline.
  Result<size_t> Fill(Clock::time_point deadline) {
    constexpr size_t kChunk = 16 * 1024;
    const size_t old = in_.size();
    in_.resize(old + kChunk);
    auto n = inner_->Read(std::span<char>(in_.data() + old, kChunk), Left(deadline));
    in_.resize(old + (n ? *n : 0));
    return n;
  }

  void Compact() {
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
      if (in_.capacity() > 4 * kMaskChunk) std::string().swap(in_);
    } else if (in_pos_ >= kMaskChunk) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
  }

  // One frame of the pieces, masked with a fresh key. Called with write_mu_ held.
  Status SendFrame(uint8_t opcode, std::span<const std::string_view> pieces, Clock::time_point deadline) {
    uint64_t total = 0;
    for (const auto& p : pieces) total += p.size();
    uint8_t key[4];
    if (::RAND_bytes(key, sizeof key) != 1) {
      ::ERR_clear_error();
      return Fail("write: no random bytes for the WebSocket mask");
    }
    out_.clear();
    out_.push_back(static_cast<char>(0x80 | opcode));
    if (total < 126) {
      out_.push_back(static_cast<char>(0x80 | total));
    } else if (total <= 0xffff) {
      out_.push_back(static_cast<char>(0x80 | 126));
      for (int shift = 8; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(total >> shift));
    } else {
      out_.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(total >> shift));
    }
    out_.append(reinterpret_cast<const char*>(key), sizeof key);
    uint64_t offset = 0;
    for (std::string_view p : pieces) {
      while (!p.empty()) {
        const size_t take = std::min(p.size(), kMaskChunk - std::min(kMaskChunk, out_.size()));
        if (take == 0) {
          ZAVO_RETURN_IF_ERROR(Flush(deadline));
          continue;
        }
        const size_t at = out_.size();
        out_.append(p.substr(0, take));
        Mask(out_.data() + at, take, key, offset);
        offset += take;
        p.remove_prefix(take);
      }
    }
    ZAVO_RETURN_IF_ERROR(Flush(deadline));
    if (out_.capacity() > 2 * kMaskChunk) std::string().swap(out_);
    return kOk;
  }

  Status Flush(Clock::time_point deadline) {
    const std::string_view piece[] = {out_};
    auto st = inner_->Write(piece, Left(deadline));
    out_.clear();
    return st;
  }

  // Sends the control frames the reader has queued. Called with write_mu_ held.
  Status SendControls(Clock::time_point deadline) {
    while (true) {
      std::pair<uint8_t, std::string> frame;
      {
        std::lock_guard lock(control_mu_);
        if (controls_.empty()) return kOk;
        frame = std::move(controls_.front());
        controls_.erase(controls_.begin());
      }
      if (frame.first == kOpClose) {
        if (close_sent_) continue;
        close_sent_ = true;
      }
      const std::string_view payload[] = {frame.second};
      ZAVO_RETURN_IF_ERROR(SendFrame(frame.first, payload, deadline));
    }
  }

  // Sends what is queued unless a write is under way, whose writer then sends it.
  void FlushControls() {
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (lock.owns_lock()) (void)SendControls(Clock::now() + kControlTimeout);
  }

  void QueueControl(uint8_t opcode, std::string payload) {
    {
      std::lock_guard lock(control_mu_);
      controls_.emplace_back(opcode, std::move(payload));
    }
    FlushControls();
  }

  const std::unique_ptr<Stream> inner_;
  // The reader's own.
  std::string in_;  // received bytes not yet handed out, from in_pos_ on
  size_t in_pos_ = 0;
  uint64_t left_ = 0;  // payload bytes of the current data frame still to come
  bool closed_ = false;
  // One frame at a time goes out: the writer's, or a control frame of the reader's.
  std::mutex write_mu_;
  std::string out_;          // guarded by write_mu_
  bool close_sent_ = false;  // guarded by write_mu_
  std::mutex control_mu_;
  std::vector<std::pair<uint8_t, std::string>> controls_;  // guarded by control_mu_
};

// The value of the header field `name` in an HTTP head, nullopt when absent.
std::optional<std::string_view> HeaderField(std::string_view head, std::string_view name) {
  std::string_view line;
  NextLine(head, line);  // the status line
  while (NextLine(head, line)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFold(TrimSpace(line.substr(0, colon)), name))
      return TrimSpace(line.substr(colon + 1));
  }
  return std::nullopt;
}

bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view t : Split(list, ',')) {
    if (EqualFold(TrimSpace(t), token)) return true;
  }
  return false;
}

}  // namespace

std::string internal::WebSocketAccept(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::unique_ptr<Stream>> internal::UpgradeWebSocket(std::unique_ptr<Stream> inner, const Address& a,
                                                           Clock::time_point deadline, std::stop_token stop) {
  const std::string what = "WebSocket upgrade with " + HostPort(a.host, a.PortOrDefault());
  unsigned char nonce[16];
  if (::RAND_bytes(nonce, sizeof nonce) != 1) {
    ::ERR_clear_error();
    return Fail(what + ": no random bytes for the key");
  }
  const std::string key = EncodeBase64(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  std::string path = a.path.substr(0, a.path.find('#'));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  const std::string host = a.port.empty()
                               ? (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host)
                               : HostPort(a.host, a.port);
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n",
      path, host, key);
  const std::string_view pieces[] = {request};
  if (auto st = inner->Write(pieces, Left(deadline)); !st) return Fail(st.error().Wrap(what));

  std::string response;
  size_t end;
  while ((end = response.find("\r\n\r\n")) == std::string::npos) {
    if (stop.stop_requested()) return Fail(kErrCanceled);
    const auto left = Left(deadline);
    if (left <= 0ms) return TimedOut(what);
    if (response.size() >= kMaxUpgradeResponse) return Fail(what + ": response header too large");
    const size_t old = response.size();
    response.resize(kMaxUpgradeResponse);
    auto n = inner->Read(std::span<char>(response.data() + old, response.size() - old),
                         std::min(left, std::chrono::milliseconds(kStopSlice)));
    response.resize(old + (n ? *n : 0));
    if (!n) return Fail(n.error().Wrap(what));
  }
  const std::string_view head(response.data(), end + 2);
  const std::string_view status = head.substr(0, head.find("\r\n"));
  const auto fields = Split(status, ' ');
  if (fields.size() < 2 || !fields[0].starts_with("HTTP/1.") || fields[1] != "101")
    return Fail(fmt::format("{}: unexpected response {}", what, Quote(Excerpt(status, 128))));
  const auto upgrade = HeaderField(head, "Upgrade");
  const auto connection = HeaderField(head, "Connection");
  if (!upgrade || !EqualFold(*upgrade, "websocket") || !connection || !HasToken(*connection, "upgrade"))
    return Fail(what + ": the response does not upgrade the connection to WebSocket");
  if (HeaderField(head, "Sec-WebSocket-Accept") != WebSocketAccept(key))
    return Fail(what + ": wrong Sec-WebSocket-Accept in the response");
  if (const auto protocol = HeaderField(head, "Sec-WebSocket-Protocol"); protocol && *protocol != "mqtt")
    return Fail(fmt::format("{}: the server chose the subprotocol {}", what, Quote(Excerpt(*protocol, 64))));
  if (HeaderField(head, "Sec-WebSocket-Extensions"))
    return Fail(what + ": the server chose an extension that was not offered");
  return std::make_unique<WebSocketStream>(std::move(inner), response.substr(end + 4));
}

Result<std::unique_ptr<Stream>> Dial(const Address& address, const TlsOptions* tls,
                                     std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  const std::string& t = address.transport;
  if (t == "unix") {
    auto fd = DialUnix(address, deadline, stop);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<SocketStream>(std::move(*fd));
  }
  if (t != "tcp" && t != "ssl" && t != "ws" && t != "wss") return Fail("unknown protocol");
  auto fd = DialTcp(address, deadline, stop);
  if (!fd) return std::unexpected(fd.error());
  Result<std::unique_ptr<Stream>> stream = address.tls()
                                               ? HandshakeTls(std::move(*fd), address, tls, deadline, stop)
                                               : std::make_unique<SocketStream>(std::move(*fd));
  if (!stream || (t != "ws" && t != "wss")) return stream;
  return internal::UpgradeWebSocket(std::move(*stream), address, deadline, std::move(stop));
}

}  // namespace zavo::mqtt
