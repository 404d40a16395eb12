/*
 * Turns netlink dumps of routes, queueing disciplines and TCP sockets into gauge and counter
 * samples. Each collector follows the same path: open a connection, dump, reshape the reply into
 * labels and numbers, then send to the metric channel. The route and qdisc paths first dump the
 * links, because the kernel's replies carry interface indexes while the samples carry names. The
 * qdisc path can instead read its records from a JSON fixture. Factories capture the netlink
 * opener so tests can script it, and the New* functions supply the real opener or the settings.
 */
#include "metrics/internal/collector/network/routing.h"

#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/netlink/rtnl.h"
#include "metrics/internal/netlink/sockdiag.h"
#include "platform/base/json_text.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

// Runs during static initialization; the bool exists just so the lambda is executed.
// NewQdiscStatCollector() reads these same five names, so a renamed setting must change in both
// places.
const bool kRoutingSettings = [] {
  Settings::Default().AddText("collector.qdisc.fixtures", "",
                              "test fixtures to use for qdisc collector end-to-end testing");
  Settings::Default().AddText("collector.qdisc.device-include", "",
                              "Regexp of qdisc devices to include (mutually exclusive to device-exclude).");
  Settings::Default().AddText("collector.qdisc.device-exclude", "",
                              "Regexp of qdisc devices to exclude (mutually exclusive to device-include).");
  Settings::Default().AddText("collector.qdisk.device-include", "",
                              "DEPRECATED: Use collector.qdisc.device-include");
  Settings::Default().AddText("collector.qdisk.device-exclude", "",
                              "DEPRECATED: Use collector.qdisc.device-exclude");
  return true;
}();

// Joins the interface index found in routes and qdiscs to a name. An index may be absent from the
// map, and both users then fall back to an empty device label instead of failing.
std::map<int32_t, std::string> LinkNames(const std::vector<netlink::Link>& links) {
  std::map<int32_t, std::string> m;
  for (const auto& l : links) m.emplace(l.index, l.name);  // the first link of an index wins
  return m;
}

// ---- network_route ----
class networkRouteCollector final : public Collector {
 public:
  networkRouteCollector(NetlinkOpener open, LoggerPtr logger)
      : open_(std::move(open)), logger_(std::move(logger)) {}

  // All three fetches finish before the first sample is sent, so a failed dump yields an error and
  // no partial route table.
  Status Update(prom::MetricChannel& ch) override {
    auto conn = open_(NETLINK_ROUTE);
    if (!conn) return Fail(conn.error().Wrap("couldn't connect rtnetlink"));
    // The link dump goes first on the connection and the route dump second; the test scripts its
    // replies in that order.
    auto links = GatherLinks(open_, &*conn);
    if (!links) return Fail(links.error().Wrap("couldn't get links"));
    auto routes = netlink::ListRoutes(*conn);
    if (!routes) return Fail(routes.error().Wrap("couldn't get routes"));
    const auto names = LinkNames(**links);
    // A route whose interface is not in the link dump is still reported, under an empty device
    // name.
    auto nameOf = [&](int32_t idx) {
      auto it = names.find(idx);
      return it == names.end() ? std::string() : it->second;
    };
    // Keyed by name, not index, so routes whose interfaces could not be resolved add up in one
    // sample with an empty device.
    std::map<std::string, uint64_t> counts;
    for (const auto& r : *routes) {
      // Local, broadcast and other special route types are left out of both metrics, not just of
      // route_info.
      if (r.type != RTN_UNICAST) continue;
      const std::string src = r.prefsrc ? netlink::FormatIP(*r.prefsrc) : "";
      // A default route may come without a destination. The empty string is harmless there because
      // a length of 0 returns before the address is formatted.
      const std::string dest = networkRouteIPWithPrefixToString(r.destination.value_or(""), r.dst_len);
      const std::string prio = std::to_string(r.priority.value_or(0));
      const std::string proto = networkRouteProtocolToString(r.protocol);
      // A multipath route carries interface and gateway per hop, so the route's own oif and
      // gateway are not consulted here. Each hop gives one sample and one count: a route over two
      // hops adds 2 to the totals.
      if (!r.nexthops.empty()) {
        for (const auto& h : r.nexthops) {
          const std::string dev = nameOf(h.ifindex);
          // Netlink stores a hop's weight minus one, so hops 0 is reported as weight 1 and hops 1
          // as weight 2. Widening to int first keeps 255 from wrapping: it becomes 256.
          ch.SendConst(routeInfoDesc_, kGauge, 1,
                       {dev, src, dest, h.gateway ? netlink::FormatIP(*h.gateway) : "", prio, proto,
                        std::to_string(int{h.hops} + 1)});
          ++counts[dev];
        }
      } else {
        // A route without an output interface gets an empty device. The weight label stays empty
        // too, which keeps a single-path route distinct from a multipath hop of weight 1.
        const std::string dev = r.oif ? nameOf(*r.oif) : "";
        ch.SendConst(routeInfoDesc_, kGauge, 1,
                     {dev, src, dest, r.gateway ? netlink::FormatIP(*r.gateway) : "", prio, proto, ""});
        ++counts[dev];
      }
    }
    // The totals are known only once the whole table has been walked. Interfaces without a unicast
    // route have no entry and so get no sample, rather than a 0.
    for (const auto& [dev, n] : counts) {
      ch.SendConst(routesDesc_, kGauge, static_cast<double>(n), {dev});
    }
    return kOk;
  }

