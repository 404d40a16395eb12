/*
 * Reads the kernel's virtual server tables from procfs and sends five overall totals, then three
 * gauges per group of backends. The configured label list is checked when a collector is built and
 * fixes both the gauges' descriptors and the way backends are grouped. On a gather the totals come
 * first: without their file there is no data, and once read they are sent before the backend table
 * is opened. Each backend line is joined to the service line above it, and backends that agree on
 * all chosen labels are added together.
 */
#include "metrics/internal/collector/network/ipvs.h"

#include <arpa/inet.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/netlink/rtnl.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

// This is the setting's default as well as the list of accepted names. Its order is the label
// order of the backend metrics, whatever order the setting uses.
constexpr std::string_view kFullIpvsLabels =
    "local_address,local_port,remote_address,remote_port,proto,local_mark";
// The constant exists for its initializer, which registers the setting while the program's statics
// are set up. NewIPVSCollector reads the setting later by the same name.
const bool kIpvsSettings = [] {
  Settings::Default().AddText("collector.ipvs.backend-labels", std::string(kFullIpvsLabels),
                              "Comma separated list for IPVS backend stats labels.");
  return true;
}();

// The backend label names of the setting, in the full list's order.
Result<std::vector<std::string>> parseIpvsLabels(std::string_view setting) {
  // The set drops duplicate names and sorts them. Known names are erased below, so what remains is
  // exactly the unknown ones.
  std::set<std::string> pieces;
  for (auto p : Split(setting, ',')) {
    // Empty pieces are skipped, so an empty setting yields no labels and stray commas do no harm.
    if (!p.empty()) pieces.emplace(p);
  }
  std::vector<std::string> out;
  for (auto l : Split(kFullIpvsLabels, ',')) {
    // erase returns 1 only for a name that was asked for. Walking the full list fixes the order:
    // "local_port,local_address" comes out as local_address, local_port.
    if (pieces.erase(std::string(l))) out.emplace_back(l);
  }
  if (!pieces.empty()) {
    std::string unknown;
    for (const auto& p : pieces) unknown += (unknown.empty() ? "" : ", ") + p;  // the set is sorted
    return Fail(fmt::format("unknown IPVS backend labels: {}", Quote(unknown)));
  }
  return out;
}

// One backend line together with the service it belongs to. A firewall-mark service has an empty
// local_address and local_port 0; TCP and UDP services have an empty local_mark instead.
struct IpvsBackend {
  std::string proto, local_address, local_mark, remote_address;
  uint64_t local_port = 0, remote_port = 0, weight = 0, active = 0, inactive = 0;
};

// "0A000001:0050" (IPv4) or "[2001:0db8:...]:0050" (IPv6) as address text and port.
std::optional<std::pair<std::string, uint64_t>> ParseIpvsAddrPort(std::string_view s) {
  // The last colon separates the port, since a bracketed IPv6 address has colons of its own.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The port is hexadecimal: "0CEA" is 3306.
  auto port = ParseUint(s.substr(colon + 1), 16);
  std::string_view a = s.substr(0, colon);
  if (!port) return std::nullopt;
  std::string bytes;
  // Exactly eight characters are taken as an IPv4 address written as one hexadecimal number.
  if (a.size() == 8) {
    auto v = ParseUint(a, 16);
    if (!v) return std::nullopt;
    // The highest byte goes first, which is network order: C0A80016 gives C0, A8, 00, 16, shown as
    // 192.168.0.22.
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<char>((*v >> (i * 8)) & 0xff));
  } else if (a.size() > 2 && a.front() == '[' && a.back() == ']') {
    // The brackets are cut off before inet_pton, which accepts only the bare address. The string
    // copy supplies the terminating null it needs.
    std::string text(a.substr(1, a.size() - 2));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return std::nullopt;
    bytes.assign(reinterpret_cast<char*>(buf), 16);
  } else {
    return std::nullopt;
  }
  return std::pair{netlink::FormatIP(bytes), *port};
}

