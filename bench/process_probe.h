// What the benchmarks read of a process under measurement (/proc/<pid>/...) and of the messages it
// moves: memory and CPU figures, medians, and arrival stamps of MQTT messages; and how a benchmark gives up.
#pragma once

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/mqtt/connection.h"

namespace zavo::bench {

// Ends the benchmark with "<program>: <what>" on stderr and status 1.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

using Clock = std::chrono::steady_clock;

// The sample at the given quantile (0.5: the median), in microseconds.
inline double QuantileMicros(std::vector<Clock::duration> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t at = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
  return std::chrono::duration<double, std::micro>(samples[at]).count();
}

inline double MedianMicros(std::vector<Clock::duration> samples) {
  return QuantileMicros(std::move(samples), 0.5);
}

// The median of the figures (the mean of the middle two for an even count); 0 for none.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A "Key:  123 kB" (or plain count) line of a /proc file of the process: "status" for VmRSS, VmHWM,
// RssAnon and Threads, "smaps_rollup" for Pss and Private_Clean/Private_Dirty. 0 when absent.
inline long ProcValue(int pid, std::string_view file, std::string_view key) {
  auto text = ReadFile(fmt::format("/proc/{}/{}", pid, file));
  if (!text) return 0;
  for (auto line : Split(*text, '\n')) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      auto f = Fields(line.substr(key.size() + 1));
      return f.empty() ? 0 : static_cast<long>(ParseInt(f[0]).value_or(0));
    }
  }
  return 0;
}

