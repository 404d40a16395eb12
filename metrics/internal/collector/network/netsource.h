// What the network collectors share: the netlink seam and the gather's one link dump, the reader of the
// network class directory (/sys/class/net) and small conversions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/netlink/conn.h"
#include "metrics/internal/netlink/rtnl.h"
#include "platform/base/error.h"

namespace zavo::collector::network {

// Opens a netlink connection of a protocol (NETLINK_ROUTE, NETLINK_GENERIC, NETLINK_SOCK_DIAG). Collectors
// take one so tests can hand them scripted kernels; the default opens real sockets.
using NetlinkOpener = std::function<Result<netlink::Conn>(int protocol)>;
[[nodiscard]] NetlinkOpener RealNetlink();

// The links of one routing-netlink link dump, in the kernel's order. The collectors of a gather that need
// them share one dump (GatherFiles), made by the first to ask: over `conn` when it has one open, else
// over a connection of its own from `open`; the others wait for it and get its links or its error.
// Outside a gather every call dumps. One gather reads one kernel: the first asker's opener serves all.
using LinkList = std::vector<netlink::Link>;
[[nodiscard]] Result<std::shared_ptr<const LinkList>> GatherLinks(const NetlinkOpener& open,
                                                                  netlink::Conn* conn = nullptr);

// One device directory of the network class, each attribute absent when its file is absent or refuses to be
// read (not exist, permission denied, not supported, invalid argument).
struct NetClassIface {
  std::string name;
  std::optional<std::string> address, broadcast, duplex, ifalias, operstate;
  std::optional<int64_t> addr_assign_type, carrier, carrier_changes, carrier_up_count, carrier_down_count,
      dev_id, dormant, flags, ifindex, iflink, link_mode, mtu, name_assign_type, netdev_group, speed,
      tx_queue_len, type;
};

// The device names of a class directory: its entries that are not regular files (bonding_masters is one).
[[nodiscard]] Result<std::vector<std::string>> ListNetClassDevices(FileSystem& fs,
                                                                   const std::string& class_dir);
// Reads one device directory, held open while its attributes are read; a directory that is not there
// fails the read, and an attribute read that fails for another reason than absence fails the device.
[[nodiscard]] Result<NetClassIface> ReadNetClassIface(FileSystem& fs, const std::string& class_dir,
                                                      const std::string& name);
// The same record, built from the device's entry of a link dump where the dump carries what the file would
// show, and from the device directory for the rest (flags, the assign types, dev_id, and speed and duplex of
// a device that is up); every attribute as the class reader would give it. The name is the link's.
[[nodiscard]] Result<NetClassIface> ReadNetClassIfaceWithLink(FileSystem& fs, const std::string& class_dir,
                                                              const netlink::Link& link);
// A device directory held open for reading some of its attributes. One that cannot be opened gives reads
// by full path, so each attribute is absent or fails as it would when read alone.
[[nodiscard]] std::unique_ptr<Dir> OpenNetClassDir(FileSystem& fs, const std::string& dir);
// One numeric attribute of a device directory, read and parsed as ReadNetClassIface does.
[[nodiscard]] Result<std::optional<int64_t>> ReadNetClassNumber(Dir& dir, std::string_view attr);
// A sysfs number: "0x" hexadecimal, a leading 0 octal, else decimal, signed; text that does not parse is 0.
[[nodiscard]] int64_t ParseSysfsNumber(std::string_view text);

// Whether a read error means "this attribute is not there" for the class reader.
[[nodiscard]] bool IsAbsentAttribute(const Error& err);

}  // namespace zavo::collector::network
