#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/net/dial.h"
#include "platform/net/wait.h"
#include "platform/tls/ca_certificates.h"
#include "platform/tls/client_defaults.h"
#include "platform/tls/load.h"

namespace zavo::net {
namespace {

using tls::TakeSslError;

using namespace std::chrono_literals;

// Pieces up to this size together go out as one TLS record; larger payloads are written in place.
constexpr size_t kTlsRecord = 16384;

// The socket under an SSL object. OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE
// when the peer has gone; this one sends with MSG_NOSIGNAL and remembers the errno of the last failure
// for the error text.
struct SocketBio {
  int fd = -1;
  int last_errno = 0;
  bool drained = false;  // the last read emptied the socket (got less than it asked for, or nothing)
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
    if (n >= 0) {
      s->drained = n < len;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      s->drained = true;
      BIO_set_retry_read(bio);
    }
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

class TlsStream : public Stream {
 public:
  TlsStream(UniqueFd fd, SslCtxPtr ctx, SslPtr ssl, std::unique_ptr<SocketBio> bio,
            const ErrorSentinel& closed)
      : fd_(std::move(fd)),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)),
        bio_(std::move(bio)),
        closed_(closed) {
    out_.reserve(kTlsRecord);
  }

  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait) override {
    if (buf.empty()) return 0;
    const auto deadline = Clock::now() + wait;
    const int len = static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX));
    // With nothing left in OpenSSL's buffers and the socket emptied by the last read, a read that may
    // wait waits before it reads, rather than first finding nothing (a call less per wake-up).
    if (wait > 0ms && Drained() && !WaitFd(fd_.get(), POLLIN, wait)) return 0;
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
          if (left <= 0ms || !WaitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left))
            return 0;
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

  Result<size_t> WriteSome(std::string_view data, std::chrono::milliseconds wait) override {
    for (bool waited = false;;) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      const auto [n, err, sys_errno, ssl_error] = WriteOnce(data);
      if (err == SSL_ERROR_NONE) return static_cast<size_t>(n);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ)
        return Failure("write", err, sys_errno, ssl_error);
      if (waited || !WaitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait)) return 0;
      waited = true;
    }
  }

  void Shutdown() override {
    shut_.store(true, std::memory_order_release);
    ::shutdown(fd_.get(), SHUT_RDWR);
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

  bool Drained() {
    std::lock_guard lock(ssl_mu_);
    return bio_->drained && ::SSL_has_pending(ssl_.get()) == 0;
  }

  // One SSL_write of as much of data as it takes.
  Outcome WriteOnce(std::string_view data) {
    return Guarded(
        [&] {
          return ::SSL_write(ssl_.get(), data.data(),
                             static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)));
        },
        true);
  }

  Status WriteAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      if (shut_.load(std::memory_order_acquire)) return Fail(kErrStreamClosed);
      const auto [n, err, sys_errno, ssl_error] = WriteOnce(data);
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
          if (!WaitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, slice) &&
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
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(closed_);
    if (!ssl_error.empty()) {
      // The peer closed the socket without ending the TLS session first.
      if (ssl_error == "unexpected eof while reading") return Fail(closed_);
      return Fail(fmt::format("{}: {}", op, ssl_error));
    }
    if (sys_errno != 0) return Fail(fmt::format("{}: {}", op, ErrnoText(sys_errno)));
    return Fail(closed_);
  }

  const UniqueFd fd_;
  const SslCtxPtr ctx_;
  std::atomic<bool> shut_{false};
  // SSL_read and SSL_write never run at the same time on one SSL object; poll runs outside the lock.
  std::mutex ssl_mu_;
  const SslPtr ssl_;                      // guarded by ssl_mu_
  const std::unique_ptr<SocketBio> bio_;  // guarded by ssl_mu_
  std::string out_;                       // the writer's own: never more than one record
  const ErrorSentinel& closed_;           // what a read fails with once the peer has ended the stream
};

}  // namespace

