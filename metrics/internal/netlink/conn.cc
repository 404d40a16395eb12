#include "metrics/internal/netlink/conn.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace zavo::netlink {

namespace {

// Large enough for the biggest datagram the kernel sends for a dump (it sizes
// them to about 32 KiB).
constexpr size_t kReceiveBuffer = 64 * 1024;

class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(mnl_socket* sock) : sock_(sock), buf_(new char[kReceiveBuffer]) {}
  ~SocketTransport() override { mnl_socket_close(sock_); }
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  Status Send(std::string_view message) override {
    if (mnl_socket_sendto(sock_, message.data(), message.size()) < 0) return FailErrno(errno, "netlink send");
    return kOk;
  }

  Result<Datagram> Receive() override {
    sockaddr_nl from{};
    iovec iov{buf_.get(), kReceiveBuffer};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n;
    do {
      n = recvmsg(mnl_socket_get_fd(sock_), &mh, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailErrno(errno == EAGAIN ? ETIMEDOUT : errno, "netlink receive");
    Datagram d;
    d.bytes.assign(buf_.get(), static_cast<size_t>(n));
    d.sender_port = from.nl_pid;
    d.truncated = (mh.msg_flags & MSG_TRUNC) != 0;
    return d;
  }

  uint32_t LocalPort() const override { return mnl_socket_get_portid(sock_); }

 private:
  mnl_socket* sock_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

Result<std::unique_ptr<Transport>> OpenSocket(int protocol) {
  mnl_socket* sock = mnl_socket_open2(protocol, SOCK_CLOEXEC);
  if (sock == nullptr) return FailErrno(errno, "netlink socket");
  if (mnl_socket_bind(sock, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int err = errno;
    mnl_socket_close(sock);
    return FailErrno(err, "netlink bind");
  }
  // A reply that never comes (it cannot, from the kernel, but a gather must not
  // hang on it) ends the read.
  timeval tv{5, 0};
  (void)setsockopt(mnl_socket_get_fd(sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Extended acknowledgements carry the kernel's reason text; strict checking
  // makes filters exact.
  int one = 1;
  (void)mnl_socket_setsockopt(sock, NETLINK_EXT_ACK, &one, sizeof(one));
  return std::unique_ptr<Transport>(new SocketTransport(sock));
}

Request::Request(uint16_t type, uint16_t flags) : buf_(new uint64_t[kCapacity / sizeof(uint64_t)]()) {
  nlmsghdr* h = mnl_nlmsg_put_header(buf_.get());
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
}

Conn::Conn(std::unique_ptr<Transport> transport, size_t max_dump_bytes)
    : transport_(std::move(transport)),
      max_dump_bytes_(max_dump_bytes),
      seq_(static_cast<uint32_t>(time(nullptr))) {}

Result<Conn> Conn::Open(int protocol) {
  auto t = OpenSocket(protocol);
  if (!t) return Fail(t.error());
  return Conn(std::move(*t));
}

namespace {

// The error a negative DONE or ERROR code stands for; the kernel's codes are
// errnos (1 to 4095).
Error KernelError(std::string_view what, int32_t code) {
  constexpr int32_t kMaxErrno = 4095;
  if (code < -kMaxErrno) return Error(fmt::format("netlink {}: error code {} out of range", what, code));
  return Error::FromErrno(-code, fmt::format("netlink {}", what));
}

}  // namespace

bool HasFamilyHeader(const nlmsghdr& msg, size_t header_len) {
  return msg.nlmsg_len >= MNL_NLMSG_HDRLEN + MNL_ALIGN(header_len);
}

Status Conn::Exchange(Request& request, std::string_view what, const MessageFn& fn) {
  nlmsghdr* req = request.header();
  req->nlmsg_seq = ++seq_;
  const uint32_t seq = req->nlmsg_seq;
  const uint32_t local = transport_->LocalPort();
  if (auto s = transport_->Send(std::string_view(reinterpret_cast<const char*>(req), req->nlmsg_len)); !s) {
    return s;
  }
  size_t total = 0;
  for (;;) {
    auto d = transport_->Receive();
    if (!d) return Fail(d.error());
    if (d->sender_port != 0) {  // not the kernel: never parsed
      ++dropped_;
      continue;
    }
    if (d->truncated) return Fail(fmt::format("netlink {}: reply larger than the receive buffer", what));
    total += d->bytes.size();
    if (total > max_dump_bytes_) {
      return Fail(fmt::format("netlink {}: reply exceeds {} bytes", what, max_dump_bytes_));
    }
    // The datagram is copied into 4-byte aligned storage so headers and
    // attributes can be read in place.
    std::unique_ptr<uint32_t[]> aligned(new uint32_t[d->bytes.size() / 4 + 1]);
    std::memcpy(aligned.get(), d->bytes.data(), d->bytes.size());
    const char* const base = reinterpret_cast<const char*>(aligned.get());
    const size_t size = d->bytes.size();
    bool finished = false;
    // Each message's length is checked against the bytes received before
    // anything in it is read: a length that is too short, runs past the
    // datagram or wraps when aligned fails the exchange.
    for (size_t at = 0; at < size;) {
      const size_t left = size - at;
      if (left < sizeof(nlmsghdr)) return Fail(fmt::format("netlink {}: malformed message", what));
      const auto* msg = reinterpret_cast<const nlmsghdr*>(base + at);
      const size_t msg_len = msg->nlmsg_len;
      if (msg_len < sizeof(nlmsghdr) || msg_len > left) {
        return Fail(fmt::format("netlink {}: malformed message: length {} does not fit the {} bytes received",
                                what, msg_len, left));
      }
      at += std::min<size_t>(MNL_ALIGN(msg_len), left);
      if (msg->nlmsg_seq != seq || (msg->nlmsg_pid != 0 && msg->nlmsg_pid != local)) {
        ++dropped_;  // an answer to another request, or to another socket
        continue;
      }
      switch (msg->nlmsg_type) {
        case NLMSG_NOOP:
          break;
        case NLMSG_DONE: {
          int32_t code = 0;
          if (msg_len >= MNL_NLMSG_HDRLEN + sizeof(code)) {
            std::memcpy(&code, mnl_nlmsg_get_payload(msg), sizeof(code));
          }
          if (code < 0) return Fail(KernelError(what, code));
          return kOk;
        }
        case NLMSG_ERROR: {
          if (!HasFamilyHeader(*msg, sizeof(nlmsgerr))) {
            return Fail(fmt::format("netlink {}: malformed error message", what));
          }
          nlmsgerr err;
          std::memcpy(&err, mnl_nlmsg_get_payload(msg), sizeof(err));
          if (err.error < 0) return Fail(KernelError(what, err.error));
          finished = true;  // the acknowledgement
          break;
        }
        case NLMSG_OVERRUN:
          return Fail(fmt::format("netlink {}: overrun", what));
        default:
          if (auto s = fn(*msg); !s) return s;
          if ((msg->nlmsg_flags & NLM_F_MULTI) == 0 && (req->nlmsg_flags & NLM_F_ACK) == 0) finished = true;
          break;
      }
    }
    if (finished) return kOk;
  }
}

}  // namespace zavo::netlink
