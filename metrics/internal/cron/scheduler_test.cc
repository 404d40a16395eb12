/*
 * Checks when the scheduler runs jobs and how runs overlap, wait, fail and are joined. Time is a
 * FakeClock moved by hand, except in the last test. After a move, a Counter tells when jobs have
 * got far enough and AwaitIdle when the scheduling thread has dealt with the new time; reading
 * entries or counts earlier would race with those threads. A Gate keeps runs in progress while a
 * test needs them. What jobs and callbacks capture by reference is declared before the Scheduler,
 * so that the Scheduler is destroyed first and joins its runs while those objects still live.
 */
#include "metrics/internal/cron/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/gate.h"
#include "testing/matchers.h"

namespace zavo::cron {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using zavo::testing::Gate;

// The cast truncates to the clock's tick; whole seconds come out exact, so they can be compared
// with EXPECT_EQ.
TimePoint At(double secs) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(secs)));
}

// Counts runs and lets a test wait for a number of them.
class Counter {
 public:
  void Hit() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // True once at least n hits were counted, also when they came before the call. The ten seconds
  // are real time, whatever a FakeClock says.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; it only grows.
  int count_ = 0;
};

// For 1.5s from 1000.999 the period becomes 1s and the start 1000, which gives 1001.
TEST(NextEveryTest, RunsAtWholeSecondsOnePeriodAfterTheStartOfTheSecond) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds period;
    double from;
    double want;
  } cases[] = {
      {"90s", seconds(90), 1000.4, 1090},
      {"500ms counts as one second", milliseconds(500), 1000.4, 1001},
      {"fraction dropped", milliseconds(1500), 1000.999, 1001},
      {"on a whole second", seconds(30), 1000.0, 1030},
  };
  for (const auto& c : cases) EXPECT_EQ(NextEvery(c.period, At(c.from)), At(c.want)) << c.name;
  EXPECT_EQ(NextEvery(std::chrono::nanoseconds::max(), At(1800000000)), TimePoint::max())
      << "a period beyond the clock's range saturates instead of wrapping";
}

TEST(SchedulerTest, RefusesSpecificationsItCannotRead) {
  Scheduler s(std::make_shared<FakeClock>(At(0)));
  EXPECT_THAT(s.AddFunc("@every 5x", [] {}),
              HasError("failed to parse duration @every 5x: time: invalid duration \"5x\""));
  // This many hours does not fit in 64-bit nanoseconds, so the duration is refused, not wrapped.
  EXPECT_THAT(s.AddFunc("@every 9999999999h", [] {}), HasErrorContaining("invalid duration"));
  EXPECT_THAT(s.AddFunc("*/5 * * * * *", [] {}), HasErrorContaining("unsupported schedule specification"));
  EXPECT_TRUE(s.Entries().empty());
}

TEST(SchedulerTest, FirstRunOnePeriodAfterTheSecondOfAddingThenEveryPeriod) {
  auto clock = std::make_shared<FakeClock>(At(1000.4));
  Counter runs;
  Scheduler s(clock);
  s.Start();
  auto id = s.AddFunc("@every 1m30s", [&] { runs.Hit(); });
  ASSERT_THAT(id, IsOk());
  EXPECT_GT(*id, 0);
  ASSERT_EQ(s.Entries().size(), 1u);
  EXPECT_EQ(s.Entries()[0].next, At(1090));

  clock->Set(At(1089.9));
  // Once this returns the loop has seen 1089.9 and gone back to waiting, so an unset prev means it
  // chose not to run the job.
  ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
  EXPECT_EQ(s.Entries()[0].prev, TimePoint()) << "not due before 1090";

  clock->Set(At(1090));
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
  EXPECT_EQ(s.Entries()[0].prev, At(1090));
  EXPECT_EQ(s.Entries()[0].next, At(1180));

  clock->Set(At(1180.002));  // woken a little late: the next run stays on whole seconds
  ASSERT_TRUE(runs.WaitFor(2));
  ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
  // Counted from the start of second 1180, not from 1180.002: 1180 + 90 = 1270.
  EXPECT_EQ(s.Entries()[0].next, At(1270));
  EXPECT_EQ(runs.count(), 2);
}

