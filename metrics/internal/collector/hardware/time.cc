/*
 * Reads the system clock, the kernel clock record and the host identity, and sends each as samples
 * on the metric channel. The constructors of the time and timex collectors build their descriptors
 * once; each Update then calls its seam, converts the result and sends it, passing failures back
 * as a Status. The time collector sends its clock and zone samples before it touches sysfs, while
 * the other two send nothing until their system call has succeeded. Static initializers at the end
 * register a factory per collector, which binds it to the real clock and system calls.
 */
#include "metrics/internal/collector/hardware/time.h"

#include <sys/timex.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/hardware/sysfs_attr.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

typedDesc Gauge(std::string_view subsystem, std::string_view name, std::string help,
                std::vector<std::string> labels = {}) {
  return {NewNodeDesc(subsystem, name, std::move(help), std::move(labels)), prom::ValueType::kGauge};
}
typedDesc Counter(std::string_view subsystem, std::string_view name, std::string help) {
  return {NewNodeDesc(subsystem, name, std::move(help)), prom::ValueType::kCounter};
}

// The fields of utsname are fixed-size char arrays. strnlen stops at the first NUL or at n, so a
// field without a terminator is never read past its end; "Linux" in a longer array gives five
// characters.
std::string FieldText(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }
}  // namespace

// The offset is the one in force at t, daylight saving included, so it can differ between two
// gathers. A null zone name becomes an empty string, because a std::string must not be built from
// a null pointer.
ZoneInfo TimeSeams::LocalZone(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {tm.tm_gmtoff, tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

// ---- time ----

timeCollector::timeCollector(std::shared_ptr<FileSystem> fs, TimeSeams seams, LoggerPtr logger)
    : fs_(std::move(fs)),
      seams_(std::move(seams)),
      logger_(std::move(logger)),
      now_(Gauge("time", "seconds", "System time in seconds since epoch (1970).")),
      zone_(Gauge("time", "zone_offset_seconds", "System time zone offset in seconds.", {"time_zone"})),
      clocksourcesAvailable_(Gauge("time", "clocksource_available_info",
                                   "Available clocksources read from '/sys/devices/system/clocksource'.",
                                   {"device", "clocksource"})),
      clocksourceCurrent_(Gauge("time", "clocksource_current_info",
                                "Current clocksource read from '/sys/devices/system/clocksource'.",
                                {"device", "clocksource"})) {}

Status timeCollector::Update(prom::MetricChannel& ch) {
  const auto now = seams_.now();
  // The division is done in double, which near 1.7e9 seconds resolves steps of about 0.24
  // microseconds; finer digits of the clock are rounded away.
  const double seconds =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) /
      1e9;
  // The level is asked once, so the texts for the debug lines are only formatted when they will be
  // logged.
  const bool debug = logger_->Enabled(log::Level::kDebug);
  if (debug) logger_->Log(log::Level::kDebug, "Return time", {{"now", FormatDouble(seconds)}});
  now_.send(ch, seconds);
  // The zone is looked up for the same instant that was just sent, so time and offset agree even
  // when a gather falls on a daylight saving change.
  const ZoneInfo zone = seams_.zone(now);
  if (debug) {
    logger_->Log(log::Level::kDebug, "Zone offset",
                 {{"offset", std::to_string(zone.offset_seconds)}, {"time_zone", zone.abbreviation}});
  }
  zone_.send(ch, static_cast<double>(zone.offset_seconds), {zone.abbreviation});

  auto sys = OpenRootReader(fs_, SysRoot(), false);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  struct Source {
    std::vector<std::string> available;
    std::string current;
  };
  // Everything is read into this list before the first clocksource sample goes out. A failure in a
  // later directory therefore leaves no partial set of clocksource samples, only the two samples
  // sent above.
  std::vector<Source> sources;
  // The pattern wants a digit right after the name. No match is not an error: the list stays empty
  // and the gather succeeds without clocksource samples.
  auto dirs = sys->Glob("devices/system/clocksource/clocksource[0-9]*");
  if (!dirs) return Fail(dirs.error().Wrap("couldn't get clocksources"));
  for (const auto& d : **dirs) {
    Source s;
    auto avail = ReadSysAttr(sys->fs(), d + "/available_clocksource");
    if (!avail) return Fail(avail.error().Wrap("couldn't get clocksources"));
    for (auto f : Fields(*avail)) s.available.emplace_back(f);
    auto cur = ReadSysAttr(sys->fs(), d + "/current_clocksource");
    if (!cur) return Fail(cur.error().Wrap("couldn't get clocksources"));
    s.current = std::move(*cur);
    sources.push_back(std::move(s));
  }
  if (debug) {
    std::string text = "[";
    for (size_t i = 0; i < sources.size(); ++i) {
      if (i) text += ' ';
      // Doubled braces are fmt's escape for literal ones, so one device prints as "{0 [tsc hpet]
      // tsc}".
      text += fmt::format("{{{} [{}] {}}}", i, fmt::join(sources[i].available, " "), sources[i].current);
    }
    logger_->Log(log::Level::kDebug, "in Update", {{"clocksources", text + "]"}});
  }
  // The device label is the position in the glob result, not the number in the directory name.
  // With clocksource0 to clocksource11 in lexical order, clocksource10 gets label "2" and
  // clocksource2 gets label "4".
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string device = std::to_string(i);
    for (const auto& name : sources[i].available) clocksourcesAvailable_.send(ch, 1, {device, name});
    clocksourceCurrent_.send(ch, 1, {device, sources[i].current});
  }
  return kOk;
}

