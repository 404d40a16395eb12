/*
 * Counts IPv4 neighbour entries per interface and sends one gauge per device. A gather takes one
 * of two sources, chosen by opts_.netlink: a neighbour dump joined with a link dump, or the text
 * of net/arp below the proc root. Both give the same map from device name to count, so Update
 * filters and sends in one place. The factory opens procfs and builds the device filter before a
 * collector exists, so a failure there shows at creation and not at a gather.
 */
#include "metrics/internal/collector/network/arp.h"

#include <linux/neighbour.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/netlink/rtnl.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

// Initializing this constant is what registers the settings; its value carries no information.
const bool kArpSettings = [] {
  Settings::Default().AddText("collector.arp.device-include", "",
                              "Regexp of arp devices to include (mutually exclusive to device-exclude).");
  Settings::Default().AddText("collector.arp.device-exclude", "",
                              "Regexp of arp devices to exclude (mutually exclusive to device-include).");
  Settings::Default().AddBool("collector.arp.netlink", "true",
                              "Use netlink to gather stats instead of /proc/net/arp.");
  return true;
}();

// Entries per device of /proc/net/arp.
Result<std::map<std::string, uint64_t>> parseArpEntries(std::string_view text) {
  std::map<std::string, uint64_t> out;
  for (auto line : Split(text, '\n')) {
    const auto f = Fields(line);
    if (f.empty()) continue;
    // Three of the column titles contain a space, so the header splits into nine words where a
    // data row has six.
    if (f.size() == 9 && f[0] == "IP") continue;  // "IP address HW type Flags HW address Mask Device"
    if (f.size() != 6)
      return Fail(fmt::format("failed to parse line {}: expected 6 fields, got {}", Quote(line), f.size()));
    // The flags only have to be valid hex. Their value does not decide whether the row counts, so
    // an incomplete entry with 0x0 is counted too.
    auto flags = ParseUint(f[2].starts_with("0x") ? f[2].substr(2) : f[2], 16);
    unsigned mac[6];
    char tail;
    const std::string hw(f[3]);
    // The trailing %c catches surplus text: a clean six-byte address converts exactly 6 items,
    // while 00:11:22:33:44:55:66 converts 7 and is refused. One bad row fails the whole parse, so
    // no partial counts are returned.
    if (!flags || std::sscanf(hw.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &mac[0], &mac[1], &mac[2], &mac[3],
                              &mac[4], &mac[5], &tail) != 6) {
      return Fail(fmt::format("failed to parse line {}", Quote(line)));
    }
    ++out[std::string(f[5])];
  }
  return out;
}

class arpCollector final : public Collector {
 public:
  arpCollector(RootReader fs, deviceFilter filter, ArpOptions opts, LoggerPtr logger)
      : fs_(std::move(fs)),
        deviceFilter_(std::move(filter)),
        opts_(std::move(opts)),
        logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    auto counts = opts_.netlink ? getTotalArpEntriesRTNL() : ReadProc();
    if (!counts) return Fail(counts.error().Wrap("could not get ARP entries"));
    for (const auto& [dev, n] : *counts) {
      if (deviceFilter_.ignored(dev)) continue;
      ch.SendConst(entries_, prom::ValueType::kGauge, static_cast<double>(n), {dev});
    }
    return kOk;
  }

 private:
  Result<std::map<std::string, uint64_t>> ReadProc() {
    auto text = fs_.ReadFile("net/arp");
    if (!text) return Fail(text.error());
    return parseArpEntries(*text);
  }
  Result<std::map<std::string, uint64_t>> getTotalArpEntriesRTNL() {
    auto conn = opts_.open_netlink(NETLINK_ROUTE);
    if (!conn) return Fail(conn.error());
    auto neigh = netlink::ListNeighbours(*conn, AF_INET);
    if (!neigh) return Fail(neigh.error());
    // Interface names come from the gather's link dump, not one lookup per entry.
    auto links = GatherLinks(opts_.open_netlink, &*conn);
    if (!links) return Fail(links.error());
    std::map<int32_t, std::string> names;
    for (const auto& l : **links) names[l.index] = l.name;
    std::map<std::string, uint64_t> out;
    for (const auto& n : *neigh) {
      // The state is a bit mask, hence the test with & and not a comparison.
      if (n.family != AF_INET || (n.state & NUD_NOARP) != 0) continue;
      auto it = names.find(n.ifindex);
      // The two dumps are taken one after the other, so an interface can be missing from the
      // second. Its entries are left out and the gather goes on.
      if (it == names.end()) continue;
      ++out[it->second];
    }
    return out;
  }
  const RootReader fs_;
  const deviceFilter deviceFilter_;
  const ArpOptions opts_;
  const prom::DescPtr entries_ = NewNodeDesc("arp", "entries", "ARP entries by device", {"device"});
  const LoggerPtr logger_;
};

}  // namespace

Factory ARPFactory(ArpOptions opts) {
  // The options are captured by value, so the factory can outlive the caller's copy and be called
  // again.
  return [opts](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    auto proc = OpenProcFS(env);
    if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
    auto filter = newDeviceFilter(opts.device_exclude, opts.device_include);
    if (!filter) return Fail(filter.error());
    return std::make_shared<arpCollector>(std::move(*proc), std::move(*filter), opts, env.logger);
  };
}
Result<std::shared_ptr<Collector>> NewARPCollector(const CollectorEnv& env) {
  ArpOptions o;
  o.device_include = Settings::Default().Text("collector.arp.device-include");
  o.device_exclude = Settings::Default().Text("collector.arp.device-exclude");
  o.netlink = Settings::Default().Bool("collector.arp.netlink");
  return ARPFactory(std::move(o))(env);
}

namespace {
const CollectorRegistration kArpRegistration{"arp", true, NewARPCollector};
}  // namespace

}  // namespace zavo::collector::network
