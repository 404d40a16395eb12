/*
 * Reads InfiniBand adapters and their ports from sysfs and turns them into labelled metrics. A
 * gather first loads the whole class directory into plain device and port records, and sends
 * metrics only once that has succeeded, so a read error never leaves a partial set behind. One
 * static counter table drives the descriptors, the files read and the values sent, and ties them
 * together by position. A counter the hardware doesn't offer stays empty on the way through and is
 * left out at the end. Nothing read is kept for the next gather.
 */
#include "metrics/internal/collector/network/infiniband.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/network/netsource.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

// One row describes a counter completely: metric name, help text and source file. Adding a row is
// enough to export another counter, since the constructor, the reader and the sender all walk the
// table.
struct IbCounter {
  const char* name;
  const char* help;
  const char* file;  // below the port directory
  // Set for the data counters, which the hardware keeps in units of four octets; the value is
  // multiplied by 4 to match the "bytes" in the metric name.
  bool times4;
};
// A row's position is also the index into IbPort::counters. Order is free, but names must differ
// from each other and from the three port gauges, because all of them are keys of one descriptor
// map. A repeated name would overwrite the earlier descriptor.
constexpr IbCounter kIbCounters[] = {
    {"legacy_multicast_packets_received_total", "Number of multicast packets received",
     "counters_ext/port_multicast_rcv_packets", false},
    {"legacy_multicast_packets_transmitted_total", "Number of multicast packets transmitted",
     "counters_ext/port_multicast_xmit_packets", false},
    {"legacy_data_received_bytes_total", "Number of data octets received on all links",
     "counters_ext/port_rcv_data_64", true},
    {"legacy_packets_received_total", "Number of data packets received on all links",
     "counters_ext/port_rcv_packets_64", false},
    {"legacy_unicast_packets_received_total", "Number of unicast packets received",
     "counters_ext/port_unicast_rcv_packets", false},
    {"legacy_unicast_packets_transmitted_total", "Number of unicast packets transmitted",
     "counters_ext/port_unicast_xmit_packets", false},
    {"legacy_data_transmitted_bytes_total", "Number of data octets transmitted on all links",
     "counters_ext/port_xmit_data_64", true},
    {"legacy_packets_transmitted_total", "Number of data packets transmitted on all links",
     "counters_ext/port_xmit_packets_64", false},
    {"excessive_buffer_overrun_errors_total",
     "Number of times that OverrunErrors consecutive flow control update periods occurred, each having at "
     "least one overrun error.",
     "counters/excessive_buffer_overrun_errors", false},
    {"link_downed_total", "Number of times the link failed to recover from an error state and went down",
     "counters/link_downed", false},
    {"link_error_recovery_total", "Number of times the link successfully recovered from an error state",
     "counters/link_error_recovery", false},
    {"local_link_integrity_errors_total",
     "Number of times that the count of local physical errors exceeded the threshold specified by "
     "LocalPhyErrors.",
     "counters/local_link_integrity_errors", false},
    {"multicast_packets_received_total", "Number of multicast packets received (including errors)",
     "counters/multicast_rcv_packets", false},
    {"multicast_packets_transmitted_total", "Number of multicast packets transmitted (including errors)",
     "counters/multicast_xmit_packets", false},
    {"port_constraint_errors_received_total",
     "Number of packets received on the switch physical port that are discarded",
     "counters/port_rcv_constraint_errors", false},
    {"port_constraint_errors_transmitted_total",
     "Number of packets not transmitted from the switch physical port",
     "counters/port_xmit_constraint_errors", false},
    {"port_data_received_bytes_total", "Number of data octets received on all links",
     "counters/port_rcv_data", true},
    {"port_data_transmitted_bytes_total", "Number of data octets transmitted on all links",
     "counters/port_xmit_data", true},
    {"port_discards_received_total",
     "Number of inbound packets discarded by the port because the port is down or congested",
     "counters/port_rcv_discards", false},
    {"port_discards_transmitted_total",
     "Number of outbound packets discarded by the port because the port is down or congested",
     "counters/port_xmit_discards", false},
    {"port_errors_received_total", "Number of packets containing an error that were received on this port",
     "counters/port_rcv_errors", false},
    {"port_packets_received_total", "Number of packets received on all VLs by this port (including errors)",
     "counters/port_rcv_packets", false},
    {"port_packets_transmitted_total",
     "Number of packets transmitted on all VLs from this port (including errors)",
     "counters/port_xmit_packets", false},
    {"port_transmit_wait_total",
     "Number of ticks during which the port had data to transmit but no data was sent during the entire tick",
     "counters/port_xmit_wait", false},
    {"unicast_packets_received_total", "Number of unicast packets received (including errors)",
     "counters/unicast_rcv_packets", false},
    {"unicast_packets_transmitted_total", "Number of unicast packets transmitted (including errors)",
     "counters/unicast_xmit_packets", false},
    {"port_receive_remote_physical_errors_total",
     "Number of packets marked with the EBP (End of Bad Packet) delimiter received on the port.",
     "counters/port_rcv_remote_physical_errors", false},
    {"port_receive_switch_relay_errors_total", "Number of packets that could not be forwarded by the switch.",
     "counters/port_rcv_switch_relay_errors", false},
    {"symbol_error_total", "Number of minor link errors detected on one or more physical lanes.",
     "counters/symbol_error", false},
    {"vl15_dropped_total", "Number of incoming VL15 packets dropped due to resource limitations.",
     "counters/VL15_dropped", false},
};

