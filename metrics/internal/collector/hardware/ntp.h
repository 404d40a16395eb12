// The "ntp" collector (disabled by default): one SNTP question per gather to the NTP server on the device,
// published as stratum, leap indicator, round trip, offset, reference time, root delay and dispersion, and
// a sanity verdict from the RFC 5905 checks and two configured limits.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/hardware/sntp.h"

namespace zavo::collector {

struct NtpOptions {
  std::string server = "127.0.0.1";
  int64_t port = 123;
  int64_t protocolVersion = 4;
  bool serverIsLocal = false;
  int64_t ipTTL = 1;
  NtpDuration maxDistance = std::chrono::microseconds(3466080);
  NtpDuration localOffsetTolerance = std::chrono::milliseconds(1);
  NtpDuration timeout = std::chrono::seconds(1);
};

// The midnight (UTC) at which an announced leap second takes effect; servers drop the announcement right
// after it. Guarded by its own lock; one per program in production.
class LeapMidnight {
 public:
  // The offset tolerance for an answer: `base`, plus one second within 24 hours of a leap midnight. An
  // answer announcing a leap second (indicator 1 or 2) moves the midnight to the next one after `transmit`.
  [[nodiscard]] NtpDuration Tolerance(int leap, NtpClock::time_point transmit, NtpDuration base);
  static LeapMidnight& Program();

 private:
  std::mutex mu_;
  NtpClock::time_point midnight_{};  // guarded by mu_; starts far in the past
};

class ntpCollector final : public Collector {
 public:
  ntpCollector(NtpOptions options, LeapMidnight& leap, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const NtpOptions options_;
  LeapMidnight& leap_;
  const LoggerPtr logger_;
  const typedDesc stratum_, leapDesc_, rtt_, offset_, reftime_, rootDelay_, rootDispersion_, sanity_;
};

// Checks the options as the factory does and builds the collector on the program's leap midnight.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewNtpCollectorWith(const CollectorEnv& env,
                                                                     const NtpOptions& options);

}  // namespace zavo::collector
