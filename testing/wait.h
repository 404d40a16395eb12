// WaitUntil: polls a condition that nobody signals (a log line, a file) until it holds or the time-out
// passes. Prefer a condition variable where the code under test can notify one.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace zavo::testing {

template <class Pred>
[[nodiscard]] bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace zavo::testing
