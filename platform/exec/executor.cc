#include "platform/exec/executor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>
#include <system_error>

namespace zavo::exec {

// One RunAll call. Workers that join in claim tasks by index until none is left; a helper that starts after
// the batch has finished claims nothing and never touches `tasks`. The unfinished tasks are counted
// without the lock, so the batch's threads do not queue on it after every task: only the thread that
// finishes the last task takes it, to wake the caller.
struct Executor::Batch {
  std::span<const Task> tasks;
  std::atomic<size_t> next{0};
  std::atomic<size_t> unfinished{0};
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu
};

Executor::Executor(size_t width, std::string name, FailureHandler on_failure, Start start,
                   std::optional<std::chrono::milliseconds> idle_end)
    : width_(std::max<size_t>(width, 1)),
      name_(std::move(name)),
      on_failure_(std::move(on_failure)),
      on_demand_(start == Start::kOnDemand),
      idle_end_(on_demand_ ? idle_end : std::nullopt) {
  std::lock_guard lock(mu_);
  workers_.reserve(on_demand_ ? 0 : width_);
  if (!on_demand_) {
    for (size_t i = 0; i < width_; ++i) StartWorker();
  }
}

Executor::~Executor() { Shutdown(); }

void Executor::StartWorker() {
  // An ended worker has left mu_ for good: joining it here waits only for its thread to finish returning.
  for (auto& w : ended_) w->thread.join();
  ended_.clear();
  auto worker = std::make_unique<Worker>();
  Worker& w = *worker;
  // The thread waits for mu_ (held here) before it looks at its Worker.
  w.thread = std::thread([this, &w] { WorkerLoop(w); });
  workers_.push_back(std::move(worker));
  const std::string thread_name = name_.substr(0, 15);
  ::pthread_setname_np(w.thread.native_handle(), thread_name.c_str());
}

bool Executor::Enqueue(Task&& task) {
  if (stopping_) return false;
  if (!free_.empty()) {
    // The worker free last: its stack is warm, and the ones free longer are left to reach their end.
    Worker* w = free_.back();
    free_.pop_back();
    w->task = std::move(task);
    w->has_task = true;
    w->cv.notify_one();
    return true;
  }
  queue_.push_back(std::move(task));
  // No worker is free: every queued task needs one more, while the width allows.
  if (on_demand_ && workers_.size() < width_) {
    try {
      StartWorker();
    } catch (const std::system_error&) {
      // Out of threads: the task waits for a worker there is, or is refused when there is none.
      if (workers_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

bool Executor::Submit(Task task) {
  std::lock_guard lock(mu_);
  return Enqueue(std::move(task));
}

bool Executor::Submit(Task task, std::function<void(Status)> done) {
  return Submit([this, task = std::move(task), done = std::move(done)] {
    Status st = RunGuarded(task);
    if (done) {
      (void)RunGuarded([&] { done(std::move(st)); });
    }
  });
}

void Executor::HelpWith(Batch& batch, Executor& ex) {
  for (;;) {
    const size_t i = batch.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= batch.tasks.size()) return;
    (void)ex.RunGuarded(batch.tasks[i]);
    if (batch.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(batch.mu);
      batch.finished = true;
      batch.cv.notify_all();
    }
  }
}

void Executor::RunAll(std::span<const Task> tasks) { RunAll(tasks, width_); }

void Executor::RunAll(std::span<const Task> tasks, size_t max_threads) {
  if (tasks.empty()) return;
  auto batch = std::make_shared<Batch>();
  batch->tasks = tasks;
  batch->unfinished.store(tasks.size(), std::memory_order_relaxed);
  const size_t helpers = std::min({width_, std::max<size_t>(max_threads, 1), tasks.size()}) - 1;
  if (helpers > 0) SubmitHelpers(batch, helpers);
  HelpWith(*batch, *this);
  // The last task is mostly this thread's own, and then there is nothing to wait for.
  if (batch->unfinished.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(batch->mu);
  batch->cv.wait(lock, [&] { return batch->finished; });
}

void Executor::SubmitHelpers(const std::shared_ptr<Batch>& batch, size_t helpers) {
  std::lock_guard lock(mu_);
  for (size_t queued = 0; queued < helpers && Enqueue([batch, this] { HelpWith(*batch, *this); });) ++queued;
}

void Executor::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Worker* w : free_) w->cv.notify_one();
  }
  std::call_once(joined_, [this] {
    std::vector<std::unique_ptr<Worker>> workers;
    {
      // No worker starts or ends idle once stopping_ is set.
      std::lock_guard lock(mu_);
      workers.swap(workers_);
      std::move(ended_.begin(), ended_.end(), std::back_inserter(workers));
      ended_.clear();
    }
    for (auto& w : workers) w->thread.join();
  });
}

size_t Executor::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t Executor::workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void Executor::WorkerLoop(Worker& self) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;  // everything queued has run
      } else {
        free_.push_back(&self);
        const auto ready = [&] { return self.has_task || stopping_; };
        bool woken = true;
        if (!idle_end_) {
          self.cv.wait(lock, ready);
        } else {
          woken = self.cv.wait_for(lock, *idle_end_, ready);
        }
        if (!self.has_task) {
          // Stopping, or no work for the idle end: not free for a task any more.
          std::erase(free_, &self);
          if (!woken) {
            Retire(self);
            return;
          }
          continue;
        }
        // Whoever handed the task over has taken this worker off free_.
        task = std::move(self.task);
        self.task = nullptr;
        self.has_task = false;
      }
    }
    (void)RunGuarded(task);
  }
}

void Executor::Retire(Worker& self) {
  const auto it = std::find_if(workers_.begin(), workers_.end(),
                               [&](const std::unique_ptr<Worker>& w) { return w.get() == &self; });
  if (it == workers_.end()) return;
  ended_.push_back(std::move(*it));
  workers_.erase(it);
}

Status Executor::RunGuarded(const Task& task) {
  std::string what;
  try {
    task();
    return kOk;
  } catch (const std::exception& e) {
    what = std::string("task failed: ") + e.what();
  } catch (...) {
    what = "task failed: unknown exception";
  }
  Report(what);
  return Fail(what);
}

void Executor::Report(std::string_view what) {
  if (on_failure_) {
    try {
      on_failure_(what);
    } catch (...) {
    }
    return;
  }
  std::fprintf(stderr, "%s: %.*s\n", name_.c_str(), static_cast<int>(what.size()), what.data());
}

}  // namespace zavo::exec