TEST(SchedulerTest, SubSecondPeriodRunsOncePerSecond) {
  auto clock = std::make_shared<FakeClock>(At(50.7));
  Counter runs;
  Scheduler s(clock);
  s.Start();
  ASSERT_THAT(s.AddFunc("@every 500ms", [&] { runs.Hit(); }), IsOk());
  // Added at 50.7, the job is first due at 51. The clock then stands at 51.7, 52.7 and 53.7, with
  // one run due at each stop; waiting for the loop each time keeps two seconds from merging into
  // one wake-up.
  for (int i = 0; i < 3; ++i) {
    clock->Advance(seconds(1));
    ASSERT_TRUE(runs.WaitFor(i + 1));
    ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
  }
  EXPECT_EQ(runs.count(), 3);
}

TEST(SchedulerTest, RunsOverlapAndRemovalLetsARunInProgressFinish) {
  auto clock = std::make_shared<FakeClock>(At(10));
  Counter started, finished;
  Gate gate;
  std::atomic<int> in_progress{0}, most{0};
  Scheduler s(clock);
  s.Start();
  auto id = s.AddFunc("@every 1s", [&] {
    const int now = ++in_progress;
    int seen = most.load();
    // Raises most to now unless another run has stored a higher number; a failed exchange reloads
    // seen, so the comparison is made afresh.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    started.Hit();
    gate.Enter();
    --in_progress;
    finished.Hit();
  });
  ASSERT_THAT(id, IsOk());
  clock->Advance(seconds(1));
  ASSERT_TRUE(started.WaitFor(1));
  clock->Advance(seconds(1));
  ASSERT_TRUE(started.WaitFor(2));
  EXPECT_EQ(most.load(), 2) << "a slow run does not hold back the next one";

  s.Remove(*id);
  clock->Advance(seconds(5));
  ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
  EXPECT_EQ(started.count(), 2) << "no run after removal";
  EXPECT_EQ(finished.count(), 0) << "removal does not cut runs short";
  gate.Open();
  ASSERT_TRUE(finished.WaitFor(2));
}

TEST(SchedulerTest, RunsBeyondTheWidthWaitForARunToEnd) {
  auto clock = std::make_shared<FakeClock>(At(10));
  Counter started, finished;
  Gate gate;
  Scheduler s(clock);
  s.Start();
  ASSERT_THAT(s.AddFunc("@every 1s",
                        [&] {
                          started.Hit();
                          gate.Enter();
                          finished.Hit();
                        }),
              IsOk());
  constexpr int kWidth = static_cast<int>(Scheduler::kRunWidth);
  // With a width of 4, the runs due at 11 to 14 each take a worker and stay at the gate. The
  // fifth, due at 15, finds none free, so the loop waits only for the scheduler there, not for a
  // start.
  for (int i = 1; i <= kWidth + 1; ++i) {
    clock->Advance(seconds(1));
    ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
    if (i <= kWidth) {
      ASSERT_TRUE(started.WaitFor(i));
    }
  }
  EXPECT_EQ(started.count(), kWidth) << "a hung schedule does not add threads without end";
  gate.Open();
  // Must come before Stop, which drops runs that are still waiting for a worker.
  ASSERT_TRUE(finished.WaitFor(kWidth + 1)) << "the waiting run starts once one ends";
  s.Stop();
}

