// A one-shot notification: one side calls Notify once, any number of threads wait for it.
//
// Once notified it stays notified; Notify again does nothing. Thread-safe. Waiting never spins: it
// sleeps on a condition variable until the notification or the deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zavo {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() {
    {
      std::lock_guard lock(mu_);
      if (notified_) return;
      notified_ = true;
    }
    cv_.notify_all();
  }

  [[nodiscard]] bool HasBeenNotified() const {
    std::lock_guard lock(mu_);
    return notified_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return notified_; });
  }

  // True when notified within the time (at once when notified before).
  template <class Rep, class Period>
  [[nodiscard]] bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return notified_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

}  // namespace zavo