 private:
  const NetlinkOpener open_;
  // Label values are matched by position, so this order must stay in step with the value lists in
  // Update().
  const prom::DescPtr routeInfoDesc_ =
      NewNodeDesc("network", "route_info", "network routing table information",
                  {"device", "src", "dest", "gw", "priority", "proto", "weight"});
  const prom::DescPtr routesDesc_ =
      NewNodeDesc("network", "routes", "network routes by interface", {"device"});
  const LoggerPtr logger_;
};

// ---- qdisc ----
struct QdiscRecord {
  // Common shape for fixture and live records, which lets Update() treat both alike. The field
  // names equal the JSON keys of the fixture, and the zero defaults stand in for keys a record
  // leaves out.
  std::string IfaceName;
  uint32_t Parent = 0, Handle = 0;
  std::string Kind;
  uint64_t Bytes = 0;
  uint32_t Packets = 0, Drops = 0, Requeues = 0, Overlimits = 0;
  uint32_t Qlen = 0, Backlog = 0;
};

// Reads the whole fixture or fails: one bad element discards the records gathered before it.
Result<std::vector<QdiscRecord>> testQdiscGet(FileSystem& fs, const std::string& fixtures) {
  const std::string path = JoinPaths({fixtures, "results.json"});
  auto text = fs.ReadRegularFile(path, 16 << 20);
  if (!text) return Fail(text.error());
  // The parser reports bad syntax through a discarded value rather than an exception, so malformed
  // text and a top level that is not an array end in the same error.
  auto j = ParseJsonTextOrDiscarded(*text);
  if (j.is_discarded() || !j.is_array())
    return Fail(fmt::format("cannot decode {}: not a JSON array of records", path));
  std::vector<QdiscRecord> out;
  // get() throws when a value has the wrong JSON type, as with a number for IfaceName. The catch
  // turns that into an ordinary error result, so nothing is thrown out of Update().
  try {
    for (const auto& e : j) {
      if (!e.is_object()) return Fail(fmt::format("cannot decode {}: not a JSON array of records", path));
      QdiscRecord r;
      // Takes the target type from the field, so one helper serves the 32-bit and 64-bit counters.
      // decltype(slot) is a reference, which must be stripped before it can name the type to
      // extract. A missing key leaves the field at 0.
      auto u = [&](const char* k, auto& slot) {
        if (e.contains(k)) slot = e.at(k).get<std::remove_reference_t<decltype(slot)>>();
      };
      if (e.contains("IfaceName")) r.IfaceName = e.at("IfaceName").get<std::string>();
      if (e.contains("Kind")) r.Kind = e.at("Kind").get<std::string>();
      u("Parent", r.Parent);
      u("Handle", r.Handle);
      u("Bytes", r.Bytes);
      u("Packets", r.Packets);
      u("Drops", r.Drops);
      u("Requeues", r.Requeues);
      u("Overlimits", r.Overlimits);
      u("Qlen", r.Qlen);
      u("Backlog", r.Backlog);
      out.push_back(std::move(r));
    }
  } catch (const nlohmann::json::exception& ex) {
    return Fail(fmt::format("cannot decode {}: {}", path, ex.what()));
  }
  return out;
}

