#include "metrics/internal/collector/storage/filesystem.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>

namespace zavo::collector::storage {

namespace {

constexpr std::string_view kSubsystem = "filesystem";
constexpr size_t kMountinfoReadLimit = 64 << 20;
constexpr size_t kMountinfoLineLimit = 64 * 1024;
constexpr std::string_view kTimeoutText = "mountpoint timeout";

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
  for (size_t start = 0;;) {
    const size_t comma = options.find(',', start);
    if (options.substr(start, comma == std::string_view::npos ? comma : comma - start) == "ro") return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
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
    Debug(logger,
          fmt::format("{0}-exclude flag not set when {0}-include flag is set, assuming include is desired",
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

namespace {

// One line of mountinfo; `f` is the caller's, kept for the fields of every line.
Result<MountinfoEntry> ParseMountinfoLine(std::string_view line, std::string_view rootfs,
                                          std::vector<std::string_view>& f) {
  if (line.size() > kMountinfoLineLimit)
    return Fail(fmt::format("mountinfo line longer than {} bytes", kMountinfoLineLimit));
  FieldsInto(line, f);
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
  return MountinfoEntry{std::move(l), sep + 3 < f.size() ? std::string(f[sep + 3]) : std::string()};
}

}  // namespace

Result<std::vector<MountinfoEntry>> parseMountinfo(std::string_view text, std::string_view rootfs) {
  std::vector<MountinfoEntry> out;
  std::string_view rest = text, line;
  std::vector<std::string_view> f;
  while (NextLine(rest, line)) {
    auto entry = ParseMountinfoLine(line, rootfs, f);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

namespace {

// The text of the host's mount table, as mountPointDetails reads it.
Result<std::string> ReadMountinfo(const RootReader& proc, log::Logger& logger) {
  auto text = proc.ReadFile("1/mountinfo", kMountinfoReadLimit);
  if (!text && text.error().kind() == ErrorKind::kNotExist) {
    Debug(logger, "Reading root mounts failed, falling back to self mounts",
          {{"err", text.error().message()}});
    text = proc.ReadFile("self/mountinfo", kMountinfoReadLimit);
  }
  return text;
}

}  // namespace

Result<std::vector<filesystemLabels>> mountPointDetails(const RootReader& proc, std::string_view rootfs,
                                                        log::Logger& logger) {
  auto text = ReadMountinfo(proc, logger);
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
//
// A gather hands its mounts to one job on a statfs thread, which calls statfs on them one after another
// while the gathering thread sleeps until the deadline of the call running (or until the job is done).
// Healthy mounts answer from memory in microseconds, so this costs one hand-over per gather, not one per
// mount. A call still running after kSlowCall brings another job onto the mounts not yet started, up to
// stat-workers jobs at a time, so a slow mount holds up only its own job. A call that outlives the mount
// timeout marks its mount stuck: the gather reports it so and stops counting the job, which ends by
// itself when the call returns (clearing the mark); the mounts not yet started go to a fresh job.

namespace {

using Clock = std::chrono::steady_clock;

// A call still running after this long is not a file system answering from memory (nor a statfs thread
// waiting a little for a processor on a busy machine).
constexpr auto kSlowCall = std::chrono::milliseconds(10);

// The statfs seam never lets an exception out: the job's bookkeeping must run after every call.
Result<StatfsValues> CallStatfs(Statfser& fs, const std::string& path) {
  try {
    return fs.Statfs(path);
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("statfs failed");
  }
}

}  // namespace

// One statfs in flight, shared by every gather that asks for the same mount point meanwhile. Guarded by
// Shared::mu. It lives in the batch entry of the gather that made it; the others hold it by a pointer that
// shares the ownership of that batch.
struct filesystemCollector::Call {
  Clock::time_point started;
  bool done = false;
  Result<StatfsValues> result;                 // set once done
  std::vector<std::shared_ptr<Batch>> joined;  // other gathers waiting for this call
};

// The kept mounts of one mountinfo text, in table order, with what each gather needs of them. Immutable
// once made; shared by the gathers that read the same text. What it made of each line is shared in turn
// with the next table, for the lines that text has too.
struct filesystemCollector::Table {
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Mount {
    filesystemLabels labels;  // as parsed
    std::string path;         // below path.rootfs
    double ro = 0;
    // The label values as sent where the parsed ones are not all valid UTF-8 (then repaired); rare, so
    // kept apart.
    std::unique_ptr<const filesystemLabels> repaired;
    [[nodiscard]] const filesystemLabels& sent() const { return repaired ? *repaired : labels; }
  };
  // A mount the filters leave out, for the debug line each gather writes of it.
  struct Ignored {
    bool byMountPoint;  // else by type
    std::string value;
  };
  // A line of the text and what became of it: a kept mount or a left-out one.
  struct Line {
    std::string_view text;  // in `text`
    std::shared_ptr<const Mount> mount;
    std::shared_ptr<const Ignored> ignored;
  };
  std::string text;
  std::vector<Line> lines;
  std::vector<const Mount*> kept;       // of `lines`, in table order
  std::vector<size_t> nextAtPoint;      // per kept mount: the next one on the same mount point
  std::vector<const Ignored*> ignored;  // of `lines`, in table order
};

// The mounts of one gather that need a statfs call, and the jobs working on them.
struct filesystemCollector::Batch {
  struct Entry {
    explicit Entry(const Table::Mount& m) : mount(m) {}
    const Table::Mount& mount;
    // Guarded by Shared::mu.
    enum State { kWaiting, kRunning, kJoined, kDone } state = kWaiting;
    Call own;              // this gather's call on the mount, when it makes one
    Call* call = nullptr;  // kRunning: &own; kJoined: another gather's, held by `other`
    std::shared_ptr<Call> other;
    // Done with another gather's call: points at its own again and no longer holds that gather's batch.
    void LetGo() {
      call = &own;
      other.reset();
    }
    bool stuck = false;      // kDone: reported as "mountpoint timeout"
    bool abandoned = false;  // the gather gave up on its call; the job ends when the call returns
  };
  std::shared_ptr<const Table> table;  // what the entries refer to
  std::vector<Entry> entries;          // fixed before the first job starts, one per kept mount
  std::condition_variable cv;          // wakes the gathering thread

  // Guarded by Shared::mu.
  size_t next = 0;                // first entry no job has taken
  size_t jobs = 0;                // jobs working for this gather (not those it gave up on)
  size_t open = 0;                // entries not kDone
  uint64_t wakes = 0;             // bumped with every notification of cv
  Clock::time_point handed_over;  // when the last job was handed to a thread
};

struct filesystemCollector::Shared {
  Shared(size_t workers, size_t maxThreads, std::shared_ptr<Statfser> fs, LoggerPtr log,
         std::chrono::nanoseconds timeout)
      : statfs(std::move(fs)),
        logger(std::move(log)),
        mountTimeout(timeout),
        workers(workers),
        threads(workers, maxThreads) {}
  const std::shared_ptr<Statfser> statfs;
  const LoggerPtr logger;
  const std::chrono::nanoseconds mountTimeout;
  const size_t workers;

  std::mutex mu;                // the stuck-mount lock; also guards every Call and Batch
  std::set<std::string> stuck;  // guarded by mu
  // Guarded by mu: the calls running, by mount point. Few at a time (one per job), so a list. A mount point
  // views the batch whose job made the call, which the call's pointer holds.
  std::vector<std::pair<std::string_view, std::shared_ptr<Call>>> inflight;

  BlockingWorkers threads;  // last: destroyed first, while the rest is still whole
};

filesystemCollector::filesystemCollector(RootReader proc, deviceFilter mountPointFilter,
                                         deviceFilter fsTypeFilter, FilesystemOptions opts, LoggerPtr logger)
    : proc_(std::move(proc)),
      mountPointFilter_(std::move(mountPointFilter)),
      fsTypeFilter_(std::move(fsTypeFilter)),
      opts_(std::move(opts)),
      logger_(std::move(logger)),
      shared_(std::make_shared<Shared>(static_cast<size_t>(std::max<int64_t>(1, opts_.statWorkers)),
                                       opts_.maxStatfsThreads, opts_.statfs ? opts_.statfs : RealStatfser(),
                                       logger_, opts_.mountTimeout)),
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

void filesystemCollector::RunJob(const std::shared_ptr<Shared>& sh, const std::shared_ptr<Batch>& b) {
  std::vector<std::shared_ptr<Batch>> wake;  // gathers to notify once the lock is released
  auto notify = [&wake] {
    for (const auto& w : wake) w->cv.notify_one();
    wake.clear();
  };
  std::unique_lock lock(sh->mu);
  while (b->next < b->entries.size()) {
    auto& e = b->entries[b->next++];
    if (e.state == Batch::Entry::kDone) continue;  // stuck before the gather began
    const std::string& mp = e.mount.labels.mountPoint;
    if (sh->stuck.contains(mp)) {  // marked by another gather since this one looked
      Debug(*sh->logger, "Mount point is in an unresponsive state", {{"mountpoint", mp}});
      e.state = Batch::Entry::kDone;
      e.stuck = true;
      --b->open;
      continue;
    }
    const auto running =
        std::find_if(sh->inflight.begin(), sh->inflight.end(), [&](const auto& c) { return c.first == mp; });
    if (running != sh->inflight.end()) {  // another gather's call is running: its answer serves this one too
      e.state = Batch::Entry::kJoined;
      e.other = running->second;
      e.call = e.other.get();
      e.call->joined.push_back(b);
      continue;
    }
    Call* const call = &e.own;
    call->started = Clock::now();
    sh->inflight.emplace_back(mp, std::shared_ptr<Call>(b, call));
    e.state = Batch::Entry::kRunning;
    e.call = call;
    lock.unlock();
    notify();
    auto r = CallStatfs(*sh->statfs, e.mount.path);
    if (!r)
      Debug(*sh->logger, "Error on statfs() system call",
            {{"rootfs", e.mount.path}, {"err", r.error().message()}});
    lock.lock();
    call->result = std::move(r);
    call->done = true;
    std::erase_if(sh->inflight, [&](const auto& c) { return c.second.get() == call; });
    if (sh->stuck.erase(mp) > 0)
      Debug(*sh->logger, "Mount point has recovered, monitoring will resume", {{"mountpoint", mp}});
    for (auto& j : call->joined) {
      ++j->wakes;
      wake.push_back(std::move(j));
    }
    call->joined.clear();
    // The gather gave up on this call and no longer counts this job; a fresh job has the rest.
    if (e.abandoned) {
      lock.unlock();
      notify();
      return;
    }
    e.state = Batch::Entry::kDone;
    --b->open;
  }
  --b->jobs;
  if (b->open == 0) {
    ++b->wakes;
    wake.push_back(b);
  }
  lock.unlock();
  notify();
}

Result<std::shared_ptr<filesystemCollector::Batch>> filesystemCollector::Gather() const {
  auto table = CurrentTable();
  if (!table) return std::unexpected(table.error());
  if (logger_->Enabled(Level::kDebug)) {
    for (const auto* m : (*table)->ignored) {
      if (m->byMountPoint) {
        Debug(*logger_, "Ignoring mount point", {{"mountpoint", m->value}});
      } else {
        Debug(*logger_, "Ignoring fs type", {{"type", m->value}});
      }
    }
  }
  auto b = KeptMounts(std::move(*table));
  WaitForCalls(b);
  return b;
}

Result<std::shared_ptr<const filesystemCollector::Table>> filesystemCollector::CurrentTable() const {
  auto text = ReadMountinfo(proc_, *logger_);
  if (!text) return std::unexpected(text.error());
  std::shared_ptr<const Table> last;
  {
    std::lock_guard lock(tableMu_);
    last = table_;
  }
  // Mount tables rarely change: the same text has the same mounts, filter verdicts and paths.
  if (last && last->text == *text) return last;
  auto table = MakeTable(std::move(*text), last.get());
  if (!table) return std::unexpected(table.error());
  std::lock_guard lock(tableMu_);
  table_ = *table;
  return table;
}

Result<std::shared_ptr<const filesystemCollector::Table>> filesystemCollector::MakeTable(
    std::string text, const Table* last) const {
  auto t = std::make_shared<Table>();
  t->text = std::move(text);
  // A line of the last table means the same now: what was made of it is taken as it is, and only the new
  // lines are parsed and filtered. Mounts come and go a few at a time, so the old lines are mostly found in
  // order, a few ahead; once that has failed twice (not just a mount added), they are looked up.
  const std::vector<Table::Line> none;
  const auto& old = last != nullptr ? last->lines : none;
  size_t next = 0;  // the old line after the last one taken
  int misses = 0;
  std::unordered_map<std::string_view, size_t> oldIndex;
  auto findOld = [&](std::string_view line) -> size_t {
    for (size_t k = next; k < old.size() && k < next + 8; ++k)
      if (old[k].text == line) return k;
    if (++misses < 2 || old.empty()) return Table::kNone;
    if (oldIndex.empty()) {
      oldIndex.reserve(old.size());
      for (size_t k = 0; k < old.size(); ++k) oldIndex.emplace(old[k].text, k);
    }
    auto it = oldIndex.find(line);
    return it == oldIndex.end() ? Table::kNone : it->second;
  };
  t->lines.reserve(old.size() + 1);
  std::string_view rest = t->text, line;
  std::vector<std::string_view> fields;
  while (NextLine(rest, line)) {
    if (const size_t k = findOld(line); k != Table::kNone) {
      t->lines.push_back({line, old[k].mount, old[k].ignored});
      next = k + 1;
      continue;
    }
    auto entry = ParseMountinfoLine(line, opts_.rootfs, fields);
    if (!entry) return std::unexpected(entry.error());
    auto& labels = entry->labels;
    if (mountPointFilter_.ignored(labels.mountPoint)) {
      t->lines.push_back(
          {line, nullptr, std::make_shared<const Table::Ignored>(true, std::move(labels.mountPoint))});
      continue;
    }
    if (fsTypeFilter_.ignored(labels.fsType)) {
      t->lines.push_back(
          {line, nullptr, std::make_shared<const Table::Ignored>(false, std::move(labels.fsType))});
      continue;
    }
    auto m = std::make_shared<Table::Mount>();
    // Below the root "/" a mount point (absolute, as the kernel writes them) is its own path.
    m->path = opts_.rootfs == "/" && labels.mountPoint.starts_with('/')
                  ? JoinPaths({labels.mountPoint})
                  : JoinPaths({opts_.rootfs, labels.mountPoint});
    m->ro = HasReadOnlyOption(labels.options) ? 1 : 0;
    if (!IsValidUtf8(labels.device) || !IsValidUtf8(labels.mountPoint) || !IsValidUtf8(labels.fsType)) {
      filesystemLabels r = labels;
      for (auto* v : {&r.device, &r.mountPoint, &r.fsType}) {
        if (!IsValidUtf8(*v)) *v = RepairUtf8(*v);
      }
      m->repaired = std::make_unique<const filesystemLabels>(std::move(r));
    }
    m->labels = std::move(labels);
    t->lines.push_back({line, std::move(m), nullptr});
  }
  for (const auto& l : t->lines) {
    if (l.mount) {
      t->kept.push_back(l.mount.get());
    } else {
      t->ignored.push_back(l.ignored.get());
    }
  }
  // Mounts on one mount point (a repeated line, or mounts stacked on each other): each knows the next one
  // after it, for Update's rule that a label set is sent once, by the last mount that has it.
  const auto& kept = t->kept;
  t->nextAtPoint.assign(kept.size(), Table::kNone);
  std::unordered_map<std::string_view, size_t> lastAt;  // sent mount point -> its last mount so far
  lastAt.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    auto [it, first] = lastAt.try_emplace(kept[i]->sent().mountPoint, i);
    if (!first) {
      t->nextAtPoint[it->second] = i;
      it->second = i;
    }
  }
  return t;
}

std::shared_ptr<filesystemCollector::Batch> filesystemCollector::KeptMounts(
    std::shared_ptr<const Table> table) const {
  auto b = std::make_shared<Batch>();
  b->entries.reserve(table->kept.size());
  for (const auto* m : table->kept) b->entries.emplace_back(*m);
  b->table = std::move(table);
  return b;
}

void filesystemCollector::WaitForCalls(const std::shared_ptr<Batch>& b) const {
  const auto timeout = shared_->mountTimeout;
  std::unique_lock lock(shared_->mu);
  SkipStuckMounts(*b);
  uint64_t seen = 0;
  while (b->open > 0) {
    const auto now = Clock::now();
    MarkOverdueCalls(b, now);
    if (b->open == 0) break;

    // When to look again: the next deadline, and the moment a running call turns slow where that may
    // bring in another job.
    const bool unstarted = b->next < b->entries.size();
    const bool canGrow = unstarted && b->jobs < shared_->workers;
    const CallsUnderWay calls = SurveyCalls(*b, now, timeout, canGrow);
    auto wakeAt = calls.wakeAt;
    if (unstarted && calls.running < b->jobs) {
      // A job has not begun yet (its thread is still being scheduled). One that does not begin within the
      // mount timeout (every statfs thread held by a dead mount) leaves the mounts it would have taken,
      // reported as timed out but not marked, as no call was made on them.
      if (now >= b->handed_over + timeout) {
        GiveUpUnstarted(*b);
        continue;
      }
      wakeAt = std::min({wakeAt, now + kSlowCall, b->handed_over + timeout});
    } else if (canGrow && calls.slow == b->jobs) {
      // At first, after the gather gave up on its job, or when every job is held up by a slow call.
      ++b->jobs;
      b->handed_over = now;
      lock.unlock();
      shared_->threads.Run([sh = shared_, b] { RunJob(sh, b); });
      lock.lock();
      continue;
    }
    b->cv.wait_until(lock, wakeAt, [&] { return b->wakes != seen; });
    seen = b->wakes;
  }
}

void filesystemCollector::SkipStuckMounts(Batch& b) const {
  // A stuck mount costs no call until its stuck call has returned.
  for (auto& e : b.entries) {
    if (shared_->stuck.contains(e.mount.labels.mountPoint)) {
      Debug(*logger_, "Mount point is in an unresponsive state", {{"mountpoint", e.mount.labels.mountPoint}});
      e.state = Batch::Entry::kDone;
      e.stuck = true;
    } else {
      ++b.open;
    }
  }
}

void filesystemCollector::MarkOverdueCalls(const std::shared_ptr<Batch>& b, Clock::time_point now) const {
  for (auto& e : b->entries) {
    if (e.state == Batch::Entry::kJoined && e.call->done) {
      // The answer is kept here and the other gather's batch let go: two gathers that joined each other's
      // calls would otherwise hold each other for ever.
      e.own.result = e.call->result;
      e.own.done = true;
      e.LetGo();
      e.state = Batch::Entry::kDone;
      --b->open;
      continue;
    }
    if (e.state != Batch::Entry::kRunning && e.state != Batch::Entry::kJoined) continue;
    if (now < e.call->started + shared_->mountTimeout) continue;
    // Marked under the lock the returning call takes, so a call that has returned is never marked.
    if (shared_->stuck.insert(e.mount.labels.mountPoint).second)
      Debug(*logger_, "Mount point timed out, it is being labeled as stuck and will not be monitored",
            {{"mountpoint", e.mount.labels.mountPoint}});
    if (e.state == Batch::Entry::kRunning) {
      e.abandoned = true;
      --b->jobs;
    } else {
      std::erase(e.call->joined, b);
      e.LetGo();
    }
    e.state = Batch::Entry::kDone;
    e.stuck = true;
    --b->open;
  }
}

filesystemCollector::CallsUnderWay filesystemCollector::SurveyCalls(const Batch& b, Clock::time_point now,
                                                                    std::chrono::nanoseconds timeout,
                                                                    bool canGrow) {
  CallsUnderWay calls;
  for (const auto& e : b.entries) {
    if (e.state != Batch::Entry::kRunning && e.state != Batch::Entry::kJoined) continue;
    calls.wakeAt = std::min(calls.wakeAt, e.call->started + timeout);
    if (e.state != Batch::Entry::kRunning) continue;
    ++calls.running;
    if (now >= e.call->started + kSlowCall) {
      ++calls.slow;
    } else if (canGrow) {
      calls.wakeAt = std::min(calls.wakeAt, e.call->started + kSlowCall);
    }
  }
  return calls;
}

void filesystemCollector::GiveUpUnstarted(Batch& b) {
  for (; b.next < b.entries.size(); ++b.next) {
    auto& e = b.entries[b.next];
    if (e.state == Batch::Entry::kDone) continue;
    e.state = Batch::Entry::kDone;
    e.stuck = true;
    --b.open;
  }
}

namespace {

// A sample whose label values are valid UTF-8 already (the table's are, and the error text is made so).
void SendValid(prom::MetricChannel& ch, const typedDesc& d, double value, const prom::LabelValues& labels) {
  prom::Metric m;
  m.desc = d.desc;
  m.type = d.valueType;
  m.value = value;
  m.label_values = labels;
  ch.Send(std::move(m));
}

}  // namespace

Status filesystemCollector::Update(prom::MetricChannel& ch) {
  auto gathered = Gather();
  if (!gathered) return std::unexpected(gathered.error());
  const Batch& b = **gathered;
  // The device_error label of each entry: empty, the statfs error text, or the time-out text.
  auto errorOf = [](const Batch::Entry& e) -> std::string_view {
    if (e.stuck) return kTimeoutText;
    const auto& r = e.call->result;
    return r ? std::string_view() : std::string_view(r.error().message());
  };
  // One series per label set: where mounts of one mount point share the label values of a family (a
  // repeated line, mounts stacked with other options), the last one in the table, the one on top, sends it.
  const auto& nextAtPoint = b.table->nextAtPoint;
  auto coveredLater = [&](size_t i, auto&& same) {
    for (size_t j = nextAtPoint[i]; j != Table::kNone; j = nextAtPoint[j])
      if (same(b.entries[j])) return true;
    return false;
  };
  for (size_t i = 0; i < b.entries.size(); ++i) {
    const auto& e = b.entries[i];
    const std::string_view error = errorOf(e);
    const auto& l = e.mount.sent();
    const bool ok = !e.stuck && e.call->result.has_value();
    const bool infoLater = ok && coveredLater(i, [&](const Batch::Entry& o) {
                             const auto& ol = o.mount.sent();
                             return !o.stuck && o.call->result.has_value() && ol.device == l.device &&
                                    ol.major == l.major && ol.minor == l.minor;
                           });
    if (ok && !infoLater) SendValid(ch, mountInfoDesc_, 1, {l.device, l.major, l.minor, l.mountPoint});
    if (coveredLater(i, [&](const Batch::Entry& o) {
          const auto& ol = o.mount.sent();
          return ol.device == l.device && ol.fsType == l.fsType && errorOf(o) == error;
        }))
      continue;
    std::string repairedError;  // the error text where it is not valid UTF-8 (rare)
    if (!IsValidUtf8(error)) repairedError = RepairUtf8(error);
    const prom::LabelValues labels{l.device, l.mountPoint, l.fsType,
                                   repairedError.empty() ? error : std::string_view(repairedError)};
    if (e.stuck || !e.call->result) {
      SendValid(ch, deviceErrorDesc_, 1, labels);
      SendValid(ch, roDesc_, e.stuck ? 0 : e.mount.ro, labels);
      continue;
    }
    const StatfsValues& v = *e.call->result;
    const double bsize = static_cast<double>(v.bsize);
    SendValid(ch, deviceErrorDesc_, 0, labels);
    SendValid(ch, roDesc_, e.mount.ro, labels);
    SendValid(ch, sizeDesc_, static_cast<double>(v.blocks) * bsize, labels);
    SendValid(ch, freeDesc_, static_cast<double>(v.bfree) * bsize, labels);
    SendValid(ch, availDesc_, static_cast<double>(v.bavail) * bsize, labels);
    SendValid(ch, filesDesc_, static_cast<double>(v.files), labels);
    SendValid(ch, filesFreeDesc_, static_cast<double>(v.ffree), labels);
    SendValid(ch, purgeableDesc_, 0, labels);
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewFilesystemCollectorWith(const CollectorEnv& env,
                                                              FilesystemOptions opts) {
  auto mp = newMountPointsFilter(opts.mountPoints, *env.logger);
  if (!mp) return Fail(mp.error().Wrap("unable to parse mount points filter flags"));
  auto ft = newFSTypeFilter(opts.fsTypes, *env.logger);
  if (!ft) return Fail(ft.error().Wrap("unable to parse fs types filter flags"));
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  return std::make_shared<filesystemCollector>(std::move(*proc), std::move(*mp), std::move(*ft),
                                               std::move(opts), env.logger);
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
      s.AddText("collector.filesystem.ignored-fs-types", "",
                "DEPRECATED: Use collector.filesystem.fs-types-exclude"),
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
