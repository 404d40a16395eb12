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

class TaskGroup {
 public:
  // Enough for every long task a device runs at once (transfers, installs, queries); beyond it tasks wait.
  static constexpr size_t kDefaultWidth = 32;

  explicit TaskGroup(std::function<void(const std::string&)> on_error = {}, size_t width = kDefaultWidth,
                     std::string name = "tasks", std::function<void()> on_idle = {})
      : on_error_(std::move(on_error)),
        on_idle_(std::move(on_idle)),
        executor_(width, std::move(name), {}, exec::Executor::Start::kOnDemand) {}
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  [[nodiscard]] size_t width() const { return executor_.width(); }

  void Start(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++unfinished_;
      ++running_;
    }
    const bool queued = executor_.Submit([this, fn = std::move(fn)]() mutable {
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
      (void)Ended();
      Finished();
    }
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
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t unfinished_ = 0;  // guarded by mu_
  size_t running_ = 0;  // started and not yet at their end (unfinished_ less those past it); guarded by mu_
  exec::Executor executor_;  // last: shut down (its workers joined) first on destruction
};

}  // namespace zavo::agent