// Reports seven samples per root qdisc on devices that pass the filter, labelled by device and
// kind.
class qdiscStatCollector final : public Collector {
 public:
  qdiscStatCollector(std::shared_ptr<FileSystem> fs, QdiscOptions opts, deviceFilter filter, LoggerPtr logger)
      : fs_(std::move(fs)),
        opts_(std::move(opts)),
        logger_(std::move(logger)),
        deviceFilter_(std::move(filter)) {}

  Status Update(prom::MetricChannel& ch) override {
    auto records = opts_.fixtures.empty() ? Live() : testQdiscGet(*fs_, opts_.fixtures);
    if (!records) return Fail(records.error());
    for (const auto& q : *records) {
      // Only roots are reported. The labels hold no handle, so several children of one kind on one
      // device would collide in the same label set.
      if (q.Parent != 0 || deviceFilter_.ignored(q.IfaceName)) continue;
      const std::vector<std::string> l = {q.IfaceName, q.Kind};
      // The cast marks the one 64-bit counter: doubles hold it exactly up to 2^53, while the
      // 32-bit values below always convert exactly.
      bytes_.send(ch, static_cast<double>(q.Bytes), l);
      packets_.send(ch, q.Packets, l);
      drops_.send(ch, q.Drops, l);
      requeues_.send(ch, q.Requeues, l);
      overlimits_.send(ch, q.Overlimits, l);
      qlength_.send(ch, q.Qlen, l);
      backlog_.send(ch, q.Backlog, l);
    }
    return kOk;
  }

 private:
  // Links and qdiscs are dumped over one connection, and any failure ends the gather before a
  // sample is sent.
  Result<std::vector<QdiscRecord>> Live() {
    auto conn = opts_.open_netlink(NETLINK_ROUTE);
    if (!conn) return Fail(conn.error());
    auto links = GatherLinks(opts_.open_netlink, &*conn);
    if (!links) return Fail(links.error());
    auto qdiscs = netlink::ListQdiscs(*conn);
    if (!qdiscs) return Fail(qdiscs.error());
    const auto names = LinkNames(**links);
    std::vector<QdiscRecord> out;
    for (const auto& q : *qdiscs) {
      QdiscRecord r;
      auto it = names.find(q.ifindex);
      r.IfaceName = it == names.end() ? "" : it->second;
      // An all-ones parent is folded to 0, the value fixtures use for a root. Without this
      // Update() would skip such live records as children.
      r.Parent = q.parent == 0xFFFFFFFFu ? 0 : q.parent;
      r.Handle = q.handle;
      r.Kind = q.kind;
      r.Bytes = q.bytes;
      r.Packets = q.packets;
      r.Drops = q.drops;
      r.Requeues = q.requeues;
      r.Overlimits = q.overlimits;
      r.Qlen = q.qlen;
      r.Backlog = q.backlog;
      out.push_back(std::move(r));
    }
    return out;
  }
  // Gives every qdisc metric the same two labels, in the order Update() fills them. It is static
  // because the member initializers below call it while the object is still being built.
  static typedDesc D(const char* name, const char* help, prom::ValueType t) {
    return typedDesc{NewNodeDesc("qdisc", name, help, {"device", "kind"}), t};
  }
  const std::shared_ptr<FileSystem> fs_;
  const QdiscOptions opts_;
  const LoggerPtr logger_;
  const deviceFilter deviceFilter_;
  const typedDesc bytes_ = D("bytes_total", "Number of bytes sent.", kCounter);
  const typedDesc packets_ = D("packets_total", "Number of packets sent.", kCounter);
  const typedDesc drops_ = D("drops_total", "Number of packets dropped.", kCounter);
  const typedDesc requeues_ =
      D("requeues_total", "Number of packets dequeued, not transmitted, and requeued.", kCounter);
  const typedDesc overlimits_ = D("overlimits_total", "Number of overlimit packets.", kCounter);
  const typedDesc qlength_ =
      D("current_queue_length", "Number of packets currently in queue to be sent.", kGauge);
  const typedDesc backlog_ = D("backlog", "Number of bytes currently in queue to be sent.", kGauge);
};

