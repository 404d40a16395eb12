/*
 * Turns the kernel's ARP, bonding, InfiniBand and IPVS state into gauge and counter series, with
 * one Collector class for each. The factories check settings and open the readers, so a bad label
 * list or device filter fails before the first gather. Update then reads its sources anew, parses
 * them into plain maps or structs and sends metrics from those. The parsers return a Result and
 * give up at the first malformed input, without a partial result. When their source does not
 * exist, bonding, InfiniBand and IPVS answer ErrCollectorNoData, while arp reports an error.
 * Nothing is carried over from one gather to the next.
 */
#include "metrics/internal/collector/network/fabric.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/netlink/rtnl.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

constexpr prom::ValueType kGauge = prom::ValueType::kGauge;
constexpr prom::ValueType kCounter = prom::ValueType::kCounter;

Settings& S() { return Settings::Default(); }
// This list does three jobs: it is the default of the setting, the set of names parseIpvsLabels
// accepts and the order in which it returns them. A name added here also needs a branch in
// ipvsCollector::Update, or a series would have fewer values than labels.
constexpr std::string_view kFullIpvsLabels = "local_address,local_port,remote_address,remote_port,proto,local_mark";
// Only the side effect matters. The initializer runs before the registrations at the end, because
// non-local objects of one translation unit are initialized from top to bottom, so the settings
// are declared by the time a collector is built from them.
const bool kSettings = [] {
  S().AddText("collector.arp.device-include", "", "Regexp of arp devices to include (mutually exclusive to device-exclude).");
  S().AddText("collector.arp.device-exclude", "", "Regexp of arp devices to exclude (mutually exclusive to device-include).");
  S().AddBool("collector.arp.netlink", "true", "Use netlink to gather stats instead of /proc/net/arp.");
  S().AddText("collector.ipvs.backend-labels", std::string(kFullIpvsLabels),
              "Comma separated list for IPVS backend stats labels.");
  return true;
}();

// ---- arp ----
class arpCollector final : public Collector {
 public:
  arpCollector(RootReader fs, deviceFilter filter, ArpOptions opts, LoggerPtr logger)
      : fs_(std::move(fs)), deviceFilter_(std::move(filter)), opts_(std::move(opts)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    // Both sources yield entry counts by device name, so filtering and sending do not depend on
    // which one is used. A device without entries is not in the map and has no series, rather than
    // one with value 0.
    auto counts = opts_.netlink ? getTotalArpEntriesRTNL() : ReadProc();
    if (!counts) return Fail(counts.error().Wrap("could not get ARP entries"));
    for (const auto& [dev, n] : *counts) {
      if (deviceFilter_.ignored(dev)) continue;
      ch.Send(prom::MustNewConstMetric(entries_, kGauge, static_cast<double>(n), {dev}));
    }
    return kOk;
  }