// The memory of a process, in kB, from one read of smaps_rollup: resident (RSS), proportional (PSS: shared
// pages divided among their sharers), private (USS = Private_Clean + Private_Dirty: what ending the
// process would give back) and of that the pages it wrote (Private_Dirty: its own whatever else runs;
// the clean ones turn shared as soon as another process maps the same file pages). Every figure is 0 when
// the file cannot be read.
struct Memory {
  long rss_kb = 0, pss_kb = 0, uss_kb = 0, dirty_kb = 0;
};
inline Memory ReadMemory(int pid) {
  Memory m;
  auto text = ReadFile(fmt::format("/proc/{}/smaps_rollup", pid));
  if (!text) return m;
  for (auto line : Split(*text, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    auto f = Fields(line.substr(colon + 1));
    const long v = f.empty() ? 0 : static_cast<long>(ParseInt(f[0]).value_or(0));
    if (key == "Rss") m.rss_kb = v;
    if (key == "Pss") m.pss_kb = v;
    if (key == "Private_Clean" || key == "Private_Dirty") m.uss_kb += v;
    if (key == "Private_Dirty") m.dirty_kb = v;
  }
  return m;
}

// Calls `frame(number, mapping)` for every resident page of a process that shows its physical frame (from
// its maps and pagemap; `mapping` is the file or "[name]" the page is mapped from, empty when anonymous);
// calls it for none when the frames are hidden (not root).
template <class F>
void ForEachResidentFrame(int pid, F frame) {
  auto maps = ReadFile(fmt::format("/proc/{}/maps", pid));
  if (!maps) return;
  const UniqueFd fd(open(fmt::format("/proc/{}/pagemap", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> entries;
  for (auto line : Split(*maps, '\n')) {
    const size_t dash = line.find('-'), space = line.find(' ');
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) continue;
    if (line.ends_with("[vsyscall]")) continue;
    const uint64_t from = std::stoull(std::string(line.substr(0, dash)), nullptr, 16);
    const uint64_t to = std::stoull(std::string(line.substr(dash + 1, space - dash - 1)), nullptr, 16);
    const auto fields = Fields(line);  // from-to perms offset dev inode [name]
    const std::string_view mapping = fields.size() > 5 ? fields[5] : std::string_view();
    entries.resize((to - from) / page);
    const ssize_t got = pread(fd.get(), entries.data(), entries.size() * sizeof(uint64_t),
                              static_cast<off_t>(from / page * sizeof(uint64_t)));
    for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(uint64_t)); ++i) {
      const uint64_t e = entries[static_cast<size_t>(i)];
      const uint64_t number = e & ((uint64_t{1} << 55) - 1);
      if ((e >> 63) & 1 && number != 0) frame(number, mapping);  // present in memory, frame shown
    }
  }
}

// The private memory of a process as if this benchmark were not running, in kB: its resident pages that
// no process maps but it and this one (from the frames' map counts in /proc/kpagecount). A benchmark
// that links the libraries of the program it measures maps their code too, and smaps then counts
// those pages as shared. With `shared_with_us`, the pages of that figure that this process maps as well,
// in kB by the file they are mapped from. -1 when the frames or their counts cannot be read (not root).
inline long PrivateBesideUsKb(int pid, std::map<std::string, long>* shared_with_us = nullptr) {
  std::map<uint64_t, std::pair<long, std::string>> mapped;  // frame -> mappings in the process, a file
  ForEachResidentFrame(pid, [&](uint64_t f, std::string_view mapping) {
    auto& [times, file] = mapped[f];
    ++times;
    file = std::string(mapping.substr(mapping.rfind('/') + 1));
  });
  if (mapped.empty()) return -1;
  std::map<uint64_t, long> ours;
  ForEachResidentFrame(static_cast<int>(getpid()), [&](uint64_t f, std::string_view) { ++ours[f]; });
  const UniqueFd fd(open("/proc/kpagecount", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  long pages = 0;
  const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  for (const auto& [frame, mapping] : mapped) {
    const auto& [in_it, file] = mapping;
    uint64_t count = 0;
    if (pread(fd.get(), &count, sizeof count, static_cast<off_t>(frame * sizeof count)) != sizeof count) {
      return -1;
    }
    const auto at = ours.find(frame);
    const long in_us = at == ours.end() ? 0 : at->second;
    if (static_cast<long>(count) > in_it + in_us) continue;
    pages += in_it;
    if (in_us > 0 && shared_with_us) (*shared_with_us)[file] += in_it * page_kb;
  }
  return pages * page_kb;
}

// "N kB, M kB of it mapped by this benchmark as well (most in: a K, b L, ...)", from PrivateBesideUsKb.
inline std::string PrivateBesideUsText(int pid) {
  std::map<std::string, long> shared;
  const long kb = PrivateBesideUsKb(pid, &shared);
  if (kb < 0) return "unknown (frames hidden: not root)";
  std::vector<std::pair<long, std::string>> files;
  long shared_kb = 0;
  for (const auto& [file, n] : shared) {
    files.emplace_back(n, file.empty() ? "anonymous" : file);
    shared_kb += n;
  }
  std::sort(files.rbegin(), files.rend());
  std::string most;
  for (size_t i = 0; i < files.size() && i < 6; ++i) {
    most += fmt::format("{}{} {}", i > 0 ? ", " : "", files[i].second, files[i].first);
  }
  return fmt::format("{} kB, {} kB of it mapped by this benchmark as well (most in: {})", kb, shared_kb,
                     most);
}

// Pages of this process alone (USS), in kB.
inline long PrivateKb(int pid) { return ReadMemory(pid).uss_kb; }

// User and system CPU seconds of this process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD).
inline double RusageSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds.
// The numbers of /proc/<pid>/stat from field `first` (1-based, as proc(5) counts them) on, `count` of
// them; empty when the process is gone.
inline std::vector<int64_t> StatNumbers(int pid, size_t first, size_t count) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return {};
  // Fields after the command name, which is in parentheses and may hold blanks; the first is field 3.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return {};
  auto fields = Fields(std::string_view(*stat).substr(close + 2));
  if (first < 3 || fields.size() < first - 3 + count) return {};
  std::vector<int64_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(ParseInt(fields[first - 3 + i]).value_or(0));
  return out;
}

inline double CpuSeconds(int pid) {
  const auto times = StatNumbers(pid, 14, 2);  // utime, stime
  if (times.empty()) return 0;
  return static_cast<double>(times[0] + times[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Minor page faults of a process so far (all its threads): pages it touched for the first time, such
// as those of memory newly mapped or given back to the system and taken again.
inline int64_t MinorFaults(int pid) {
  const auto faults = StatNumbers(pid, 10, 1);
  return faults.empty() ? 0 : faults[0];
}

// Context switches of every thread of a process so far (voluntary and not), from /proc/<pid>/task. The
// kernel shows no count for threads that have ended, so each thread's last count seen here is kept: a
// thread that ends between two calls adds what it had at the first (what it did after is not seen),
// rather than taking its whole count off the total.
inline long ContextSwitches(int pid) {
  static std::mutex mu;
  static std::map<std::pair<int, long>, long> seen;  // (pid, thread id) -> its last count
  std::error_code ec;
  std::lock_guard lock(mu);
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto id = ParseInt(task.path().filename().string());
    if (!id) continue;
    const std::string file = fmt::format("task/{}/status", *id);
    const long n =
        ProcValue(pid, file, "voluntary_ctxt_switches") + ProcValue(pid, file, "nonvoluntary_ctxt_switches");
    if (n > 0) seen[{pid, static_cast<long>(*id)}] = n;
  }
  long total = 0;
  for (auto it = seen.lower_bound({pid, 0}); it != seen.end() && it->first.first == pid; ++it)
    total += it->second;
  return total;
}

// CPU time of every thread of a process so far, in seconds, from the run time the scheduler keeps per
// thread in nanoseconds (/proc/<pid>/task/<tid>/schedstat), where CpuSeconds counts clock ticks (10 ms):
// fine enough for tens of microseconds a message over a thousand messages. Threads that end are kept
// at their last count seen, as ContextSwitches does.
inline double RunSeconds(int pid) {
  static std::mutex mu;
  static std::map<std::pair<int, long>, int64_t> seen;  // (pid, thread id) -> its last run time, ns
  std::error_code ec;
  std::lock_guard lock(mu);
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto id = ParseInt(task.path().filename().string());
    if (!id) continue;
    auto text = ReadFile(fmt::format("/proc/{}/task/{}/schedstat", pid, *id));
    if (!text) continue;
    const auto fields = Fields(*text);
    const auto ns = fields.empty() ? std::nullopt : ParseInt(fields[0]);
    if (ns && *ns > 0) seen[{pid, static_cast<long>(*id)}] = *ns;
  }
  int64_t total = 0;
  for (auto it = seen.lower_bound({pid, 0}); it != seen.end() && it->first.first == pid; ++it)
    total += it->second;
  return static_cast<double>(total) / 1e9;
}

// Counts the system calls a process makes from now on (every thread it has, and the threads they start
// meanwhile): a counter of the raw_syscalls:sys_enter tracepoint per thread. Needs root and tracefs
// (/sys/kernel/tracing, or under /sys/kernel/debug); without them Count() is -1.
class SystemCalls {
 public:
  explicit SystemCalls(int pid) {
    if (pid <= 0) return;
    const long event = TracepointId();
    if (event < 0) return;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      auto tid = ParseInt(task.path().filename().string());
      if (!tid) continue;
      perf_event_attr attr{};
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.size = sizeof(attr);
      attr.config = static_cast<uint64_t>(event);
      attr.inherit = 1;  // and the threads this one starts from now on
      const long fd =
          syscall(SYS_perf_event_open, &attr, static_cast<pid_t>(*tid), -1, -1, PERF_FLAG_FD_CLOEXEC);
      if (fd >= 0) fds_.emplace_back(static_cast<int>(fd));
    }
  }

  // The calls counted so far; -1 when nothing could be counted.
  [[nodiscard]] long Count() const {
    if (fds_.empty()) return -1;
    long total = 0;
    for (const auto& fd : fds_) {
      uint64_t n = 0;
      if (read(fd.get(), &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n))) total += static_cast<long>(n);
    }
    return total;
  }

 private:
  static long TracepointId() {
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      auto text = ReadFile(fmt::format("{}/events/raw_syscalls/sys_enter/id", dir));
      if (!text) continue;
      if (auto id = ParseInt(TrimSpace(*text))) return static_cast<long>(*id);
    }
    return -1;
  }

  std::vector<UniqueFd> fds_;
};

// Stamps the arrival of every message of one subscription on the receiving connection's delivery
// thread, so a trip is measured from the publish call to the arrival itself: no PUBACK wait on the
// sending side and no scan over the messages received so far.
class Arrivals {
 public:
  mqtt::MessageHandler Handler() {
    return [this](const mqtt::Message&) {
      auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        ++count_;
        last_ = now;
      }
      cv_.notify_all();
    };
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // The arrival time of message number `n` (counted from 1); nullopt after the time-out.
  std::optional<Clock::time_point> WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return count_ >= n; })) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;        // guarded by mu_
  Clock::time_point last_;  // guarded by mu_
};

}  // namespace zavo::bench
