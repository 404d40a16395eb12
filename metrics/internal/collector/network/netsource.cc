#include "metrics/internal/collector/network/netsource.h"

#include <linux/if.h>

#include <cerrno>

#include "metrics/internal/collector/framework/gather_files.h"
#include "metrics/internal/collector/framework/paths.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

NetlinkOpener RealNetlink() {
  return [](int protocol) { return netlink::Conn::Open(protocol); };
}

Result<std::shared_ptr<const LinkList>> GatherLinks(const NetlinkOpener& open, netlink::Conn* conn) {
  return OncePerGather<LinkList>("rtnl link dump", [&]() -> Result<LinkList> {
    if (conn != nullptr) return netlink::ListLinks(*conn);
    auto own = open(NETLINK_ROUTE);
    if (!own) return Fail(own.error());
    return netlink::ListLinks(*own);  // the connection closes with own
  });
}

bool IsAbsentAttribute(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::kNotExist:
    case ErrorKind::kPermission:
    case ErrorKind::kUnsupported:
    case ErrorKind::kInvalid:
      return true;
    default:
      return err.errnum() == EOPNOTSUPP || err.errnum() == EINVAL;
  }
}

int64_t ParseSysfsNumber(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  auto v = ParseUint(text, base);
  if (!v || *v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return 0;
  return neg ? static_cast<int64_t>(0 - *v) : static_cast<int64_t>(*v);
}

namespace {

// First 128 bytes of a sysfs attribute, trimmed; nullopt when absent.
Result<std::optional<std::string>> ReadAttr(Dir& dir, std::string_view attr) {
  auto text = dir.ReadFile(attr, 128);
  if (!text) {
    if (IsAbsentAttribute(text.error())) return std::optional<std::string>();
    return Fail(text.error());
  }
  return std::optional<std::string>(std::string(TrimSpace(*text)));
}

}  // namespace

Result<std::optional<int64_t>> ReadNetClassNumber(Dir& dir, std::string_view attr) {
  auto text = ReadAttr(dir, attr);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<int64_t>();
  return std::optional<int64_t>(ParseSysfsNumber(**text));
}

std::unique_ptr<Dir> OpenNetClassDir(FileSystem& fs, const std::string& dir) {
  auto d = fs.OpenDir(dir);
  return d ? std::move(*d) : NewPathDir(fs, dir);
}

Result<std::vector<std::string>> ListNetClassDevices(FileSystem& fs, const std::string& class_dir) {
  auto names = fs.ReadDir(class_dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> out;
  for (const auto& n : *names) {
    auto info = fs.Lstat(JoinPaths({class_dir, n}));
    if (!info) return Fail(info.error());
    if (!info->is_regular) out.push_back(n);
  }
  return out;
}

Result<NetClassIface> ReadNetClassIface(FileSystem& fs, const std::string& class_dir,
                                        const std::string& name) {
  // The directory itself must be there: a device that vanished is an error of the whole read.
  auto dir = fs.OpenDir(JoinPaths({class_dir, name}));
  if (!dir) return Fail(dir.error());
  NetClassIface d;
  d.name = name;
  const std::pair<const char*, std::optional<std::string>*> texts[] = {{"address", &d.address},
                                                                       {"broadcast", &d.broadcast},
                                                                       {"duplex", &d.duplex},
                                                                       {"ifalias", &d.ifalias},
                                                                       {"operstate", &d.operstate}};
  for (const auto& [attr, slot] : texts) {
    auto v = ReadAttr(**dir, attr);
    if (!v) return Fail(v.error());
    *slot = std::move(*v);
  }
  const std::pair<const char*, std::optional<int64_t>*> numbers[] = {
      {"addr_assign_type", &d.addr_assign_type},
      {"carrier", &d.carrier},
      {"carrier_changes", &d.carrier_changes},
      {"carrier_up_count", &d.carrier_up_count},
      {"carrier_down_count", &d.carrier_down_count},
      {"dev_id", &d.dev_id},
      {"dormant", &d.dormant},
      {"flags", &d.flags},
      {"ifindex", &d.ifindex},
      {"iflink", &d.iflink},
      {"link_mode", &d.link_mode},
      {"mtu", &d.mtu},
      {"name_assign_type", &d.name_assign_type},
      {"netdev_group", &d.netdev_group},
      {"speed", &d.speed},
      {"tx_queue_len", &d.tx_queue_len},
      {"type", &d.type},
  };
  for (const auto& [attr, slot] : numbers) {
    auto v = ReadNetClassNumber(**dir, attr);
    if (!v) return Fail(v.error());
    *slot = *v;
  }
  return d;
}

Result<NetClassIface> ReadNetClassIfaceWithLink(FileSystem& fs, const std::string& class_dir,
                                                const netlink::Link& link) {
  auto dir = fs.OpenDir(JoinPaths({class_dir, link.name}));
  if (!dir) return Fail(dir.error());
  auto number = [&](std::string_view attr, std::optional<int64_t>& slot) -> Status {
    auto v = ReadNetClassNumber(**dir, attr);
    if (!v) return Fail(v.error());
    slot = *v;
    return kOk;
  };
  NetClassIface d;
  // The dump's flags are not the file's: the kernel mixes its operational bits (running, lower up, dormant)
  // into them and reports the promiscuous and all-multicast modes as asked for rather than as in force.
  if (auto s = number("flags", d.flags); !s) return Fail(s.error());
  if (!d.flags) return ReadNetClassIface(fs, class_dir, link.name);
  // Carrier, dormant, speed and duplex refuse to be read (invalid argument) while the device is down.
  const bool up = (*d.flags & IFF_UP) != 0;
  d.name = link.name;
  // The files show the kernel's int and unsigned values through "%d".
  auto fileNumber = [](uint32_t v) { return std::optional<int64_t>(static_cast<int32_t>(v)); };
  // Each attribute the dump lacks (an older kernel) is read from its file.
  auto numberOr = [&](std::string_view attr, const auto& value, std::optional<int64_t>& slot) -> Status {
    if (value) {
      slot = fileNumber(*value);
      return kOk;
    }
    return number(attr, slot);
  };
  // The files show hardware addresses as the dump's bytes in lower-case hexadecimal, an empty text for a
  // device without one; the alias as the file would be read: a line of at most 128 bytes, trimmed.
  d.address = netlink::FormatHardwareAddr(link.address.value_or(""));
  d.broadcast = netlink::FormatHardwareAddr(link.broadcast.value_or(""));
  std::string alias = link.alias.value_or("") + "\n";
  if (alias.size() > 128) alias.resize(128);
  d.ifalias = std::string(TrimSpace(alias));
  static constexpr const char* kOperstates[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                                "testing", "dormant",    "up"};
  if (link.operstate) {
    if (*link.operstate < std::size(kOperstates)) d.operstate = kOperstates[*link.operstate];
  } else {
    auto text = ReadAttr(**dir, "operstate");
    if (!text) return Fail(text.error());
    d.operstate = std::move(*text);
  }
  if (up) {
    auto duplex = ReadAttr(**dir, "duplex");
    if (!duplex) return Fail(duplex.error());
    d.duplex = std::move(*duplex);
    if (link.carrier) {
      d.carrier = *link.carrier != 0 ? 1 : 0;
    } else if (auto s = number("carrier", d.carrier); !s) {
      return Fail(s.error());
    }
    d.dormant = (link.flags & IFF_DORMANT) != 0 ? 1 : 0;
  }
  const std::pair<const char*, std::optional<int64_t>*> files[] = {{"addr_assign_type", &d.addr_assign_type},
                                                                   {"dev_id", &d.dev_id},
                                                                   {"name_assign_type", &d.name_assign_type}};
  for (const auto& [attr, slot] : files) {
    if (auto s = number(attr, *slot); !s) return Fail(s.error());
  }
  if (auto s = numberOr("carrier_changes", link.carrier_changes, d.carrier_changes); !s)
    return Fail(s.error());
  if (auto s = numberOr("carrier_up_count", link.carrier_up_count, d.carrier_up_count); !s)
    return Fail(s.error());
  if (auto s = numberOr("carrier_down_count", link.carrier_down_count, d.carrier_down_count); !s)
    return Fail(s.error());
  d.ifindex = link.index;
  // The file shows the device the link leads to, the device itself when the dump names none.
  d.iflink = link.link ? fileNumber(*link.link) : std::optional<int64_t>(link.index);
  if (auto s = numberOr("link_mode", link.linkmode, d.link_mode); !s) return Fail(s.error());
  if (auto s = numberOr("mtu", link.mtu, d.mtu); !s) return Fail(s.error());
  if (auto s = numberOr("netdev_group", link.group, d.netdev_group); !s) return Fail(s.error());
  if (up) {
    if (auto s = number("speed", d.speed); !s) return Fail(s.error());
  }
  if (auto s = numberOr("tx_queue_len", link.txqlen, d.tx_queue_len); !s) return Fail(s.error());
  d.type = link.type;
  return d;
}

}  // namespace zavo::collector::network
