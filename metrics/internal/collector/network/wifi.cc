/*
 * Reports frequency, BSS and per-station metrics for WiFi interfaces. Every gather builds a
 * wifiStater, either a live one over generic netlink or one that reads JSON fixtures, and the
 * collector then works through that interface without knowing which it has. It lists the
 * interfaces and asks for the BSS and the stations of each named one. Error kinds steer the
 * result: a missing BSS or station list is skipped, missing or forbidden access to the source as a
 * whole means no data, and other errors fail the gather.
 */
#include "metrics/internal/collector/network/wifi.h"

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/netlink/rtnl.h"
#include "platform/base/base64.h"
#include "platform/base/json_text.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

// The function-local static registers the setting once, on the first call, whoever makes it. Since
// NewWifiCollector() reads the value through this function, it cannot read before registration.
const std::string& FixturesSetting() {
  static const std::string& v = Settings::Default().AddText(
      "collector.wifi.fixtures", "", "test fixtures to use for wifi collector metrics");
  return v;
}
// The comma expression calls the function for its effect, so the setting is registered during
// static initialization even if no WiFi collector is ever built.
const bool kWifiSettings = (FixturesSetting(), true);

// Thin adapter that owns the client, and forwards each call and its errors unchanged so that
// Update() can inspect the error kind.
class liveWifiStater final : public wifiStater {
 public:
  explicit liveWifiStater(netlink::WifiClient c) : c_(std::move(c)) {}
  Result<std::vector<netlink::WifiInterface>> Interfaces() override { return c_.Interfaces(); }
  Result<netlink::WifiBSS> BSS(const netlink::WifiInterface& ifi) override { return c_.BSS(ifi); }
  Result<std::vector<netlink::WifiStation>> StationInfo(const netlink::WifiInterface& ifi) override {
    return c_.Stations(ifi);
  }

 private:
  netlink::WifiClient c_;
};

// The member of an object whose key equals name, an exact match first, then without regard to case.
const nlohmann::json* Member(const nlohmann::json& o, std::string_view name) {
  // Callers must make sure o is an object: key() in the loop below throws for iterators of other
  // JSON types.
  if (auto it = o.find(std::string(name)); it != o.end()) return &*it;
  // nlohmann::json keeps object keys sorted, so if several keys differ from name only in case, the
  // first in sort order is taken.
  for (auto it = o.begin(); it != o.end(); ++it)
    if (EqualFold(it.key(), name)) return &*it;
  // Not an error: the field readers below take null to mean the field keeps its default.
  return nullptr;
}

// Serves the same calls from files: interfaces.json at the top of the fixture directory, then
// bss.json and stationinfo.json in a subdirectory named after each interface. Files are read again
// on every call.
class mockWifiStater final : public wifiStater {
 public:
  mockWifiStater(std::shared_ptr<FileSystem> fs, std::string fixtures)
      : fs_(std::move(fs)), fixtures_(std::move(fixtures)) {}

  Result<std::vector<netlink::WifiInterface>> Interfaces() override {
    auto j = unmarshalJSONFile(JoinPaths({fixtures_, "interfaces.json"}));
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail("json: cannot unmarshal into the interface list");
    std::vector<netlink::WifiInterface> out;
    for (const auto& e : *j) {
      if (!e.is_object()) return Fail("json: cannot unmarshal into an interface");
      netlink::WifiInterface w;
      // Stops at the first field of the wrong type. Missing fields pass, so an empty object is a
      // valid interface without a name, which Update() later skips.
      auto ok = Text(e, "Name", w.name) && Int(e, "Type", w.type) && Int(e, "Frequency", w.frequency) &&
                Int(e, "Index", w.index);
      if (!ok) return Fail("json: cannot unmarshal an interface field");
      out.push_back(std::move(w));
    }
    return out;
  }

  Result<netlink::WifiBSS> BSS(const netlink::WifiInterface& ifi) override {
    auto j = unmarshalJSONFile(JoinPaths({fixtures_, ifi.name, "bss.json"}));
    // The read error is handed on as it is, because Update() looks at its kind to tell an absent
    // BSS from a real failure.
    if (!j) return Fail(j.error());
    netlink::WifiBSS b;
    // The is_object test has to come first, as the field readers rely on it. SSID is plain text,
    // while BSSID is base64 for raw address bytes.
    if (!j->is_object() || !Text(*j, "SSID", b.ssid) || !Bytes(*j, "BSSID", b.bssid) ||
        !Int(*j, "Status", b.status)) {
      return Fail("json: cannot unmarshal the BSS");
    }
    return b;
  }

