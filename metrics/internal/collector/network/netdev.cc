/*
 * Turns per-interface traffic counters into one counter metric per statistic and device, read from
 * a netlink link dump or, with that option off, from /proc/net/dev. Either source ends in the same
 * key scheme: the kernel's detailed names, or the shorter older names once legacy() has merged and
 * renamed them. Update picks the source, filters devices, joins the optional ifalias label and
 * sends the samples, then adds the address samples if they are enabled. Construction goes through
 * NetDevFactory, which settles the filter options before a collector exists. Overlapping calls
 * share the descriptor cache, which is held under a mutex.
 */
#include "metrics/internal/collector/network/netdev.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/netlink/rtnl.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

// The lambda runs during static initialization, so the names are registered before
// NetDevOptionsFromSettings looks them up. The bool exists only to give the initializer something
// to set.
const bool kNetdevSettings = [] {
  Settings::Default().AddText("collector.netdev.device-include", "",
                              "Regexp of net devices to include (mutually exclusive to device-exclude).");
  Settings::Default().AddText("collector.netdev.device-exclude", "",
                              "Regexp of net devices to exclude (mutually exclusive to device-include).");
  Settings::Default().AddText("collector.netdev.device-whitelist", "",
                              "DEPRECATED: Use collector.netdev.device-include");
  Settings::Default().AddText("collector.netdev.device-blacklist", "",
                              "DEPRECATED: Use collector.netdev.device-exclude");
  Settings::Default().AddBool("collector.netdev.netlink", "true",
                              "Use netlink to gather stats instead of /proc/net/dev.");
  Settings::Default().AddBool("collector.netdev.enable-detailed-metrics", "false",
                              "Use (incompatible) metric names that provide more detailed stats on Linux");
  Settings::Default().AddBool("collector.netdev.address-info", "false",
                              "Collect address-info for every device");
  Settings::Default().AddBool("collector.netdev.label-ifalias", "false", "Add ifAlias label");
  return true;
}();

// The netlink record's counters in kernel order under their statistic keys.
constexpr const char* kNetlinkKeys[netlink::kLinkStats32Count] = {
    "receive_packets",
    "transmit_packets",
    "receive_bytes",
    "transmit_bytes",
    "receive_errors",
    "transmit_errors",
    "receive_dropped",
    "transmit_dropped",
    "multicast",
    "collisions",
    "receive_length_errors",
    "receive_over_errors",
    "receive_crc_errors",
    "receive_frame_errors",
    "receive_fifo_errors",
    "receive_missed_errors",
    "transmit_aborted_errors",
    "transmit_carrier_errors",
    "transmit_fifo_errors",
    "transmit_heartbeat_errors",
    "transmit_window_errors",
    "receive_compressed",
    "transmit_compressed",
    "receive_nohandler",
};

// Column order of /proc/net/dev after the colon: eight receive fields, then eight transmit fields.
// Several names, such as receive_fifo and transmit_colls, are already the ones legacy() produces,
// so for this source legacy() only renames the errors and dropped keys.
constexpr const char* kProcKeys[16] = {
    "receive_bytes",  "receive_packets",  "receive_errors",     "receive_dropped",
    "receive_fifo",   "receive_frame",    "receive_compressed", "receive_multicast",
    "transmit_bytes", "transmit_packets", "transmit_errors",    "transmit_dropped",
    "transmit_fifo",  "transmit_colls",   "transmit_carrier",   "transmit_compressed",
};

}  // namespace

// Copies the values without judging them: the deprecated aliases and the conflicts between include
// and exclude are resolved in NetDevFactory. Options with no setting, such as open_netlink, keep
// their defaults.
NetDevOptions NetDevOptionsFromSettings() {
  NetDevOptions o;
  o.device_include = Settings::Default().Text("collector.netdev.device-include");
  o.device_exclude = Settings::Default().Text("collector.netdev.device-exclude");
  o.device_whitelist = Settings::Default().Text("collector.netdev.device-whitelist");
  o.device_blacklist = Settings::Default().Text("collector.netdev.device-blacklist");
  o.netlink = Settings::Default().Bool("collector.netdev.netlink");
  o.detailed = Settings::Default().Bool("collector.netdev.enable-detailed-metrics");
  o.address_info = Settings::Default().Bool("collector.netdev.address-info");
  o.label_ifalias = Settings::Default().Bool("collector.netdev.label-ifalias");
  return o;
}