 private:
  Result<std::map<std::string, uint64_t>> ReadProc() {
    auto text = fs_.ReadFile("net/arp");
    if (!text) return Fail(text.error());
    return parseArpEntries(*text);
  }
  // Takes two dumps over one netlink connection. A neighbour carries only an interface index, and
  // the link dump supplies the name that becomes the device label.
  Result<std::map<std::string, uint64_t>> getTotalArpEntriesRTNL() {
    auto conn = opts_.open_netlink(NETLINK_ROUTE);
    if (!conn) return Fail(conn.error());
    auto neigh = netlink::ListNeighbours(*conn, AF_INET);
    if (!neigh) return Fail(neigh.error());
    // Interface names come from one link dump, not one lookup per entry.
    auto links = netlink::ListLinks(*conn);
    if (!links) return Fail(links.error());
    std::map<int32_t, std::string> names;
    for (const auto& l : *links) names[l.index] = l.name;
    std::map<std::string, uint64_t> out;
    for (const auto& n : *neigh) {
      // state is a bit mask, hence the test with &. NUD_NOARP entries need no address resolution
      // and are left out, and /proc/net/arp does not list them either. The family is checked again
      // although the request already asks for AF_INET.
      if (n.family != AF_INET || (n.state & NUD_NOARP) != 0) continue;
      auto it = names.find(n.ifindex);
      // The two dumps are not one snapshot, so an interface can come or go between them. A
      // neighbour whose index has no name is not counted, since there is nothing to label it with.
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

// ---- bonding ----
class bondingCollector final : public Collector {
 public:
  bondingCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger) : fs_(std::move(fs)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    const std::string classDir = sysFilePath("class/net");
    auto stats = readBondingStats(*fs_, classDir);
    if (!stats) {
      // The class directory has no bonding_masters when the bonding driver is not loaded, which
      // means no data. An error of another kind, such as denied access, fails the gather.
      if (stats.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "Not collecting bonding, file does not exist", {{"file", classDir}});
        return Fail(ErrCollectorNoData);
      }
      return Fail(stats.error());
    }
    // An empty bonding_masters gives an empty map and so a successful gather without series. In
    // counts, first is the number of slaves and second the number of those that are up.
    for (const auto& [master, counts] : *stats) {
      ch.Send(slaves_.mustNewConstMetric(counts.first, {master}));
      ch.Send(active_.mustNewConstMetric(counts.second, {master}));
    }
    return kOk;
  }

 private:
  const std::shared_ptr<FileSystem> fs_;
  const typedDesc slaves_{
      NewNodeDesc("bonding", "slaves", "Number of configured slaves per bonding interface.", {"master"}), kGauge};
  const typedDesc active_{
      NewNodeDesc("bonding", "active", "Number of active slaves per bonding interface.", {"master"}), kGauge};
  const LoggerPtr logger_;
};

// ---- infiniband ----
struct IbCounter {
  const char* name;
  const char* help;
  const char* file;  // below the port directory
  // Set for the data counters, which InfiniBand keeps in units of four octets: a raw 1000 is sent
  // as 4000 bytes.
  bool times4;
};
// The position in this table links the steps: ReadInfiniBand appends one slot per row, and
// infinibandCollector::Update takes the name for slot i from row i. The constructor builds its
// descriptors from the same rows, so a new counter needs only a new row.
constexpr IbCounter kIbCounters[] = {
    {"legacy_multicast_packets_received_total", "Number of multicast packets received", "counters_ext/port_multicast_rcv_packets", false},
    {"legacy_multicast_packets_transmitted_total", "Number of multicast packets transmitted", "counters_ext/port_multicast_xmit_packets", false},
    {"legacy_data_received_bytes_total", "Number of data octets received on all links", "counters_ext/port_rcv_data_64", true},
    {"legacy_packets_received_total", "Number of data packets received on all links", "counters_ext/port_rcv_packets_64", false},
    {"legacy_unicast_packets_received_total", "Number of unicast packets received", "counters_ext/port_unicast_rcv_packets", false},
    {"legacy_unicast_packets_transmitted_total", "Number of unicast packets transmitted", "counters_ext/port_unicast_xmit_packets", false},
    {"legacy_data_transmitted_bytes_total", "Number of data octets transmitted on all links", "counters_ext/port_xmit_data_64", true},
    {"legacy_packets_transmitted_total", "Number of data packets transmitted on all links", "counters_ext/port_xmit_packets_64", false},
    {"excessive_buffer_overrun_errors_total", "Number of times that OverrunErrors consecutive flow control update periods occurred, each having at least one overrun error.", "counters/excessive_buffer_overrun_errors", false},
    {"link_downed_total", "Number of times the link failed to recover from an error state and went down", "counters/link_downed", false},
    {"link_error_recovery_total", "Number of times the link successfully recovered from an error state", "counters/link_error_recovery", false},
    {"local_link_integrity_errors_total", "Number of times that the count of local physical errors exceeded the threshold specified by LocalPhyErrors.", "counters/local_link_integrity_errors", false},
    {"multicast_packets_received_total", "Number of multicast packets received (including errors)", "counters/multicast_rcv_packets", false},
    {"multicast_packets_transmitted_total", "Number of multicast packets transmitted (including errors)", "counters/multicast_xmit_packets", false},
    {"port_constraint_errors_received_total", "Number of packets received on the switch physical port that are discarded", "counters/port_rcv_constraint_errors", false},
    {"port_constraint_errors_transmitted_total", "Number of packets not transmitted from the switch physical port", "counters/port_xmit_constraint_errors", false},
    {"port_data_received_bytes_total", "Number of data octets received on all links", "counters/port_rcv_data", true},
    {"port_data_transmitted_bytes_total", "Number of data octets transmitted on all links", "counters/port_xmit_data", true},
    {"port_discards_received_total", "Number of inbound packets discarded by the port because the port is down or congested", "counters/port_rcv_discards", false},
    {"port_discards_transmitted_total", "Number of outbound packets discarded by the port because the port is down or congested", "counters/port_xmit_discards", false},
    {"port_errors_received_total", "Number of packets containing an error that were received on this port", "counters/port_rcv_errors", false},
    {"port_packets_received_total", "Number of packets received on all VLs by this port (including errors)", "counters/port_rcv_packets", false},
    {"port_packets_transmitted_total", "Number of packets transmitted on all VLs from this port (including errors)", "counters/port_xmit_packets", false},
    {"port_transmit_wait_total", "Number of ticks during which the port had data to transmit but no data was sent during the entire tick", "counters/port_xmit_wait", false},
    {"unicast_packets_received_total", "Number of unicast packets received (including errors)", "counters/unicast_rcv_packets", false},
    {"unicast_packets_transmitted_total", "Number of unicast packets transmitted (including errors)", "counters/unicast_xmit_packets", false},
    {"port_receive_remote_physical_errors_total", "Number of packets marked with the EBP (End of Bad Packet) delimiter received on the port.", "counters/port_rcv_remote_physical_errors", false},
    {"port_receive_switch_relay_errors_total", "Number of packets that could not be forwarded by the switch.", "counters/port_rcv_switch_relay_errors", false},
    {"symbol_error_total", "Number of minor link errors detected on one or more physical lanes.", "counters/symbol_error", false},
    {"vl15_dropped_total", "Number of incoming VL15 packets dropped due to resource limitations.", "counters/VL15_dropped", false},
};

struct IbPort {
  uint64_t number = 0;
  // rate is already converted to bytes per second; the two states are the numbers in front of the
  // colon in their files.
  uint64_t state = 0, phys_state = 0, rate = 0;
  // nullopt stands for a counter the port does not offer, which is different from a counter at 0
  // and keeps the later slots aligned with the table.
  std::vector<std::optional<uint64_t>> counters;  // by kIbCounters
};
struct IbDevice {
  std::string name, board_id, fw_ver, hca_type;
  std::vector<IbPort> ports;
};

Result<std::string> ReadTrimmed(FileSystem& fs, const std::string& path) {
  auto t = fs.ReadFile(path);
  if (!t) return Fail(t.error());
  return std::string(TrimSpace(*t));
}

// "4: ACTIVE" -> 4.
Result<uint64_t> LeadingNumber(FileSystem& fs, const std::string& path) {
  auto t = ReadTrimmed(fs, path);
  if (!t) return Fail(t.error());
  // Without a colon, find returns npos and substr takes the whole text, so a bare "4" reads as 4
  // too.
  const auto colon = t->find(':');
  auto n = ParseUint(TrimSpace(std::string_view(*t).substr(0, colon)));
  if (!n) return Fail(fmt::format("failed to parse {}: {}", path, Quote(*t)));
  return *n;
}

// Walks from the class directory through devices to ports and returns the full list or the first
// error. The firmware version, both states and the rate must be readable; board_id, hca_type and
// the counters may be absent.
Result<std::vector<IbDevice>> ReadInfiniBand(FileSystem& fs, const std::string& classDir) {
  auto names = fs.ReadDir(classDir);
  if (!names) return Fail(names.error());
  std::vector<IbDevice> out;
  for (const auto& name : *names) {
    const std::string dir = JoinPaths({classDir, name});
    IbDevice d;
    d.name = name;
    auto fw = ReadTrimmed(fs, JoinPaths({dir, "fw_ver"}));
    // An adapter without its firmware version is broken, not absent: the text alone, without the
    // not-exist cause, so the gather fails instead of reporting no data.
    if (!fw) return Fail(Error(fw.error().Wrap("failed to read HCA firmware version").message()));
    d.fw_ver = *fw;
    // Each pair ties a file to the field it fills. An absent file leaves the field empty, which
    // ends up as an empty label on the info series.
    for (auto [file, slot] : {std::pair{"board_id", &d.board_id}, std::pair{"hca_type", &d.hca_type}}) {
      auto v = ReadTrimmed(fs, JoinPaths({dir, file}));
      if (v) {
        *slot = *v;
      } else if (!IsAbsentAttribute(v.error())) {
        return Fail(v.error());
      }
    }
    const std::string portsDir = JoinPaths({dir, "ports"});
    auto ports = fs.ReadDir(portsDir);
    if (!ports) return Fail(ports.error().Wrap(fmt::format("failed to list InfiniBand ports at {}", Quote(portsDir))));
    for (const auto& p : *ports) {
      const std::string pdir = JoinPaths({portsDir, p});
      IbPort port;
      // Port directories are named by their number, which becomes the port label. An entry with
      // another name fails the whole read.
      auto num = ParseUint(p);
      if (!num) return Fail(fmt::format("failed to convert {} into uint", Quote(p)));
      port.number = *num;
      auto state = LeadingNumber(fs, JoinPaths({pdir, "state"}));
      if (!state) return Fail(state.error());
      port.state = *state;
      auto phys = LeadingNumber(fs, JoinPaths({pdir, "phys_state"}));
      if (!phys) return Fail(phys.error());
      port.phys_state = *phys;
      auto rate = ReadTrimmed(fs, JoinPaths({pdir, "rate"}));
      if (!rate) return Fail(rate.error());
      const auto f = Fields(*rate);
      // The file reads like "40 Gb/sec (4X QDR)", and only its first word is parsed. The emptiness
      // test must come first, because an empty file leaves no f[0] to read.
      auto gbps = f.empty() ? std::nullopt : ParseDouble(f[0]);
      if (!gbps) return Fail(fmt::format("failed to parse rate {}", Quote(*rate)));
      // Single precision, as the rate is read: 40 Gb/s gives exactly 5000000000 bytes per second.
      port.rate = static_cast<uint64_t>(static_cast<float>(*gbps) * 125000000.0f);
      for (const auto& c : kIbCounters) {
        auto t = ReadTrimmed(fs, JoinPaths({pdir, c.file}));
        if (!t) {
          if (IsAbsentAttribute(t.error())) {
            // An empty slot is added instead of skipping the row, because a skipped one would
            // shift the later counters under the wrong names.
            port.counters.emplace_back();
            continue;
          }
          return Fail(t.error());
        }
        auto v = ParseUint(*t);
        if (!v) {
          // A port can give this text in place of a number. It is handled like an absent file,
          // while other text that does not parse is an error.
          if (t->find("N/A (no PMA)") != std::string::npos) {
            port.counters.emplace_back();
            continue;
          }
          return Fail(fmt::format("failed to parse {}: {}", c.file, Quote(*t)));
        }
        port.counters.emplace_back(c.times4 ? *v * 4 : *v);
      }
      d.ports.push_back(std::move(port));
    }
    out.push_back(std::move(d));
  }
  return out;
}

class infinibandCollector final : public Collector {
 public:
  infinibandCollector(RootReader fs, LoggerPtr logger) : fs_(std::move(fs)), logger_(std::move(logger)) {
    // This runs in the constructor body because it uses subsystem_, which is declared after
    // metricDescs_ and so is not yet initialized when that member is. In the body both are ready.
    auto add = [&](const char* name, const char* help) {
      metricDescs_[name] = NewNodeDesc(subsystem_, name, help, {"device", "port"});
    };
    add("state_id", "State of the InfiniBand port (0: no change, 1: down, 2: init, 3: armed, 4: active, 5: act defer)");
    add("physical_state_id",
        "Physical state of the InfiniBand port (0: no change, 1: sleep, 2: polling, 3: disable, 4: shift, 5: link up, "
        "6: link error recover, 7: phytest)");
    add("rate_bytes_per_second", "Maximum signal transfer rate");
    for (const auto& c : kIbCounters) add(c.name, c.help);
  }

