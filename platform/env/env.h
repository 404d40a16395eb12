// The one seam between the suite's programs and the operating system: files, directories, file-system
// statistics, the clock, sleeping and running programs.
//
// Code that reads fixed paths (/proc, /sys, /etc, /var) or asks the time takes an Env, so tests run it on a
// fixture tree (NewRootedEnv maps every absolute path below a temporary directory), make a single path fail
// with any errno (platform/env/faulty_env.h; file modes cannot do that for root), and run stand-in programs
// (process::ConfinedRunner). The defaults are the real things and cost nothing: DefaultEnv().
//
// Errors carry the errno and name the operation and the path as the caller gave it
// ("open /proc/stat: No such file or directory"), also in a rooted Env.
//
// Thread-safety: every implementation here is thread-safe; an Env is shared by everything a program runs.
// Lifetime: an Env is held by shared_ptr; whoever keeps a reference to it keeps it alive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/command.h"

namespace zavo {

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from Lstat
  mode_t mode = 0;
  uint64_t size = 0;
};

struct FsStats {
  int64_t type = 0;        // f_type magic
  bool read_only = false;  // mounted read-only (ST_RDONLY in f_flags)
};

// The refusal of ReadRegularFile for a path that is not a regular file; the error is
// "open <path>: not a regular file" and Is(ErrNotRegularFile) holds.
inline const ErrorSentinel ErrNotRegularFile{"not a regular file"};
// The refusal of ReadRegularFile for a file larger than its limit:
// "read <path> (limit <n> bytes): file too large", Is(ErrFileTooLarge) holds.
inline const ErrorSentinel ErrFileTooLarge{"file too large"};

// A directory held open while files in it are read: a read looks up only the name within it, not the
// whole path again (a collector reading twenty attributes of each network device pays for one path).
// Errors name the file as the directory's path and the name joined, as Env::ReadFile would name it
// ("open /sys/class/net/eth0/mtu: No such file or directory").
// Thread-safe as its Env; must not outlive the Env that opened it.
class Dir {
 public:
  virtual ~Dir() = default;
  // As Env::ReadFile of the directory's path joined with name (a plain file name).
  [[nodiscard]] virtual Result<std::string> ReadFile(std::string_view name, size_t max_bytes = kNoLimit) = 0;
};

class Env;
// A Dir that reads through env.ReadFile by full path, for directories that cannot be held open.
[[nodiscard]] std::unique_ptr<Dir> NewPathDir(Env& env, std::string path);

class Env {
 public:
  virtual ~Env() = default;