// Rewrites the map in place, folding detailed counters into the older, coarser ones. With
// receive_dropped = 3 and receive_missed_errors = 2, both keys go and receive_drop = 5 appears.
// The map holds views, so the new keys must be string literals or otherwise outlive it.
void legacy(std::map<std::string_view, uint64_t>& s) {
  struct Step {
    const char* first;
    const char* to;
    std::vector<const char*> more;
  };
  static const Step kSteps[] = {
      {"receive_errors", "receive_errs", {}},
      {"receive_dropped", "receive_drop", {"receive_missed_errors"}},
      {"receive_fifo_errors", "receive_fifo", {}},
      {"receive_frame_errors",
       "receive_frame",
       {"receive_length_errors", "receive_over_errors", "receive_crc_errors"}},
      {"multicast", "receive_multicast", {}},
      {"transmit_errors", "transmit_errs", {}},
      {"transmit_dropped", "transmit_drop", {}},
      {"transmit_fifo_errors", "transmit_fifo", {}},
      {"collisions", "transmit_colls", {}},
      {"transmit_carrier_errors",
       "transmit_carrier",
       {"transmit_aborted_errors", "transmit_heartbeat_errors", "transmit_window_errors"}},
  };
  // A step whose first key is absent is skipped whole, and its additional keys then stay in the
  // map under their own names. Absent additional keys just add nothing. No source key occurs in
  // two steps, so the order of the steps doesn't matter.
  for (const Step& st : kSteps) {
    auto it = s.find(st.first);
    if (it == s.end()) continue;
    uint64_t sum = it->second;
    s.erase(it);
    for (const char* k : st.more) {
      if (auto m = s.find(k); m != s.end()) {
        sum += m->second;
        s.erase(m);
      }
    }
    s[st.to] = sum;
  }
}

// Expects the raw address bytes in network order, 4 or 16 of them, not text. An empty result means
// the address has no scope name here; any other length gives that too.
std::string scope(std::string_view ip) {
  const auto* b = reinterpret_cast<const unsigned char*>(ip.data());
  std::string_view v4;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) {
    v4 = ip;
  } else if (ip.size() == 16 && std::memcmp(b, kMapped, 12) == 0) {
    v4 = ip.substr(12);
  }
  if (!v4.empty()) {
    const auto* a = reinterpret_cast<const unsigned char*>(v4.data());
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 224 && a[1] == 0 && a[2] == 0))
      return "link-local";
    const bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    const bool multicast = (a[0] & 0xf0) == 0xe0;
    const bool broadcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
    if (unspecified || multicast || broadcast) return "";
    return "global";
  }
  if (ip.size() != 16) return "";
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoop, 16) == 0) return "link-local";
  // fe80::/10 fixes only the top two bits of the second byte, so fe80:: through febf:: match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";
  // The low half of a multicast address's second byte is its scope and the high half holds flags,
  // which are masked off: ff02::1 and ff12::1 are both link-local.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return "link-local";
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x01) return "interface-local";
  static constexpr unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0 || b[0] == 0xff) return "";
  return "global";
}

std::vector<addrInfo> getAddrsInfo(const std::vector<InterfaceAddrs>& interfaces) {
  std::vector<addrInfo> out;
  for (const auto& ifc : interfaces) {
    for (const auto& text : ifc.addrs) {
      const auto slash = text.find('/');
      if (slash == std::string::npos) continue;
      const std::string ipText = text.substr(0, slash);
      auto prefix = ParseUint(std::string_view(text).substr(slash + 1));
      unsigned char buf[16];
      std::string bin;
      int bits = 0;
      if (inet_pton(AF_INET, ipText.c_str(), buf) == 1) {
        // Four bytes for IPv4 and sixteen for IPv6: scope() tells the families apart by this
        // length alone.
        bin.assign(reinterpret_cast<char*>(buf), 4);
        bits = 32;
      } else if (inet_pton(AF_INET6, ipText.c_str(), buf) == 1) {
        bin.assign(reinterpret_cast<char*>(buf), 16);
        bits = 128;
      } else {
        continue;
      }
      // The limit depends on the family: /33 is rejected for an IPv4 address but accepted for an
      // IPv6 one.
      if (!prefix || *prefix > static_cast<uint64_t>(bits)) continue;
      addrInfo a;
      a.device = ifc.name;
      a.addr = netlink::FormatIP(bin);
      a.scope = scope(bin);
      a.netmask = std::to_string(*prefix);  // a prefix length is a contiguous mask
      out.push_back(std::move(a));
    }
  }
  return out;
}

