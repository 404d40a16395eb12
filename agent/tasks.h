// A set of owned tasks on a bounded executor: Start hands a function to the group's workers; JoinAll
// waits for all of them. The agents handle every Ditto message on a task of its own, and no task may
// outlive the feature object it uses, so the feature owns a TaskGroup and joins it before it goes away.
//
// Width. Up to width() tasks run at once, each on a worker of the group; workers start only as tasks need
// them and then stay, so an agent that handles one message at a time keeps one thread, and a flood of
// messages costs queue entries beyond the width, not threads. The width is generous (kDefaultWidth) so
// that in normal operation every task starts at once, as a slow one (an install, a transfer, a query that
// samples for seconds) must not hold the next request back. Work that must never wait behind the group's
// long tasks, such as the cancel of a transfer, goes to a group of its own (a lane), never to the group
// whose tasks it ends.
//
// Idle. When given, on_idle runs on the worker of a task that ends with no other task left running or
// waiting, after what the task held is released: the point at which the group's work has ended for now.
// It counts as part of that task, so JoinAll waits for it; a task started meanwhile runs beside it.
//
// Bound. The tasks waiting for a worker (offered while all width() workers were taken) are bounded by
// count and by the bytes their callers say each holds (a message's payload): TryStart refuses a task
// that would take the waiting ones past either bound, so a flood of requests costs at most that much
// memory; the caller logs what it drops. A task is never refused while none waits, whatever its size,
// nor while a worker is free for it: a large request on its way to a free worker holds no room from
// the next one. Start is not bounded (the group's own work). Tasks for work that is not the group's own
// (TryStart with own false: another feature's message, which the agent only looks at and ignores) wait
// under a bound of their own of the same size, so however many of them wait, they take no room from
// the group's own tasks, nor these from them.
// Workers started for a burst end once they have had no work for kWorkerIdleEnd.
//
// Thread-safe. Exceptions escaping a task (or on_idle) are caught at its top frame and reported to the
// error callback. A task must not call JoinAll of its own group (it would wait for itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/exec/executor.h"

namespace zavo::agent {

// What may wait for a worker of a TaskGroup (see Bound above).
struct TaskBound {
  size_t tasks = 256;
  size_t bytes = 4 * 1024 * 1024;
};

class TaskGroup {
 public:
  // Enough for every long task a device runs at once (transfers, installs, queries); beyond it tasks wait.
  static constexpr size_t kDefaultWidth = 32;
  using Bound = TaskBound;
  // How long a worker started for a burst stays without work before it ends; its stack goes back to
  // the system then.
  static constexpr std::chrono::seconds kWorkerIdleEnd{10};

  explicit TaskGroup(std::function<void(const std::string&)> on_error = {}, size_t width = kDefaultWidth,
                     std::string name = "tasks", std::function<void()> on_idle = {}, Bound bound = {})
      : on_error_(std::move(on_error)),
        on_idle_(std::move(on_idle)),
        bound_(bound),
        executor_(width, std::move(name), {}, exec::Executor::Start::kOnDemand, kWorkerIdleEnd) {}
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  [[nodiscard]] size_t width() const { return executor_.width(); }
  [[nodiscard]] const Bound& bound() const { return bound_; }

  void Start(std::function<void()> fn) { (void)Queue(std::move(fn), 0, kUnbounded); }
  // As Start, unless the tasks of its kind (own or not, see Bound above) waiting for a worker would then
  // pass the bound (in number, or in bytes with this task's `bytes`): false then, and fn is dropped unrun.
  [[nodiscard]] bool TryStart(std::function<void()> fn, size_t bytes, bool own = true) {
    return Queue(std::move(fn), bytes, own ? kOwn : kOther);
  }