  Status Update(prom::MetricChannel& ch) override {
    auto devices = ReadInfiniBand(fs_.fs(), fs_.Path("class/infiniband"));
    if (!devices) {
      if (devices.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "infiniband statistics not found, skipping");
        return Fail(ErrCollectorNoData);
      }
      return Fail(devices.error().Wrap("error obtaining InfiniBand class info"));
    }
    for (const auto& d : *devices) {
      ch.Send(prom::MustNewConstMetric(info_, kGauge, 1, {d.name, d.board_id, d.fw_ver, d.hca_type}));
      for (const auto& p : d.ports) {
        const std::string port = std::to_string(p.number);
        pushMetric("state_id", p.state, d.name, port, kGauge, ch);
        pushMetric("physical_state_id", p.phys_state, d.name, port, kGauge, ch);
        pushMetric("rate_bytes_per_second", p.rate, d.name, port, kGauge, ch);
        for (size_t i = 0; i < p.counters.size(); ++i) {
          // An empty slot sends nothing, so a counter the port lacks is missing from the output
          // instead of showing as 0.
          if (p.counters[i]) pushMetric(kIbCounters[i].name, *p.counters[i], d.name, port, kCounter, ch);
        }
      }
    }
    return kOk;
  }

 private:
  void pushMetric(const std::string& name, uint64_t value, const std::string& device, const std::string& port,
                  prom::ValueType t, prom::MetricChannel& ch) {
    // at() throws for an unknown name, so a name passed here must have been added in the
    // constructor. The value goes through double, which is exact up to 2^53 and rounds larger
    // counters.
    ch.Send(prom::MustNewConstMetric(metricDescs_.at(name), t, static_cast<double>(value), {device, port}));
  }
  const RootReader fs_;
  std::map<std::string, prom::DescPtr> metricDescs_;  // filled by the constructor, read-only afterwards
  const LoggerPtr logger_;
  const std::string subsystem_ = "infiniband";
  const prom::DescPtr info_ =
      NewNodeDesc("infiniband", "info", "Non-numeric data from /sys/class/infiniband/<device>, value is always 1.",
                  {"device", "board_id", "firmware_version", "hca_type"});
};

