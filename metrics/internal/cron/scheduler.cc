/*
 * Runs jobs at fixed intervals: one loop thread works out which entries are due and hands each run
 * to a pool of workers. Entries, the run count and the idle deadline are shared under mu_, and a
 * change that may move the next deadline notifies cv_ so that the loop computes it again. When the
 * last run ends, an idle deadline is set, and the loop calls the idle handler if no new run starts
 * before it. Time comes from a Clock, which lets FakeClock drive the same loop by hand.
 */
#include "metrics/internal/cron/scheduler.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "platform/base/text.h"

namespace zavo::cron {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The loop wakes at least this often, so a far-away deadline never has to be represented by a timer.
constexpr std::chrono::hours kLongestWait{1};

class WallClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// Overflow yields the latest time point, so a huge period means an entry that never comes due
// instead of one that wraps into the past.
TimePoint SaturatingAdd(TimePoint t, nanoseconds d) {
  const int64_t base = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sum = 0;
  if (__builtin_add_overflow(base, d.count(), &sum)) return TimePoint::max();
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(sum)));
}

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<WallClock>();
  return clock;
}

// Periods are cut to whole seconds, at least one, and counted from the start of the current
// second: 2.5 s at 10.7 s gives 12 s. The result is therefore later than t.
TimePoint NextEvery(nanoseconds period, TimePoint t) {
  if (period < seconds(1)) period = seconds(1);
  period -= period % seconds(1);
  const auto since = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  nanoseconds into_second = since % seconds(1);
  // Before the epoch the remainder is negative; -0.3 s becomes 0.7 s, so the second starts at -1 s
  // and not at 0.
  if (into_second < nanoseconds(0)) into_second += seconds(1);
  const TimePoint start_of_second = t - std::chrono::duration_cast<TimePoint::duration>(into_second);
  return SaturatingAdd(start_of_second, period);
}

// ---- FakeClock ----

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline) {
  std::list<Waiter>::iterator self;
  {
    std::lock_guard g(mu_);
    if (now_ >= deadline) return;
    // The waiter records the current generation, which tells AwaitIdle that it has seen the latest
    // time.
    self = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv, generation_});
  }
  idle_cv_.notify_all();
  // Advance notifies under the caller's mutex, which is held from the caller's last look at the time until
  // this wait releases it, so no wake-up is lost.
  cv.wait(lock);
  std::lock_guard g(mu_);
  waiters_.erase(self);
}

void FakeClock::Advance(nanoseconds d) {
  std::vector<Waiter> wake;
  {
    std::lock_guard g(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    ++generation_;
    // The waiters are copied so that mu_ is free while their mutexes are taken. WaitUntil locks
    // the caller's mutex first and mu_ second; the opposite order here could deadlock.
    wake.assign(waiters_.begin(), waiters_.end());
  }
  for (const Waiter& w : wake) {
    std::lock_guard g(*w.mu);
    w.cv->notify_all();
  }
}

void FakeClock::Set(TimePoint t) {
  TimePoint now = Now();
  Advance(std::chrono::duration_cast<nanoseconds>(t - now));
}

bool FakeClock::AwaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A waiter from before the last Advance may not have woken yet, so only one that began waiting
  // in the current generation counts. False means the timeout passed without one.
  return idle_cv_.wait_for(lock, timeout, [&] {
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [&](const Waiter& w) { return w.generation == generation_; });
  });
}

// ---- Scheduler ----

Scheduler::Scheduler(std::shared_ptr<Clock> clock, FailureHandler on_failure, IdleHandler on_idle)
    : clock_(std::move(clock)),
      on_failure_(std::move(on_failure)),
      on_idle_(std::move(on_idle)),
      runs_(kRunWidth, "cron-run", {}, exec::Executor::Start::kOnDemand, kRunIdleEnd) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  const TimePoint now = clock_->Now();
  // Entries added before the start are timed again from now, so time spent unstarted causes no
  // immediate run.
  for (Item& item : items_) item.next = NextEvery(item.period, now);
  loop_ = std::thread([this] { Loop(); });
}

