// Signals as messages: one owned thread waits for them and hands each to the program's stop logic.
//
// Use:
//   int main(...) {
//     if (!zavo::process::BlockSignals({SIGINT, SIGTERM})) return 1;  // before any thread starts
//     zavo::process::SignalHub hub({SIGINT, SIGTERM});
//     ...
//     int sig = hub.Wait();  // the main loop's signal wait
//   }
// Blocked signals stay pending until the hub's thread takes them (signalfd), so no handler runs on an
// arbitrary thread. Code of the program can Inject a signal number into the same stream (a watchdog
// handing its SIGTERM to the main loop). Thread-safe; the destructor stops and joins the thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/base/unique_fd.h"

namespace zavo::process {

// Blocks the signals in the calling thread, and so in every thread it starts afterwards.
[[nodiscard]] Status BlockSignals(std::initializer_list<int> signals);
[[nodiscard]] Status BlockSignals(const std::vector<int>& signals);

// Waits on the calling thread for the next of the signals and returns its number; one that arrived
// before the call (while blocked) is taken at once. The signals must be blocked in every thread
// (BlockSignals first thing in main). For a main thread that has nothing to do but wait for its stop,
// without a hub's thread beside it.
[[nodiscard]] Result<int> WaitForSignal(const std::vector<int>& signals);

class SignalHub {
 public:
  // signals must be blocked in every thread (BlockSignals first thing in main). capacity bounds the
  // queue read by Wait: when full, further signals are dropped from the queue (subscribers still see
  // them), as with a channel of that many slots.
  explicit SignalHub(std::vector<int> signals, size_t capacity = 1);
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  // Calls fn on the hub's thread for every signal from now on; returns an id for Unsubscribe. fn must not
  // call Unsubscribe or Stop.
  int Subscribe(std::function<void(int)> fn);
  // Ends the subscription; once it returns, no call of that fn runs or begins, so what fn uses may go.
  void Unsubscribe(int id);

  // The next queued signal; blocks. std::nullopt once the hub is stopped and the queue is empty.
  std::optional<int> Wait();
  // As Wait, at most for the time-out.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

  // Delivers sig as if the process had received it (queue and subscribers, on the hub's thread).
  void Inject(int sig);

  // Stops taking signals and joins the thread; pending Waits return std::nullopt. Idempotent.
  void Stop();

 private:
  struct Subscriber {
    explicit Subscriber(std::function<void(int)> f) : fn(std::move(f)) {}
    const std::function<void(int)> fn;
    int running = 0;  // calls under way; guarded by mu_
  };

  void Loop();
  void Deliver(int sig);

  const std::vector<int> signals_;
  const size_t capacity_;
  UniqueFd signal_fd_;
  UniqueFd wake_read_, wake_write_;  // Inject and Stop write here

  Mutex mu_;
  CondVar cv_;
  CondVar idle_cv_;  // a subscriber's call ended
  std::deque<int> queue_ GUARDED_BY(mu_);
  std::map<int, std::shared_ptr<Subscriber>> subs_ GUARDED_BY(mu_);
  int next_id_ GUARDED_BY(mu_) = 1;
  bool stopped_ GUARDED_BY(mu_) = false;
  Mutex stop_mu_;  // serialises Stop
  std::thread thread_ GUARDED_BY(stop_mu_);
};

}  // namespace zavo::process