// ---- ipvs ----
struct IpvsBackend {
  std::string proto, local_address, local_mark, remote_address;
  uint64_t local_port = 0, remote_port = 0, weight = 0, active = 0, inactive = 0;
};

// "0A000001:0050" (IPv4) or "[2001:0db8:...]:0050" (IPv6) as address text and port.
std::optional<std::pair<std::string, uint64_t>> ParseIpvsAddrPort(std::string_view s) {
  // The last colon is the one before the port, because an IPv6 address has colons of its own. The
  // port is hexadecimal: 0050 is 80.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = ParseUint(s.substr(colon + 1), 16);
  std::string_view a = s.substr(0, colon);
  if (!port) return std::nullopt;
  std::string bytes;
  // Eight hex digits are an IPv4 address. The loop emits the most significant byte first, so
  // 0A000001 gives 10, 0, 0, 1. That is network order, the same as inet_pton produces below, so
  // FormatIP gets both families in one form.
  if (a.size() == 8) {
    auto v = ParseUint(a, 16);
    if (!v) return std::nullopt;
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>((*v >> (i * 8)) & 0xff));
  } else if (a.size() > 2 && a.front() == '[' && a.back() == ']') {
    // inet_pton needs a terminated string, which a view into the line is not, so the text between
    // the brackets is copied.
    std::string text(a.substr(1, a.size() - 2));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return std::nullopt;
    bytes.assign(reinterpret_cast<char*>(buf), 16);
  } else {
    return std::nullopt;
  }
  return std::pair{netlink::FormatIP(bytes), *port};
}