  // Tasks of the kind waiting for a worker (all of them were taken when the task came), and the bytes
  // their callers gave for them.
  [[nodiscard]] size_t waiting(bool own = true) const {
    std::lock_guard lock(mu_);
    return waiting_[own ? kOwn : kOther];
  }
  [[nodiscard]] size_t waiting_bytes(bool own = true) const {
    std::lock_guard lock(mu_);
    return waiting_bytes_[own ? kOwn : kOther];
  }

  // Waits for every task started so far (and for tasks they start meanwhile), including the release of
  // what each task's function holds.
  void JoinAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return unfinished_ == 0; });
  }
  // As JoinAll, waiting at most the time-out; true when every task finished.
  [[nodiscard]] bool JoinAllFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return unfinished_ == 0; });
  }

  // Tasks started and not yet finished (running or waiting for a worker).
  [[nodiscard]] size_t size() const {
    std::lock_guard lock(mu_);
    return unfinished_;
  }

 private:
  // The kinds of bounded tasks, and Start's, which is not bounded.
  enum Kind : size_t { kOwn = 0, kOther = 1, kUnbounded = 2 };

  // Start and TryStart; false only when bounded and refused.
  bool Queue(std::function<void()> fn, size_t bytes, Kind kind) {
    size_t counted = 0;  // the bytes this task counts among the waiting ones, once it waits at all
    bool waits = false;
    // Start's tasks count among the own ones while they wait.
    const size_t k = kind == kOther ? kOther : kOwn;
    {
      std::lock_guard lock(mu_);
      // Tasks not yet at their end hold at most that many workers: below the width one is free for this.
      waits = running_ >= executor_.width();
      if (kind != kUnbounded && waits && waiting_[k] > 0 &&
          (waiting_[k] >= bound_.tasks || waiting_bytes_[k] + bytes > bound_.bytes))
        return false;
      ++unfinished_;
      ++running_;
      if (waits) {
        ++waiting_[k];
        waiting_bytes_[k] += bytes;
        counted = bytes;
      }
    }
    const bool queued = executor_.Submit([this, waits, k, counted, fn = std::move(fn)]() mutable {
      Began(waits, k, counted);
      RunCatching(fn, on_error_);
      // What the task holds (an upload whose last reference removes its file, a session) goes before
      // the task counts as finished, so after JoinAll nothing of it is left, and before on_idle.
      fn = nullptr;
      if (Ended() && on_idle_) RunCatching(on_idle_, on_error_);
      Finished();
    });
    // The executor stops taking tasks only in the destructor, after the last JoinAll; before that only a
    // system out of threads refuses one.
    if (!queued) {
      if (on_error_) on_error_("task not started: no thread for it");
      Began(waits, k, counted);
      (void)Ended();
      Finished();
    }
    return true;
  }
  void Began(bool waited, size_t kind, size_t bytes) {
    if (!waited) return;
    std::lock_guard lock(mu_);
    --waiting_[kind];
    waiting_bytes_[kind] -= bytes;
  }
  // Counts the calling task out of the running ones; true for the one that leaves none. Apart from
  // Finished, so that of tasks ending at the same moment exactly one sees the group idle.
  bool Ended() {
    std::lock_guard lock(mu_);
    return --running_ == 0;
  }
  void Finished() {
    // Notified under the lock: a JoinAll that sees zero may destroy the group right after.
    std::lock_guard lock(mu_);
    if (--unfinished_ == 0) cv_.notify_all();
  }

  const std::function<void(const std::string&)> on_error_;
  const std::function<void()> on_idle_;
  const Bound bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t unfinished_ = 0;  // guarded by mu_
  size_t running_ = 0;  // started and not yet at their end (unfinished_ less those past it); guarded by mu_
  // Per kind (kOwn, kOther): queued while every worker was taken, not yet on one; guarded by mu_.
  size_t waiting_[2] = {0, 0};
  size_t waiting_bytes_[2] = {0, 0};  // guarded by mu_
  exec::Executor executor_;           // last: shut down (its workers joined) first on destruction
};

}  // namespace zavo::agent