// getifaddrs returns a flat list with an entry per address, so the entries are regrouped by
// interface index; the ordered map also makes the result come out in index order.
Result<std::vector<InterfaceAddrs>> ListInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return FailErrno(errno, "getifaddrs");
  std::map<unsigned, InterfaceAddrs> byIndex;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    const unsigned idx = if_nametoindex(p->ifa_name);
    // The entry is created before the address is looked at, so an interface without any IP address
    // is still listed, with an empty address list.
    auto& e = byIndex[idx];
    e.name = p->ifa_name;
    if (p->ifa_addr == nullptr || p->ifa_netmask == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int ones = 0;
    if (p->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
      const uint32_t mask = ntohl(m->sin_addr.s_addr);
      ones = std::countl_one(mask);
      if (static_cast<uint32_t>(~uint64_t{0} << (32 - ones)) != mask && ones != 32) ones = 0;
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      const auto* m = reinterpret_cast<const sockaddr_in6*>(p->ifa_netmask);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
      // Counts the set bits from the top; a set bit seen after a clear one means the mask has no
      // prefix length, and 0 is reported, as for IPv4.
      bool gap = false, contiguous = true;
      for (unsigned char byte : m->sin6_addr.s6_addr) {
        for (int bit = 7; bit >= 0; --bit) {
          if (byte & (1 << bit)) {
            if (gap) contiguous = false;
            ++ones;
          } else {
            gap = true;
          }
        }
      }
      if (!contiguous) ones = 0;
    } else {
      continue;
    }
    e.addrs.push_back(fmt::format("{}/{}", text, ones));
  }
  // The list is owned here and must be freed once. The loop has no early return, and names and
  // addresses have been copied into strings by now.
  freeifaddrs(list);
  std::vector<InterfaceAddrs> out;
  for (auto& [_, v] : byIndex) out.push_back(std::move(v));
  return out;
}

namespace {
// The order here is the order in which both update paths must build their label values: device
// first, then ifalias.
std::vector<std::string> LabelNames(const NetDevOptions& opts) {
  std::vector<std::string> names = {"device"};
  if (opts.label_ifalias) names.push_back("ifalias");
  return names;
}
}  // namespace

// Works out the netlink path's descriptors and counter masks once, so a gather needs no key
// lookups or renaming for each link.
netDevCollector::netDevCollector(const CollectorEnv& env, NetDevOptions opts, deviceFilter filter)
    : opts_(std::move(opts)), deviceFilter_(std::move(filter)), fs_(env.fs), logger_(env.logger) {
  // Counter i stands as bit i, so the sums legacy() makes of the counters are the bits they sum.
  std::map<std::string_view, uint64_t> bits;
  // receive_dropped is entry 6 and receive_missed_errors entry 15, so legacy() turns them into
  // receive_drop = 64 + 32768 = 32832, a mask naming both counters. This holds because legacy()
  // adds each bit at most once, so no carry can occur, and needs at most 64 counters.
  for (size_t i = 0; i < netlink::kLinkStats32Count; ++i) bits[kNetlinkKeys[i]] = uint64_t{1} << i;
  if (!opts_.detailed) legacy(bits);
  const std::vector<std::string> names = LabelNames(opts_);
  for (const auto& [key, counters] : bits) linkStatistics_.push_back({metricDesc(key, names), counters});
}

// The cache is keyed by the statistic alone, and the labels count only when the descriptor is
// first made. Callers must therefore pass the same label names each time, which they do by taking
// them from LabelNames(opts_). Lookup and insertion share one lock, so overlapping gathers get the
// same descriptor.
prom::DescPtr netDevCollector::metricDesc(std::string_view key, const std::vector<std::string>& labels) {
  std::lock_guard lock(metricDescsMutex_);
  auto it = metricDescs_.find(key);
  if (it != metricDescs_.end()) return it->second;
  auto d = NewNodeDesc(subsystem_, fmt::format("{}_total", key),
                       fmt::format("Network device statistic {}.", key), labels);
  metricDescs_.emplace(key, d);
  return d;
}

