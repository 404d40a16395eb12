/*
 * Sends one SNTP query per gather and publishes the reply as seven gauges followed by a verdict of
 * 1 or 0. The factory checks the options before building a collector, so Update relies on a port
 * and protocol version already in range. Command-line settings are registered during static
 * initialisation and copied into the options when the collector is built. Collectors from the
 * factory share one leap midnight, which a reply announcing a leap second moves and which widens
 * the offset limit for later replies too.
 */
#include "metrics/internal/collector/hardware/ntp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/settings.h"

namespace zavo::collector {

namespace {

typedDesc Gauge(std::string_view name, std::string help) {
  return {NewNodeDesc("ntp", name, std::move(help)), prom::ValueType::kGauge};
}

double Seconds(NtpDuration d) { return std::chrono::duration<double>(d).count(); }

bool IsLoopbackIP(const std::string& s) {
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // Bytes 12 to 15 of a mapped address hold the IPv4 address, so byte 12 is its first octet.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

LeapMidnight& LeapMidnight::Program() {
  // Never deleted, so collectors that hold the reference can still use it while the program shuts
  // down.
  static LeapMidnight* const m = new LeapMidnight();
  return *m;
}

NtpDuration LeapMidnight::Tolerance(int leap, NtpClock::time_point transmit, NtpDuration base) {
  using namespace std::chrono;
  std::lock_guard lock(mu_);
  // Runs before the window test so that the announcing reply gets the extra second itself.
  // Indicators 0 and 3 leave the stored midnight alone. A transmit time of exactly 00:00 gives the
  // midnight one day later.
  if (leap == 1 || leap == 2) midnight_ = floor<days>(transmit) + days(1);
  // Both ends are exclusive: for a midnight of 1 January 00:00, the window lies strictly between
  // 31 December 00:00 and 2 January 00:00.
  if (transmit > midnight_ - hours(24) && transmit < midnight_ + hours(24)) base += seconds(1);
  return base;
}

ntpCollector::ntpCollector(NtpOptions options, LeapMidnight& leap, LoggerPtr logger)
    : options_(std::move(options)),
      leap_(leap),
      logger_(std::move(logger)),
      stratum_(Gauge("stratum", "NTPD stratum.")),
      leapDesc_(Gauge("leap", "NTPD leap second indicator, 2 bits.")),
      rtt_(Gauge("rtt_seconds", "RTT to NTPD.")),
      offset_(Gauge("offset_seconds", "ClockOffset between NTP and local clock.")),
      reftime_(Gauge("reference_timestamp_seconds", "NTPD ReferenceTime, UNIX timestamp.")),
      rootDelay_(Gauge("root_delay_seconds", "NTPD RootDelay.")),
      rootDispersion_(Gauge("root_dispersion_seconds", "NTPD RootDispersion.")),
      sanity_(Gauge("sanity", "NTPD sanity according to RFC5905 heuristics and configured limits.")) {}

Status ntpCollector::Update(prom::MetricChannel& ch) {
  SntpOptions q;
  q.host = options_.server;
  q.port = static_cast<int>(options_.port);
  q.version = static_cast<int>(options_.protocolVersion);
  q.ttl = static_cast<int>(options_.ipTTL);
  q.timeout = options_.timeout;
  // The query comes before any send, so a failed one leaves the channel untouched.
  auto resp = SntpQuery(q);
  if (!resp) return Fail(resp.error().Wrap("couldn't get SNTP reply"));
  stratum_.send(ch, resp->Stratum);
  leapDesc_.send(ch, resp->Leap);
  rtt_.send(ch, Seconds(resp->RTT));
  offset_.send(ch, Seconds(resp->ClockOffset));
  const auto ref = resp->ReferenceTime.time_since_epoch();
  // A reference time less than one full second past the UNIX epoch, or before it, is sent as 0;
  // 1.5 s is sent as 1.5.
  reftime_.send(ch, std::chrono::floor<std::chrono::seconds>(ref).count() > 0 ? Seconds(ref) : 0);
  rootDelay_.send(ch, Seconds(resp->RootDelay));
  rootDispersion_.send(ch, Seconds(resp->RootDispersion));
  // Called outside the condition below so that an announcement is recorded whatever the other
  // checks say.
  const NtpDuration tolerance = leap_.Tolerance(resp->Leap, resp->Time, options_.localOffsetTolerance);
  // Both limits are inclusive: a root distance equal to maxDistance still passes.
  const bool sane = resp->Validate().has_value() && resp->RootDistance <= options_.maxDistance &&
                    resp->MinError <= tolerance;
  sanity_.send(ch, sane ? 1 : 0);
  return kOk;
}

Result<std::shared_ptr<Collector>> NewNtpCollectorWith(const CollectorEnv& env, const NtpOptions& o) {
  // With serverIsLocal set, the address check is skipped altogether, so host names pass as well.
  if (!o.serverIsLocal && !IsLoopbackIP(o.server)) {
    return Fail("only IP address of local NTP server is valid for --collector.ntp.server");
  }
  if (o.protocolVersion < 2 || o.protocolVersion > 4) {
    return Fail(fmt::format("invalid NTP protocol version {}; must be 2, 3, or 4", o.protocolVersion));
  }
  if (o.localOffsetTolerance < NtpDuration::zero()) return Fail("offset tolerance must be non-negative");
  // The option is 64 bits wide and Update narrows it to int, so the range is checked here first.
  if (o.port < 1 || o.port > 65535) {
    return Fail(fmt::format("invalid NTP port number {}; must be between 1 and 65535 inclusive", o.port));
  }
  env.logger->Log(log::Level::kWarn,
                  "This collector is deprecated and will be removed in the next major version release.");
  return std::make_shared<ntpCollector>(o, LeapMidnight::Program(), env.logger);
}

namespace {

// Members are initialised in declaration order, so s must stay first. The others are references to
// the registered values, read when a collector is built.
struct NtpSettings {
  Settings& s = Settings::Default();
  const std::string& server =
      s.AddText("collector.ntp.server", "127.0.0.1", "NTP server to use for the ntp collector.");
  const int64_t& port = s.AddInt("collector.ntp.server-port", "123", "UDP port number of the NTP server.");
  const int64_t& version =
      s.AddInt("collector.ntp.protocol-version", "4", "NTP protocol version (2, 3 or 4).");
  const bool& isLocal =
      s.AddBool("collector.ntp.server-is-local", "false",
                "Accept the NTP server address without checking that it is a loopback address.");
  const int64_t& ttl = s.AddInt("collector.ntp.ip-ttl", "1", "IP time-to-live of the NTP query.");
  const std::chrono::nanoseconds& maxDistance = s.AddDuration(
      "collector.ntp.max-distance", "3.46608s", "Largest root distance that still counts as sane.");
  const std::chrono::nanoseconds& tolerance =
      s.AddDuration("collector.ntp.local-offset-tolerance", "1ms",
                    "Largest minimum clock error that still counts as sane.");
};
const NtpSettings& TheNtpSettings() {
  static const NtpSettings s;
  return s;
}
// Forces registration during static initialisation rather than at the first build of a collector.
const bool kNtpSettingsMade = (TheNtpSettings(), true);

Result<std::shared_ptr<Collector>> NewNtpCollector(const CollectorEnv& env) {
  // There is no setting for the query timeout, which keeps the one-second default of NtpOptions.
  const auto& s = TheNtpSettings();
  NtpOptions o;
  o.server = s.server;
  o.port = s.port;
  o.protocolVersion = s.version;
  o.serverIsLocal = s.isLocal;
  o.ipTTL = s.ttl;
  o.maxDistance = s.maxDistance;
  o.localOffsetTolerance = s.tolerance;
  return NewNtpCollectorWith(env, o);
}
const bool kNtpRegistered = (registerCollector("ntp", false, NewNtpCollector), true);

}  // namespace

}  // namespace zavo::collector