// Reads /proc/net/ip_vs as a small state machine: a TCP, UDP or FWM line sets the current service,
// and each -> line adds a backend under it until the next service line. A service without backends
// leaves no trace in the result.
Result<std::vector<IpvsBackend>> ParseIpvsBackends(std::string_view text) {
  std::vector<IpvsBackend> out;
  std::string proto, localAddr, localMark;
  uint64_t localPort = 0;
  bool haveService = false;
  for (auto line : Split(text, '\n')) {
    const auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "IP" || f[0] == "Prot" || f[0] == "RemoteAddress:Port") continue;  // headers
    if (f[0] == "TCP" || f[0] == "UDP") {
      if (f.size() < 2) return Fail(fmt::format("invalid IPVS service line: {}", Quote(line)));
      auto ap = ParseIpvsAddrPort(f[1]);
      if (!ap) return Fail(fmt::format("invalid IPVS service address {}", Quote(f[1])));
      proto = std::string(f[0]);
      localAddr = ap->first;
      localPort = ap->second;
      // Clears what a preceding FWM service left, so that its mark does not end up on the backends
      // of this one. The FWM branch resets address and port for the same reason.
      localMark.clear();
      haveService = true;
    } else if (f[0] == "FWM") {
      if (f.size() < 2) return Fail(fmt::format("invalid IPVS service line: {}", Quote(line)));
      proto = "FWM";
      localAddr.clear();
      localPort = 0;
      localMark = std::string(f[1]);
      haveService = true;
    } else if (f[0] == "->") {
      if (f.size() > 1 && f[1] == "RemoteAddress:Port") continue;  // the header
      // A backend needs a service before it and six fields: arrow, address, forwarding method,
      // weight, active and inactive connections. The forwarding method in f[2] is not used.
      if (!haveService || f.size() < 6) return Fail(fmt::format("invalid IPVS backend line: {}", Quote(line)));
      auto ap = ParseIpvsAddrPort(f[1]);
      auto weight = ParseUint(f[3]);
      auto active = ParseUint(f[4]);
      auto inactive = ParseUint(f[5]);
      if (!ap || !weight || !active || !inactive) {
        return Fail(fmt::format("invalid IPVS backend line: {}", Quote(line)));
      }
      // The values follow the field order of IpvsBackend. Several neighbours share a type, such as
      // the two ports, so a swap would still compile and put numbers under the wrong label.
      out.push_back(IpvsBackend{proto, localAddr, localMark, ap->first, localPort, ap->second, *weight, *active,
                                *inactive});
    } else {
      return Fail(fmt::format("unknown IPVS line: {}", Quote(line)));
    }
  }
  return out;
}

