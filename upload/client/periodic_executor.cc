#include "upload/client/periodic_executor.h"

#include <exception>

namespace zavo::upload {
namespace {

std::chrono::steady_clock::time_point ToSteady(PeriodicExecutor::TimePoint t) {
  const auto left = t - std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

}  // namespace

PeriodicExecutor::PeriodicExecutor(std::optional<TimePoint> from, std::optional<TimePoint> to,
                                   std::chrono::nanoseconds period, std::function<void()> task)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)), task_(std::move(task)) {
  const auto start = from ? ToSteady(*from) : std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> end;
  if (to) end = ToSteady(*to);
  thread_ = std::thread([this, start, end] { Loop(start, end); });
  thread_id_ = thread_.get_id();
}

PeriodicExecutor::~PeriodicExecutor() { Stop(); }

void PeriodicExecutor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (std::this_thread::get_id() == thread_id_) return;  // from the task: the run ends by itself
  std::lock_guard join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool PeriodicExecutor::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

void PeriodicExecutor::Loop(std::chrono::steady_clock::time_point start,
                            std::optional<std::chrono::steady_clock::time_point> end) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  struct EndMark {
    PeriodicExecutor* e;
    ~EndMark() {  // runs with mu_ held: every return below holds it
      e->ended_ = true;
      e->cv_.notify_all();
    }
  } mark{this};
  if (cv_.wait_until(lock, start, [&] { return stopped_; })) return;
  const Clock::time_point ticking = Clock::now();
  while (true) {
    if (end && Clock::now() >= *end) return;  // the window closed
    const Clock::time_point run = Clock::now();
    lock.unlock();
    try {
      task_();
    } catch (const std::exception&) {
      // The task reports its own failures; one that escapes must not end the ticking or the process.
    }
    lock.lock();
    if (stopped_) return;
    // The next tick of the grid ticking + k * period after the start of this run.
    const auto passed = (run - ticking) / period_ + 1;
    const Clock::time_point next = ticking + std::chrono::duration_cast<Clock::duration>(period_ * passed);
    if (end && next >= *end) return;  // no tick comes before the window closes
    if (cv_.wait_until(lock, next, [&] { return stopped_; })) return;
  }
}

}  // namespace zavo::upload