  // ---- files and directories ----
  // The file's contents, or at most its first max_bytes bytes (silently cut there). Works for /proc and
  // /sys files whose size reads as 0. Opens whatever the path names.
  [[nodiscard]] virtual Result<std::string> ReadFile(const std::string& path,
                                                     size_t max_bytes = kNoLimit) = 0;
  // For files from outside (settings, identity files): opens the path only when it names a regular file
  // (following symbolic links; a FIFO or device is never opened for reading) and fails with
  // ErrFileTooLarge when it holds more than max_bytes.
  [[nodiscard]] virtual Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) = 0;
  // The names in a directory ("." and ".." left out), sorted.
  [[nodiscard]] virtual Result<std::vector<std::string>> ReadDir(const std::string& path) = 0;
  // Follows symbolic links.
  [[nodiscard]] virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Does not follow a final symbolic link.
  [[nodiscard]] virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // The type and mount state of the file system holding path (statfs). Can block on a network or a
  // stale mount: callers on a shared worker keep it off the quick path.
  [[nodiscard]] virtual Result<FsStats> StatFs(const std::string& path) = 0;
  // Removes the name of a file (never a directory); a final symbolic link is removed itself, not
  // what it leads to. Fails with "remove <path>: <reason>".
  [[nodiscard]] virtual Status Unlink(const std::string& path) = 0;

  // For files and directories that are absent on many machines and probed on every gather (thermal
  // throttle counters, cpufreq directories): nullopt when the path does not exist (ENOENT, ENOTDIR),
  // without building an error; any other failure as ReadFile or Stat. The defaults go through ReadFile
  // and Stat, so an Env that overrides those (a fixture, injected faults) is honoured; the real Env
  // answers an absent path without an error text. EnvWrapper keeps the defaults for the same reason.
  [[nodiscard]] virtual Result<std::optional<std::string>> ReadFileIfExists(const std::string& path,
                                                                            size_t max_bytes = kNoLimit);
  [[nodiscard]] virtual Result<std::optional<FileInfo>> StatIfExists(const std::string& path);

  // The directory at path held open for reading the files in it (Dir above). Fails exactly as Stat of the
  // path fails; a path that is there but cannot be held open (not a directory) gives a Dir whose reads go by
  // full path and fail as ReadFile does. The default is NewPathDir after Stat, so an Env that overrides
  // ReadFile (a fixture, injected faults) is honoured; EnvWrapper keeps the default for that reason.
  [[nodiscard]] virtual Result<std::unique_ptr<Dir>> OpenDir(const std::string& path);

  // The file-system type magic alone (statfs f_type).
  [[nodiscard]] Result<int64_t> FsType(const std::string& path);
  // True when path names an existing file that is not a directory (the "settings file exists" rule).
  [[nodiscard]] bool FileExists(const std::string& path);

  // ---- time ----
  [[nodiscard]] virtual std::chrono::system_clock::time_point Now() {
    return std::chrono::system_clock::now();
  }
  [[nodiscard]] virtual std::chrono::steady_clock::time_point SteadyNow() {
    return std::chrono::steady_clock::now();
  }
  virtual void SleepFor(std::chrono::nanoseconds d);
  // Sleeps for d unless a stop is requested before or meanwhile: true when the whole time passed,
  // false as soon as stop is requested (at once when it already was). A token without a stop state
  // (std::stop_token{}) sleeps the whole time.
  [[nodiscard]] virtual bool SleepUnlessStopped(std::chrono::nanoseconds d, std::stop_token stop);

  // ---- programs ----
  // The runner every external program goes through (process::DefaultRunner() in the real Env).
  [[nodiscard]] virtual process::CommandRunner& Runner() = 0;
};

// The machine itself: real files, clock and process::DefaultRunner(). One per process.
[[nodiscard]] std::shared_ptr<Env> DefaultEnv();

// The machine's files below `root`: the path "/proc/stat" is read from root + "/proc/stat"; errors and
// results name the path as asked ("/proc/stat"). Clock and sleep are the real ones. Programs run through
// `runner` (the default runner when null). For fixture trees.
[[nodiscard]] std::shared_ptr<Env> NewRootedEnv(std::string root,
                                                std::shared_ptr<process::CommandRunner> runner = nullptr);

// Forwards everything to a base Env. Derive from it to override only what a test needs.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(std::shared_ptr<Env> base) : base_(std::move(base)) {}
  [[nodiscard]] Env& base() const { return *base_; }

  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) override {
    return base_->ReadFile(path, max_bytes);
  }
  Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) override {
    return base_->ReadRegularFile(path, max_bytes);
  }
  Result<std::vector<std::string>> ReadDir(const std::string& path) override { return base_->ReadDir(path); }
  Result<FileInfo> Stat(const std::string& path) override { return base_->Stat(path); }
  Result<FileInfo> Lstat(const std::string& path) override { return base_->Lstat(path); }
  Result<std::string> ReadLink(const std::string& path) override { return base_->ReadLink(path); }
  Result<FsStats> StatFs(const std::string& path) override { return base_->StatFs(path); }
  Status Unlink(const std::string& path) override { return base_->Unlink(path); }
  std::chrono::system_clock::time_point Now() override { return base_->Now(); }
  std::chrono::steady_clock::time_point SteadyNow() override { return base_->SteadyNow(); }
  void SleepFor(std::chrono::nanoseconds d) override { base_->SleepFor(d); }
  bool SleepUnlessStopped(std::chrono::nanoseconds d, std::stop_token stop) override {
    return base_->SleepUnlessStopped(d, std::move(stop));
  }
  process::CommandRunner& Runner() override { return base_->Runner(); }

 private:
  const std::shared_ptr<Env> base_;
};

// Paths matching a shell pattern ("*", "?", "[...]" within one path segment), in lexical order; an absent
// directory on the way gives no matches. Fails only on a malformed pattern ("syntax error in pattern").
[[nodiscard]] Result<std::vector<std::string>> Glob(Env& env, const std::string& pattern);

}  // namespace zavo