class ipvsCollector final : public Collector {
 public:
  ipvsCollector(RootReader fs, std::vector<std::string> labels, LoggerPtr logger)
      : fs_(std::move(fs)), backendLabels_(std::move(labels)), logger_(std::move(logger)) {
    // The three backend descriptors take their labels from backendLabels_ once, so Update has to
    // build its label values in that same order.
    auto g = [&](const char* name, const char* help) {
      return typedDesc{NewNodeDesc("ipvs", name, help, backendLabels_), kGauge};
    };
    backendConnectionsActive_ = g("backend_connections_active", "The current active connections by local and remote address.");
    backendConnectionsInact_ = g("backend_connections_inactive", "The current inactive connections by local and remote address.");
    backendWeight_ = g("backend_weight", "The current backend weight by local and remote address.");
  }

  Status Update(prom::MetricChannel& ch) override {
    auto totals = ReadTotals();
    if (!totals) {
      if (totals.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "ipvs collector metrics are not available for this system");
        return Fail(ErrCollectorNoData);
      }
      return Fail(totals.error().Wrap("could not get IPVS stats"));
    }
    // The order must match the columns of ip_vs_stats: connections, packets in and out, bytes in
    // and out. These totals are sent before the backends are read, so they are already out if that
    // later step fails.
    const typedDesc* descs[] = {&connections_, &incomingPackets_, &outgoingPackets_, &incomingBytes_, &outgoingBytes_};
    for (size_t i = 0; i < 5; ++i) ch.Send(descs[i]->mustNewConstMetric(static_cast<double>((*totals)[i])));
    auto backends = [&]() -> Result<std::vector<IpvsBackend>> {
      auto text = fs_.ReadFile("net/ip_vs");
      if (!text) return Fail(text.error());
      return ParseIpvsBackends(*text);
    }();
    // This does not become ErrCollectorNoData: the statistics file was readable, so a backend
    // table that cannot be read is treated as an error.
    if (!backends) return Fail(backends.error().Wrap("could not get backend status"));
    struct Sum {
      std::vector<std::string> values;
      uint64_t active = 0, inactive = 0, weight = 0;
    };
    // Backends that differ only in labels left out of the setting are added up, because they would
    // otherwise give duplicate series. With proto as the only label, two TCP backends of weight
    // 100 and 50 become one series with 150. With no labels, the key is empty and the backends
    // fall into a single sum.
    std::map<std::string, Sum> sums;
    for (const auto& b : *backends) {
      std::vector<std::string> values;
      for (const auto& l : backendLabels_) {
        if (l == "local_address") values.push_back(b.local_address);
        else if (l == "local_port") values.push_back(std::to_string(b.local_port));
        else if (l == "remote_address") values.push_back(b.remote_address);
        else if (l == "remote_port") values.push_back(std::to_string(b.remote_port));
        else if (l == "proto") values.push_back(b.proto);
        else if (l == "local_mark") values.push_back(b.local_mark);
      }
      std::string key;
      for (size_t i = 0; i < values.size(); ++i) key += (i ? "-" : "") + values[i];
      auto& s = sums[key];
      s.values = values;
      s.active += b.active;
      s.inactive += b.inactive;
      s.weight += b.weight;
    }
    // The map is ordered by the joined label values, so the output order does not depend on the
    // order of lines in the file.
    for (const auto& [_, s] : sums) {
      ch.Send(backendConnectionsActive_.mustNewConstMetric(static_cast<double>(s.active), s.values));
      ch.Send(backendConnectionsInact_.mustNewConstMetric(static_cast<double>(s.inactive), s.values));
      ch.Send(backendWeight_.mustNewConstMetric(static_cast<double>(s.weight), s.values));
    }
    return kOk;
  }

 private:
  Result<std::array<uint64_t, 5>> ReadTotals() {
    auto text = fs_.ReadFile("net/ip_vs_stats");
    if (!text) return Fail(text.error());
    const auto lines = Split(*text, '\n');
    // The first two lines are column titles and the third holds the totals in hexadecimal, so 1A
    // means 26. Fields after the fifth are ignored.
    if (lines.size() < 3) return Fail("ip_vs_stats corrupt: too short");
    const auto f = Fields(lines[2]);
    if (f.size() < 5) return Fail("ip_vs_stats corrupt: too few totals");
    std::array<uint64_t, 5> out{};
    for (size_t i = 0; i < 5; ++i) {
      auto v = ParseUint(f[i], 16);
      if (!v) return Fail(fmt::format("ip_vs_stats corrupt: {}", Quote(f[i])));
      out[i] = *v;
    }
    return out;
  }
  static typedDesc C(const char* name, const char* help) { return typedDesc{NewNodeDesc("ipvs", name, help), kCounter}; }
  const RootReader fs_;
  const std::vector<std::string> backendLabels_;
  // Not const, unlike the totals below, because the constructor body assigns them once
  // backendLabels_ is known.
  typedDesc backendConnectionsActive_, backendConnectionsInact_, backendWeight_;
  const typedDesc connections_ = C("connections_total", "The total number of connections made.");
  const typedDesc incomingPackets_ = C("incoming_packets_total", "The total number of incoming packets.");
  const typedDesc outgoingPackets_ = C("outgoing_packets_total", "The total number of outgoing packets.");
  const typedDesc incomingBytes_ = C("incoming_bytes_total", "The total amount of incoming data.");
  const typedDesc outgoingBytes_ = C("outgoing_bytes_total", "The total amount of outgoing data.");
  const LoggerPtr logger_;
};

}  // namespace

