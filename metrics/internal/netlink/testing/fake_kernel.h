// Test support: scripted kernel replies for a netlink Conn, and a builder of reply messages.
//
//   FakeKernel k;                                   // answers each request from a script
//   k.Answer([](uint32_t seq) { return FromKernel(LinkMessage(...).Bytes(seq) + Done(seq)); });
//   Conn conn = k.Conn();
#pragma once

#include <libmnl/libmnl.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/internal/netlink/conn.h"

namespace zavo::netlink::testing {

inline constexpr uint32_t kFakeLocalPort = 4242;

// One reply message under construction; the sequence number is set when its bytes are taken.
class Msg {
 public:
  explicit Msg(uint16_t type, uint16_t flags = NLM_F_MULTI);
  template <typename H>
  H* Header() {
    return static_cast<H*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(H)));
  }
  void Put(uint16_t type, const void* data, size_t len) { mnl_attr_put(nlh_, type, len, data); }
  void PutStr(uint16_t type, const char* s) { mnl_attr_put_strz(nlh_, type, s); }
  [[nodiscard]] nlmsghdr* nlh() { return nlh_; }
  [[nodiscard]] std::string Bytes(uint32_t seq, uint32_t pid = kFakeLocalPort);

 private:
  std::unique_ptr<uint64_t[]> buf_;
  nlmsghdr* nlh_;
};

[[nodiscard]] std::string Done(uint32_t seq);
[[nodiscard]] std::string ErrorReply(uint32_t seq, int errnum);
[[nodiscard]] inline Datagram FromKernel(std::string bytes) { return Datagram{std::move(bytes), 0, false}; }

// A datagram made when the request's sequence number is known.
using Reply = std::function<Datagram(uint32_t seq)>;

// Replies in order to whatever is sent; an exhausted script times out like a silent kernel.
class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::deque<Reply> replies) : replies_(std::move(replies)) {}
  [[nodiscard]] Status Send(std::string_view message) override;
  [[nodiscard]] Result<Datagram> Receive() override;
  [[nodiscard]] uint32_t LocalPort() const override { return kFakeLocalPort; }
  std::vector<std::string> sent;

 private:
  std::deque<Reply> replies_;
  uint32_t seq_ = 0;
};

}  // namespace zavo::netlink::testing
