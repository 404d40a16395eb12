// A bounded executor: a fixed number of persistent worker threads taking tasks from one FIFO queue.
//
// The suite runs collectors, scheduled runs and per-message work on small executors instead of a thread per
// item, so seventy collectors or a thousand messages cost queue entries, not threads.
//
//   exec::Executor pool(4, "gather");
//   if (!pool.Submit([] { Work(); })) { /* shut down: the task was dropped */ }
//   pool.RunAll(tasks);   // runs a batch up to 4 at a time and returns when every task has finished
//
// Tasks start in the order they were submitted; up to width() run at the same time. A task must not wait for
// a task submitted after it on the same executor (with every worker waiting, nothing would run it); RunAll
// is the safe way to wait for a batch, also from inside a task.
//
// Blocking work. A task that can block for long (statfs on a network mount, a network or bus round trip, a
// program run) holds its worker for that long. Give such work an executor of its own, so the quick work
// (parsing /proc files) never queues behind it: for example one Executor of width 1 per blocking source, or
// a wider one shared by all blocking sources. An executor of width 1 is a dedicated thread with a queue.
//
// Workers. By default all width() workers start with the executor. With Start::kOnDemand a worker starts
// only when a task is queued and no worker is free, up to width(); started workers stay until Shutdown,
// or, given an idle end, until they have found no task for that long (work started later starts them
// again). Groups that rarely run more than one or two tasks at once but must allow many (message tasks,
// scheduled runs) then cost only the threads they have used, and work that comes in bursts (a gather every
// half minute) costs no thread between the bursts. A task goes to the worker that became free last, so
// after a burst a trickle of work keeps only the workers it needs busy and the others reach their idle end.
//
// Failures. An exception escaping a task is caught on the worker, reported to the failure handler given at
// construction (by default one line on stderr: "<name>: task failed: <what>") and does not end the worker;
// with Submit(task, done), `done` also receives it as an error.
//
// Shutdown stops taking tasks (Submit returns false and drops the task), runs every task already queued to
// its end, and joins every worker. The destructor shuts down. Neither may be called from one of this
// executor's own tasks (a worker cannot join itself).
//
// Thread-safety: every member may be called from any thread at any time, except as said for Shutdown.
// Lifetime: a task may outlive the caller's stack frame, so it holds what it uses by value or shared_ptr;
// RunAll's tasks may use the caller's frame, since RunAll returns only after they all finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace zavo::exec {

using Task = std::function<void()>;
// Receives the text of a task's failure ("task failed: <what>").
using FailureHandler = std::function<void(std::string_view what)>;

class Executor {
 public:
  enum class Start { kAtOnce, kOnDemand };

  // Up to `width` workers (at least one), all started now or, with kOnDemand, as work needs them. `name`
  // names the worker threads (cut to 15 characters) and the failure lines. `on_failure` is called on the
  // worker, must not throw, and may be empty for the default.
  // `idle_end` (kOnDemand only): how long a worker waits for a task before it ends; none: never.
  explicit Executor(size_t width, std::string name = "exec", FailureHandler on_failure = {},
                    Start start = Start::kAtOnce, std::optional<std::chrono::milliseconds> idle_end = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  [[nodiscard]] size_t width() const { return width_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Queues the task for a worker. False, with the task dropped and never run, once Shutdown has begun (or,
  // on demand, when the system refuses the first worker a thread).
  [[nodiscard]] bool Submit(Task task);
  // As above; `done` runs on the same worker right after the task, with kOk or the task's failure (an
  // escaped exception). When Submit returns false neither runs. An exception escaping `done` is reported.
  [[nodiscard]] bool Submit(Task task, std::function<void(Status)> done);

  // Runs every task of the batch and returns when all have finished. Up to width() run at once: the calling
  // thread runs tasks itself and up to width() - 1 workers join in as they become free, so the batch never
  // waits behind the queue and a call from one of this executor's tasks cannot deadlock. After Shutdown the
  // calling thread runs the whole batch. Failures are reported as for Submit; the other tasks still run.
  void RunAll(std::span<const Task> tasks);
  // As above with at most `max_threads` at once, the calling thread included (at least 1, at most width()):
  // for a batch too short to pay for waking every worker.
  void RunAll(std::span<const Task> tasks, size_t max_threads);

  // See the header comment. Idempotent.
  void Shutdown();

  // Tasks queued and not yet started.
  [[nodiscard]] size_t pending() const;
  // Workers started so far.
  [[nodiscard]] size_t workers() const;

 private:
  struct Batch;
  // One worker thread. A free worker waits on its own condition variable until a task is handed to it,
  // so the executor chooses which worker runs the next task.
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    Task task;              // guarded by mu_; handed over while the worker waits
    bool has_task = false;  // guarded by mu_
  };
  void WorkerLoop(Worker& self);
  void StartWorker();  // mu_ held
  // Hands the task to the worker free last, or queues it, starting a worker where one is wanted; false
  // (the task dropped) as Submit says.
  bool Enqueue(Task&& task);  // mu_ held
  void Retire(Worker& self);  // mu_ held; the worker leaves workers_ for ended_
  // Runs the task, reporting an escaped exception; returns kOk or the failure.
  Status RunGuarded(const Task& task);
  void Report(std::string_view what);
  static void HelpWith(Batch& batch, Executor& ex);
  // Queues `helpers` tasks that join the batch; none once Shutdown has begun.
  void SubmitHelpers(const std::shared_ptr<Batch>& batch, size_t helpers);

  const size_t width_;
  const std::string name_;
  const FailureHandler on_failure_;
  const bool on_demand_;
  const std::optional<std::chrono::milliseconds> idle_end_;

  mutable std::mutex mu_;
  std::deque<Task> queue_;  // guarded by mu_; only ever holds tasks while no worker is free
  bool stopping_ = false;   // guarded by mu_
  // The workers waiting for a task, the one free last at the back: it gets the next task, and the
  // front ones, left without work, reach their idle end. Guarded by mu_.
  std::vector<Worker*> free_;
  // Guarded by mu_ until Shutdown; joined once, by Shutdown.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> ended_;  // guarded by mu_; ended idle, joined by the next start
  std::once_flag joined_;
};

}  // namespace zavo::exec
