#include "platform/mqtt/tls_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zavo::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until fd is ready for `events`, in short slices so that a stop request ends the wait soon.
bool WaitReady(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, 50ms).count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A non-blocking TCP connection to the first address of host:port that answers; -1 when none does.
int Dial(const std::string& host, const std::string& port, Clock::time_point deadline,
         const std::stop_token& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    FdCloser s{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol)};
    if (s.fd < 0) continue;
    if (::connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS || !WaitReady(s.fd, POLLOUT, deadline, stop)) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    const int fd = s.fd;
    s.fd = -1;
    return fd;
  }
  return -1;
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::optional<std::string> CertificateRefusal(const Address& address, const TlsOptions* tls,
                                              std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto deadline = Clock::now() + timeout;
  FdCloser fd{Dial(address.host, address.PortOrDefault(), deadline, stop)};
  if (fd.fd < 0) return std::nullopt;

  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(::SSL_CTX_new(TLS_client_method()),
                                                          &::SSL_CTX_free);
  if (!ctx) return std::nullopt;
  ::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const bool trusted = tls != nullptr && !tls->ca_file.empty()
                           ? ::SSL_CTX_load_verify_locations(ctx.get(), tls->ca_file.c_str(), nullptr) == 1
                           : ::SSL_CTX_set_default_verify_paths(ctx.get()) == 1;
  std::optional<std::string> reason;
  if (trusted) {
    std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(::SSL_new(ctx.get()), &::SSL_free);
    if (ssl && ::SSL_set_fd(ssl.get(), fd.fd) == 1) {
      // The same host name check as the connection's: the name (or IP address) in the broker address.
      X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl.get());
      if (IsIpAddress(address.host)) {
        ::X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str());
      } else {
        ::SSL_set_tlsext_host_name(ssl.get(), address.host.c_str());
        ::X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), 0);
      }
      while (true) {
        const int rc = ::SSL_connect(ssl.get());
        if (rc == 1) break;
        const int err = ::SSL_get_error(ssl.get(), rc);
        if (err == SSL_ERROR_WANT_READ && WaitReady(fd.fd, POLLIN, deadline, stop)) continue;
        if (err == SSL_ERROR_WANT_WRITE && WaitReady(fd.fd, POLLOUT, deadline, stop)) continue;
        const long verdict = ::SSL_get_verify_result(ssl.get());
        if (verdict != X509_V_OK) reason = ::X509_verify_cert_error_string(verdict);
        break;
      }
    }
  }
  // Leave nothing on this thread's error queue for the next TLS user to trip over.
  ::ERR_clear_error();
  return reason;
}

}  // namespace zavo::mqtt
