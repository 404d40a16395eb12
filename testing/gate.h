// Gate: tasks that hold their thread until the test opens it, counting how many are inside at once.
//
//   testing::Gate gate;
//   pool.Submit([&] { gate.Enter(); });
//   ASSERT_TRUE(gate.WaitInside(1));
//   gate.Open();                        // every task inside, and every later one, goes through
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zavo::testing {

class Gate {
 public:
  static constexpr std::chrono::seconds kWait{30};

  // Waits until the gate is open.
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    ++entered_;
    peak_ = std::max(peak_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  // Until exactly `n` tasks are inside, or kWait passed.
  [[nodiscard]] bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return inside_ == n; });
  }
  // Until at least `n` tasks have entered in all, or kWait passed.
  [[nodiscard]] bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  [[nodiscard]] int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, entered_ = 0, peak_ = 0;  // guarded by mu_
  bool open_ = false;                        // guarded by mu_
};

}  // namespace zavo::testing
