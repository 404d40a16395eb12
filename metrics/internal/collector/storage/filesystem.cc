#include "metrics/internal/collector/storage/filesystem.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace zavo::collector::storage {

namespace {

constexpr std::string_view kSubsystem = "filesystem";
constexpr size_t kMountinfoReadLimit = 64 << 20;
constexpr size_t kMountinfoLineLimit = 64 * 1024;
constexpr std::string_view kTimeoutText = "mountpoint timeout";
// Statfs threads: one per call in flight. Calls in flight are bounded by the workers of the gathers
// running at once plus one per stuck mount; this only caps a pathological machine.
constexpr size_t kMaxStatfsThreads = 256;

Error Malformed(std::string_view line) { return Error("malformed mount point information: " + Quote(line)); }

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string UnescapeMountPoint(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.substr(i, 4) == "\\040") {
      out += ' ';
      i += 3;
    } else if (s[i] == '\\' && s.substr(i, 4) == "\\011") {
      out += '\t';
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool HasReadOnlyOption(std::string_view options) {
  for (auto opt : Split(options, ','))
    if (opt == "ro") return true;
  return false;
}

struct FilterTexts {
  std::string_view kind;        // "mount-points"
  std::string_view deprecated;  // "ignored-mount-points"
};

Result<deviceFilter> NewFilter(const FilterOptions& opts, const FilterTexts& t, log::Logger& logger) {
  const std::string dep = fmt::format("--collector.filesystem.{}", t.deprecated);
  const std::string exc = fmt::format("--collector.filesystem.{}-exclude", t.kind);
  const std::string inc = fmt::format("--collector.filesystem.{}-include", t.kind);
  std::string exclude = opts.exclude;
  if (!opts.deprecated.empty()) {
    if (opts.excludeSet) return Fail(fmt::format("{} and {} are mutually exclusive", dep, exc));
    logger.Log(Level::kWarn, fmt::format("{} is DEPRECATED and will be removed in 2.0.0, use {}", dep, exc));
    exclude = opts.deprecated;
  }
  if (!opts.include.empty() && !opts.excludeSet) {
    Debug(logger, fmt::format("{0}-exclude flag not set when {0}-include flag is set, assuming include is desired",
                              t.kind));
    exclude.clear();
  }
  if (!exclude.empty()) {
    if (!opts.include.empty()) return Fail(fmt::format("{} and {} are mutually exclusive", exc, inc));
    logger.Log(Level::kInfo, "Parsed flag " + exc, {{"flag", exclude}});
  }
  if (!opts.include.empty()) logger.Log(Level::kInfo, "Parsed flag " + inc, {{"flag", opts.include}});
  return newDeviceFilter(exclude, opts.include);
}

}  // namespace

Result<std::vector<filesystemLabels>> parseFilesystemLabels(std::string_view text, std::string_view rootfs) {
  auto entries = parseMountinfo(text, rootfs);
  if (!entries) return std::unexpected(entries.error());
  std::vector<filesystemLabels> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(std::move(e.labels));
  return out;
}

Result<std::vector<MountinfoEntry>> parseMountinfo(std::string_view text, std::string_view rootfs) {
  std::vector<MountinfoEntry> out;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    if (line.size() > kMountinfoLineLimit)
      return Fail(fmt::format("mountinfo line longer than {} bytes", kMountinfoLineLimit));
    const auto f = Fields(line);
    if (f.size() < 10) return std::unexpected(Malformed(line));
    const auto colon = f[2].find(':');
    if (colon == std::string_view::npos) return std::unexpected(Malformed(line));
    const auto major = f[2].substr(0, colon), minor = f[2].substr(colon + 1);
    if (!IsDecimal(major) || !IsDecimal(minor)) return std::unexpected(Malformed(line));
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) return std::unexpected(Malformed(line));
    filesystemLabels l;
    l.device = std::string(f[sep + 2]);
    l.mountPoint = StripRootPrefix(rootfs, UnescapeMountPoint(f[4]));
    l.fsType = std::string(f[sep + 1]);
    l.options = std::string(f[5]);
    // Written back in decimal: a leading zero or a huge number reads as what the kernel meant.
    auto ma = ParseUintField(major), mi = ParseUintField(minor);
    if (!ma || !mi) return std::unexpected(Malformed(line));
    l.major = std::to_string(*ma);
    l.minor = std::to_string(*mi);
    out.push_back({std::move(l), sep + 3 < f.size() ? std::string(f[sep + 3]) : std::string()});
  }
  return out;
}

