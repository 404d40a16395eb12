/*
 * Asks the kernel for the TCP sockets of one address family and passes each record to a callback
 * as its message is handled, instead of collecting a list.
 */
#include "metrics/internal/netlink/sockdiag.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstring>

namespace zavo::netlink {

std::optional<TcpSocket> ParseTcpSocket(const nlmsghdr& msg) {
  if (msg.nlmsg_type != SOCK_DIAG_BY_FAMILY || !HasFamilyHeader(msg, 64)) return std::nullopt;
  const auto* p = static_cast<const char*>(mnl_nlmsg_get_payload(&msg));
  TcpSocket s;
  // Offsets into inet_diag_msg: state is its second byte, and wqueue at 60 ends at 64, the length
  // checked above, so the fields after it need not be present.
  std::memcpy(&s.state, p + 1, 1);
  std::memcpy(&s.rqueue, p + 56, 4);
  std::memcpy(&s.wqueue, p + 60, 4);
  return s;
}

Status DumpTcpSockets(Conn& conn, uint8_t family, const std::function<void(const TcpSocket&)>& fn) {
  Request req(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP);
  auto* r =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(req.header(), sizeof(inet_diag_req_v2)));
  std::memset(r, 0, sizeof(*r));
  r->sdiag_family = family;
  r->sdiag_protocol = IPPROTO_TCP;
  r->idiag_ext = 2;
  // One bit per state number: 0xFFF sets bits 0 to 11.
  r->idiag_states = 0xFFF;
  return conn.Exchange(req, "socket diagnostics", [&](const nlmsghdr& msg) -> Status {
    if (auto s = ParseTcpSocket(msg)) fn(*s);
    return kOk;
  });
}

}  // namespace zavo::netlink
