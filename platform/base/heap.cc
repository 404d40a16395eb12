#include "platform/base/heap.h"

#include <malloc.h>

namespace zavo {

void GiveFreeHeapBack() { ::malloc_trim(0); }

void OneHeapForAllThreads() { ::mallopt(M_ARENA_MAX, 1); }

IdleHeapTrimmer::~IdleHeapTrimmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleHeapTrimmer::Arm() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    due_ = std::chrono::steady_clock::now() + quiet_;
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  cv_.notify_all();
}

void IdleHeapTrimmer::Postpone() {
  {
    std::lock_guard lock(mu_);
    if (!due_) return;
    due_ = std::chrono::steady_clock::now() + quiet_;
  }
  cv_.notify_all();
}

int IdleHeapTrimmer::trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

void IdleHeapTrimmer::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!due_) {
      cv_.wait(lock, [&] { return stopping_ || due_.has_value(); });
      continue;
    }
    const auto due = *due_;
    if (std::chrono::steady_clock::now() < due) {
      // A later Arm moves the deadline; the wait then starts over from the new one.
      cv_.wait_until(lock, due, [&] { return stopping_ || due_ != due; });
      continue;
    }
    due_.reset();
    lock.unlock();
    GiveFreeHeapBack();
    lock.lock();
    ++trims_;
  }
}

}  // namespace zavo