Result<std::vector<filesystemLabels>> mountPointDetails(const RootReader& proc, std::string_view rootfs,
                                                       log::Logger& logger) {
  auto text = proc.ReadFile("1/mountinfo", kMountinfoReadLimit);
  if (!text && text.error().kind() == ErrorKind::kNotExist) {
    Debug(logger, "Reading root mounts failed, falling back to self mounts", {{"err", text.error().message()}});
    text = proc.ReadFile("self/mountinfo", kMountinfoReadLimit);
  }
  if (!text) return std::unexpected(text.error());
  return parseFilesystemLabels(*text, rootfs);
}

Result<deviceFilter> newMountPointsFilter(const FilterOptions& opts, log::Logger& logger) {
  return NewFilter(opts, {"mount-points", "ignored-mount-points"}, logger);
}
Result<deviceFilter> newFSTypeFilter(const FilterOptions& opts, log::Logger& logger) {
  return NewFilter(opts, {"fs-types", "ignored-fs-types"}, logger);
}

// ---- statfs under watch ----

// Wakes a gather when one of its calls has returned.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t signals = 0;  // guarded by mu
};

// One statfs in flight, shared by every gather that asks for the same mount point meanwhile.
struct filesystemCollector::Call {
  std::mutex mu;
  bool done = false;                              // guarded by mu
  std::optional<Result<StatfsValues>> result;     // guarded by mu
  std::vector<std::shared_ptr<Waiter>> waiters;  // guarded by mu
};

struct filesystemCollector::Shared {
  Shared(size_t workers, std::shared_ptr<Statfser> fs, LoggerPtr log)
      : statfs(std::move(fs)), logger(std::move(log)), threads(workers, kMaxStatfsThreads) {}
  const std::shared_ptr<Statfser> statfs;
  const LoggerPtr logger;

  std::mutex mu;  // the stuck-mount lock
  std::set<std::string> stuck;                                  // guarded by mu
  std::map<std::string, std::shared_ptr<Call>> inflight;        // guarded by mu

  BlockingWorkers threads;  // last: destroyed first, while the rest is still whole
};

struct filesystemCollector::Pending {
  filesystemLabels labels;
  double ro = 0;
  std::shared_ptr<Waiter> waiter;
  std::shared_ptr<Call> call;
  std::chrono::steady_clock::time_point deadline;
};

filesystemCollector::filesystemCollector(RootReader proc, deviceFilter mountPointFilter, deviceFilter fsTypeFilter,
                                         FilesystemOptions opts, LoggerPtr logger)
    : proc_(std::move(proc)),
      mountPointFilter_(std::move(mountPointFilter)),
      fsTypeFilter_(std::move(fsTypeFilter)),
      opts_(std::move(opts)),
      logger_(std::move(logger)),
      shared_(std::make_shared<Shared>(static_cast<size_t>(std::max<int64_t>(1, opts_.statWorkers)),
                                       opts_.statfs ? opts_.statfs : RealStatfser(), logger_)),
      sizeDesc_(Gauge(kSubsystem, "size_bytes", "Filesystem size in bytes.",
                      {"device", "mountpoint", "fstype", "device_error"})),
      freeDesc_(Gauge(kSubsystem, "free_bytes", "Filesystem free space in bytes.",
                      {"device", "mountpoint", "fstype", "device_error"})),
      availDesc_(Gauge(kSubsystem, "avail_bytes", "Filesystem space available to non-root users in bytes.",
                       {"device", "mountpoint", "fstype", "device_error"})),
      filesDesc_(Gauge(kSubsystem, "files", "Filesystem total file nodes.",
                       {"device", "mountpoint", "fstype", "device_error"})),
      filesFreeDesc_(Gauge(kSubsystem, "files_free", "Filesystem total free file nodes.",
                           {"device", "mountpoint", "fstype", "device_error"})),
      purgeableDesc_(Gauge(kSubsystem, "purgeable_bytes",
                           "Filesystem space available including purgeable space (MacOS specific).",
                           {"device", "mountpoint", "fstype", "device_error"})),
      roDesc_(Gauge(kSubsystem, "readonly", "Filesystem read-only status.",
                    {"device", "mountpoint", "fstype", "device_error"})),
      deviceErrorDesc_(Gauge(kSubsystem, "device_error",
                             "Whether an error occurred while getting statistics for the given device.",
                             {"device", "mountpoint", "fstype", "device_error"})),
      mountInfoDesc_(Gauge(kSubsystem, "mount_info", "Filesystem mount information.",
                           {"device", "major", "minor", "mountpoint"})) {}

filesystemCollector::~filesystemCollector() = default;

std::vector<std::string> filesystemCollector::StuckMountPoints() const {
  std::lock_guard lock(shared_->mu);
  return {shared_->stuck.begin(), shared_->stuck.end()};
}

namespace {
filesystemStats StuckResult(filesystemLabels labels) {
  labels.deviceError = std::string(kTimeoutText);
  filesystemStats s;
  s.labels = std::move(labels);
  s.deviceError = 1;
  return s;
}
}  // namespace

