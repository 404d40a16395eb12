// The queue through which upload states reach the twin in the order they happened.
//
// Add puts a record into a ring of 100 (the oldest is dropped when full) and never blocks on the
// publication. One consumer thread, started by Start and ended by Stop, takes the records in order and
// hands each to the publishing function. Stop waits for a publication in progress and joins the consumer,
// so a quick Stop and Start never leaves two consumers; records still waiting stay queued for the next
// Start.
//
// Thread-safe; Start and Stop may be called from any thread but the publishing function itself.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "upload/client/upload_status.h"

namespace zavo::upload {

class StatusEventsConsumer {
 public:
  static constexpr size_t kSlots = 101;  // one slot stays free: 100 records wait at most

  StatusEventsConsumer() = default;
  ~StatusEventsConsumer() { Stop(); }
  StatusEventsConsumer(const StatusEventsConsumer&) = delete;
  StatusEventsConsumer& operator=(const StatusEventsConsumer&) = delete;

  void Add(UploadStatus status);
  // Starts the consumer (a running one is stopped first).
  void Start(std::function<void(const UploadStatus&)> publish);
  void Stop();

 private:
  void Loop(const std::function<void(const UploadStatus&)>& publish);

  std::mutex lifecycle_mu_;  // serialises Start and Stop; taken before mu_
  std::thread consumer_;     // guarded by lifecycle_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::array<UploadStatus, kSlots> ring_;  // guarded by mu_
  size_t start_ = 0, end_ = 0;             // guarded by mu_; empty when equal
  bool closed_ = true;                     // guarded by mu_
};

}  // namespace zavo::upload