// ---- timex ----

Result<TimexRecord> RealAdjtimex() {
  struct timex t{};
  // With no mode bits set adjtimex changes nothing and only fills the record, so reading does not
  // need the right to set the clock.
  t.modes = 0;
  const int state = adjtimex(&t);
  // Only a negative result is a failure. Zero and positive results are clock states and are kept
  // in the record, since the struct itself does not carry them.
  if (state < 0) return FailErrno(errno, "adjtimex");
  TimexRecord r;
  r.offset = t.offset;
  r.freq = t.freq;
  r.maxerror = t.maxerror;
  r.esterror = t.esterror;
  r.status = t.status;
  r.constant = t.constant;
  r.precision = t.precision;
  r.tolerance = t.tolerance;
  r.tick = t.tick;
  r.ppsfreq = t.ppsfreq;
  r.jitter = t.jitter;
  r.shift = t.shift;
  r.stabil = t.stabil;
  r.jitcnt = t.jitcnt;
  r.calcnt = t.calcnt;
  r.errcnt = t.errcnt;
  r.stbcnt = t.stbcnt;
  r.tai = t.tai;
  r.state = state;
  return r;
}

timexCollector::timexCollector(AdjtimexFn adjtimex, LoggerPtr logger)
    : adjtimex_(std::move(adjtimex)),
      logger_(std::move(logger)),
      offset_(Gauge("timex", "offset_seconds", "Time offset in between local system and reference clock.")),
      freq_(Gauge("timex", "frequency_adjustment_ratio", "Local clock frequency adjustment.")),
      maxerror_(Gauge("timex", "maxerror_seconds", "Maximum error in seconds.")),
      esterror_(Gauge("timex", "estimated_error_seconds", "Estimated error in seconds.")),
      status_(Gauge("timex", "status", "Value of the status array bits.")),
      constant_(Gauge("timex", "loop_time_constant", "Phase-locked loop time constant.")),
      tick_(Gauge("timex", "tick_seconds", "Seconds between clock ticks.")),
      ppsfreq_(Gauge("timex", "pps_frequency_hertz", "Pulse per second frequency.")),
      jitter_(Gauge("timex", "pps_jitter_seconds", "Pulse per second jitter.")),
      shift_(Gauge("timex", "pps_shift_seconds", "Pulse per second interval duration.")),
      stabil_(Gauge("timex", "pps_stability_hertz",
                    "Pulse per second stability, average of recent frequency changes.")),
      jitcnt_(
          Counter("timex", "pps_jitter_total", "Pulse per second count of jitter limit exceeded events.")),
      calcnt_(Counter("timex", "pps_calibration_total", "Pulse per second count of calibration intervals.")),
      errcnt_(Counter("timex", "pps_error_total", "Pulse per second count of calibration errors.")),
      stbcnt_(Counter("timex", "pps_stability_exceeded_total",
                      "Pulse per second count of stability limit exceeded events.")),
      tai_(Gauge("timex", "tai_offset_seconds", "International Atomic Time (TAI) offset.")),
      syncStatus_(
          Gauge("timex", "sync_status", "Is clock synchronized to a reliable server (1 = yes, 0 = no).")) {}