TEST(SchedulerTest, AThrowingRunIsReportedAndTheScheduleGoesOn) {
  auto clock = std::make_shared<FakeClock>(At(10));
  Counter runs;
  std::mutex mu;
  std::vector<std::string> failures;
  Scheduler s(clock, [&](const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(what);
  });
  s.Start();
  ASSERT_THAT(s.AddFunc("@every 1s",
                        [&] {
                          runs.Hit();
                          throw std::runtime_error("boom");
                        }),
              IsOk());
  clock->Advance(seconds(1));
  ASSERT_TRUE(runs.WaitFor(1));
  clock->Advance(seconds(1));
  ASSERT_TRUE(runs.WaitFor(2));
  // The job counts itself before it throws, so WaitFor can return before the failure is reported.
  // Stop joins the runs, after which both reports are in. Taking mu before Stop would block the
  // callback and hang the join.
  s.Stop();
  std::lock_guard lock(mu);
  EXPECT_THAT(failures, ::testing::ElementsAre("boom", "boom"));
}

TEST(SchedulerTest, StopJoinsRunsInProgress) {
  auto clock = std::make_shared<FakeClock>(At(10));
  Counter started;
  Gate gate;
  std::atomic<bool> finished{false};
  Scheduler s(clock);
  s.Start();
  ASSERT_THAT(s.AddFunc("@every 1s",
                        [&] {
                          started.Hit();
                          gate.Enter();
                          finished = true;
                        }),
              IsOk());
  clock->Advance(seconds(1));
  ASSERT_TRUE(started.WaitFor(1));
  // Stop blocks until the gated run ends, so the gate has to be opened from another thread.
  std::thread opener([&] { gate.Open(); });
  s.Stop();
  EXPECT_TRUE(finished.load()) << "Stop returned before the run ended";
  opener.join();
  s.Stop();  // idempotent
}

// zavo-metrics gives back the heap of its runs' threads once they have ended: the idle call comes once
// the last run in progress has ended and the delay has passed, never while a run is in progress.
TEST(SchedulerTest, IdleCallOnceTheRunsHaveEndedAndTheDelayHasPassed) {
  auto clock = std::make_shared<FakeClock>(At(10));
  Counter started, idle;
  Gate gate;
  std::mutex mu;
  TimePoint ended_at, idle_at;  // guarded by mu
  Scheduler s(clock, {}, [&] {
    {
      std::lock_guard lock(mu);
      idle_at = clock->Now();
    }
    idle.Hit();
  });
  s.Start();
  ASSERT_THAT(s.AddFunc("@every 1m",
                        [&] {
                          started.Hit();
                          gate.Enter();
                          std::lock_guard lock(mu);
                          ended_at = clock->Now();
                        }),
              IsOk());
  clock->Set(At(70));
  ASSERT_TRUE(started.WaitFor(1));
  // Twice the idle delay of 2.5s passes while the run is held, so a delay counted from the run's
  // start would show up here.
  clock->Advance(seconds(5));
  ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
  EXPECT_EQ(idle.count(), 0) << "not while a run is in progress";

  gate.Open();
  // The delay counts from the run's end, which comes just after the job returns.
  while (s.running() > 0) std::this_thread::yield();
  // Up to 5s in steps of 100ms, which stays well before the next run, due at 130.
  for (int i = 0; i < 50 && idle.count() == 0; ++i) {
    clock->Advance(milliseconds(100));
    ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
  }
  ASSERT_EQ(idle.count(), 1);
  {
    std::lock_guard lock(mu);
    // ended_at is taken inside the job, just before the run counts as ended, so the gap can't be
    // shorter than the delay.
    EXPECT_GE(idle_at - ended_at, Scheduler::kIdleAfterRuns);
  }
  clock->Advance(seconds(4));  // no run since: no second call
  ASSERT_TRUE(clock->AwaitIdle(seconds(10)));
  EXPECT_EQ(idle.count(), 1);
}

TEST(SchedulerTest, WallClockRunsAJob) {
  Counter runs;
  // On the real clock the first run is due at the next whole second, at most one second away.
  Scheduler s;
  s.Start();
  ASSERT_THAT(s.AddFunc("@every 1s", [&] { runs.Hit(); }), IsOk());
  EXPECT_TRUE(runs.WaitFor(1));
}

}  // namespace
}  // namespace zavo::cron