std::optional<filesystemStats> filesystemCollector::Start(const filesystemLabels& labels, Pending& p) {
  const std::string& mp = labels.mountPoint;
  std::shared_ptr<Call> call;
  bool fresh = false;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stuck.contains(mp)) {
      Debug(*logger_, "Mount point is in an unresponsive state", {{"mountpoint", mp}});
      return StuckResult(labels);
    }
    auto& slot = shared_->inflight[mp];
    if (!slot) {
      slot = std::make_shared<Call>();
      fresh = true;
    }
    call = slot;
    std::lock_guard cl(call->mu);
    call->waiters.push_back(p.waiter);
  }
  p.labels = labels;
  p.ro = HasReadOnlyOption(labels.options) ? 1 : 0;
  p.call = call;
  p.deadline = std::chrono::steady_clock::now() + opts_.mountTimeout;
  if (fresh) {
    shared_->threads.Run([shared = shared_, call, mp, path = JoinPaths({opts_.rootfs, mp})] {
      auto r = shared->statfs->Statfs(path);
      if (!r) Debug(*shared->logger, "Error on statfs() system call", {{"rootfs", path}, {"err", r.error().message()}});
      std::vector<std::shared_ptr<Waiter>> waiters;
      {
        std::lock_guard lock(shared->mu);
        {
          std::lock_guard cl(call->mu);
          call->result = std::move(r);
          call->done = true;
          waiters.swap(call->waiters);
        }
        if (auto it = shared->inflight.find(mp); it != shared->inflight.end() && it->second == call)
          shared->inflight.erase(it);
        if (shared->stuck.erase(mp) > 0)
          Debug(*shared->logger, "Mount point has recovered, monitoring will resume", {{"mountpoint", mp}});
      }
      for (const auto& w : waiters) {
        {
          std::lock_guard wl(w->mu);
          ++w->signals;
        }
        w->cv.notify_all();
      }
    });
  }
  return std::nullopt;
}

filesystemStats filesystemCollector::Finish(Pending& p, bool timedOut) {
  std::optional<Result<StatfsValues>> result;
  {
    std::unique_lock lock(shared_->mu, std::defer_lock);
    if (timedOut) lock.lock();
    std::lock_guard cl(p.call->mu);
    if (!p.call->done) {
      // Marked under the same lock the returning call takes, so a call that has returned is never marked.
      shared_->stuck.insert(p.labels.mountPoint);
      Debug(*logger_, "Mount point timed out, it is being labeled as stuck and will not be monitored",
            {{"mountpoint", p.labels.mountPoint}});
      return StuckResult(std::move(p.labels));
    }
    result = *p.call->result;
  }
  filesystemStats s;
  s.labels = std::move(p.labels);
  s.ro = p.ro;
  if (!*result) {
    s.labels.deviceError = result->error().message();
    s.deviceError = 1;
    return s;
  }
  const auto& v = **result;
  const double bsize = static_cast<double>(v.bsize);
  s.size = static_cast<double>(v.blocks) * bsize;
  s.free = static_cast<double>(v.bfree) * bsize;
  s.avail = static_cast<double>(v.bavail) * bsize;
  s.files = static_cast<double>(v.files);
  s.filesFree = static_cast<double>(v.ffree);
  return s;
}