Result<std::unique_ptr<Stream>> HandshakeTls(UniqueFd fd, const std::string& host, const std::string& port,
                                             const TlsFiles& files, Clock::time_point deadline,
                                             const Stop& stop, const ErrorSentinel& closed) {
  const std::string what = "TLS handshake with " + HostPort(host, port);
  auto fail = [&](std::string text) {
    ::ERR_clear_error();
    return Fail(what + ": " + text);
  };
  if (auto loaded = tls::Load(); !loaded) return fail(loaded.error().message());
  // The CA certificates are read before the context is made: only the few the server's chain needs are
  // taken into its store, while the chain is verified.
  std::optional<tls::TrustedCas> cas;
  if (!files.ca_file.empty()) {
    auto file = tls::TrustedCas::FromFile(files.ca_file);
    if (!file) return fail(fmt::format("cannot load CA file {}: {}", files.ca_file, file.error().message()));
    cas.emplace(std::move(*file));
  } else {
    cas.emplace(tls::TrustedCas::System());
  }
  SslCtxPtr ctx(::SSL_CTX_new(::TLS_client_method()), &::SSL_CTX_free);
  if (!ctx) return fail(TakeSslError());
  if (auto st = tls::ApplyClientDefaults(ctx.get()); !st) return fail(st.error().message());
  ::SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whatever has arrived is taken in one read, not a record header and then its body.
  ::SSL_CTX_set_read_ahead(ctx.get(), 1);
  cas->Attach(ctx.get());
  // Whichever way the handshake ends, the context reads no more CA files once it has.
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> detach(ctx.get(), &tls::TrustedCas::Detach);
  if (!files.cert_file.empty() || !files.key_file.empty()) {
    if (files.cert_file.empty() || files.key_file.empty())
      return fail("a client certificate needs both a certificate file and a key file");
    if (::SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert_file.c_str()) != 1)
      return fail(fmt::format("cannot load client certificate {}: {}", files.cert_file, TakeSslError()));
    if (::SSL_CTX_use_PrivateKey_file(ctx.get(), files.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail(fmt::format("cannot load client key {}: {}", files.key_file, TakeSslError()));
    if (::SSL_CTX_check_private_key(ctx.get()) != 1)
      return fail(fmt::format("client key {} does not match certificate {}: {}", files.key_file,
                              files.cert_file, TakeSslError()));
  }
  SslPtr ssl(::SSL_new(ctx.get()), &::SSL_free);
  if (!ssl) return fail(TakeSslError());
  auto bio_state = std::make_unique<SocketBio>();
  bio_state->fd = fd.get();
  BIO* bio = ::BIO_new(SocketBioMethod());
  if (bio == nullptr) return fail(TakeSslError());
  ::BIO_set_data(bio, bio_state.get());
  ::SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO now
  if (auto st = tls::CheckPeerName(ssl.get(), host); !st) return fail(st.error().message());
  while (true) {
    ::ERR_clear_error();
    bio_state->last_errno = 0;
    const int rc = ::SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = ::SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ::ERR_clear_error();
      ZAVO_RETURN_IF_ERROR(
          WaitDial(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stop, what));
      continue;
    }
    if (const long verdict = ::SSL_get_verify_result(ssl.get()); verdict != X509_V_OK)
      return fail(std::string("server certificate refused: ") + ::X509_verify_cert_error_string(verdict));
    std::string text = TakeSslError();
    if (text == "unexpected eof while reading" || (text.empty() && bio_state->last_errno == 0)) {
      ::ERR_clear_error();
      return Fail(Error(closed).Wrap(what));
    }
    if (text.empty()) text = ErrnoText(bio_state->last_errno);
    return fail(text);
  }
  return std::make_unique<TlsStream>(std::move(fd), std::move(ctx), std::move(ssl), std::move(bio_state),
                                     closed);
}

}  // namespace zavo::net
