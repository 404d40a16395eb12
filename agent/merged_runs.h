// MergedRuns: a job (a poll of the server) that requests ask for at any time, with at most one run going
// on and at most one waiting. A request that comes while a run goes on does not start a second one
// beside it: it leaves one run waiting, and every later request merges into that waiting run. The thread
// that runs the job runs the waiting one right after, so no request is lost and a flood of requests
// costs two runs, not one per request.
//
//   agent::MergedRuns polls;
//   void OnMessage(...) { polls.Run([this] { Poll(); }); }  // returns at once when merged
//   polls.Start([this] { Poll(); }, [this](auto run) { tasks().Start(std::move(run)); });  // on a task
//
// A waiting run takes the job of the first request that found the run going on. Thread-safe; the job
// runs outside every lock, on the thread of the request that found no run going on (Run) or on the
// thread the run was handed to (Start). An exception
// escaping a job leaves the runner (the waiting run is then given up) and is passed on to its caller.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

namespace zavo::agent {

class MergedRuns {
 public:
  // Hands a run to a thread of the caller's (for example a task group's Start).
  using Spawn = std::function<void(std::function<void()> run)>;

  // Runs job now, then the waiting run if one was asked for meanwhile (again until none waits); true.
  // While a run goes on: leaves job waiting (unless a run waits already) and returns false at once.
  bool Run(std::function<void()> job) {
    if (!Claim(job)) return false;
    Loop(std::move(job));
    return true;
  }
  // As Run, with the runs handed to spawn instead of run on the calling thread: when no run goes on,
  // spawn gets one that runs job and then the waiting runs; true then. spawn must run what it gets.
  bool Start(std::function<void()> job, const Spawn& spawn) {
    if (!Claim(job)) return false;
    spawn([this, job = std::move(job)]() mutable { Loop(std::move(job)); });
    return true;
  }

  // True while a run goes on.
  [[nodiscard]] bool running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  // True when the caller is to run job; else job waits (or merges into the waiting run).
  bool Claim(std::function<void()>& job) {
    std::lock_guard lock(mu_);
    if (running_) {
      if (!waiting_) waiting_ = std::move(job);
      return false;
    }
    running_ = true;
    return true;
  }
  void Loop(std::function<void()> job) {
    for (;;) {
      try {
        job();
      } catch (...) {
        std::lock_guard lock(mu_);
        running_ = false;
        waiting_.reset();
        throw;
      }
      // Under one lock with the check, so a request coming now either is taken here or starts its own.
      std::lock_guard lock(mu_);
      if (!waiting_) {
        running_ = false;
        return;
      }
      job = std::move(*waiting_);
      waiting_.reset();
    }
  }

  mutable std::mutex mu_;
  bool running_ = false;                          // guarded by mu_
  std::optional<std::function<void()>> waiting_;  // guarded by mu_
};

}  // namespace zavo::agent