Result<std::vector<filesystemStats>> filesystemCollector::GetStats() {
  auto mounts = mountPointDetails(proc_, opts_.rootfs, *logger_);
  if (!mounts) return std::unexpected(mounts.error());
  const size_t workers = static_cast<size_t>(std::max<int64_t>(1, opts_.statWorkers));
  auto waiter = std::make_shared<Waiter>();
  std::vector<filesystemStats> results;
  std::vector<Pending> window;
  size_t next = 0;
  uint64_t seen = 0;
  for (;;) {
    while (window.size() < workers && next < mounts->size()) {
      const auto& labels = (*mounts)[next++];
      if (mountPointFilter_.ignored(labels.mountPoint)) {
        Debug(*logger_, "Ignoring mount point", {{"mountpoint", labels.mountPoint}});
        continue;
      }
      if (fsTypeFilter_.ignored(labels.fsType)) {
        Debug(*logger_, "Ignoring fs type", {{"type", labels.fsType}});
        continue;
      }
      Pending p;
      p.waiter = waiter;
      if (auto r = Start(labels, p)) {
        results.push_back(std::move(*r));
      } else {
        window.push_back(std::move(p));
      }
    }
    if (window.empty()) break;
    auto earliest = window.front().deadline;
    for (const auto& p : window) earliest = std::min(earliest, p.deadline);
    {
      std::unique_lock wl(waiter->mu);
      waiter->cv.wait_until(wl, earliest, [&] { return waiter->signals != seen; });
      seen = waiter->signals;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<Pending> still;
    for (auto& p : window) {
      bool done;
      {
        std::lock_guard cl(p.call->mu);
        done = p.call->done;
      }
      if (done || now >= p.deadline) {
        results.push_back(Finish(p, !done));
      } else {
        still.push_back(std::move(p));
      }
    }
    window = std::move(still);
  }
  return results;
}

Status filesystemCollector::Update(prom::MetricChannel& ch) {
  auto stats = GetStats();
  if (!stats) return std::unexpected(stats.error());
  std::set<filesystemLabels> sent;
  for (const auto& s : *stats) {
    if (!sent.insert(s.labels).second) continue;
    const auto& l = s.labels;
    std::vector<std::string> labels{l.device, l.mountPoint, l.fsType, l.deviceError};
    Send(ch, deviceErrorDesc_, s.deviceError, labels);
    Send(ch, roDesc_, s.ro, labels);
    if (s.deviceError > 0) continue;
    Send(ch, sizeDesc_, s.size, labels);
    Send(ch, freeDesc_, s.free, labels);
    Send(ch, availDesc_, s.avail, labels);
    Send(ch, filesDesc_, s.files, labels);
    Send(ch, filesFreeDesc_, s.filesFree, labels);
    Send(ch, mountInfoDesc_, 1, {l.device, l.major, l.minor, l.mountPoint});
    if (s.purgeable >= 0) Send(ch, purgeableDesc_, s.purgeable, labels);
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewFilesystemCollectorWith(const CollectorEnv& env, FilesystemOptions opts) {
  auto mp = newMountPointsFilter(opts.mountPoints, *env.logger);
  if (!mp) return Fail(mp.error().Wrap("unable to parse mount points filter flags"));
  auto ft = newFSTypeFilter(opts.fsTypes, *env.logger);
  if (!ft) return Fail(ft.error().Wrap("unable to parse fs types filter flags"));
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  return std::make_shared<filesystemCollector>(std::move(*proc), std::move(*mp), std::move(*ft), std::move(opts),
                                               env.logger);
}

namespace {

struct FilesystemSettings {
  const std::string& mpExclude;
  const std::string& mpInclude;
  const std::string& mpIgnored;
  const std::string& ftExclude;
  const std::string& ftInclude;
  const std::string& ftIgnored;
  const std::chrono::nanoseconds& timeout;
  const int64_t& workers;
};

const FilesystemSettings& Settings_() {
  auto& s = Settings::Default();
  static const FilesystemSettings fs{
      s.AddText("collector.filesystem.mount-points-exclude", std::string(kMountPointsDefaultExclude),
                "Regexp of mount points to exclude for filesystem collector. (mutually exclusive to "
                "mount-points-include)"),
      s.AddText("collector.filesystem.mount-points-include", "",
                "Regexp of mount points to include for filesystem collector. (mutually exclusive to "
                "mount-points-exclude)"),
      s.AddText("collector.filesystem.ignored-mount-points", "",
                "DEPRECATED: Use collector.filesystem.mount-points-exclude"),
      s.AddText("collector.filesystem.fs-types-exclude", std::string(kFSTypesDefaultExclude),
                "Regexp of filesystem types to exclude for filesystem collector. (mutually exclusive to "
                "fs-types-include)"),
      s.AddText("collector.filesystem.fs-types-include", "",
                "Regexp of filesystem types to include for filesystem collector. (mutually exclusive to "
                "fs-types-exclude)"),
      s.AddText("collector.filesystem.ignored-fs-types", "", "DEPRECATED: Use collector.filesystem.fs-types-exclude"),
      s.AddDuration("collector.filesystem.mount-timeout", "5s",
                    "how long to wait for a mount to respond before marking it as stale"),
      s.AddInt("collector.filesystem.stat-workers", "4", "how many stat calls to process simultaneously"),
  };
  return fs;
}

}  // namespace

Result<std::shared_ptr<Collector>> NewFilesystemCollector(const CollectorEnv& env) {
  const auto& s = Settings_();
  FilesystemOptions opts;
  opts.mountPoints = {s.mpExclude, s.mpExclude != kMountPointsDefaultExclude, s.mpInclude, s.mpIgnored};
  opts.fsTypes = {s.ftExclude, s.ftExclude != kFSTypesDefaultExclude, s.ftInclude, s.ftIgnored};
  opts.mountTimeout = s.timeout;
  opts.statWorkers = s.workers;
  opts.rootfs = RootfsRoot();
  return NewFilesystemCollectorWith(env, std::move(opts));
}

namespace {
const bool kFilesystemRegistered =
    (Settings_(), registerCollector("filesystem", true, NewFilesystemCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