  Result<std::vector<netlink::WifiStation>> StationInfo(const netlink::WifiInterface& ifi) override {
    auto j = unmarshalJSONFile(JoinPaths({fixtures_, ifi.name, "stationinfo.json"}));
    if (!j) return Fail(j.error());
    if (!j->is_array()) return Fail("json: cannot unmarshal into the station list");
    std::vector<netlink::WifiStation> out;
    for (const auto& e : *j) {
      netlink::WifiStation s;
      // Durations are integers in nanoseconds in the file. They pass through these temporaries
      // because Int() fills integers, not chrono types; 30000000000 ends up as 30 seconds in the
      // metric.
      int64_t connected = 0, inactive = 0;
      // Short-circuiting protects the field readers from an element that is not an object.
      auto ok = e.is_object() && Bytes(e, "HardwareAddr", s.hardware_addr) &&
                Int(e, "Connected", connected) && Int(e, "Inactive", inactive) &&
                Int(e, "ReceiveBitrate", s.receive_bitrate) &&
                Int(e, "TransmitBitrate", s.transmit_bitrate) && Int(e, "ReceivedBytes", s.received_bytes) &&
                Int(e, "TransmittedBytes", s.transmitted_bytes) && Int(e, "Signal", s.signal) &&
                Int(e, "TransmitRetries", s.transmit_retries) &&
                Int(e, "TransmitFailed", s.transmit_failed) && Int(e, "BeaconLoss", s.beacon_loss);
      if (!ok) return Fail("json: cannot unmarshal a station field");
      s.connected = std::chrono::nanoseconds(connected);
      s.inactive = std::chrono::nanoseconds(inactive);
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  // Keeps two failures apart: a read error goes back unchanged, whereas bad syntax gets a new
  // message naming the path.
  Result<nlohmann::json> unmarshalJSONFile(const std::string& path) {
    auto text = fs_->ReadRegularFile(path, 16 << 20);
    if (!text) return Fail(text.error());
    auto j = ParseJsonTextOrDiscarded(*text);
    if (j.is_discarded()) return Fail(fmt::format("invalid JSON in {}", path));
    return j;
  }
  // The result says whether the field is acceptable, not whether it was found. A missing key
  // returns true and leaves out untouched; a value of another type, null included, returns false.
  static bool Text(const nlohmann::json& o, std::string_view k, std::string& out) {
    const auto* m = Member(o, k);
    if (!m) return true;
    if (!m->is_string()) return false;
    out = m->get<std::string>();
    return true;
  }
  template <typename T>
  static bool Int(const nlohmann::json& o, std::string_view k, T& out) {
    const auto* m = Member(o, k);
    if (!m) return true;
    // Accepts signed and unsigned JSON integers but no floating-point numbers, so 1.0 is refused
    // where 1 is taken.
    if (!m->is_number_integer()) return false;
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(m->get<int64_t>());
    } else {
      // Refuses negative input for unsigned fields, where -1 would turn into 18446744073709551615.
      // The unsigned test comes first because values above the int64_t maximum would not survive
      // the signed read.
      if (m->is_number_unsigned() || m->get<int64_t>() >= 0) {
        out = static_cast<T>(m->get<uint64_t>());
      } else {
        return false;
      }
    }
    return true;
  }
  static bool Bytes(const nlohmann::json& o, std::string_view k, std::string& out) {
    const auto* m = Member(o, k);
    // Unlike Text() and Int(), this treats null like a missing key, leaving the bytes empty.
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    auto b = DecodeBase64(m->get<std::string>());  // with padding
    if (!b) return false;
    out = *b;
    return true;
  }
  const std::shared_ptr<FileSystem> fs_;
  const std::string fixtures_;
};

// Holds only its options and descriptors; the stater, and with it any connection, lives for a
// single Update().
class wifiCollector final : public Collector {
 public:
  wifiCollector(std::shared_ptr<FileSystem> fs, WifiOptions opts, LoggerPtr logger)
      : fs_(std::move(fs)), opts_(std::move(opts)), logger_(std::move(logger)) {}