Status netDevCollector::netlinkUpdate(prom::MetricChannel& ch) {
  auto links = GatherLinks(opts_.open_netlink);
  if (!links) return Fail(links.error().Wrap("couldn't get netstats"));
  const bool debug = logger_->Enabled(log::Level::kDebug);
  // By name, as the samples are sent; of links with one name the last in the dump counts.
  std::vector<std::pair<std::string_view, const netlink::LinkStats*>> selected;
  for (const auto& l : **links) {
    if (!l.has_attributes) {
      if (debug) logger_->Log(log::Level::kDebug, "No netlink attributes, skipping");
      continue;
    }
    // The 64-bit counters are preferred, with the 32-bit ones as fallback. Both branches are
    // members of the link, so the reference binds to the link itself and the pointer stored below
    // stays valid while links lives.
    const std::optional<netlink::LinkStats>& st = l.stats64 ? l.stats64 : l.stats32;
    if (deviceFilter_.ignored(l.name)) {
      if (debug) logger_->Log(log::Level::kDebug, "Ignoring device", {{"device", l.name}});
      continue;
    }
    if (!st) {
      if (debug) logger_->Log(log::Level::kDebug, "No netlink stats, skipping");
      continue;
    }
    selected.emplace_back(l.name, &*st);
  }
  // Stability matters: it keeps links of equal name in dump order, which the duplicate check below
  // relies on.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Read before the first sample is sent, so a failure here leaves no partial set of device
  // samples behind.
  auto labels = getNetDevLabels();
  if (!labels) return Fail(labels.error().Wrap("couldn't get netdev labels"));
  for (size_t d = 0; d < selected.size(); ++d) {
    const auto& [dev, st] = selected[d];
    // Skips an entry when the next one has the same name, so of two eth0 entries only the second
    // is sent and no duplicate series arises.
    if (d + 1 < selected.size() && selected[d + 1].first == dev) continue;
    prom::LabelValues values = {dev};
    if (opts_.label_ifalias) {
      // A device that appeared after the class directory was read still gets the label, empty, so every
      // sample matches the descriptor's label names.
      auto it = labels->find(std::string(dev));
      values = {dev, it == labels->end() ? std::string_view() : std::string_view(it->second)};
    }
    for (const LinkStatistic& s : linkStatistics_) {
      uint64_t sum = 0;
      // Each round reads the counter at the lowest set bit, then clears that bit. The mask 32832
      // adds counters 6 and 15 and then stops; without legacy names each mask has a single bit.
      for (uint64_t bits = s.counters; bits != 0; bits &= bits - 1) sum += (*st)[std::countr_zero(bits)];
      ch.SendConst(s.desc, prom::ValueType::kCounter, static_cast<double>(sum), values);
    }
  }
  return kOk;
}

// Any malformed line fails the whole read, even one for an ignored device, because the filter is
// applied only after the line has been parsed.
Result<netDevStats> netDevCollector::procNetDevStats() {
  auto proc = OpenProcFS(CollectorEnv{logger_, fs_});
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  auto text = proc->ReadFile("net/dev");
  if (!text) return Fail(text.error().Wrap("failed to parse /proc/net/dev"));
  netDevStats out;
  const auto lines = Split(*text, '\n');
  // The first two lines are the column headings.
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = TrimSpace(lines[i]);
    if (line.empty()) continue;
    // The last colon is the separator, since a name can contain one itself: "eth0:1: 10 ..."
    // belongs to eth0:1. Splitting here also copes with a counter that directly follows the colon.
    const auto colon = line.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(Error(fmt::format("invalid line in net/dev: {}", Quote(line)))
                      .Wrap("failed to parse /proc/net/dev"));
    }
    const std::string name(TrimSpace(line.substr(0, colon)));
    const auto fields = Fields(line.substr(colon + 1));
    if (fields.size() != 16) {
      return Fail(Error(fmt::format("invalid line in net/dev: {}", Quote(line)))
                      .Wrap("failed to parse /proc/net/dev"));
    }
    std::map<std::string_view, uint64_t> m;
    for (size_t f = 0; f < 16; ++f) {
      auto v = ParseUint(fields[f]);
      if (!v) {
        return Fail(Error(fmt::format("invalid value {} in net/dev", Quote(fields[f])))
                        .Wrap("failed to parse /proc/net/dev"));
      }
      m[kProcKeys[f]] = *v;
    }
    if (deviceFilter_.ignored(name)) {
      if (logger_->Enabled(log::Level::kDebug))
        logger_->Log(log::Level::kDebug, "Ignoring device", {{"device", name}});
      continue;
    }
    out[name] = std::move(m);
  }
  return out;
}

// Maps device names to their ifalias. With the option off it returns an empty map without touching
// sysfs; with it on, a failure to read any one device fails the whole call.
Result<std::map<std::string, std::string>> netDevCollector::getNetDevLabels() {
  std::map<std::string, std::string> out;
  if (!opts_.label_ifalias) return out;
  auto sys = OpenSysFS(CollectorEnv{logger_, fs_});
  if (!sys) return Fail(sys.error());
  const std::string classDir = sys->Path("class/net");
  auto names = ListNetClassDevices(*fs_, classDir);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    auto d = ReadNetClassIface(*fs_, classDir, n);
    if (!d) return Fail(d.error());
    // A device without an alias is stored with an empty one.
    out[n] = d->ifalias.value_or("");
  }
  return out;
}

