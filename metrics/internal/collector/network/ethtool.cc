/*
 * Queries each network device through the ethtool ioctl and turns the replies into link-mode,
 * driver and statistics metrics. Update lists the devices under class/net, skips the filtered
 * ones, and asks the Ethtool seam three separate questions per device; a failed query is logged
 * and costs only its own metrics. Fixed descriptors are made in the constructor, and those for
 * driver statistics are added to the same locked table when first seen. Statistic names are
 * rewritten into metric names, and names that collide within one device are dropped.
 */
#include "metrics/internal/collector/network/ethtool.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/network/netsource.h"
#include "platform/base/unique_fd.h"

namespace zavo::collector::network {

namespace {

// Initializing this constant is what registers the settings; its value carries no information.
const bool kEthtoolSettings = [] {
  Settings::Default().AddText("collector.ethtool.device-include", "",
                              "Regexp of ethtool devices to include (mutually exclusive to device-exclude).");
  Settings::Default().AddText("collector.ethtool.device-exclude", "",
                              "Regexp of ethtool devices to exclude (mutually exclusive to device-include).");
  Settings::Default().AddText("collector.ethtool.metrics-include", ".*",
                              "Regexp of ethtool stats to include.");
  return true;
}();

// A driver's string set is bounded: a count beyond this is not believed.
constexpr uint32_t kMaxStats = 1 << 16;

// The datagram socket serves only as a handle for the ioctl and sends no traffic. The constructor
// does not report a failure, so the owner has to test fd() at once, while errno still holds the
// reason.
class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  [[nodiscard]] int fd() const { return fd_.get(); }

  Status Ioctl(const std::string& ifname, void* data, const char* what) const {
    // Zeroing matters: the name is copied without its terminator, and the zeroes behind it end the
    // string.
    ifreq ifr{};
    // IFNAMSIZ is 16 and includes the terminator, so 15 characters is the longest name. A longer
    // one is refused as an unknown device, because cutting it short could address a different
    // interface.
    if (ifname.size() >= IFNAMSIZ) return FailErrno(ENODEV, what, ifname);
    std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    // The kernel reads the command from this buffer and writes the reply into it, so it must have
    // room for the full reply.
    ifr.ifr_data = static_cast<char*>(data);
    if (ioctl(fd_.get(), SIOCETHTOOL, &ifr) != 0) return FailErrno(errno, what, ifname);
    return kOk;
  }

 private:
  UniqueFd fd_;
};

// The kernel's fixed-size character fields may be filled to the last byte with no terminator, so
// the search for one stops at max.
std::string CString(const char* s, size_t max) { return std::string(s, strnlen(s, max)); }

class ethtoolLibrary final : public Ethtool {
 public:
  ethtoolLibrary() = default;
  [[nodiscard]] bool ok() const { return sock_.fd() >= 0; }

  Result<EthtoolDrvInfo> DriverInfo(const std::string& ifname) override {
    ethtool_drvinfo d{};
    d.cmd = ETHTOOL_GDRVINFO;
    if (auto s = sock_.Ioctl(ifname, &d, "ethtool driver info"); !s) return Fail(s.error());
    return EthtoolDrvInfo{CString(d.driver, sizeof(d.driver)), CString(d.version, sizeof(d.version)),
                          CString(d.fw_version, sizeof(d.fw_version)),
                          CString(d.bus_info, sizeof(d.bus_info)),
                          CString(d.erom_version, sizeof(d.erom_version))};
  }

  Result<EthtoolLinkInfo> LinkInfo(const std::string& ifname) override {
    Socket own;
    if (own.fd() < 0) return FailErrno(errno, "ethtool socket");
    // The supported and advertising masks of this command are 32 bits wide, which is why the bit
    // numbers in kSpeeds end at 31.
    ethtool_cmd c{};
    c.cmd = ETHTOOL_GSET;
    if (auto s = own.Ioctl(ifname, &c, "ethtool link settings"); !s) return Fail(s.error());
    return EthtoolLinkInfo{c.supported, c.advertising, c.autoneg};
  }

