// Fuzz target for the netlink replies the network collectors read: the connection's walk over the
// messages of each datagram (lengths, sequence numbers, DONE and ERROR codes) and every decoder of a
// message (links, neighbours, routes, queueing disciplines, TCP sockets, ethtool and nl80211 replies).
//
// The input is a list of datagrams, each a 2-byte little-endian length and its bytes, all from the
// kernel. The 4 bytes "SEQ!" anywhere in a datagram become the request's sequence number, so messages
// can answer the request.
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/internal/netlink/conn.h"
#include "metrics/internal/netlink/genl.h"
#include "metrics/internal/netlink/rtnl.h"
#include "metrics/internal/netlink/sockdiag.h"

namespace {

constexpr uint32_t kLocalPort = 4242;
size_t g_seen = 0;  // what the decoders found, so that nothing of them is left out

class ScriptedKernel final : public zavo::netlink::Transport {
 public:
  explicit ScriptedKernel(std::deque<std::string> datagrams) : datagrams_(std::move(datagrams)) {}
  zavo::Status Send(std::string_view message) override {
    if (message.size() >= sizeof(nlmsghdr))
      std::memcpy(&seq_, message.data() + offsetof(nlmsghdr, nlmsg_seq), 4);
    return zavo::kOk;
  }
  zavo::Result<zavo::netlink::Datagram> Receive() override {
    if (datagrams_.empty()) return zavo::Fail("netlink receive: no more replies");
    zavo::netlink::Datagram d{std::move(datagrams_.front()), 0, false};
    datagrams_.pop_front();
    for (size_t at = d.bytes.find("SEQ!"); at != std::string::npos; at = d.bytes.find("SEQ!", at + 4))
      std::memcpy(d.bytes.data() + at, &seq_, 4);
    return d;
  }
  uint32_t LocalPort() const override { return kLocalPort; }

 private:
  std::deque<std::string> datagrams_;
  uint32_t seq_ = 0;
};

// Every decoder on one message; what they find is only touched, so that it is built.
zavo::Status DecodeAll(const nlmsghdr& msg) {
  using namespace zavo::netlink;
  size_t seen = 0;
  if (auto l = ParseLink(msg)) seen += l->name.size() + (l->stats64 ? 1 : 0);
  if (auto n = ParseNeighbour(msg)) seen += n->lladdr.value_or("").size();
  if (auto r = ParseRoute(msg)) seen += r->nexthops.size();
  if (auto q = ParseQdisc(msg)) seen += q->kind.size();
  if (auto t = ParseTcpSocket(msg)) seen += t->state;
  if (auto m = ParseLinkMode(msg)) seen += m->ifname.size();
  if (auto w = ParseWifiInterface(msg)) seen += w->name.size();
  if (auto s = ParseWifiStation(msg)) seen += s->hardware_addr.size();
  if (auto b = ParseWifiBSS(msg)) seen += b->ssid.size();
  g_seen += seen;
  return zavo::kOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<std::string> datagrams;
  for (size_t at = 0; at + 2 <= size && datagrams.size() < 64;) {
    const size_t n = std::min<size_t>(data[at] | size_t{data[at + 1]} << 8, size - at - 2);
    datagrams.emplace_back(reinterpret_cast<const char*>(data + at + 2), n);
    at += 2 + n;
  }
  zavo::netlink::Conn conn(std::make_unique<ScriptedKernel>(std::move(datagrams)), 1 << 20);
  zavo::netlink::Request request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  (void)conn.Exchange(request, "fuzz dump", DecodeAll);
  return 0;
}