// Counts the lines of /proc/net/arp by device, the last of six fields. One malformed line fails
// the whole text, so a count is never based on part of the table.
Result<std::map<std::string, uint64_t>> parseArpEntries(std::string_view text) {
  std::map<std::string, uint64_t> out;
  for (auto line : Split(text, '\n')) {
    const auto f = Fields(line);
    if (f.empty()) continue;
    if (f.size() == 9 && f[0] == "IP") continue;  // "IP address HW type Flags HW address Mask Device"
    if (f.size() != 6) return Fail(fmt::format("failed to parse line {}: expected 6 fields, got {}", Quote(line), f.size()));
    // The flags are parsed only to check the form of the line; an entry counts whatever they say.
    // The 0x prefix is cut off first, leaving plain hex digits for ParseUint.
    auto flags = ParseUint(f[2].starts_with("0x") ? f[2].substr(2) : f[2], 16);
    unsigned mac[6];
    // Catches text after the sixth byte. 00:11:22:33:44:55 converts six values and sscanf returns
    // 6; with an x at the end tail is filled too, the result is 7 and the line is rejected.
    char tail;
    const std::string hw(f[3]);
    if (!flags || std::sscanf(hw.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
                              &mac[5], &tail) != 6) {
      return Fail(fmt::format("failed to parse line {}", Quote(line)));
    }
    ++out[std::string(f[5])];
  }
  return out;
}

