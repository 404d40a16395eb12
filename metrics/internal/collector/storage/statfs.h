// File-system statistics (statfs) for the storage collectors, and the worker threads their blocking
// calls run on.
//
// A statfs call on a dead network share or a hung device can block in the kernel for minutes or for ever,
// so callers never make it on a gather's own thread: BlockingWorkers runs it on a thread of its own and the
// caller waits only as long as it chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"

namespace zavo::collector::storage {

struct StatfsValues {
  uint64_t blocks = 0;  // total data blocks
  uint64_t bfree = 0;   // free blocks
  uint64_t bavail = 0;  // free blocks available to unprivileged users
  uint64_t files = 0;   // total file nodes
  uint64_t ffree = 0;   // free file nodes
  int64_t bsize = 0;    // block size (not the fragment size)
};

// The seam: tests substitute a fake that returns chosen values, fails or blocks. Thread-safe.
class Statfser {
 public:
  virtual ~Statfser() = default;
  // A failure carries the system's error text alone ("Permission denied"), which the file-system
  // collector shows as a label.
  [[nodiscard]] virtual Result<StatfsValues> Statfs(const std::string& path) = 0;
};

// The statfs system call.
[[nodiscard]] std::shared_ptr<Statfser> RealStatfser();

// Runs jobs that may block for ever, each on a thread of its own: an idle thread takes a job, or a new
// thread starts when none is idle, up to max_threads (further jobs wait in order). Threads beyond keep_idle
// end when they find no work.
//
// Destruction does not wait for jobs still running: a thread blocked in the kernel cannot be joined
// without hanging the caller. Such a thread finishes its job later and ends; the job must therefore own
// (by shared_ptr) everything it touches. Idle threads are ended and waited for. Thread-safe.
class BlockingWorkers {
 public:
  BlockingWorkers(size_t keep_idle, size_t max_threads);
  ~BlockingWorkers();
  BlockingWorkers(const BlockingWorkers&) = delete;
  BlockingWorkers& operator=(const BlockingWorkers&) = delete;

  void Run(std::function<void()> job);
  // Threads alive now (for tests of the thread bound).
  [[nodiscard]] size_t Threads() const;

 private:
  struct State;
  static void Loop(const std::shared_ptr<State>& state);
  const std::shared_ptr<State> state_;
};

}  // namespace zavo::collector::storage