// The sources are exclusive: a netlink failure is returned and doesn't fall back to /proc/net/dev.
// Address samples come last, so they are missing when the counters fail.
Status netDevCollector::Update(prom::MetricChannel& ch) {
  if (opts_.netlink) {
    if (auto s = netlinkUpdate(ch); !s) return s;
    return addressInfoUpdate(ch);
  }
  auto stats = procNetDevStats();
  if (!stats) return Fail(stats.error().Wrap("couldn't get netstats"));
  auto labels = getNetDevLabels();
  if (!labels) return Fail(labels.error().Wrap("couldn't get netdev labels"));
  const std::vector<std::string> names = LabelNames(opts_);
  for (auto& [dev, devStats] : *stats) {
    // The stats belong to this call alone, so they can be rewritten in place. This must happen
    // before the loop below, which takes the metric names from the keys.
    if (!opts_.detailed) legacy(devStats);
    std::vector<std::string> values = {dev};
    if (opts_.label_ifalias) {
      // A device that appeared after the class directory was read still gets the label, empty, so every
      // sample matches the descriptor's label names.
      auto it = labels->find(dev);
      values.push_back(it == labels->end() ? "" : it->second);
    }
    for (const auto& [key, value] : devStats) {
      ch.SendConst(metricDesc(key, names), prom::ValueType::kCounter, static_cast<double>(value), values);
    }
  }
  return addressInfoUpdate(ch);
}

// Sends a constant 1 per address, with the information carried by the labels. The descriptor is a
// function static, built on first use and shared by all collectors, which works because its labels
// don't depend on the options.
Status netDevCollector::addressInfoUpdate(prom::MetricChannel& ch) {
  if (opts_.address_info) {
    auto ifs = opts_.list_interfaces();
    if (!ifs) return Fail(ifs.error().Wrap("could not get network interfaces"));
    static const prom::DescPtr kAddrDesc =
        NewNodeDesc("network", "address_info", "node network address by device",
                    {"device", "address", "netmask", "scope"});
    for (const auto& a : getAddrsInfo(*ifs)) {
      ch.SendConst(kAddrDesc, prom::ValueType::kGauge, 1, {a.device, a.addr, a.netmask, a.scope});
    }
  }
  return kOk;
}

// The returned function keeps its own copy of the options and edits a fresh copy on each call, so
// it can be called repeatedly without an alias from one call looking like a conflict in the next.
Factory NetDevFactory(NetDevOptions opts) {
  return [opts](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    NetDevOptions o = opts;
    log::Logger& log = *env.logger;
    // The deprecated names are folded into the current ones before include and exclude are
    // compared, so a whitelist combined with device-exclude is also rejected below.
    if (!o.device_whitelist.empty()) {
      if (!o.device_include.empty()) {
        return Fail(
            "--collector.netdev.device-whitelist and --collector.netdev.device-include are mutually "
            "exclusive");
      }
      log.Log(log::Level::kWarn,
              "--collector.netdev.device-whitelist is DEPRECATED and will be removed in 2.0.0, use "
              "--collector.netdev.device-include");
      o.device_include = o.device_whitelist;
    }
    if (!o.device_blacklist.empty()) {
      if (!o.device_exclude.empty()) {
        return Fail(
            "--collector.netdev.device-blacklist and --collector.netdev.device-exclude are mutually "
            "exclusive");
      }
      log.Log(log::Level::kWarn,
              "--collector.netdev.device-blacklist is DEPRECATED and will be removed in 2.0.0, use "
              "--collector.netdev.device-exclude");
      o.device_exclude = o.device_blacklist;
    }
    if (!o.device_exclude.empty()) {
      if (!o.device_include.empty()) return Fail("device-exclude & device-include are mutually exclusive");
      log.Log(log::Level::kInfo, "Parsed flag --collector.netdev.device-exclude",
              {{"flag", o.device_exclude}});
    }
    if (!o.device_include.empty()) {
      log.Log(log::Level::kInfo, "Parsed Flag --collector.netdev.device-include",
              {{"flag", o.device_include}});
    }
    auto filter = newDeviceFilter(o.device_exclude, o.device_include);
    if (!filter) return Fail(filter.error());
    return std::make_shared<netDevCollector>(env, std::move(o), std::move(*filter));
  };
}

// Reads the settings when called, not when registered, so values set after static initialization
// take effect.
Result<std::shared_ptr<Collector>> NewNetDevCollector(const CollectorEnv& env) {
  return NetDevFactory(NetDevOptionsFromSettings())(env);
}

namespace {
const CollectorRegistration kNetdevRegistration{"netdev", true, NewNetDevCollector};
}  // namespace

}  // namespace zavo::collector::network