// Holds one port as read. The rate is already in bytes per second, and counters has one slot per
// table row, where an empty slot means the port doesn't provide that counter, as opposed to a
// counter of 0.
struct IbPort {
  uint64_t number = 0;
  uint64_t state = 0, phys_state = 0, rate = 0;
  std::vector<std::optional<uint64_t>> counters;  // by kIbCounters
};
struct IbDevice {
  std::string name, board_id, fw_ver, hca_type;
  std::vector<IbPort> ports;
};

// Strips the newline that sysfs puts after a value. A read error is passed on unchanged, so that
// callers can still tell an absent attribute from a real failure.
Result<std::string> ReadTrimmed(FileSystem& fs, const std::string& path) {
  auto t = fs.ReadFile(path);
  if (!t) return Fail(t.error());
  return std::string(TrimSpace(*t));
}

// "4: ACTIVE" -> 4.
Result<uint64_t> LeadingNumber(FileSystem& fs, const std::string& path) {
  // Without a colon, find returns npos and substr takes the whole text, so a bare "4" parses as
  // well. Text that doesn't start with a number is an error naming the path.
  auto t = ReadTrimmed(fs, path);
  if (!t) return Fail(t.error());
  const auto colon = t->find(':');
  auto n = ParseUint(TrimSpace(std::string_view(*t).substr(0, colon)));
  if (!n) return Fail(fmt::format("failed to parse {}: {}", path, Quote(*t)));
  return *n;
}