  // Takes three calls in a fixed order: the number of statistics, then their names, then their
  // values. Names and values are matched by position alone. A device without statistics gives an
  // empty map, not an error.
  Result<std::map<std::string, uint64_t>> Stats(const std::string& ifname) override {
    // ethtool_sset_info followed by one 32-bit length.
    alignas(8) unsigned char infoBuf[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
    auto* info = reinterpret_cast<ethtool_sset_info*>(infoBuf);
    info->cmd = ETHTOOL_GSSET_INFO;
    info->sset_mask = 1ull << ETH_SS_STATS;
    if (auto s = sock_.Ioctl(ifname, info, "ethtool string set"); !s) return Fail(s.error());
    uint32_t len = 0;
    std::memcpy(&len, infoBuf + sizeof(ethtool_sset_info), sizeof(len));
    // The kernel clears the mask bits of string sets the device does not have. If the bit is gone,
    // no length was written for it and the count is zero.
    const uint32_t n = (info->sset_mask & (1ull << ETH_SS_STATS)) ? len : 0;
    std::map<std::string, uint64_t> out;
    if (n == 0) return out;
    if (n > kMaxStats)
      return Fail(fmt::format("ethtool stats of {}: {} statistics is beyond belief", ifname, n));
    // Words of 64 bits keep the buffer aligned for the structure, and the extra word makes up for
    // the rounding down. With n = 3 the need is 12 + 3 * 32 = 108 bytes; 108 / 8 + 1 gives 14
    // words, or 112 bytes.
    std::vector<uint64_t> strBuf((sizeof(ethtool_gstrings) + size_t{n} * ETH_GSTRING_LEN) / 8 + 1);
    auto* strings = reinterpret_cast<ethtool_gstrings*>(strBuf.data());
    strings->cmd = ETHTOOL_GSTRINGS;
    strings->string_set = ETH_SS_STATS;
    strings->len = n;
    if (auto s = sock_.Ioctl(ifname, strings, "ethtool stat names"); !s) return Fail(s.error());
    // The header takes one word and each value another: n = 3 needs 4 words, and 5 are allocated.
    std::vector<uint64_t> valBuf(sizeof(ethtool_stats) / 8 + n + 1);
    auto* stats = reinterpret_cast<ethtool_stats*>(valBuf.data());
    stats->cmd = ETHTOOL_GSTATS;
    stats->n_stats = n;
    if (auto s = sock_.Ioctl(ifname, stats, "ethtool stats"); !s) return Fail(s.error());
    // The counts come from separate calls and can differ if the driver changes its set in between.
    // Taking the smallest means each name read has a value: 3 names and 2 values give 2
    // statistics.
    const uint32_t got = std::min(n, std::min(strings->len, stats->n_stats));
    const auto* names = reinterpret_cast<const char*>(strings->data);
    for (uint32_t i = 0; i < got; ++i) {
      uint64_t v;
      std::memcpy(&v, reinterpret_cast<const char*>(stats->data) + size_t{i} * 8, 8);
      // If the driver repeats a name, the later value replaces the earlier one.
      out[CString(names + size_t{i} * ETH_GSTRING_LEN, ETH_GSTRING_LEN)] = v;
    }
    return out;
  }

 private:
  Socket sock_;
};

// The bit is a position in the link-mode mask and the speed is in megabits per second.
struct SpeedBit {
  int bit;
  int speed;
  const char* duplex;
  const char* phy;
};
// The gaps in the bit numbers are partly other facts held in the same mask: 7 to 11 and 16 are in
// kPorts, while 6, 13 and 14 are read by updatePortCapabilities.
constexpr SpeedBit kSpeeds[] = {
    {0, 10, "half", "T"},       {1, 10, "full", "T"},         {2, 100, "half", "T"},
    {3, 100, "full", "T"},      {4, 1000, "half", "T"},       {5, 1000, "full", "T"},
    {12, 10000, "full", "T"},   {17, 1000, "full", "KX"},     {18, 10000, "full", "KX4"},
    {19, 10000, "full", "KR"},  {20, 10000, "full", "R_FEC"}, {21, 20000, "full", "MLD2"},
    {22, 20000, "full", "KR2"}, {23, 40000, "full", "KR4"},   {24, 40000, "full", "CR4"},
    {25, 40000, "full", "SR4"}, {26, 40000, "full", "LR4"},   {27, 56000, "full", "KR4"},
    {28, 56000, "full", "CR4"}, {29, 56000, "full", "SR4"},   {30, 56000, "full", "LR4"},
    {31, 25000, "full", "CR"},
};
constexpr std::pair<int, const char*> kPorts[] = {{7, "TP"},     {8, "AUI"},  {9, "MII"},
                                                  {10, "FIBRE"}, {11, "BNC"}, {16, "Backplane"}};

}  // namespace

Result<std::unique_ptr<Ethtool>> NewEthtoolLibrary() {
  auto lib = std::make_unique<ethtoolLibrary>();
  if (!lib->ok()) return FailErrno(errno, "ethtool socket");
  return std::unique_ptr<Ethtool>(std::move(lib));
}

// The order matters: lower-casing comes before the patterns, which match only lower case, and
// stripping comes before the prefix is joined on. For example _TX_errors becomes _tx_errors,
// tx_errors, transmitted_errors and at last node_ethtool_transmitted_errors.
std::string buildEthtoolFQName(std::string_view name) {
  std::string n = SanitizeMetricName(name);
  std::transform(n.begin(), n.end(), n.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A name made of underscores alone has no other character to stop at and becomes empty.
  n.erase(0, n.find_first_not_of('_') == std::string::npos ? n.size() : n.find_first_not_of('_'));
  // The word must be bounded by underscores or the ends of the name, so rx_bytes is rewritten and
  // rxq_bytes is not. The two groups put the underscores back.
  static const RE2 kRx("(^|_)rx(_|$)");
  static const RE2 kTx("(^|_)tx(_|$)");
  RE2::GlobalReplace(&n, kRx, "\\1received\\2");
  RE2::GlobalReplace(&n, kTx, "\\1transmitted\\2");
  return prom::BuildFQName("node", "ethtool", n);
}

ethtoolCollector::ethtoolCollector(RootReader fs, std::unique_ptr<Ethtool> ethtool, deviceFilter filter,
                                   std::unique_ptr<RE2> metricsPattern, LoggerPtr logger)
    : fs_(std::move(fs)),
      ethtool_(std::move(ethtool)),
      deviceFilter_(std::move(filter)),
      infoDesc_(NewNodeDesc(
          "ethtool", "info",
          "A metric with a constant '1' value labeled by bus_info, device, driver, "
          "expansion_rom_version, firmware_version, version.",
          {"bus_info", "device", "driver", "expansion_rom_version", "firmware_version", "version"})),
      metricsPattern_(std::move(metricsPattern)),
      logger_(std::move(logger)) {
  // No lock is taken here, since no other thread can reach the object yet. The keys are a
  // contract: rx_ and tx_ keys equal driver statistic names, and the others are composed from a
  // prefix and a suffix in the update methods.
  auto add = [&](const char* key, std::string_view sub, const char* name, const char* help,
                 std::vector<std::string> labels = {"device"}) {
    entries_[key] = NewNodeDesc(sub, name, help, std::move(labels));
  };
  add("rx_bytes", "ethtool", "received_bytes_total", "Network interface bytes received");
  add("rx_dropped", "ethtool", "received_dropped_total", "Number of received frames dropped");
  add("rx_errors", "ethtool", "received_errors_total", "Number of received frames with errors");
  add("rx_packets", "ethtool", "received_packets_total", "Network interface packets received");
  add("tx_bytes", "ethtool", "transmitted_bytes_total", "Network interface bytes sent");
  add("tx_errors", "ethtool", "transmitted_errors_total", "Number of sent frames with errors");
  add("tx_packets", "ethtool", "transmitted_packets_total", "Network interface packets sent");
  add("supported_port", "network", "supported_port_info", "Type of ports or PHYs supported by network device",
      {"device", "type"});
  add("supported_speed", "network", "supported_speed_bytes",
      "Combination of speeds and features supported by network device", {"device", "duplex", "mode"});
  add("supported_autonegotiate", "network", "autonegotiate_supported",
      "If this port device supports autonegotiate");
  add("supported_pause", "network", "pause_supported", "If this port device supports pause frames");
  add("supported_asymmetricpause", "network", "asymmetricpause_supported",
      "If this port device supports asymmetric pause frames");
  add("advertised_speed", "network", "advertised_speed_bytes",
      "Combination of speeds and features offered by network device", {"device", "duplex", "mode"});
  add("advertised_autonegotiate", "network", "autonegotiate_advertised",
      "If this port device offers autonegotiate");
  add("advertised_pause", "network", "pause_advertised", "If this port device offers pause capability");
  add("advertised_asymmetricpause", "network", "asymmetricpause_advertised",
      "If this port device offers asymmetric pause capability");
  add("autonegotiate", "network", "autonegotiate", "If this port is using autonegotiate");
}

// For the keys set up in the constructor only: at() throws on an unknown one. The descriptor is
// returned by value, so the lock is not held while metrics are sent.
prom::DescPtr ethtoolCollector::entry(const std::string& key) {
  std::lock_guard lock(entriesMutex_);
  return entries_.at(key);
}

// An existing key wins and metricFQName is then ignored. So rx_bytes, for which the caller passes
// node_ethtool_received_bytes, gets the preset descriptor ending in received_bytes_total. Lookup
// and insertion share one lock, so overlapping gathers agree on one descriptor per key.
prom::DescPtr ethtoolCollector::entryWithCreate(const std::string& key, const std::string& metricFQName) {
  std::lock_guard lock(entriesMutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    it = entries_
             .emplace(key, prom::NewDesc(metricFQName, fmt::format("Network interface {}", key), {"device"}))
             .first;
  }
  return it->second;
}

// Sends a gauge only for modes whose bit is set. The factor turns megabits into bytes per second:
// bit 5 gives 1000 * 125000 = 125000000 with the mode label 1000baseT.
void ethtoolCollector::updateSpeeds(prom::MetricChannel& ch, const std::string& prefix,
                                    const std::string& iface, uint32_t mask) {
  const auto d = entry(prefix + "_speed");
  for (const auto& s : kSpeeds) {
    if (mask & (1u << s.bit)) {
      ch.SendConst(d, kGauge, s.speed * 125000.0, {iface, s.duplex, fmt::format("{}base{}", s.speed, s.phy)});
    }
  }
}

void ethtoolCollector::updatePortInfo(prom::MetricChannel& ch, const std::string& iface, uint32_t mask) {
  const auto d = entry("supported_port");
  for (const auto& [bit, type] : kPorts) {
    if (mask & (1u << bit)) ch.SendConst(d, kGauge, 1, {iface, type});
  }
}

// Unlike speeds and ports, a capability is sent even when its bit is clear, with the value 0. The
// prefix must be one for which the constructor added all three suffixes.
void ethtoolCollector::updatePortCapabilities(prom::MetricChannel& ch, const std::string& prefix,
                                              const std::string& iface, uint32_t mask) {
  for (const auto& [suffix, bit] :
       {std::pair{"_autonegotiate", 6}, std::pair{"_pause", 13}, std::pair{"_asymmetricpause", 14}}) {
    ch.SendConst(entry(prefix + suffix), kGauge, (mask & (1u << bit)) ? 1 : 0, {iface});
  }
}

// EOPNOTSUPP only says that the device does not offer the query, so it is logged at debug level
// while other errors stay at error level.
void ethtoolCollector::LogQueryError(const char* message, const Error& err, const std::string& iface) {
  const int errnum = err.errnum();
  if (errnum != 0) {
    logger_->Log(errnum == EOPNOTSUPP ? log::Level::kDebug : log::Level::kError, message,
                 {{"err", err.message()},
                  {"device", iface},
                  {"errno", std::to_string(static_cast<unsigned>(errnum))}});
    return;
  }
  // An error without a system error number (the seam's own) is logged in full; the kernel's "0" is none.
  logger_->Log(log::Level::kError, message, {{"err", err.message()}, {"device", iface}});
}

Status ethtoolCollector::Update(prom::MetricChannel& ch) {
  auto names = ListNetClassDevices(fs_.fs(), fs_.Path("class/net"));
  if (!names) {
    const ErrorKind k = names.error().kind();
    // An absent or unreadable class directory counts as "no data"; other errors fail the gather.
    if (k == ErrorKind::kNotExist || k == ErrorKind::kPermission) {
      logger_->Log(log::Level::kDebug, "Could not read netclass file", {{"err", names.error().message()}});
      return Fail(ErrCollectorNoData);
    }
    return Fail(names.error().Wrap("could not get net class info"));
  }
  // Checked before filtering: a host without devices is an error, but a filter that excludes all
  // of them gives a successful gather without metrics.
  if (names->empty()) return Fail("no network devices found");
  for (const auto& iface : *names) {
    if (deviceFilter_.ignored(iface)) continue;
    if (auto li = ethtool_->LinkInfo(iface)) {
      updateSpeeds(ch, "supported", iface, li->supported);
      updatePortInfo(ch, iface, li->supported);
      updatePortCapabilities(ch, "supported", iface, li->supported);
      updateSpeeds(ch, "advertised", iface, li->advertising);
      updatePortCapabilities(ch, "advertised", iface, li->advertising);
      ch.SendConst(entry("autonegotiate"), kGauge, li->autoneg, {iface});
    } else {
      LogQueryError("ethtool link info error", li.error(), iface);
    }
    if (auto di = ethtool_->DriverInfo(iface)) {
      ch.SendConst(infoDesc_, kGauge, 1,
                   {di->bus_info, iface, di->driver, di->erom_version, di->fw_version, di->version});
    } else {
      LogQueryError("ethtool driver info error", di.error(), iface);
    }
    // Comes last because its failure or an empty reply skips to the next device, by which time the
    // link and driver metrics have been sent.
    auto stats = ethtool_->Stats(iface);
    if (!stats) {
      LogQueryError("ethtool stats error", stats.error(), iface);
      continue;
    }
    if (stats->empty()) continue;
    struct Kept {
      std::string n;
      uint64_t v = 0;
      bool dropped = false;
    };
    std::map<std::string, Kept> kept;  // by metric name: sorted in byte order
    for (const auto& [s, v] : *stats) {
      const std::string n = SanitizeMetricName(s);
      // The pattern sees the sanitized driver name, not the final metric name, and may match
      // anywhere in it unless it is anchored.
      if (!RE2::PartialMatch(n, *metricsPattern_)) continue;
      const std::string f = buildEthtoolFQName(n);
      auto it = kept.find(f);
      // On a collision neither value is sent. RX_bytes and rx_bytes both become
      // node_ethtool_received_bytes; the entry stays in the map marked as dropped, so a third such
      // name is caught too instead of passing as the first.
      if (it != kept.end()) {
        logger_->Log(log::Level::kDebug, "dropping duplicate metric name",
                     {{"device", iface}, {"metricFQName", f}, {"metric1", it->second.n}, {"metric2", n}});
        it->second.n.clear();
        it->second.dropped = true;
        continue;
      }
      kept.emplace(f, Kept{n, v, false});
    }
    for (const auto& [f, k] : kept) {
      if (k.dropped) continue;
      const auto d = entryWithCreate(k.n, f);
      // A statistic named like a fixed entry with more labels cannot use that entry: it gets its own name.
      if (d->variable_labels().size() != 1) {
        // A statistic called supported_port would find the port descriptor with its two labels,
        // while only the device is known here. This descriptor is not stored, so the fixed entry
        // stays in place.
        ch.SendConst(prom::NewDesc(f, fmt::format("Network interface {}", k.n), {"device"}),
                     prom::ValueType::kUntyped, static_cast<double>(k.v), {iface});
        continue;
      }
      // A double holds integers exactly up to 2^53; larger counters are rounded.
      ch.SendConst(d, prom::ValueType::kUntyped, static_cast<double>(k.v), {iface});
    }
  }
  return kOk;
}

// Each call of the factory opens its own Ethtool handle and compiles its own patterns, so
// collectors made from the same options share neither.
Factory EthtoolFactory(EthtoolOptions opts) {
  return [opts](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    auto fs = OpenSysFS(env);
    if (!fs) return Fail(fs.error().Wrap("failed to open sysfs"));
    auto lib = opts.open();
    if (!lib) return Fail(lib.error().Wrap("failed to initialize ethtool library"));
    for (const auto& [value, text] :
         {std::pair{&opts.device_include, "Parsed flag --collector.ethtool.device-include"},
          std::pair{&opts.device_exclude, "Parsed flag --collector.ethtool.device-exclude"},
          std::pair{&opts.metrics_include, "Parsed flag --collector.ethtool.metrics-include"}}) {
      // Logged before the patterns are compiled, so a value that is then rejected already appears
      // in the log.
      if (!value->empty()) env.logger->Log(log::Level::kInfo, text, {{"flag", *value}});
    }
    auto filter = newDeviceFilter(opts.device_exclude, opts.device_include);
    if (!filter) return Fail(filter.error());
    // Quiet keeps RE2 from logging a bad pattern itself; the error is returned to the caller
    // instead.
    auto re = std::make_unique<RE2>(opts.metrics_include, RE2::Quiet);
    if (!re->ok()) return Fail("error parsing regexp: " + re->error());
    return std::make_shared<ethtoolCollector>(std::move(*fs), std::move(*lib), std::move(*filter),
                                              std::move(re), env.logger);
  };
}

// The open member is left at its default, so this path uses the ioctl library.
Result<std::shared_ptr<Collector>> NewEthtoolCollector(const CollectorEnv& env) {
  EthtoolOptions o;
  o.device_include = Settings::Default().Text("collector.ethtool.device-include");
  o.device_exclude = Settings::Default().Text("collector.ethtool.device-exclude");
  o.metrics_include = Settings::Default().Text("collector.ethtool.metrics-include");
  return EthtoolFactory(std::move(o))(env);
}

namespace {
const CollectorRegistration kEthtoolRegistration{"ethtool", false, NewEthtoolCollector};
}  // namespace

}  // namespace zavo::collector::network