// Walks the table once and carries the current service along, because a backend line names only
// the remote end. Any line that can't be understood fails the whole text, so the sums are never
// built from a partial list.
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
      // Without this, a TCP or UDP service listed after a firewall-mark service would keep that
      // one's mark. The FWM branch resets the address and port for the same reason.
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
      // The column heading starts with the same arrow as a backend line and is told apart by its
      // second word.
      if (f.size() > 1 && f[1] == "RemoteAddress:Port") continue;  // the header
      // A backend needs a service above it and six fields: arrow, address, forwarding method,
      // weight, active and inactive connections. The method is not used.
      if (!haveService || f.size() < 6)
        return Fail(fmt::format("invalid IPVS backend line: {}", Quote(line)));
      auto ap = ParseIpvsAddrPort(f[1]);
      // Weight and connection counts are decimal, unlike the addresses and ports.
      auto weight = ParseUint(f[3]);
      auto active = ParseUint(f[4]);
      auto inactive = ParseUint(f[5]);
      if (!ap || !weight || !active || !inactive) {
        return Fail(fmt::format("invalid IPVS backend line: {}", Quote(line)));
      }
      out.push_back(IpvsBackend{proto, localAddr, localMark, ap->first, localPort, ap->second, *weight,
                                *active, *inactive});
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
    // The backend descriptors depend on the chosen labels, so they are made here and not in member
    // initializers. The lambda reads backendLabels_, since the labels parameter has already been
    // moved from.
    auto g = [&](const char* name, const char* help) {
      return typedDesc{NewNodeDesc("ipvs", name, help, backendLabels_), kGauge};
    };
    backendConnectionsActive_ =
        g("backend_connections_active", "The current active connections by local and remote address.");
    backendConnectionsInact_ =
        g("backend_connections_inactive", "The current inactive connections by local and remote address.");
    backendWeight_ = g("backend_weight", "The current backend weight by local and remote address.");
  }

  Status Update(prom::MetricChannel& ch) override {
    auto totals = ReadTotals();
    if (!totals) {
      // A missing ip_vs_stats file means the system has no IPVS, which is reported as no data.
      // Other read errors and malformed contents fail the gather.
      if (totals.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "ipvs collector metrics are not available for this system");
        return Fail(ErrCollectorNoData);
      }
      return Fail(totals.error().Wrap("could not get IPVS stats"));
    }
    // The order must match the columns that ReadTotals returns: connections, packets in, packets
    // out, bytes in, bytes out.
    const typedDesc* descs[] = {&connections_, &incomingPackets_, &outgoingPackets_, &incomingBytes_,
                                &outgoingBytes_};
    // The totals are sent before net/ip_vs is read, so a failure there returns an error with these
    // five samples already in the channel.
    for (size_t i = 0; i < 5; ++i) descs[i]->send(ch, static_cast<double>((*totals)[i]));
    auto backends = [&]() -> Result<std::vector<IpvsBackend>> {
      auto text = fs_.ReadFile("net/ip_vs");
      if (!text) return Fail(text.error());
      return ParseIpvsBackends(*text);
    }();
    if (!backends) return Fail(backends.error().Wrap("could not get backend status"));
    struct Sum {
      std::vector<std::string> values;
      uint64_t active = 0, inactive = 0, weight = 0;
    };
    // The ordered map makes the groups come out sorted by key, independent of the table's order.
    std::map<std::string, Sum> sums;
    for (const auto& b : *backends) {
      std::vector<std::string> values;
      // The values must follow backendLabels_, because the descriptors were made with the labels
      // in that order.
      for (const auto& l : backendLabels_) {
        if (l == "local_address")
          values.push_back(b.local_address);
        else if (l == "local_port")
          values.push_back(std::to_string(b.local_port));
        else if (l == "remote_address")
          values.push_back(b.remote_address);
        else if (l == "remote_port")
          values.push_back(std::to_string(b.remote_port));
        else if (l == "proto")
          values.push_back(b.proto);
        else if (l == "local_mark")
          values.push_back(b.local_mark);
      }
      std::string key;
      for (size_t i = 0; i < values.size(); ++i) key += (i ? "-" : "") + values[i];
      auto& s = sums[key];
      s.values = values;
      s.active += b.active;
      s.inactive += b.inactive;
      s.weight += b.weight;
    }
    for (const auto& [_, s] : sums) {
      backendConnectionsActive_.send(ch, static_cast<double>(s.active), s.values);
      backendConnectionsInact_.send(ch, static_cast<double>(s.inactive), s.values);
      backendWeight_.send(ch, static_cast<double>(s.weight), s.values);
    }
    return kOk;
  }

 private:
  // The first two lines of the file are headings; the third holds the five totals in hexadecimal.
  // Fields beyond the fifth are ignored.
  Result<std::array<uint64_t, 5>> ReadTotals() {
    auto text = fs_.ReadFile("net/ip_vs_stats");
    if (!text) return Fail(text.error());
    const auto lines = Split(*text, '\n');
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
  // Makes the unlabelled counters for the default member initializers below, which is why it is
  // static: it needs nothing from the object under construction.
  static typedDesc C(const char* name, const char* help) {
    return typedDesc{NewNodeDesc("ipvs", name, help), kCounter};
  }
  const RootReader fs_;
  const std::vector<std::string> backendLabels_;
  // These three are not const, because the constructor assigns them in its body.
  typedDesc backendConnectionsActive_, backendConnectionsInact_, backendWeight_;
  const typedDesc connections_ = C("connections_total", "The total number of connections made.");
  const typedDesc incomingPackets_ = C("incoming_packets_total", "The total number of incoming packets.");
  const typedDesc outgoingPackets_ = C("outgoing_packets_total", "The total number of outgoing packets.");
  const typedDesc incomingBytes_ = C("incoming_bytes_total", "The total amount of incoming data.");
  const typedDesc outgoingBytes_ = C("outgoing_bytes_total", "The total amount of outgoing data.");
  const LoggerPtr logger_;
};

}  // namespace

// The label text is only stored here and is checked when the returned factory runs. A bad name
// therefore shows up as a failed build of the collector, not as an error from this call.
Factory IPVSFactory(std::string backendLabels) {
  return [backendLabels](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    auto labels = parseIpvsLabels(backendLabels);
    if (!labels) return Fail(labels.error());
    auto proc = OpenProcFS(env);
    if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
    return std::make_shared<ipvsCollector>(std::move(*proc), std::move(*labels), env.logger);
  };
}
// The setting is read on each call, so a collector gets the value in force when it is built.
Result<std::shared_ptr<Collector>> NewIPVSCollector(const CollectorEnv& env) {
  return IPVSFactory(Settings::Default().Text("collector.ipvs.backend-labels"))(env);
}

namespace {
const CollectorRegistration kIpvsRegistration{"ipvs", true, NewIPVSCollector};
}  // namespace

}  // namespace zavo::collector::network