// Builds the complete list or returns the first error; a single unreadable port discards the
// adapters already read. An error from listing classDir itself is returned as it is, because the
// caller recognises a missing directory by its kind. An empty directory gives an empty list, which
// is a success.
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
    // Both attributes are optional: an absent one leaves its string empty and ends up as an empty
    // label. Any other read error ends the gather. The slots point into d, so d must not be moved
    // before this loop is done.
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
    if (!ports)
      return Fail(ports.error().Wrap(fmt::format("failed to list InfiniBand ports at {}", Quote(portsDir))));
    for (const auto& p : *ports) {
      const std::string pdir = JoinPaths({portsDir, p});
      IbPort port;
      // The directory name is the port number, so an entry under ports that isn't an unsigned
      // number is an error, not something to skip.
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
      // The text looks like "40 Gb/sec (4X QDR)" and only its first word, the number of gigabits
      // per second, is used. One gigabit is 10^9 / 8 = 125000000 bytes, hence the factor below.
      // The empty check keeps f[0] from being read when the file is blank.
      const auto f = Fields(*rate);
      auto gbps = f.empty() ? std::nullopt : ParseDouble(f[0]);
      if (!gbps) return Fail(fmt::format("failed to parse rate {}", Quote(*rate)));
      // Single precision, as the rate is read: 40 Gb/s gives exactly 5000000000 bytes per second.
      port.rate = static_cast<uint64_t>(static_cast<float>(*gbps) * 125000000.0f);
      // Every path through this loop that goes on to the next row appends exactly one element.
      // Skipping a row without emplace_back would shift the later counters onto the wrong metric
      // names.
      for (const auto& c : kIbCounters) {
        auto t = ReadTrimmed(fs, JoinPaths({pdir, c.file}));
        if (!t) {
          if (IsAbsentAttribute(t.error())) {
            port.counters.emplace_back();
            continue;
          }
          return Fail(t.error());
        }
        auto v = ParseUint(*t);
        if (!v) {
          // Some ports have the counter file but fill it with this text in place of a number. It
          // is treated like an absent file; any other text that doesn't parse fails the gather, so
          // that a format change is noticed.
          if (t->find("N/A (no PMA)") != std::string::npos) {
            port.counters.emplace_back();
            continue;
          }
          return Fail(fmt::format("failed to parse {}: {}", c.file, Quote(*t)));
        }
        // Unsigned arithmetic wraps, so a scaled counter of 2^62 or more would start again from 0;
        // the unscaled ones keep the full 64-bit range.
        port.counters.emplace_back(c.times4 ? *v * 4 : *v);
      }
      d.ports.push_back(std::move(port));
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Turns the records into metrics. The descriptors are built once and the members don't change
// after construction, so a gather works on local data alone.
class infinibandCollector final : public Collector {
 public:
  infinibandCollector(RootReader fs, LoggerPtr logger) : fs_(std::move(fs)), logger_(std::move(logger)) {
    // Registers a per-port descriptor under its short name, the same key pushMetric looks up
    // later. This runs in the constructor body because subsystem_ is declared after the map and
    // has its value only once all members are initialised.
    auto add = [&](const char* name, const char* help) {
      metricDescs_[name] = NewNodeDesc(subsystem_, name, help, {"device", "port"});
    };
    add("state_id",
        "State of the InfiniBand port (0: no change, 1: down, 2: init, 3: armed, 4: active, 5: act defer)");
    add("physical_state_id",
        "Physical state of the InfiniBand port (0: no change, 1: sleep, 2: polling, 3: disable, 4: shift, 5: "
        "link up, "
        "6: link error recover, 7: phytest)");
    add("rate_bytes_per_second", "Maximum signal transfer rate");
    for (const auto& c : kIbCounters) add(c.name, c.help);
  }

  // Sends one info metric per adapter, then three gauges and the available counters per port.
  // Reading is finished before the first send, so on failure the channel gets nothing from this
  // call.
  Status Update(prom::MetricChannel& ch) override {
    auto devices = ReadInfiniBand(fs_.fs(), fs_.Path("class/infiniband"));
    if (!devices) {
      // A missing path means a host without InfiniBand and is reported as no data with a debug
      // line. Other kinds are wrapped as failures. The check relies on the kind surviving in the
      // returned error, which is why the firmware case above drops it on purpose.
      if (devices.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "infiniband statistics not found, skipping");
        return Fail(ErrCollectorNoData);
      }
      return Fail(devices.error().Wrap("error obtaining InfiniBand class info"));
    }
    for (const auto& d : *devices) {
      // Label values go by position and must follow the order in info_: device, board, firmware,
      // type. The value is a constant 1 because the information is in the labels.
      ch.SendConst(info_, kGauge, 1, {d.name, d.board_id, d.fw_ver, d.hca_type});
      for (const auto& p : d.ports) {
        const std::string port = std::to_string(p.number);
        pushMetric("state_id", p.state, d.name, port, kGauge, ch);
        pushMetric("physical_state_id", p.phys_state, d.name, port, kGauge, ch);
        pushMetric("rate_bytes_per_second", p.rate, d.name, port, kGauge, ch);
        // Index i picks the same row here as when the port was read. Empty slots are passed over,
        // so the series is missing instead of showing a false zero.
        for (size_t i = 0; i < p.counters.size(); ++i) {
          if (p.counters[i]) pushMetric(kIbCounters[i].name, *p.counters[i], d.name, port, kCounter, ch);
        }
      }
    }
    return kOk;
  }

 private:
  // Looks the descriptor up with at(), which throws for a name the constructor didn't register, so
  // a new gauge needs an add call there first. The conversion to double is exact up to 2^53;
  // larger counters lose their lowest digits.
  void pushMetric(const std::string& name, uint64_t value, const std::string& device, const std::string& port,
                  prom::ValueType t, prom::MetricChannel& ch) {
    ch.SendConst(metricDescs_.at(name), t, static_cast<double>(value), {device, port});
  }
  const RootReader fs_;
  std::map<std::string, prom::DescPtr> metricDescs_;  // filled by the constructor, read-only afterwards
  const LoggerPtr logger_;
  const std::string subsystem_ = "infiniband";
  const prom::DescPtr info_ = NewNodeDesc(
      "infiniband", "info", "Non-numeric data from /sys/class/infiniband/<device>, value is always 1.",
      {"device", "board_id", "firmware_version", "hca_type"});
};

}  // namespace

// Fails only when sysfs can't be opened. Whether the host has any adapter is decided at each
// gather, so the collector can be built on a machine without InfiniBand.
Result<std::shared_ptr<Collector>> NewInfiniBandCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<infinibandCollector>(std::move(*sys), env.logger);
}

namespace {
const CollectorRegistration kInfinibandRegistration{"infiniband", true, NewInfiniBandCollector};
}  // namespace

}  // namespace zavo::collector::network