Result<Scheduler::EntryID> Scheduler::AddFunc(std::string_view spec, Job job) {
  constexpr std::string_view kEvery = "@every ";
  if (spec.substr(0, kEvery.size()) != kEvery) {
    return Fail(fmt::format("unsupported schedule specification: {}", spec));
  }
  const std::string_view text = spec.substr(kEvery.size());
  const auto period = ParseDuration(text);
  if (!period) {
    return Fail(fmt::format("failed to parse duration {}: time: invalid duration {}", spec, Quote(text)));
  }
  std::lock_guard lock(mu_);
  Item item{next_id_++, *period, std::move(job), {}, {}};
  item.next = NextEvery(item.period, clock_->Now());
  items_.push_back(std::move(item));
  // The new entry may be due before the deadline the loop is waiting for.
  cv_.notify_all();
  return items_.back().id;
}

void Scheduler::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  std::erase_if(items_, [id](const Item& item) { return item.id == id; });
  cv_.notify_all();
}

std::vector<Scheduler::Entry> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const Item& item : items_) out.push_back({item.id, item.next, item.prev});
  return out;
}

size_t Scheduler::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Joining the loop first ensures that it launches nothing once the pool shuts down. A second call
// is harmless to the thread, as it is no longer joinable. The idle handler must not call this: it
// runs on the loop thread, which would join itself.
void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (loop_.joinable()) loop_.join();
  // Runs still waiting for a worker see stopping_ and return at once; the ones in progress end normally.
  runs_.Shutdown();
}

// Called with mu_ held. The run is counted before it is queued, and a new run cancels a pending
// idle call.
void Scheduler::Launch(const Job& job) {
  ++running_;
  idle_at_.reset();
  // The run owns a copy of the job (and so whatever the job holds), so removing the entry or replacing
  // the schedule never pulls anything out from under a run in progress.
  const bool queued = runs_.Submit([this, job] {
    // Its destructor counts the run as ended on every way out, the early return included. The
    // inner lock is released before that, which RunEnded needs because it locks mu_ itself.
    struct Ended {
      Scheduler* scheduler;
      ~Ended() { scheduler->RunEnded(); }
    } ended{this};
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    RunCatching(job, on_failure_);
  });
  if (!queued) --running_;
}

void Scheduler::RunEnded() {
  std::lock_guard lock(mu_);
  if (--running_ > 0 || !on_idle_) return;
  idle_at_ = SaturatingAdd(clock_->Now(), kIdleAfterRuns);
  cv_.notify_all();
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const TimePoint now = clock_->Now();
    if (idle_at_ && *idle_at_ <= now) {
      idle_at_.reset();
      // The handler runs without mu_, so it can add or remove entries. Afterwards the loop starts
      // over, because stopping_, the time and the entries may have changed.
      lock.unlock();
      RunCatching(on_idle_, on_failure_);
      lock.lock();
      continue;
    }
    // With the earliest entry first, the scan can stop at the first one not yet due.
    std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.next < b.next; });
    for (Item& item : items_) {
      if (item.next > now) break;
      Launch(item.job);
      item.prev = item.next;
      // Counting from now skips missed turns: with a period of 10 s, an entry due at 100 s and
      // seen at 135.4 s runs once and is next due at 145 s.
      item.next = NextEvery(item.period, now);
    }
    TimePoint deadline = SaturatingAdd(now, kLongestWait);
    for (const Item& item : items_) deadline = std::min(deadline, item.next);
    if (idle_at_) deadline = std::min(deadline, *idle_at_);
    // Waking early does no harm, since each round compares the times again.
    clock_->WaitUntil(lock, cv_, deadline);
  }
}

}  // namespace zavo::cron
