// The filesystem collector: size, free space and file-node counts of every mounted file system that the
// mount-point and type filters keep, with read-only and error flags and a mount information sample.
//
// The mount table comes from the host's mountinfo (process 1, else the agent's own). statfs runs on
// worker threads (statfs.h), never on the gathering thread: one job per gather calls it on the mounts one
// after another, and more jobs join while calls are slow, up to stat-workers at a time. Each call has a
// time-out: a mount whose call outlives it is marked stuck and reported as "mountpoint timeout" without
// another call until the stuck call returns and clears the mark. At most one call per mount point is ever in
// flight, also across overlapping gathers, so a dead mount holds one thread, never one per gather.
//
// Built once per process. Across gathers it keeps the stuck-mount set, under one lock, and the last mount
// table it read with the filters' verdicts on it, which serves every gather while mountinfo reads the same.
// Update may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/storage/kit.h"
#include "metrics/internal/collector/storage/statfs.h"

namespace zavo::collector::storage {

inline constexpr std::string_view kMountPointsDefaultExclude =
    "^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)";
inline constexpr std::string_view kFSTypesDefaultExclude =
    "^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|fusectl|hugetlbfs|iso9660|mqueue|"
    "nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|sysfs|tracefs)$";

// Statfs threads of one collector at most: one per job. Jobs are bounded by the workers of the gathers
// running at once plus one per stuck mount; this only caps a pathological machine. A gather whose job
// finds no thread within the mount timeout reports the mounts left as timed out, without marking them.
inline constexpr size_t kMaxStatfsThreads = 256;

// One mount of the mount table.
struct filesystemLabels {
  std::string device;  // the mount source
  std::string mountPoint;
  std::string fsType;
  std::string options;      // per-mount options
  std::string deviceError;  // empty, the statfs error text, or "mountpoint timeout"
  std::string major;
  std::string minor;
  friend bool operator==(const filesystemLabels&, const filesystemLabels&) = default;
  friend auto operator<=>(const filesystemLabels&, const filesystemLabels&) = default;
};

// One line of mountinfo: the mount and its super options (the last field).
struct MountinfoEntry {
  filesystemLabels labels;
  std::string superOptions;
};
// Parses mountinfo text with the rules of parseFilesystemLabels.
[[nodiscard]] Result<std::vector<MountinfoEntry>> parseMountinfo(std::string_view text,
                                                                 std::string_view rootfs = "/");

// Parses mountinfo text. A line of fewer than 10 fields, without major:minor in its third field or without
// the "-" separator followed by type and source fails the whole text with
// "malformed mount point information: <line quoted>". Mount points lose `rootfs` from their front.
[[nodiscard]] Result<std::vector<filesystemLabels>> parseFilesystemLabels(std::string_view text,
                                                                          std::string_view rootfs = "/");
// The host's mount table: <proc>/1/mountinfo, or <proc>/self/mountinfo when that does not exist.
[[nodiscard]] Result<std::vector<filesystemLabels>> mountPointDetails(const RootReader& proc,
                                                                      std::string_view rootfs,
                                                                      log::Logger& logger);

// One exclude/include filter pair with its deprecated alias.
struct FilterOptions {
  FilterOptions(std::string exc = "", bool set = false, std::string inc = "", std::string dep = "")
      : exclude(std::move(exc)), excludeSet(set), include(std::move(inc)), deprecated(std::move(dep)) {}
  std::string exclude;
  bool excludeSet;  // given explicitly rather than left at its default
  std::string include;
  std::string deprecated;  // deprecated alias of exclude
};

struct FilesystemOptions {
  FilterOptions mountPoints{std::string(kMountPointsDefaultExclude)};
  FilterOptions fsTypes{std::string(kFSTypesDefaultExclude)};
  std::chrono::nanoseconds mountTimeout = std::chrono::seconds(5);
  int64_t statWorkers = 4;
  std::string rootfs = "/";
  std::shared_ptr<Statfser> statfs;  // null: the real system call
  size_t maxStatfsThreads = kMaxStatfsThreads;
};

[[nodiscard]] Result<deviceFilter> newMountPointsFilter(const FilterOptions& opts, log::Logger& logger);
[[nodiscard]] Result<deviceFilter> newFSTypeFilter(const FilterOptions& opts, log::Logger& logger);

class filesystemCollector final : public Collector {
 public:
  filesystemCollector(RootReader proc, deviceFilter mountPointFilter, deviceFilter fsTypeFilter,
                      FilesystemOptions opts, LoggerPtr logger);
  ~filesystemCollector() override;

  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;
  // Mount points marked stuck now, sorted.
  [[nodiscard]] std::vector<std::string> StuckMountPoints() const;

 private:
  struct Shared;
  struct Call;
  struct Table;
  struct Batch;
  // One job on a statfs thread: takes the batch's mounts one after another until none is left or the
  // gather gives up on its call.
  static void RunJob(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Batch>& batch);

  // The steps of a gather: the kept mounts of the mount table as it reads now (the last gather's when the
  // text is the same), as one gather's batch; the statfs calls on them, handed to jobs and waited for until
  // each mount has its answer or is stuck. Update then sends the statistics of each.
  [[nodiscard]] Result<std::shared_ptr<Batch>> Gather() const;
  [[nodiscard]] Result<std::shared_ptr<const Table>> CurrentTable() const;
  // The table of a text, with what the last table (may be null) made of the lines it had too.
  [[nodiscard]] Result<std::shared_ptr<const Table>> MakeTable(std::string text, const Table* last) const;
  [[nodiscard]] std::shared_ptr<Batch> KeptMounts(std::shared_ptr<const Table> table) const;
  void WaitForCalls(const std::shared_ptr<Batch>& batch) const;

  // The steps of WaitForCalls, with Shared::mu held:
  // - SkipStuckMounts: mounts already stuck get no call;
  // - MarkOverdueCalls: takes the answers of other gathers' calls, and marks the mounts of calls past the
  //   mount timeout stuck;
  // - SurveyCalls: the batch's calls running now, how many of them are slow, and when the next one turns
  //   overdue (or slow, where another job may come);
  // - GiveUpUnstarted: reports the mounts that no job has begun as timed out.
  struct CallsUnderWay {
    std::chrono::steady_clock::time_point wakeAt = std::chrono::steady_clock::time_point::max();
    size_t running = 0;
    size_t slow = 0;
  };
  void SkipStuckMounts(Batch& batch) const;
  void MarkOverdueCalls(const std::shared_ptr<Batch>& batch, std::chrono::steady_clock::time_point now) const;
  [[nodiscard]] static CallsUnderWay SurveyCalls(const Batch& batch,
                                                 std::chrono::steady_clock::time_point now,
                                                 std::chrono::nanoseconds timeout, bool canGrow);
  static void GiveUpUnstarted(Batch& batch);

  const RootReader proc_;
  const deviceFilter mountPointFilter_;
  const deviceFilter fsTypeFilter_;
  const FilesystemOptions opts_;
  const LoggerPtr logger_;
  const std::shared_ptr<Shared> shared_;
  const typedDesc sizeDesc_, freeDesc_, availDesc_, filesDesc_, filesFreeDesc_, purgeableDesc_, roDesc_,
      deviceErrorDesc_, mountInfoDesc_;

  mutable std::mutex tableMu_;
  mutable std::shared_ptr<const Table> table_;  // guarded by tableMu_: the last table made
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewFilesystemCollectorWith(const CollectorEnv& env,
                                                                            FilesystemOptions opts);
// Reads collector.filesystem.* and path.rootfs.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewFilesystemCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
