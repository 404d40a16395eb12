#include "metrics/internal/collector/network/netsource.h"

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

Result<NetClassIface> ReadNetClassIface(FileSystem& fs, const std::string& class_dir, const std::string& name) {
  // The directory itself must be there: a device that vanished is an error of the whole read.
  auto dir = fs.OpenDir(JoinPaths({class_dir, name}));
  if (!dir) return Fail(dir.error());
  NetClassIface d;
  d.name = name;
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"address", &d.address}, {"broadcast", &d.broadcast}, {"duplex", &d.duplex},
      {"ifalias", &d.ifalias}, {"operstate", &d.operstate}};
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

}  // namespace zavo::collector::network
