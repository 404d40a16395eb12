/*
 * Sends the attributes of network devices as metrics labelled by device, leaving out names that
 * match the ignore pattern. Update takes one of two routes, fixed by the options. The first walks
 * the class directory in sysfs and uses a netlink link dump in place of some file reads when both
 * list the same devices. The second starts from the link dump, adds speed and duplex from
 * ethtool's netlink family, and reads from files only a few attributes. Both name their properties
 * through getFieldDesc, whose descriptor cache is guarded by a mutex and lasts between gathers.
 */
#include "metrics/internal/collector/network/netclass.h"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/netlink/genl.h"
#include "metrics/internal/netlink/rtnl.h"

namespace zavo::collector::network {

namespace {

// Like the other setting constants, this one exists for its initializer, which registers the
// settings that NetClassOptionsFromSettings reads back by the same names.
const bool kNetclassSettings = [] {
  // The default "^$" matches only an empty name, so no device is ignored unless the setting is
  // changed.
  Settings::Default().AddText("collector.netclass.ignored-devices", "^$",
                              "Regexp of net devices to ignore for netclass collector.");
  Settings::Default().AddBool(
      "collector.netclass.ignore-invalid-speed", "false",
      "Ignore devices where the speed is invalid. This will be the default behavior in 2.x.");
  Settings::Default().AddBool("collector.netclass.netlink", "false",
                              "Use netlink to gather stats instead of /proc/net/dev.");
  Settings::Default().AddBool("collector.netclass_rtnl.with-stats", "false",
                              "Expose the statistics when using netlink.");
  return true;
}();

// Both routes send this metric through the same descriptor, made on first use.
const prom::DescPtr& UpDesc() {
  static const prom::DescPtr d =
      NewNodeDesc("network", "up", "Value is 1 if operstate is 'up', 0 otherwise.", {"device"});
  return d;
}

// The index is the kernel's operational state number, 0 to 6. A larger number gives null, which
// the caller must replace with text of its own.
const char* OperstateName(uint8_t s) {
  static constexpr const char* kNames[] = {"unknown", "notpresent", "down", "lowerlayerdown",
                                           "testing", "dormant",    "up"};
  return s < 7 ? kNames[s] : nullptr;
}

// The codes are those of ethtool, where 255 stands for unknown. Any other code keeps its number: 7
// becomes "Duplex(7)".
std::string DuplexName(uint8_t d) {
  switch (d) {
    case 0:
      return "Half";
    case 1:
      return "Full";
    case 255:
      return "Unknown";
    default:
      return fmt::format("Duplex({})", d);
  }
}

// Entry s names element s of a link's stats64, so the order must follow that array. An extra name
// would not compile, but a missing one would leave a null pointer at the end.
constexpr const char* kStatNames[netlink::kLinkStats32Count] = {
    "receive_packets_total",
    "transmit_packets_total",
    "receive_bytes_total",
    "transmit_bytes_total",
    "receive_errors_total",
    "transmit_errors_total",
    "receive_dropped_total",
    "transmit_dropped_total",
    "multicast_total",
    "collisions_total",
    "receive_length_errors_total",
    "receive_over_errors_total",
    "receive_crc_errors_total",
    "receive_frame_errors_total",
    "receive_fifo_errors_total",
    "receive_missed_errors_total",
    "transmit_aborted_errors_total",
    "transmit_carrier_errors_total",
    "transmit_fifo_errors_total",
    "transmit_heartbeat_errors_total",
    "transmit_window_errors_total",
    "receive_compressed_total",
    "transmit_compressed_total",
    "receive_nohandler_total",
};

// The numeric properties of the class directory path, and their metric names.
enum SysfsProperty : size_t {
  // The enumerators index both kSysfsPropertyNames and the descriptor array of a gather, so a new
  // one has to go in at the same place as its name.
  kAddressAssignType,
  kCarrier,
  kCarrierChanges,
  kCarrierUpChanges,
  kCarrierDownChanges,
  kDeviceId,
  kDormant,
  kFlags,
  kIfaceId,
  kIfaceLink,
  kIfaceLinkMode,
  kMtu,
  kNameAssignType,
  kNetDevGroup,
  kSpeed,
  kTransmitQueueLength,
  kProtocolType,
  // Stays last, since its value is the number of properties and sizes both arrays.
  kSysfsProperties
};
// Must list the names in the order of SysfsProperty. A swapped pair would compile and send values
// under each other's names.
constexpr const char* kSysfsPropertyNames[kSysfsProperties] = {"address_assign_type",
                                                               "carrier",
                                                               "carrier_changes_total",
                                                               "carrier_up_changes_total",
                                                               "carrier_down_changes_total",
                                                               "device_id",
                                                               "dormant",
                                                               "flags",
                                                               "iface_id",
                                                               "iface_link",
                                                               "iface_link_mode",
                                                               "mtu_bytes",
                                                               "name_assign_type",
                                                               "net_dev_group",
                                                               "speed_bytes",
                                                               "transmit_queue_length",
                                                               "protocol_type"};

// Converts an optional number of any width to the type the samples take. An absent value stays
// absent and does not turn into 0.
template <typename T>
std::optional<int64_t> Widen(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

}  // namespace

NetClassOptions NetClassOptionsFromSettings() {
  NetClassOptions o;
  o.ignored_devices = Settings::Default().Text("collector.netclass.ignored-devices");
  o.ignore_invalid_speed = Settings::Default().Bool("collector.netclass.ignore-invalid-speed");
  o.netlink = Settings::Default().Bool("collector.netclass.netlink");
  o.rtnl_with_stats = Settings::Default().Bool("collector.netclass_rtnl.with-stats");
  // No setting controls this option: it is on for every collector built from the settings, while
  // callers of NetClassFactory choose for themselves.
  o.class_from_link_dump = true;
  return o;
}

// Takes over the compiled pattern, which Ignored dereferences without a check, so it must not be
// null. NetClassFactory passes one that compiled.
netClassCollector::netClassCollector(RootReader fs, LoggerPtr logger, NetClassOptions opts,
                                     std::unique_ptr<RE2> ignored)
    : fs_(std::move(fs)),
      ignoredDevicesPattern_(std::move(ignored)),
      opts_(std::move(opts)),
      logger_(std::move(logger)) {}

// PartialMatch is not anchored: the pattern "eth" also ignores "veth0". A pattern meant for whole
// names needs ^ and $.
bool netClassCollector::Ignored(const std::string& name) const {
  return RE2::PartialMatch(name, *ignoredDevicesPattern_);
}

// Returns the same descriptor for the same name on every gather. The lock covers both the search
// and the insertion, so gathers running at once can neither disturb the map nor add a name twice.
prom::DescPtr netClassCollector::getFieldDesc(std::string_view name) {
  std::lock_guard lock(metricDescsMu_);
  auto it = metricDescs_.find(name);
  if (it != metricDescs_.end()) return it->second;
  auto d = NewNodeDesc(subsystem_, name, fmt::format("Network device property: {}", name), {"device"});
  metricDescs_.emplace(name, d);
  return d;
}

Status netClassCollector::Update(prom::MetricChannel& ch) {
  return opts_.netlink ? netClassRTNLUpdate(ch) : netClassSysfsUpdate(ch);
}

Status netClassCollector::netClassSysfsUpdate(prom::MetricChannel& ch) {
  const std::string classDir = fs_.Path("class/net");
  // Filled completely before anything is sent, so a device that can't be read fails the gather
  // without a partial result.
  std::vector<NetClassIface> devices;
  // The lambda brings all read failures together in one status, so that they are sorted by kind in
  // a single place below.
  Status read = [&]() -> Status {
    auto names = ListNetClassDevices(fs_.fs(), classDir);
    if (!names) return Fail(names.error());
    // The dump's entry of each device, when the dump and the directory list the same devices; a dump that
    // fails leaves every attribute to its file.
    std::shared_ptr<const LinkList> dump;
    std::vector<const netlink::Link*> fromDump;
    if (opts_.class_from_link_dump) {
      // The dump must stay alive until the devices are read, because byName and fromDump hold
      // views and pointers into its list.
      if (auto all = GatherLinks(opts_.open_netlink)) dump = std::move(*all);
    }
    if (dump != nullptr) {
      std::unordered_map<std::string_view, const netlink::Link*> byName;
      for (const auto& l : *dump) {
        // Entries without attributes are left out of the comparison.
        if (l.has_attributes) byName.emplace(l.name, &l);
      }
      // Equal counts and a hit for each name together show that the two lists agree. With eth0 and
      // lo in the directory but eth0 and eth1 in the dump, the counts match, yet lo is not found
      // and the loop stops.
      if (byName.size() == names->size()) {
        for (const auto& n : *names) {
          auto it = byName.find(n);
          if (it == byName.end()) break;
          fromDump.push_back(it->second);
        }
      }
      // A partial match is thrown away, so fromDump is either empty or has the entry for names[i]
      // at position i.
      if (fromDump.size() != names->size()) fromDump.clear();
    }
    for (size_t i = 0; i < names->size(); ++i) {
      const std::string& n = (*names)[i];
      // Ignored devices are skipped only here, after the match, so that the index i still fits
      // both lists.
      if (Ignored(n)) continue;
      auto d = fromDump.empty() ? ReadNetClassIface(fs_.fs(), classDir, n)
                                : ReadNetClassIfaceWithLink(fs_.fs(), classDir, *fromDump[i]);
      if (!d) return Fail(d.error());
      devices.push_back(std::move(*d));
    }
    return kOk;
  }();
  if (!read) {
    const ErrorKind k = read.error().kind();
    // A file or directory that is missing or may not be read counts as no data and is only logged
    // at debug level. Any other error fails the gather.
    if (k == ErrorKind::kNotExist || k == ErrorKind::kPermission) {
      logger_->Log(log::Level::kDebug, "Could not read netclass file", {{"err", read.error().message()}});
      return Fail(ErrCollectorNoData);
    }
    return Fail(read.error().Wrap("could not get net class info"));
  }
  static const prom::DescPtr kInfo =
      NewNodeDesc("network", "info", "Non-numeric data from /sys/class/net/<iface>, value is always 1.",
                  {"device", "address", "broadcast", "duplex", "operstate", "adminstate", "ifalias"});
  // Looking up the descriptors once saves taking the lock and searching the cache for each
  // property of each device. With no devices the array stays null and is not used.
  std::array<prom::DescPtr, kSysfsProperties> descs;
  if (!devices.empty()) {
    for (size_t p = 0; p < kSysfsProperties; ++p) descs[p] = getFieldDesc(kSysfsPropertyNames[p]);
  }
  for (const auto& d : devices) {
    // An absent operstate compares unequal to "up" and is sent as 0.
    ch.SendConst(UpDesc(), kGauge, d.operstate == "up" ? 1 : 0, {d.name});
    // Bit 0 of the interface flags is IFF_UP: 0x1003 gives "up" and 0x1002 gives "down". This is
    // the administrative state, which can be up while operstate is down.
    const std::string admin = !d.flags ? "unknown" : ((*d.flags & 1) ? "up" : "down");
    // The values must follow the label order of kInfo. An absent attribute becomes an empty label,
    // so the sample is sent for each device.
    ch.SendConst(kInfo, kGauge, 1,
                 {d.name, d.address.value_or(""), d.broadcast.value_or(""), d.duplex.value_or(""),
                  d.operstate.value_or(""), admin, d.ifalias.value_or("")});
    // The properties in the order they are sent, each with its descriptor looked up once per gather.
    auto push = [&](SysfsProperty p, const std::optional<int64_t>& v, prom::ValueType t) {
      pushSample(ch, descs[p], v, t, {d.name});
    };
    push(kAddressAssignType, d.addr_assign_type, kGauge);
    push(kCarrier, d.carrier, kGauge);
    push(kCarrierChanges, d.carrier_changes, kCounter);
    push(kCarrierUpChanges, d.carrier_up_count, kCounter);
    push(kCarrierDownChanges, d.carrier_down_count, kCounter);
    push(kDeviceId, d.dev_id, kGauge);
    push(kDormant, d.dormant, kGauge);
    push(kFlags, d.flags, kGauge);
    push(kIfaceId, d.ifindex, kGauge);
    push(kIfaceLink, d.iflink, kGauge);
    push(kIfaceLinkMode, d.link_mode, kGauge);
    push(kMtu, d.mtu, kGauge);
    push(kNameAssignType, d.name_assign_type, kGauge);
    push(kNetDevGroup, d.netdev_group, kGauge);
    // A negative speed is dropped only when the option asks for it. Otherwise it goes through the
    // same conversion, and -1 is sent as -125000.
    if (d.speed && !(*d.speed < 0 && opts_.ignore_invalid_speed)) {
      // The speed is in megabits per second: 1000 becomes 125,000,000 bytes per second.
      // Multiplying before dividing keeps the result exact for small speeds, as 1 gives 125,000.
      const int64_t bytes = *d.speed * 1000000 / 8;
      push(kSpeed, bytes, kGauge);
    }
    push(kTransmitQueueLength, d.tx_queue_len, kGauge);
    push(kProtocolType, d.type, kGauge);
  }
  return kOk;
}

// Collects in three steps, link modes, link dump and attribute files, and then sends the
// per-device samples. Speeds are the exception: they are sent while the link modes are walked.
Status netClassCollector::netClassRTNLUpdate(prom::MetricChannel& ch) {
  // Link modes: speed and duplex, where the kernel has the ethtool family.
  std::map<std::string, netlink::LinkMode> modes;
  {
    // Opening the connection, finding the ethtool family and asking for the modes can each fail,
    // and the lambda gives all three one result to check.
    auto modeList = [&]() -> Result<std::vector<netlink::LinkMode>> {
      auto conn = opts_.open_netlink(NETLINK_GENERIC);
      if (!conn) return Fail(conn.error());
      auto client = netlink::EthtoolClient::Open(std::move(*conn));
      if (!client) return Fail(client.error());
      return client->LinkModes();
    }();
    if (!modeList) {
      // With no ethtool family the gather goes on with an empty modes map: no speed is sent and
      // each duplex label is empty. Any other failure ends the gather.
      if (modeList.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kInfo,
                     "ETHTOOL netlink interface unavailable, duplex and linkspeed are not scraped.");
      } else {
        return Fail(modeList.error().Wrap("could not get link modes"));
      }
    } else {
      for (auto& m : *modeList) {
        if (Ignored(m.ifname)) continue;
        // The kernel reports an unknown speed as -1: read as signed, it sends nothing.
        if (m.speed && *m.speed >= 0) {
          // Megabits become bytes as in the sysfs route, 1000 giving 125,000,000. This is sent
          // before the link dump is read, so a later failure leaves these samples in the channel.
          pushSample(ch, getFieldDesc("speed_bytes"), static_cast<uint64_t>(*m.speed) * 1000000 / 8, kGauge,
                     {m.ifname});
        }
        // Kept even when the speed is unknown, because the duplex label below is taken from here.
        modes[m.ifname] = m;
      }
    }
  }
  // The gather's link dump, kept alive while its links are read here.
  auto all = GatherLinks(opts_.open_netlink);
  if (!all) return Fail(all.error().Wrap("could not get net class info"));
  // Points into the dump held by all, which must therefore outlive this vector.
  std::vector<const netlink::Link*> links;
  for (const auto& l : **all) {
    if (!l.has_attributes || Ignored(l.name)) continue;
    links.push_back(&l);
  }
  struct FileAttrs {
    std::optional<int64_t> addr_assign_type, dev_id, name_assign_type, dormant;
  };
  std::vector<FileAttrs> files;
  for (const netlink::Link* l : links) {
    // The directory comes from fixed_class_dir in the options, not from fs_ and "class/net" as in
    // the other route.
    const auto dir = OpenNetClassDir(fs_.fs(), JoinPaths({opts_.fixed_class_dir, l->name}));
    FileAttrs f;
    // Pairs each file name with the field it fills, so one loop handles all three. The pointers
    // refer to this pass's f, which is copied into files only after the loop.
    const std::pair<const char*, std::optional<int64_t>*> attrs[] = {
        {"addr_assign_type", &f.addr_assign_type},
        {"dev_id", &f.dev_id},
        {"name_assign_type", &f.name_assign_type}};
    for (const auto& [attr, slot] : attrs) {
      auto v = ReadNetClassNumber(*dir, attr);
      // A failed read ends the gather before any sample from the link dump is sent.
      if (!v) return Fail(v.error().Wrap("could not get sysfs device info"));
      *slot = *v;
    }
    // Each link adds exactly one entry, so files[i] belongs to links[i] in the sending loop.
    files.push_back(f);
  }
  // This info metric has the same name as the sysfs one but no adminstate label, so it needs a
  // descriptor of its own.
  static const prom::DescPtr kInfo =
      NewNodeDesc("network", "info", "Non-numeric data of <iface>, value is always 1.",
                  {"device", "address", "broadcast", "duplex", "operstate", "ifalias"});
  for (size_t i = 0; i < links.size(); ++i) {
    const auto& l = *links[i];
    const auto& f = files[i];
    // A link without an operational state counts as 0, "unknown".
    const uint8_t oper = l.operstate.value_or(0);
    // State 6 is "up" in OperstateName.
    ch.SendConst(UpDesc(), kGauge, oper == 6 ? 1 : 0, {l.name});
    // Stays empty when ethtool gave no mode for this device or the mode has no duplex.
    std::string duplex;
    if (auto it = modes.find(l.name); it != modes.end() && it->second.duplex)
      duplex = DuplexName(*it->second.duplex);
    const char* operName = OperstateName(oper);
    // The values follow the label order of kInfo. A state beyond the known names keeps its number,
    // so 9 would read "unknown(9)".
    ch.SendConst(kInfo, kGauge, 1,
                 {l.name, netlink::FormatHardwareAddr(l.address.value_or("")),
                  netlink::FormatHardwareAddr(l.broadcast.value_or("")), duplex,
                  operName ? operName : fmt::format("unknown({})", oper), l.alias.value_or("")});
    auto push = [&](const char* name, const std::optional<int64_t>& v, prom::ValueType t) {
      pushSample(ch, getFieldDesc(name), v, t, {l.name});
    };
    push("address_assign_type", f.addr_assign_type, kGauge);
    push("carrier", Widen(l.carrier), kGauge);
    push("carrier_changes_total", Widen(l.carrier_changes), kCounter);
    push("carrier_up_changes_total", Widen(l.carrier_up_count), kCounter);
    push("carrier_down_changes_total", Widen(l.carrier_down_count), kCounter);
    push("device_id", f.dev_id, kGauge);
    push("flags", int64_t{l.flags}, kGauge);
    push("iface_id", int64_t{l.index}, kGauge);
    push("iface_link_mode", Widen(l.linkmode), kGauge);
    // The link dump has no dormant flag of its own: the operational state "dormant" (5) is what the
    // kernel derives from it.
    push("dormant", int64_t{oper == 5 ? 1 : 0}, kGauge);
    // A link with no lower device, or with 0 for one, reports its own index: index 1 without a
    // link gives 1, while a link to 7 gives 7.
    push("iface_link", int64_t{l.link && *l.link != 0 ? static_cast<int64_t>(*l.link) : l.index}, kGauge);
    // An absent MTU is sent as 0, whereas the attributes passed through Widen stay absent.
    push("mtu_bytes", int64_t{l.mtu.value_or(0)}, kGauge);
    push("name_assign_type", f.name_assign_type, kGauge);
    push("net_dev_group", Widen(l.group), kGauge);
    push("transmit_queue_length", Widen(l.txqlen), kGauge);
    push("protocol_type", int64_t{l.type}, kGauge);
    if (opts_.rtnl_with_stats && l.stats64) {
      // One index walks the names and the values, so position s must mean the same counter in
      // kStatNames and in stats64.
      for (size_t s = 0; s < netlink::kLinkStats32Count; ++s) {
        pushSample(ch, getFieldDesc(kStatNames[s]), (*l.stats64)[s], kGauge, {l.name});
      }
    }
  }
  return kOk;
}

// The returned factory holds its own copy of the options and can be run more than once. Each run
// opens sysfs and compiles the pattern again, so collectors share neither.
Factory NetClassFactory(NetClassOptions opts) {
  return [opts](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    auto fs = OpenSysFS(env);
    if (!fs) return Fail(fs.error().Wrap("failed to open sysfs"));
    // Quiet stops RE2 from logging a bad pattern itself; the check below returns the error to the
    // caller instead.
    auto re = std::make_unique<RE2>(opts.ignored_devices, RE2::Quiet);
    if (!re->ok()) return Fail("error parsing regexp: " + re->error());
    return std::make_shared<netClassCollector>(std::move(*fs), env.logger, opts, std::move(re));
  };
}

// The settings are read on each call, so changes made before a collector is built take effect in
// it.
Result<std::shared_ptr<Collector>> NewNetClassCollector(const CollectorEnv& env) {
  return NetClassFactory(NetClassOptionsFromSettings())(env);
}

namespace {
const CollectorRegistration kNetclassRegistration{"netclass", true, NewNetClassCollector};
}  // namespace

}  // namespace zavo::collector::network