  // Samples go out as each interface is probed, so an error on a later device comes after samples
  // for earlier ones have been sent.
  Status Update(prom::MetricChannel& ch) override {
    auto stat = newWifiStater();
    if (!stat) {
      // An absent or forbidden source is reported as no data, with the cause in a debug line, so
      // hosts without WiFi do not look like failures. Other kinds are wrapped and returned as
      // errors.
      const ErrorKind k = stat.error().kind();
      if (k == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "wifi collector metrics are not available for this system");
        return Fail(ErrCollectorNoData);
      }
      if (k == ErrorKind::kPermission) {
        logger_->Log(log::Level::kDebug, "wifi collector got permission denied when accessing metrics");
        return Fail(ErrCollectorNoData);
      }
      return Fail(stat.error().Wrap("failed to access wifi data"));
    }
    auto ifis = (*stat)->Interfaces();
    if (!ifis) return Fail(ifis.error().Wrap("failed to retrieve wifi interfaces"));
    for (const auto& ifi : *ifis) {
      // The name is the device label and also the fixture subdirectory, so an unnamed interface
      // has nothing to be reported under.
      if (ifi.name.empty()) continue;
      logger_->Log(log::Level::kDebug, "probing wifi device with type",
                   {{"wifi", ifi.name}, {"type", std::to_string(ifi.type)}});
      // The factor turns megahertz into hertz: 2412 becomes 2412000000. Sent before the lookups,
      // so an interface with no BSS still reports its frequency.
      ch.SendConst(interfaceFrequencyHertz_, kGauge, ifi.frequency * 1e6, {ifi.name});
      if (auto bss = (*stat)->BSS(ifi)) {
        updateBSSStats(ch, ifi.name, *bss);
      } else if (bss.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "BSS information not found for wifi device", {{"name", ifi.name}});
      } else {
        return Fail(fmt::format("failed to retrieve BSS for device {}: {}", ifi.name, bss.error().message()));
      }
      if (auto stations = (*stat)->StationInfo(ifi)) {
        for (const auto& s : *stations) updateStationStats(ch, ifi.name, s);
      } else if (stations.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "station information not found for wifi device",
                     {{"name", ifi.name}});
      } else {
        return Fail(fmt::format("failed to retrieve station info for device {}: {}", Quote(ifi.name),
                                stations.error().message()));
      }
    }
    return kOk;
  }

 private:
  // Errors are returned without added context so that Update() can classify them by kind and wrap
  // only the unexpected ones.
  Result<std::unique_ptr<wifiStater>> newWifiStater() {
    if (!opts_.fixtures.empty()) return std::unique_ptr<wifiStater>(new mockWifiStater(fs_, opts_.fixtures));
    auto conn = opts_.open_netlink(NETLINK_GENERIC);
    if (!conn) return Fail(conn.error());
    // The client takes over the connection, which then belongs to the stater and is released along
    // with it.
    auto c = netlink::WifiClient::Open(std::move(*conn));
    if (!c) return Fail(c.error());
    return std::unique_ptr<wifiStater>(new liveWifiStater(std::move(*c)));
  }
  void updateBSSStats(prom::MetricChannel& ch, const std::string& dev, const netlink::WifiBSS& b) {
    // Status 0 and 1 both count as client and 3 as ad-hoc; anything else, such as 2, is labelled
    // unknown.
    const char* mode = (b.status == 0 || b.status == 1) ? "client" : b.status == 3 ? "ad-hoc" : "unknown";
    // The value is a constant 1, as the information is carried by the labels. Their order must
    // match the stationInfo_ descriptor.
    ch.SendConst(stationInfo_, kGauge, 1, {dev, netlink::FormatHardwareAddr(b.bssid), b.ssid, mode});
  }
  // Sends ten samples per station, all under one device and hardware address pair.
  void updateStationStats(prom::MetricChannel& ch, const std::string& dev, const netlink::WifiStation& s) {
    const std::vector<std::string> l = {dev, netlink::FormatHardwareAddr(s.hardware_addr)};
    auto send = [&](const prom::DescPtr& d, prom::ValueType t, double v) { ch.SendConst(d, t, v, l); };
    // Converting to duration<double> keeps fractions of a second: 1500000000 ns is sent as 1.5.
    send(stationConnectedSecondsTotal_, kCounter, std::chrono::duration<double>(s.connected).count());
    // A gauge, because the idle time falls back when the station becomes active again, whereas the
    // connected time above is sent as a counter.
    send(stationInactiveSeconds_, kGauge, std::chrono::duration<double>(s.inactive).count());
    send(stationReceiveBitsPerSecond_, kGauge, static_cast<double>(s.receive_bitrate));
    send(stationTransmitBitsPerSecond_, kGauge, static_cast<double>(s.transmit_bitrate));
    send(stationReceiveBytesTotal_, kCounter, static_cast<double>(s.received_bytes));
    send(stationTransmitBytesTotal_, kCounter, static_cast<double>(s.transmitted_bytes));
    send(stationSignalDBM_, kGauge, static_cast<double>(s.signal));
    send(stationTransmitRetriesTotal_, kCounter, static_cast<double>(s.transmit_retries));
    send(stationTransmitFailedTotal_, kCounter, static_cast<double>(s.transmit_failed));
    send(stationBeaconLossTotal_, kCounter, static_cast<double>(s.beacon_loss));
  }
  // For the per-station metrics only; its label order matches the vector built in
  // updateStationStats(). The frequency and info metrics have other labels and so build their
  // descriptors directly.
  static prom::DescPtr D(const char* name, const char* help) {
    return NewNodeDesc("wifi", name, help, {"device", "mac_address"});
  }

  const std::shared_ptr<FileSystem> fs_;
  const WifiOptions opts_;
  const prom::DescPtr interfaceFrequencyHertz_ =
      NewNodeDesc("wifi", "interface_frequency_hertz",
                  "The current frequency a WiFi interface is operating at, in hertz.", {"device"});
  const prom::DescPtr stationInfo_ =
      NewNodeDesc("wifi", "station_info",
                  "Labeled WiFi interface station information as provided by the operating system.",
                  {"device", "bssid", "ssid", "mode"});
  const prom::DescPtr stationConnectedSecondsTotal_ =
      D("station_connected_seconds_total",
        "The total number of seconds a station has been connected to an access point.");
  const prom::DescPtr stationInactiveSeconds_ =
      D("station_inactive_seconds",
        "The number of seconds since any wireless activity has occurred on a station.");
  const prom::DescPtr stationReceiveBitsPerSecond_ =
      D("station_receive_bits_per_second",
        "The current WiFi receive bitrate of a station, in bits per second.");
  const prom::DescPtr stationTransmitBitsPerSecond_ =
      D("station_transmit_bits_per_second",
        "The current WiFi transmit bitrate of a station, in bits per second.");
  const prom::DescPtr stationReceiveBytesTotal_ =
      D("station_receive_bytes_total", "The total number of bytes received by a WiFi station.");
  const prom::DescPtr stationTransmitBytesTotal_ =
      D("station_transmit_bytes_total", "The total number of bytes transmitted by a WiFi station.");
  const prom::DescPtr stationSignalDBM_ =
      D("station_signal_dbm", "The current WiFi signal strength, in decibel-milliwatts (dBm).");
  const prom::DescPtr stationTransmitRetriesTotal_ =
      D("station_transmit_retries_total",
        "The total number of times a station has had to retry while sending a packet.");
  const prom::DescPtr stationTransmitFailedTotal_ =
      D("station_transmit_failed_total", "The total number of times a station has failed to send a packet.");
  const prom::DescPtr stationBeaconLossTotal_ =
      D("station_beacon_loss_total", "The total number of times a station has detected a beacon loss.");
  const LoggerPtr logger_;
};

}  // namespace

// Each run of the returned function copies the options, so one factory can build several
// independent collectors.
Factory WifiFactory(WifiOptions opts) {
  return [opts](const CollectorEnv& env) -> Result<std::shared_ptr<Collector>> {
    return std::make_shared<wifiCollector>(env.fs, opts, env.logger);
  };
}

// Sets only the fixture directory from the settings; the remaining options keep their defaults. An
// empty directory makes newWifiStater() choose live netlink.
Result<std::shared_ptr<Collector>> NewWifiCollector(const CollectorEnv& env) {
  WifiOptions o;
  o.fixtures = FixturesSetting();
  return WifiFactory(std::move(o))(env);
}

namespace {
// Makes the collector known by name during static initialization, after kWifiSettings, which is
// defined earlier in the same translation unit.
const CollectorRegistration kWifiRegistration{"wifi", false, NewWifiCollector};
}  // namespace

}  // namespace zavo::collector::network