// Maps each master to its number of slaves and of slaves that are up. A failed read for one master
// or slave discards the whole result, so bondingCollector sends either complete counts or none.
Result<std::map<std::string, std::pair<int, int>>> readBondingStats(FileSystem& fs, const std::string& classDir) {
  auto masters = fs.ReadFile(JoinPaths({classDir, "bonding_masters"}));
  if (!masters) return Fail(masters.error());
  std::map<std::string, std::pair<int, int>> out;
  for (auto m : Fields(*masters)) {
    const std::string master(m);
    auto slaves = fs.ReadFile(JoinPaths({classDir, master, "bonding/slaves"}));
    if (!slaves) return Fail(slaves.error());
    std::pair<int, int> counts{0, 0};
    for (auto s : Fields(*slaves)) {
      const std::string slave(s);
      auto status = fs.ReadFile(JoinPaths({classDir, master, "lower_" + slave, "bonding_slave/mii_status"}));
      // The link to a slave can be named lower_ or slave_ plus the interface name. Only a missing
      // lower_ path leads to the second try; another error stays in status and is returned below.
      if (!status && status.error().kind() == ErrorKind::kNotExist) {
        status = fs.ReadFile(JoinPaths({classDir, master, "slave_" + slave, "bonding_slave/mii_status"}));
      }
      if (!status) return Fail(status.error());
      // Counted only after the status was read, so second can never exceed first.
      ++counts.first;
      if (TrimSpace(*status) == "up") ++counts.second;
    }
    out[master] = counts;
  }
  return out;
}

// Returns the chosen labels in the order of kFullIpvsLabels, not of the setting:
// "proto,local_address" gives local_address, then proto. Duplicates collapse in the set, empty
// pieces are dropped, and an empty setting gives an empty list.
Result<std::vector<std::string>> parseIpvsLabels(std::string_view setting) {
  std::set<std::string> pieces;
  for (auto p : Split(setting, ',')) {
    if (!p.empty()) pieces.emplace(p);
  }
  std::vector<std::string> out;
  for (auto l : Split(kFullIpvsLabels, ',')) {
    // erase returns how many elements it removed, so this both tests for the label and strikes it
    // out. Whatever is left in pieces after the loop is not a known label.
    if (pieces.erase(std::string(l))) out.emplace_back(l);
  }
  if (!pieces.empty()) {
    std::string unknown;
    for (const auto& p : pieces) unknown += (unknown.empty() ? "" : ", ") + p;  // the set is sorted
    return Fail(fmt::format("unknown IPVS backend labels: {}", Quote(unknown)));
  }
  return out;
}

Factory ARPFactory(ArpOptions opts) {
  // opts is copied into the lambda, which can run after ARPFactory has returned. procfs is opened
  // even if netlink is the source, so a failure there stops the collector in both modes.
  return [opts](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    auto proc = OpenProcFS(env);
    if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
    auto filter = newDeviceFilter(opts.device_exclude, opts.device_include);
    if (!filter) return Fail(filter.error());
    return std::make_shared<arpCollector>(std::move(*proc), std::move(*filter), opts, env.logger);
  };
}
Result<std::shared_ptr<Collector>> NewARPCollector(const CollectorEnv& env) {
  // Only these three fields come from settings; the rest, such as open_netlink, keep the defaults
  // of ArpOptions.
  ArpOptions o;
  o.device_include = S().Text("collector.arp.device-include");
  o.device_exclude = S().Text("collector.arp.device-exclude");
  o.netlink = S().Bool("collector.arp.netlink");
  return ARPFactory(std::move(o))(env);
}

Result<std::shared_ptr<Collector>> NewBondingCollector(const CollectorEnv& env) {
  // Nothing is opened or checked here, so a missing or unreadable sysfs shows up only in Update.
  return std::make_shared<bondingCollector>(env.fs, env.logger);
}

Result<std::shared_ptr<Collector>> NewInfiniBandCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<infinibandCollector>(std::move(*sys), env.logger);
}

Factory IPVSFactory(std::string backendLabels) {
  return [backendLabels](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    // Checking the labels while building means that an unknown one prevents the collector from
    // being created, instead of failing each gather.
    auto labels = parseIpvsLabels(backendLabels);
    if (!labels) return Fail(labels.error());
    auto proc = OpenProcFS(env);
    if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
    return std::make_shared<ipvsCollector>(std::move(*proc), std::move(*labels), env.logger);
  };
}
Result<std::shared_ptr<Collector>> NewIPVSCollector(const CollectorEnv& env) {
  // The setting is read when the collector is built, so a later change does not reach an existing
  // one.
  return IPVSFactory(S().Text("collector.ipvs.backend-labels"))(env);
}

namespace {
const CollectorRegistration kArp{"arp", true, NewARPCollector};
const CollectorRegistration kBonding{"bonding", true, NewBondingCollector};
const CollectorRegistration kInfiniband{"infiniband", true, NewInfiniBandCollector};
const CollectorRegistration kIpvs{"ipvs", true, NewIPVSCollector};
}  // namespace

}  // namespace zavo::collector::network
