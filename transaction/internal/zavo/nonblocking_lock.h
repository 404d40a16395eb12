// A lock that refuses at once instead of waiting: the diagnosis and the integrity check each allow one
// run at a time, and a request that finds its run taken is turned away, not queued.
//
// Thread-safe. Unlock of a free lock is a programming error and ends the process.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zavo::transaction {

class NonBlockingLock {
 public:
  NonBlockingLock() = default;
  NonBlockingLock(const NonBlockingLock&) = delete;
  NonBlockingLock& operator=(const NonBlockingLock&) = delete;

  // Takes the lock when it is free and reports true; reports false at once otherwise.
  [[nodiscard]] bool TryLock() {
    bool expected = false;
    return held_.compare_exchange_strong(expected, true);
  }

  void Unlock() {
    bool expected = true;
    if (!held_.compare_exchange_strong(expected, false)) {
      std::fputs("unlock of unlocked nonblocking lock\n", stderr);
      std::abort();
    }
  }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace zavo::transaction
