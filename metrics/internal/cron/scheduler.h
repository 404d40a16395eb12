// A cron-style job scheduler with a seconds field: jobs are added by a schedule specification and run on
// the scheduler's workers whenever they are due.
//
// The one specification the metrics agent uses is the descriptor "@every <duration>": the job runs once
// per period at whole seconds, the first time one period after the start of the second in which it was
// added. A period below one second counts as one second and a fraction of a second is dropped (so 500ms
// and 1.5s both run once per second). Other specifications are refused.
//
// Each due run starts at once on a free worker and is not waited for, so runs of one job overlap when a
// run lasts longer than the period. Workers start as runs need them, up to kRunWidth, and end once no run
// has needed them for kRunIdleEnd (a job every half minute keeps no worker between its runs); a run that
// falls due while that many are still in progress (only when runs hang) waits for the next free worker
// instead of adding a thread. Stop (and the destructor) ends the loop, drops runs still waiting and joins
// every run in progress. A job that throws ends only that run; the failure goes to the scheduler's failure
// callback. Jobs hold what they use themselves (by shared_ptr): removing a job never stops a run in
// progress, which ends normally.
//
// Once every run has ended and kIdleAfterRuns has passed with none in progress, the scheduling thread
// calls the idle callback (when given): by then the run workers, which end kRunIdleEnd after their last
// run, have ended too, and what a program wants done after a burst of runs can follow it (zavo-metrics
// gives back the heap that its runs' threads freed as they ended).
//
// The clock is injectable so that tests can move time by hand (FakeClock below).
//
// Thread-safety: every member function may be called from any thread, also from inside a job, except Stop
// and the destructor, which must not run inside a job of this scheduler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/exec/executor.h"

namespace zavo::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() = 0;
  // Waits on `cv` (whose mutex `lock` holds) until `deadline` by this clock or until notified; it may
  // return early, callers check again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
};

// The system's wall clock.
[[nodiscard]] std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}
  TimePoint Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override;
  // Moves the time forward and wakes every waiter.
  void Advance(std::chrono::nanoseconds d);
  void Set(TimePoint t);
  // Waits until some waiter is blocked after having seen the present time (a scheduler that has done
  // everything due so far); false after the time-out.
  [[nodiscard]] bool AwaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    uint64_t generation;
  };
  std::mutex mu_;
  std::condition_variable idle_cv_;
  TimePoint now_;              // guarded by mu_
  uint64_t generation_ = 0;    // guarded by mu_; moves with every change of the time
  std::list<Waiter> waiters_;  // guarded by mu_
};

class Scheduler {
 public:
  // Runs in progress at once; more overlap only when runs outlast several periods.
  static constexpr size_t kRunWidth = 4;
  static constexpr std::chrono::milliseconds kRunIdleEnd{2000};
  static constexpr std::chrono::milliseconds kIdleAfterRuns{2500};
  using EntryID = int;  // 0 is never a valid ID
  using Job = std::function<void()>;
  using FailureHandler = std::function<void(const std::string& what)>;
  using IdleHandler = std::function<void()>;

  explicit Scheduler(std::shared_ptr<Clock> clock = SystemClock(), FailureHandler on_failure = {},
                     IdleHandler on_idle = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the scheduling thread; does nothing when it runs already or after Stop.
  void Start();
  // Adds a job; its ID, or the error of the specification
  // ("failed to parse duration @every 5x: time: invalid duration \"5x\"").
  [[nodiscard]] Result<EntryID> AddFunc(std::string_view spec, Job job);
  // Removes a job; unknown IDs are ignored. A run in progress goes on.
  void Remove(EntryID id);
  // Ends the scheduling thread and joins every run in progress. Idempotent.
  void Stop();

  struct Entry {
    EntryID id = 0;
    TimePoint next;  // when it runs next
    TimePoint prev;  // when it last ran (epoch when never)
  };
  [[nodiscard]] std::vector<Entry> Entries() const;
  // Runs launched and not yet ended.
  [[nodiscard]] size_t running() const;

 private:
  struct Item {
    EntryID id;
    std::chrono::nanoseconds period;
    Job job;
    TimePoint next;
    TimePoint prev;
  };
  void Loop();
  void Launch(const Job& job);  // mu_ held
  void RunEnded();

  const std::shared_ptr<Clock> clock_;
  const FailureHandler on_failure_;
  const IdleHandler on_idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;           // guarded by mu_
  EntryID next_id_ = 1;               // guarded by mu_
  bool started_ = false;              // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  size_t running_ = 0;                // guarded by mu_; runs launched and not ended
  std::optional<TimePoint> idle_at_;  // guarded by mu_; when the idle callback is due
  std::thread loop_;
  exec::Executor runs_;  // last: its workers are joined before anything a run uses goes
};

// The next run of an "@every" job after `t`: the start of t's second plus the period (at least one
// second, whole seconds only), saturating at the clock's limit.
[[nodiscard]] TimePoint NextEvery(std::chrono::nanoseconds period, TimePoint t);

}  // namespace zavo::cron
