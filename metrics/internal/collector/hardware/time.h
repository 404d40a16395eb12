// The "time", "timex" and "uname" collectors: system time, time zone offset and clock sources; the kernel's
// clock discipline (adjtimex, read only); the kernel and host identity (uname).
//
// The clock, the zone lookup and both system calls are seams: the defaults are the real ones, tests hand in
// fakes. None of the collectors keeps state between gathers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

struct ZoneInfo {
  int64_t offset_seconds = 0;  // east of UTC
  std::string abbreviation;
};

struct TimeSeams {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The process's local zone at a time.
  std::function<ZoneInfo(std::chrono::system_clock::time_point)> zone = LocalZone;
  static ZoneInfo LocalZone(std::chrono::system_clock::time_point t);
};

class timeCollector final : public Collector {
 public:
  timeCollector(std::shared_ptr<FileSystem> fs, TimeSeams seams, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const std::shared_ptr<FileSystem> fs_;
  const TimeSeams seams_;
  const LoggerPtr logger_;
  const typedDesc now_, zone_, clocksourcesAvailable_, clocksourceCurrent_;
};

// The kernel clock record (struct timex read with modes 0) and the clock state adjtimex returned.
struct TimexRecord {
  int64_t offset = 0, freq = 0, maxerror = 0, esterror = 0;
  int32_t status = 0;
  int64_t constant = 0, precision = 0, tolerance = 0, tick = 0, ppsfreq = 0, jitter = 0;
  int32_t shift = 0;
  int64_t stabil = 0, jitcnt = 0, calcnt = 0, errcnt = 0, stbcnt = 0;
  int32_t tai = 0;
  int state = 0;
};
// Fails with the errno of the call.
using AdjtimexFn = std::function<Result<TimexRecord>()>;
[[nodiscard]] Result<TimexRecord> RealAdjtimex();

class timexCollector final : public Collector {
 public:
  timexCollector(AdjtimexFn adjtimex, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const AdjtimexFn adjtimex_;
  const LoggerPtr logger_;
  const typedDesc offset_, freq_, maxerror_, esterror_, status_, constant_, tick_, ppsfreq_, jitter_, shift_,
      stabil_, jitcnt_, calcnt_, errcnt_, stbcnt_, tai_, syncStatus_;
};

struct UnameRecord {
  std::string sysname, nodename, release, version, machine, domainname;
};
using UnameFn = std::function<Result<UnameRecord>()>;
[[nodiscard]] Result<UnameRecord> RealUname();

class unameCollector final : public Collector {
 public:
  unameCollector(UnameFn uname, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const UnameFn uname_;
  const LoggerPtr logger_;
};

}  // namespace zavo::collector