// ---- tcpstat ----
const char* StateName(uint64_t key) {
  // Indexed by the key of the getTCPStats() map. Slot 0 is a null placeholder that the range check
  // never returns; 12 and 13 are not socket states but the byte sums stored beside them.
  static constexpr const char* kNames[] = {
      nullptr, "established", "syn_sent", "syn_recv", "fin_wait1", "fin_wait2",       "time_wait",
      "close", "close_wait",  "last_ack", "listen",   "closing",   "rx_queued_bytes", "tx_queued_bytes"};
  return key >= 1 && key <= 13 ? kNames[key] : "unknown";
}

// Counts sockets per state and sums their queued bytes, with IPv4 and IPv6 merged into one set of
// samples.
class tcpStatCollector final : public Collector {
 public:
  tcpStatCollector(std::shared_ptr<FileSystem> fs, NetlinkOpener open, LoggerPtr logger)
      : fs_(std::move(fs)), open_(std::move(open)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    auto v4 = getTCPStats(AF_INET);
    if (!v4) return Fail(v4.error().Wrap("couldn't get tcpstats"));
    // The presence of this file decides whether the IPv6 dump is attempted. When it is absent the
    // IPv4 numbers are reported alone, without an error.
    if (fs_->Stat(procFilePath("net/tcp6"))) {
      auto v6 = getTCPStats(AF_INET6);
      if (!v6) return Fail(v6.error().Wrap("couldn't get tcp6stats"));
      // Adds by numeric key; a state seen only in IPv6 is created at 0 first. One established
      // socket in each family gives 2.
      for (const auto& [k, n] : *v6) (*v4)[k] += n;
    }
    // Keys outside 1..13 share the label "unknown"; they are summed into one sample.
    std::map<std::string, uint64_t> byLabel;
    for (const auto& [k, n] : *v4) byLabel[StateName(k)] += n;
    for (const auto& [label, n] : byLabel) desc_.send(ch, static_cast<double>(n), {label});
    return kOk;
  }

 private:
  // Opens a fresh connection per call, so a gather over both families opens two. On a failed dump
  // the partly filled map is dropped.
  Result<std::map<uint64_t, uint64_t>> getTCPStats(uint8_t family) {
    auto conn = open_(NETLINK_SOCK_DIAG);
    if (!conn) return Fail(conn.error().Wrap("couldn't connect netlink"));
    std::map<uint64_t, uint64_t> out;
    auto s = netlink::DumpTcpSockets(*conn, family, [&](const netlink::TcpSocket& t) {
      // Touches both sums for every socket, even when the queues are empty. An established socket
      // with 3 bytes to read yields key 1 = 1, key 12 = 3 and key 13 = 0, so a zero sum is still
      // sent once any socket exists.
      out[13] += t.wqueue;
      out[12] += t.rqueue;
      out[t.state] += 1;
    });
    if (!s) return Fail(s.error());
    return out;
  }
  const std::shared_ptr<FileSystem> fs_;
  const NetlinkOpener open_;
  const typedDesc desc_{NewNodeDesc("tcp", "connection_states", "Number of connection states.", {"state"}),
                        kGauge};
  const LoggerPtr logger_;
};

}  // namespace

std::string networkRouteIPWithPrefixToString(std::string_view ip, uint8_t prefix) {
  if (prefix == 0) return "default";
  return fmt::format("{}/{}", netlink::FormatIP(ip), prefix);
}

// Numbers without a name all become "unknown", which is distinct from "unspec" for 0. Routes of
// two unlisted protocols therefore carry the same proto label.
std::string networkRouteProtocolToString(uint8_t protocol) {
  switch (protocol) {
    case 0:
      return "unspec";
    case 1:
      return "redirect";
    case 2:
      return "kernel";
    case 3:
      return "boot";
    case 4:
      return "static";
    case 8:
      return "gated";
    case 9:
      return "ra";
    case 10:
      return "mrt";
    case 11:
      return "zebra";
    case 12:
      return "bird";
    case 13:
      return "dnrouted";
    case 14:
      return "xorp";
    case 15:
      return "ntk";
    case 16:
      return "dhcp";
    case 17:
      return "mrouted";
    case 42:
      return "babel";
    case 186:
      return "bgp";
    case 187:
      return "isis";
    case 188:
      return "ospf";
    case 189:
      return "rip";
    case 192:
      return "eigrp";
    default:
      return "unknown";
  }
}

