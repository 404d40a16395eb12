// Runs a task periodically inside an active window: once when the window opens, then every period until
// the window closes or the executor is stopped. Either end of the window may be open.
//
// Runs never overlap. Ticks come every period from the first run; a run that takes longer than a period
// is followed by at most one run at once, the ticks it covered are dropped. A window that is empty (its
// end not after its start) or that has passed gives no run.
//
// One thread per executor waits for the window and the ticks and runs the task; no timer threads, no
// hand-over that can block: Stop marks the executor stopped, wakes the thread and waits for a run in
// progress to finish, so no run begins after Stop returns. Stop may be called any number of times and from
// any thread except the task itself; the caller must not hold a lock the task takes (the task would wait
// for the caller and the caller for the task). The destructor stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zavo::upload {

class PeriodicExecutor {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Armed at once: the thread waits for `from` (now when absent or past).
  PeriodicExecutor(std::optional<TimePoint> from, std::optional<TimePoint> to,
                   std::chrono::nanoseconds period, std::function<void()> task);
  ~PeriodicExecutor();
  PeriodicExecutor(const PeriodicExecutor&) = delete;
  PeriodicExecutor& operator=(const PeriodicExecutor&) = delete;

  void Stop();
  // Waits until the executor has ended (window closed, or stopped) and will never run again.
  [[nodiscard]] bool WaitEnded(std::chrono::milliseconds timeout);

 private:
  void Loop(std::chrono::steady_clock::time_point start,
            std::optional<std::chrono::steady_clock::time_point> end);

  const std::chrono::nanoseconds period_;
  const std::function<void()> task_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool ended_ = false;    // guarded by mu_

  std::mutex join_mu_;  // one joiner at a time
  std::thread thread_;
  std::thread::id thread_id_;  // set once in the constructor
};

}  // namespace zavo::upload
