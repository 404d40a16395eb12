/*
 * Resolves generic netlink families by name and turns their replies into plain structs. Each
 * client's Open asks FamilyId for the numeric id over the given connection, then moves that
 * connection into the client for its later dumps. A dump builds a Request, writes the generic
 * header before any attribute, and gives Exchange a callback that runs the matching Parse function
 * on the replies. The Parse functions copy values out, because a message's buffer is gone once its
 * datagram has been handled.
 */
#include "metrics/internal/netlink/genl.h"

#include <libmnl/libmnl.h>
#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <cerrno>
#include <cstring>

#include "metrics/internal/netlink/attr.h"

namespace zavo::netlink {

namespace {

// Appends the generic header straight after the netlink header and grows the message length, so it
// has to run before the first mnl_attr_put call; attributes are placed at the current end.
genlmsghdr* PutGenlHeader(Request& req, uint8_t cmd) {
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(req.header(), sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = 1;
  return g;
}

}  // namespace

Result<uint16_t> FamilyId(Conn& conn, const std::string& name) {
  // A single lookup, not a dump: with NLM_F_ACK set, Exchange reads on past the reply until the
  // acknowledgement, so nothing of this exchange is left queued for the next one on the same
  // connection.
  Request req(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK);
  PutGenlHeader(req, CTRL_CMD_GETFAMILY);
  mnl_attr_put_strz(req.header(), CTRL_ATTR_FAMILY_NAME, name.c_str());
  std::optional<uint16_t> id;
  auto s = conn.Exchange(req, "generic family " + name, [&](const nlmsghdr& msg) -> Status {
    if (msg.nlmsg_type != GENL_ID_CTRL) return kOk;
    Attrs a(msg, sizeof(genlmsghdr));
    if (auto v = AttrValue<uint16_t>(a.Get(CTRL_ATTR_FAMILY_ID))) id = *v;
    return kOk;
  });
  if (!s) return Fail(s.error());
  // An acknowledged request whose reply held no usable id ends in the same ENOENT as a family the
  // kernel does not know.
  if (!id) return Fail(Error::FromErrno(ENOENT, "netlink generic family " + name));
  return *id;
}

std::optional<LinkMode> ParseLinkMode(const nlmsghdr& msg) {
  Attrs a(msg, sizeof(genlmsghdr));
  if (a.empty()) return std::nullopt;
  LinkMode m;
  // When the header nest is absent, Get returns null and hdr is an empty table, so the name
  // becomes "" and the index 0 instead of the message being rejected.
  Attrs hdr(a.Get(ETHTOOL_A_LINKMODES_HEADER));
  m.ifname = AttrString(hdr.Get(ETHTOOL_A_HEADER_DEV_NAME)).value_or("");
  m.ifindex = AttrValue<int32_t>(hdr.Get(ETHTOOL_A_HEADER_DEV_INDEX)).value_or(0);
  // Left as nullopt when not sent, so a caller can tell a missing speed from the -1 the kernel
  // reports as unknown.
  m.speed = AttrValue<int32_t>(a.Get(ETHTOOL_A_LINKMODES_SPEED));
  m.duplex = AttrValue<uint8_t>(a.Get(ETHTOOL_A_LINKMODES_DUPLEX));
  return m;
}

Result<EthtoolClient> EthtoolClient::Open(Conn conn) {
  // The lookup borrows conn, so it must finish before conn is moved into the client below.
  auto id = FamilyId(conn, ETHTOOL_GENL_NAME);
  if (!id) return Fail(id.error());
  return EthtoolClient(std::move(conn), *id);
}

Result<std::vector<LinkMode>> EthtoolClient::LinkModes() {
  Request req(family_, NLM_F_REQUEST | NLM_F_DUMP);
  PutGenlHeader(req, ETHTOOL_MSG_LINKMODES_GET);
  // The flag has to be put between nest start and nest end: ending the nest fixes its length to
  // cover what was added since the start.
  nlattr* nest = mnl_attr_nest_start(req.header(), ETHTOOL_A_LINKMODES_HEADER);
  // Compact bit sets keep the replies small: the mode masks are not read.
  mnl_attr_put_u32(req.header(), ETHTOOL_A_HEADER_FLAGS, ETHTOOL_FLAG_COMPACT_BITSETS);
  mnl_attr_nest_end(req.header(), nest);
  std::vector<LinkMode> out;
  auto s = conn_.Exchange(req, "ethtool link modes", [&](const nlmsghdr& msg) -> Status {
    if (msg.nlmsg_type != family_) return kOk;
    if (auto m = ParseLinkMode(msg)) out.push_back(std::move(*m));
    return kOk;
  });
  if (!s) return Fail(s.error());
  return out;
}

std::optional<WifiInterface> ParseWifiInterface(const nlmsghdr& msg) {
  Attrs a(msg, sizeof(genlmsghdr));
  if (a.empty()) return std::nullopt;
  WifiInterface w;
  w.name = AttrString(a.Get(NL80211_ATTR_IFNAME)).value_or("");
  w.index = AttrValue<int32_t>(a.Get(NL80211_ATTR_IFINDEX)).value_or(0);
  w.type = AttrValue<uint32_t>(a.Get(NL80211_ATTR_IFTYPE)).value_or(0);
  w.frequency = AttrValue<uint32_t>(a.Get(NL80211_ATTR_WIPHY_FREQ)).value_or(0);
  return w;
}

namespace {

// Bit rate of a nested rate-info attribute in bit/s (the kernel gives units of 100 kbit/s).
uint64_t Bitrate(const nlattr* rate) {
  Attrs r(rate);
  // The 32-bit rate is preferred because the 16-bit field tops out at 65535 units, about 6.55
  // Gbit/s. Widening comes before the multiplication, since 32 bits would overflow from 42950
  // units on. A value of 8667 gives 866700000 bit/s.
  if (auto v = AttrValue<uint32_t>(r.Get(NL80211_RATE_INFO_BITRATE32))) return uint64_t{*v} * 100000;
  if (auto v = AttrValue<uint16_t>(r.Get(NL80211_RATE_INFO_BITRATE))) return uint64_t{*v} * 100000;
  return 0;
}

}  // namespace

std::optional<WifiStation> ParseWifiStation(const nlmsghdr& msg) {
  Attrs a(msg, sizeof(genlmsghdr));
  if (a.empty()) return std::nullopt;
  WifiStation st;
  st.hardware_addr = AttrBytes(a.Get(NL80211_ATTR_MAC)).value_or("");
  // Without station info this table is empty and the fields read from it become 0; the station is
  // still returned.
  Attrs info(a.Get(NL80211_ATTR_STA_INFO));
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  st.connected = seconds(AttrValue<uint32_t>(info.Get(NL80211_STA_INFO_CONNECTED_TIME)).value_or(0));
  st.inactive = milliseconds(AttrValue<uint32_t>(info.Get(NL80211_STA_INFO_INACTIVE_TIME)).value_or(0));
  st.receive_bitrate = Bitrate(info.Get(NL80211_STA_INFO_RX_BITRATE));
  st.transmit_bitrate = Bitrate(info.Get(NL80211_STA_INFO_TX_BITRATE));
  // The 64-bit counter is tried first because the 32-bit one wraps at 4 GiB; it serves only when
  // the wide one is absent or too short.
  if (auto v = AttrValue<uint64_t>(info.Get(NL80211_STA_INFO_RX_BYTES64))) {
    st.received_bytes = *v;
  } else {
    st.received_bytes = AttrValue<uint32_t>(info.Get(NL80211_STA_INFO_RX_BYTES)).value_or(0);
  }
  if (auto v = AttrValue<uint64_t>(info.Get(NL80211_STA_INFO_TX_BYTES64))) {
    st.transmitted_bytes = *v;
  } else {
    st.transmitted_bytes = AttrValue<uint32_t>(info.Get(NL80211_STA_INFO_TX_BYTES)).value_or(0);
  }
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): the kernel's signal is a signed byte of dBm
  st.signal = AttrValue<int8_t>(info.Get(NL80211_STA_INFO_SIGNAL)).value_or(0);
  st.transmit_retries = AttrValue<uint32_t>(info.Get(NL80211_STA_INFO_TX_RETRIES)).value_or(0);
  st.transmit_failed = AttrValue<uint32_t>(info.Get(NL80211_STA_INFO_TX_FAILED)).value_or(0);
  // Both reads use the same attribute and the payload size decides: a 4-byte payload is too short
  // for the 64-bit read, which yields nothing, and the 32-bit read then takes it.
  if (auto v = AttrValue<uint64_t>(info.Get(NL80211_STA_INFO_BEACON_LOSS))) {
    st.beacon_loss = *v;
  } else {
    st.beacon_loss = AttrValue<uint32_t>(info.Get(NL80211_STA_INFO_BEACON_LOSS)).value_or(0);
  }
  return st;
}

std::optional<WifiBSS> ParseWifiBSS(const nlmsghdr& msg) {
  Attrs a(msg, sizeof(genlmsghdr));
  Attrs bss(a.Get(NL80211_ATTR_BSS));
  auto status = AttrValue<uint32_t>(bss.Get(NL80211_BSS_STATUS));
  // Scan entries without a status are not the current BSS; a message with no BSS nest ends here
  // too, as its table is empty.
  if (!status) return std::nullopt;
  WifiBSS out;
  out.status = *status;
  out.bssid = AttrBytes(bss.Get(NL80211_BSS_BSSID)).value_or("");
  // The SSID is information element 0 of the beacon's elements.
  const std::string ies = AttrBytes(bss.Get(NL80211_BSS_INFORMATION_ELEMENTS)).value_or("");
  // Each element is an id byte, a length byte and then that many bytes. For 01 02 xx xx 00 04
  // "home", the first step moves i from 0 to 4, where id 0 with length 4 yields "home" from offset
  // 6. The loop condition guarantees that both leading bytes exist.
  for (size_t i = 0; i + 2 <= ies.size();) {
    const auto id = static_cast<unsigned char>(ies[i]);
    const auto len = static_cast<unsigned char>(ies[i + 1]);
    // An element running past the buffer ends the walk, leaving the SSID empty.
    if (i + 2 + len > ies.size()) break;
    if (id == 0) {
      out.ssid = ies.substr(i + 2, len);
      break;
    }
    i += 2 + len;
  }
  return out;
}

Result<WifiClient> WifiClient::Open(Conn conn) {
  auto id = FamilyId(conn, NL80211_GENL_NAME);
  if (!id) return Fail(id.error());
  return WifiClient(std::move(conn), *id);
}

Result<std::vector<WifiInterface>> WifiClient::Interfaces() {
  Request req(family_, NLM_F_REQUEST | NLM_F_DUMP);
  PutGenlHeader(req, NL80211_CMD_GET_INTERFACE);
  std::vector<WifiInterface> out;
  auto s = conn_.Exchange(req, "nl80211 interfaces", [&](const nlmsghdr& msg) -> Status {
    if (auto w = ParseWifiInterface(msg)) out.push_back(std::move(*w));
    return kOk;
  });
  if (!s) return Fail(s.error());
  return out;
}

Result<WifiBSS> WifiClient::BSS(const WifiInterface& ifi) {
  Request req(family_, NLM_F_REQUEST | NLM_F_DUMP);
  PutGenlHeader(req, NL80211_CMD_GET_SCAN);
  mnl_attr_put_u32(req.header(), NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifi.index));
  std::optional<WifiBSS> current;
  auto s = conn_.Exchange(req, "nl80211 scan", [&](const nlmsghdr& msg) -> Status {
    // The first entry with a status wins. Later messages are still accepted, so the dump is read
    // to its end.
    if (!current) current = ParseWifiBSS(msg);
    return kOk;
  });
  if (!s) return Fail(s.error());
  if (!current) return Fail(Error::FromErrno(ENOENT, "nl80211 BSS of", ifi.name));
  return *current;
}

// Dumps the stations of one interface, selected by its index; no stations gives an empty vector,
// not an error.
Result<std::vector<WifiStation>> WifiClient::Stations(const WifiInterface& ifi) {
  Request req(family_, NLM_F_REQUEST | NLM_F_DUMP);
  PutGenlHeader(req, NL80211_CMD_GET_STATION);
  mnl_attr_put_u32(req.header(), NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifi.index));
  std::vector<WifiStation> out;
  auto s = conn_.Exchange(req, "nl80211 stations", [&](const nlmsghdr& msg) -> Status {
    if (auto st = ParseWifiStation(msg)) out.push_back(std::move(*st));
    return kOk;
  });
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace zavo::netlink
