/*
 * Builds netlink messages as byte strings and plays back scripted replies: Send remembers the
 * sequence number of the latest request, and Receive passes it to the next reply so that the
 * answer can match.
 */
#include "metrics/internal/netlink/testing/fake_kernel.h"

#include <cerrno>
#include <cstring>

namespace zavo::netlink::testing {

// The buffer is made of uint64_t so that the header placed at its start is aligned.
Msg::Msg(uint16_t type, uint16_t flags) : buf_(new uint64_t[1024]()) {
  nlh_ = mnl_nlmsg_put_header(buf_.get());
  nlh_->nlmsg_type = type;
  nlh_->nlmsg_flags = flags;
}

std::string Msg::Bytes(uint32_t seq, uint32_t pid) {
  nlh_->nlmsg_seq = seq;
  nlh_->nlmsg_pid = pid;
  return std::string(reinterpret_cast<const char*>(nlh_), nlh_->nlmsg_len);
}

std::string Done(uint32_t seq) {
  Msg m(NLMSG_DONE);
  *m.Header<int32_t>() = 0;
  return m.Bytes(seq);
}

std::string ErrorReply(uint32_t seq, int errnum) {
  Msg m(NLMSG_ERROR, 0);
  m.Header<nlmsgerr>()->error = -errnum;
  return m.Bytes(seq);
}

Status FakeTransport::Send(std::string_view message) {
  nlmsghdr h;
  std::memcpy(&h, message.data(), sizeof(h));
  seq_ = h.nlmsg_seq;
  sent.emplace_back(message);
  return kOk;
}

Result<Datagram> FakeTransport::Receive() {
  if (replies_.empty()) return FailErrno(ETIMEDOUT, "netlink receive");
  auto r = std::move(replies_.front());
  // Removed before it runs, so each reply is used once.
  replies_.pop_front();
  return r(seq_);
}

}  // namespace zavo::netlink::testing
