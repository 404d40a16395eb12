/*
 * Passes records from Add to one publishing thread through a ring guarded by mu_; the thread moves
 * each record out and publishes it with mu_ released.
 */
#include "upload/client/status_events.h"

#include <exception>

namespace zavo::upload {

void StatusEventsConsumer::Add(UploadStatus status) {
  {
    std::lock_guard lock(mu_);
    ring_[end_] = std::move(status);
    end_ = (end_ + 1) % kSlots;
    // With start_ 0 and end_ 100 the ring holds 100 records; the next fills slot 100, end_ wraps
    // to 0, and start_ moves to 1.
    if (end_ == start_) start_ = (start_ + 1) % kSlots;  // full: the oldest goes
  }
  cv_.notify_all();
}

void StatusEventsConsumer::Start(std::function<void(const UploadStatus&)> publish) {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // closed_ may be cleared only after this join: otherwise the old loop could miss it and the join
  // never return.
  if (consumer_.joinable()) consumer_.join();
  {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  consumer_ = std::thread([this, publish = std::move(publish)] { Loop(publish); });
}

void StatusEventsConsumer::Stop() {
  std::lock_guard life(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (consumer_.joinable()) consumer_.join();
}

void StatusEventsConsumer::Loop(const std::function<void(const UploadStatus&)>& publish) {
  while (true) {
    UploadStatus next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || start_ != end_; });
      if (closed_) return;
      next = std::move(ring_[start_]);
      start_ = (start_ + 1) % kSlots;
    }
    try {
      publish(next);
    } catch (const std::exception&) {
      // A failed publication is the publisher's to report; the next record still goes out.
    }
  }
}

}  // namespace zavo::upload