Status timexCollector::Update(prom::MetricChannel& ch) {
  auto t = adjtimex_();
  if (!t) {
    // A refused call, as can happen in a restricted container, is reported as "no data" with a
    // debug line; any other error is wrapped and returned as a real failure.
    if (t.error().kind() == ErrorKind::kPermission) {
      logger_->LogErr(log::Level::kDebug, "Not collecting timex metrics", t.error());
      return Fail(ErrCollectorNoData);
    }
    return Fail(t.error().Wrap("failed to retrieve adjtimex stats"));
  }
  constexpr int32_t kStaNano = 0x2000;
  constexpr int kTimeError = 5;
  // The kernel gives frequencies in parts per million with a 16-bit binary fraction, so 65536
  // stands for 1 ppm and dividing by 65536e6 yields a plain ratio.
  constexpr double kPpmFraction = 65536e6;
  // The status bit tells the unit of offset and jitter: an offset of 1500 is 0.0000015 s with the
  // bit set and 0.0015 s without it. The maximum error, estimated error and tick are divided by
  // 1e6 regardless of the bit.
  const double divisor = (t->status & kStaNano) ? 1e9 : 1e6;
  auto d = [](auto v) { return static_cast<double>(v); };
  // Only the error state counts as unsynchronized; the other states, such as a pending leap
  // second, still report 1.
  syncStatus_.send(ch, t->state == kTimeError ? 0 : 1);
  offset_.send(ch, d(t->offset) / divisor);
  // The ratio is centred on 1, which means no adjustment: a freq of 65536 gives 1.000001.
  freq_.send(ch, 1 + d(t->freq) / kPpmFraction);
  maxerror_.send(ch, d(t->maxerror) / 1e6);
  esterror_.send(ch, d(t->esterror) / 1e6);
  status_.send(ch, d(t->status));
  constant_.send(ch, d(t->constant));
  tick_.send(ch, d(t->tick) / 1e6);
  ppsfreq_.send(ch, d(t->ppsfreq) / kPpmFraction);
  jitter_.send(ch, d(t->jitter) / divisor);
  shift_.send(ch, d(t->shift));
  stabil_.send(ch, d(t->stabil) / kPpmFraction);
  jitcnt_.send(ch, d(t->jitcnt));
  calcnt_.send(ch, d(t->calcnt));
  errcnt_.send(ch, d(t->errcnt));
  stbcnt_.send(ch, d(t->stbcnt));
  tai_.send(ch, d(t->tai));
  return kOk;
}

// ---- uname ----

Result<UnameRecord> RealUname() {
  struct utsname u{};
  if (uname(&u) != 0) return FailErrno(errno, "uname");
  // The initializers are positional and must follow the member order of UnameRecord, where
  // nodename comes second.
  return UnameRecord{FieldText(u.sysname, sizeof u.sysname), FieldText(u.nodename, sizeof u.nodename),
                     FieldText(u.release, sizeof u.release), FieldText(u.version, sizeof u.version),
                     FieldText(u.machine, sizeof u.machine), FieldText(u.domainname, sizeof u.domainname)};
}

namespace {
const prom::DescPtr& UnameDesc() {
  // A function-local static is built once, on first use, so it is ready even when another static
  // initializer asks for it first.
  static const prom::DescPtr d =
      NewNodeDesc("uname", "info", "Labeled system information as provided by the uname system call.",
                  {"sysname", "release", "version", "machine", "nodename", "domainname"});
  return d;
}
// Forces the descriptor to be built during static initialization instead of at the first gather.
const bool kUnameDescMade = (UnameDesc(), true);
}  // namespace

unameCollector::unameCollector(UnameFn uname, LoggerPtr logger)
    : uname_(std::move(uname)), logger_(std::move(logger)) {}

Status unameCollector::Update(prom::MetricChannel& ch) {
  auto u = uname_();
  if (!u) return Fail(u.error());
  // Label values are matched to label names by position, so this order must equal the list in
  // UnameDesc(). It differs from the record: nodename is fifth here.
  ch.SendConst(UnameDesc(), prom::ValueType::kGauge, 1,
               {u->sysname, u->release, u->version, u->machine, u->nodename, u->domainname});
  return kOk;
}

namespace {
Result<std::shared_ptr<Collector>> NewTimeCollector(const CollectorEnv& env) {
  return std::make_shared<timeCollector>(env.fs, TimeSeams{}, env.logger);
}
Result<std::shared_ptr<Collector>> NewTimexCollector(const CollectorEnv& env) {
  return std::make_shared<timexCollector>(RealAdjtimex, env.logger);
}
Result<std::shared_ptr<Collector>> NewUnameCollector(const CollectorEnv& env) {
  return std::make_shared<unameCollector>(RealUname, env.logger);
}
// The comma expression runs the registration during static initialization; the constant merely
// gives the call a place to stand.
const bool kTimeRegistered = (registerCollector("time", true, NewTimeCollector), true);
const bool kTimexRegistered = (registerCollector("timex", true, NewTimexCollector), true);
const bool kUnameRegistered = (registerCollector("uname", true, NewUnameCollector), true);
}  // namespace

}  // namespace zavo::collector