// The opener is captured by value because the returned function outlives this call and may be run
// more than once.
Factory NetworkRouteFactory(NetlinkOpener open) {
  return [open](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    return std::make_shared<networkRouteCollector>(open, env.logger);
  };
}
Result<std::shared_ptr<Collector>> NewNetworkRouteCollector(const CollectorEnv& env) {
  return NetworkRouteFactory(RealNetlink())(env);
}

// Options are checked when the returned function runs, not here, so a conflict surfaces as a
// failed collector build.
Factory QdiscFactory(QdiscOptions opts) {
  return [opts](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    // A working copy is needed: the captured options are const inside the lambda and must stay
    // unchanged for a further call.
    QdiscOptions o = opts;
    // The deprecated value is folded into the current field before the include/exclude check
    // below. Old and new forms of the same option are refused first, since folding would otherwise
    // overwrite one of them.
    if (!o.old_include.empty()) {
      if (!o.device_include.empty()) {
        return Fail(
            "--collector.qdisk.device-include and --collector.qdisc.device-include are mutually exclusive");
      }
      env.logger->Log(log::Level::kWarn,
                      "--collector.qdisk.device-include is DEPRECATED and will be removed in 2.0.0, use "
                      "--collector.qdisc.device-include");
      o.device_include = o.old_include;
    }
    if (!o.old_exclude.empty()) {
      if (!o.device_exclude.empty()) {
        return Fail(
            "--collector.qdisk.device-exclude and --collector.qdisc.device-exclude are mutually exclusive");
      }
      env.logger->Log(log::Level::kWarn,
                      "--collector.qdisk.device-exclude is DEPRECATED and will be removed in 2.0.0, use "
                      "--collector.qdisc.device-exclude");
      o.device_exclude = o.old_exclude;
    }
    // Runs after the folding so that mixed forms are caught too: an old include "a" with an old
    // exclude "b" has become a plain include and exclude by now.
    if (!o.device_include.empty() && !o.device_exclude.empty()) {
      return Fail("collector.qdisc.device-include and collector.qdisc.device-exclude are mutaly exclusive");
    }
    // Takes the exclude pattern first, the reverse of the field order in QdiscOptions. It must
    // also come before o is moved into the collector.
    auto filter = newDeviceFilter(o.device_exclude, o.device_include);
    if (!filter) return Fail(filter.error());
    return std::make_shared<qdiscStatCollector>(env.fs, std::move(o), std::move(*filter), env.logger);
  };
}
Result<std::shared_ptr<Collector>> NewQdiscStatCollector(const CollectorEnv& env) {
  // Settings are read when the collector is built, and open_netlink keeps its default, the real
  // opener.
  QdiscOptions o;
  o.fixtures = Settings::Default().Text("collector.qdisc.fixtures");
  o.device_include = Settings::Default().Text("collector.qdisc.device-include");
  o.device_exclude = Settings::Default().Text("collector.qdisc.device-exclude");
  o.old_include = Settings::Default().Text("collector.qdisk.device-include");
  o.old_exclude = Settings::Default().Text("collector.qdisk.device-exclude");
  return QdiscFactory(std::move(o))(env);
}

// Also hands over the file system, which the collector needs to look for tcp6 under proc.
Factory TCPStatFactory(NetlinkOpener open) {
  return [open](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    return std::make_shared<tcpStatCollector>(env.fs, open, env.logger);
  };
}
Result<std::shared_ptr<Collector>> NewTCPStatCollector(const CollectorEnv& env) {
  return TCPStatFactory(RealNetlink())(env);
}

namespace {
// Constructed during static initialization, after the settings above, because objects in one
// translation unit are initialized in order of definition.
const CollectorRegistration kRoute{"network_route", false, NewNetworkRouteCollector};
const CollectorRegistration kQdisc{"qdisc", false, NewQdiscStatCollector};
const CollectorRegistration kTcpstat{"tcpstat", false, NewTCPStatCollector};
}  // namespace

}  // namespace zavo::collector::network
