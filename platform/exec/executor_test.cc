/*
 * Tests the executor's ordering, width limit, worker lifetime, failure reports, shutdown and
 * batches against real threads. Most tests hold tasks at a Gate until the expected number is
 * inside, check the counts while nothing can move, then open it and wait for completion. Done
 * counts finished tasks, and joining a thread or calling Shutdown settles whatever that count does
 * not cover. Locals captured by reference must stay alive until the tasks using them have
 * finished.
 */
#include "platform/exec/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/gate.h"
#include "testing/matchers.h"

namespace zavo::exec {
namespace {

using namespace std::chrono_literals;
// An upper bound for waits that should succeed: a lost wakeup then fails the test instead of
// hanging it, and a passing wait returns as soon as its condition holds.
constexpr auto kWait = 30s;
using zavo::testing::Gate;

// Counts finished tasks and lets the test wait for a number of them.
class Done {
 public:
  // Notifies with the lock held, so a waiter cannot return and destroy the condition variable
  // before notify_all is done with it.
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // The count is never reset, so n is the total since construction; false means that kWait ran
  // out.
  [[nodiscard]] bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Executor, RunsTasksInSubmissionOrderOnOneWorker) {
  Executor ex(1, "order");
  std::mutex mu;
  std::vector<int> order;
  Done done;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(ex.Submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      done.Add();
    }));
  }
  ASSERT_TRUE(done.WaitFor(100));
  // The last task calls done.Add() while it still holds mu. Taking mu here waits until that task
  // has let go, before the locals are destroyed.
  std::lock_guard lock(mu);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order[i], i);
}

TEST(Executor, NeverRunsMoreThanItsWidthUnderContention) {
  for (const auto start : {Executor::Start::kAtOnce, Executor::Start::kOnDemand}) {
    SCOPED_TRACE(start == Executor::Start::kAtOnce ? "workers at once" : "workers on demand");
    Executor ex(3, "width", {}, start);
    Gate gate;
    Done done;
    constexpr int kSubmitters = 8, kPerSubmitter = 25;
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kPerSubmitter; ++i)
          EXPECT_TRUE(ex.Submit([&] {
            gate.Enter();
            done.Add();
          }));
      });
    }
    // With all submitters joined, all 200 tasks (8 * 25) have been accepted; 3 are held in the
    // gate, so exactly 197 must be pending.
    for (auto& t : submitters) t.join();
    ASSERT_TRUE(gate.WaitInside(3));
    EXPECT_EQ(ex.pending(), size_t{kSubmitters * kPerSubmitter - 3});
    EXPECT_EQ(ex.workers(), 3u);
    gate.Open();
    ASSERT_TRUE(done.WaitFor(kSubmitters * kPerSubmitter));
    // Read after the queue has drained, so it also covers the 197 tasks that ran once the gate was
    // open.
    EXPECT_EQ(gate.peak(), 3);
  }
}

TEST(Executor, OnDemandStartsAWorkerOnlyWhenNoneIsFree) {
  Executor ex(8, "demand", {}, Executor::Start::kOnDemand);
  EXPECT_EQ(ex.workers(), 0u);
  Done done;
  ASSERT_TRUE(ex.Submit([&] { done.Add(); }));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(ex.workers(), 1u);

  // Each submit starts at most one worker, and only while no worker waits.
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.Submit([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitInside(3)) << "every task runs at once while the width allows";
  // The first worker may still be on its way back to free_ after done.Add(). If it is free in time
  // it takes one of the three tasks and two workers start, 3 in all; if not, each submit may start
  // one, 4 in all.
  EXPECT_GE(ex.workers(), 3u);
  EXPECT_LE(ex.workers(), 4u);
  gate.Open();
  ex.Shutdown();
  EXPECT_FALSE(ex.Submit([] {}));
}

TEST(Executor, EscapedExceptionsAreReportedAndTheWorkerGoesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  Executor ex(1, "fail", [&](std::string_view what) {
    std::lock_guard lock(mu);
    reports.emplace_back(what);
  });
  Done done;
  std::vector<Status> outcomes(3);
  ASSERT_TRUE(ex.Submit([] { throw std::runtime_error("boom"); },
                        [&](Status st) {
                          outcomes[0] = std::move(st);
                          done.Add();
                        }));
  // An int is not a std::exception, so this takes the catch (...) path and has no message of its
  // own to report.
  ASSERT_TRUE(ex.Submit([] { throw 42; },
                        [&](Status st) {
                          outcomes[1] = std::move(st);
                          done.Add();
                        }));
  ASSERT_TRUE(ex.Submit([] {},
                        [&](Status st) {
                          outcomes[2] = std::move(st);
                          done.Add();
                        }));
  ASSERT_TRUE(ex.Submit([] {}, [](Status) { throw std::logic_error("in done"); }));
  // Only three of the four tasks count themselves; the last one throws from its done callback
  // instead.
  ASSERT_TRUE(done.WaitFor(3));
  // Joining the worker makes sure the fourth report has been written, and lets the test read
  // reports without mu.
  ex.Shutdown();
  EXPECT_THAT(outcomes[0], HasError("task failed: boom"));
  EXPECT_THAT(outcomes[1], HasError("task failed: unknown exception"));
  EXPECT_THAT(outcomes[2], IsOk());
  EXPECT_THAT(reports, ::testing::ElementsAre("task failed: boom", "task failed: unknown exception",
                                              "task failed: in done"));
}

TEST(Executor, ShutdownRunsWhatIsQueuedThenRefuses) {
  Executor ex(2, "stop");
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(ex.Submit([&] {
      gate.Enter();
      ++ran;
    }));
  ASSERT_TRUE(gate.WaitInside(2));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ex.Submit([&] { ++ran; }));
  // Shutdown blocks until the workers held in the gate return, so it needs a thread of its own.
  std::thread stopper([&] { ex.Shutdown(); });
  // Once shutdown has begun, new work is refused; the queued work still runs.
  bool done_called = false;
  while (ex.Submit([] {})) std::this_thread::yield();
  EXPECT_FALSE(ex.Submit([] {}, [&](Status) { done_called = true; }));
  // Opened only after a submit was refused, so the ten tasks were still queued when stopping
  // began. The total of 12 is 2 held plus 10 queued; the empty probe tasks add nothing.
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load(), 12);
  EXPECT_FALSE(done_called);
  ex.Shutdown();  // again: nothing happens
}

// Waits, up to kWait, until the executor has no worker left.
bool WaitNoWorkers(const Executor& ex) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // workers() drops when Retire moves a worker to ended_; its thread may still be returning and is
  // joined by the next StartWorker or by Shutdown.
  while (ex.workers() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Executor, OnDemandWorkersWithAnIdleEndLeaveAndComeBackForNewWork) {
  // With an idle end of zero a worker that finds the queue empty retires at once, unless a task or
  // the stop reaches it first.
  Executor ex(3, "idle", {}, Executor::Start::kOnDemand, std::chrono::milliseconds(0));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Done done;
    ASSERT_TRUE(ex.Submit([&] { done.Add(); }));
    ASSERT_TRUE(done.WaitFor(1));
    // The batch below must start from no workers, so that the ones it uses are new.
    ASSERT_TRUE(WaitNoWorkers(ex));
    Gate gate;
    // Four tasks on width 3 ask for min(3, 3, 4) - 1 = 2 helpers; the calling thread is the third
    // to run tasks and is not counted by workers().
    std::vector<Task> tasks(4, [&] { gate.Enter(); });
    std::thread runner([&] { ex.RunAll(tasks); });
    ASSERT_TRUE(gate.WaitInside(3));  // the caller and two workers started anew
    gate.Open();
    runner.join();
    EXPECT_LE(ex.workers(), 2u);
    ASSERT_TRUE(WaitNoWorkers(ex));
  }
  ex.Shutdown();  // joins the workers that ended
  EXPECT_FALSE(ex.Submit([] {}));
}

// After a burst, a trickle that needs one worker at a time goes to the worker that was idle last, so the
// others find no work and end: a steady trickle keeps the threads it needs, not the burst's.
TEST(Executor, ATrickleAfterABurstLetsTheWorkersItDoesNotNeedEnd) {
  constexpr auto kIdleEnd = 300ms;
  constexpr int kBurst = 16;
  Executor ex(kBurst, "trickle", {}, Executor::Start::kOnDemand, kIdleEnd);
  Gate gate;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(ex.Submit([&] { gate.Enter(); }));
  ASSERT_TRUE(gate.WaitInside(kBurst));
  gate.Open();
  Done done;
  int submitted = 0;
  // A task every 10 ms for five idle ends: under the old hand-out every worker got one often enough to
  // stay.
  const auto end = std::chrono::steady_clock::now() + 5 * kIdleEnd;
  // Handing tasks out in turn would reach each of the 16 workers about every 160 ms, well inside
  // the 300 ms idle end, and none would leave. Taking the back of free_ reuses the same worker
  // instead.
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(ex.Submit([&] { done.Add(); }));
    ++submitted;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(done.WaitFor(submitted));
  // Two rather than one, since a submit that comes before the busy worker is free again may use or
  // start another.
  EXPECT_LE(ex.workers(), 2u);
}

TEST(Executor, RunAllWaitsForTheWholeBatchAndKeepsToTheWidth) {
  Executor ex(4, "batch");
  // The sizes cover no helper at all (1), fewer tasks than the width (3), exactly the width (4)
  // and far more (50).
  for (size_t n : {1u, 3u, 4u, 50u}) {
    std::mutex mu;
    int inside = 0, peak = 0;
    std::vector<int> ran(n, 0);
    std::vector<Task> tasks;
    for (size_t i = 0; i < n; ++i) {
      tasks.push_back([&, i] {
        {
          std::lock_guard lock(mu);
          peak = std::max(peak, ++inside);
        }
        // Yielding between the two counts makes it likelier that tasks overlap, so that a breach
        // of the width would show in peak.
        std::this_thread::yield();
        std::lock_guard lock(mu);
        --inside;
        ++ran[i];
      });
    }
    ex.RunAll(tasks);
    EXPECT_THAT(ran, ::testing::Each(1)) << n;  // every task ran once, and all have finished
    EXPECT_LE(peak, 4) << n;
  }
}

TEST(Executor, RunAllRunsConcurrentlyUpToTheWidthOrTheThreadsAskedFor) {
  struct Case {
    size_t max_threads;  // 0: the width
    int peak;
  };
  // A limit of 5 is cut to the width of 3, and a limit of 1 leaves the calling thread alone with
  // no helper queued.
  for (const Case c : {Case{0, 3}, Case{5, 3}, Case{2, 2}, Case{1, 1}}) {
    SCOPED_TRACE(c.max_threads);
    Executor ex(3, "batch");
    Gate gate;
    // Five tasks exceed every expected peak, so the thread limit and not the batch size decides
    // it.
    std::vector<Task> tasks(5, [&] { gate.Enter(); });
    std::thread runner([&] { c.max_threads == 0 ? ex.RunAll(tasks) : ex.RunAll(tasks, c.max_threads); });
    ASSERT_TRUE(gate.WaitInside(c.peak));  // the caller and the workers that joined in
    gate.Open();
    runner.join();
    EXPECT_EQ(gate.peak(), c.peak);
  }
}

TEST(Executor, RunAllFromATaskAndAfterShutdownStillRunsEverything) {
  // Width 1 gives min(1, 1, 5) - 1 = 0 helpers, so the thread that calls RunAll runs the batch
  // alone, both inside the task and after Shutdown.
  Executor ex(1, "nested");
  Done done;
  std::atomic<int> ran{0};
  // The only worker runs a batch itself: nothing waits for a free worker.
  ASSERT_TRUE(ex.Submit([&] {
    std::vector<Task> tasks(5, [&] { ++ran; });
    ex.RunAll(tasks);
    done.Add();
  }));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(ran.load(), 5);
  ex.Shutdown();
  std::vector<Task> tasks(3, [&] { ++ran; });
  ex.RunAll(tasks);
  EXPECT_EQ(ran.load(), 8);
}

TEST(Executor, RunAllReportsAFailingTaskAndRunsTheOthers) {
  std::atomic<int> reports{0};
  Executor ex(2, "batch", [&](std::string_view) { ++reports; });
  std::atomic<int> ran{0};
  std::vector<Task> tasks{[&] { ++ran; }, [] { throw std::runtime_error("x"); }, [&] { ++ran; }};
  // RunGuarded catches the exception and the failed task is still counted as finished; otherwise
  // RunAll would wait forever.
  ex.RunAll(tasks);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(reports.load(), 1);
}

TEST(Executor, ConcurrentBatchesAndSubmitsAllComplete) {
  Executor ex(4, "mixed");
  std::atomic<int> ran{0};
  Done submitted;
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        std::vector<Task> tasks(7, [&] { ++ran; });
        ex.RunAll(tasks);
        EXPECT_TRUE(ex.Submit([&] {
          ++ran;
          submitted.Add();
        }));
      }
    });
  }
  for (auto& t : callers) t.join();
  // Joining the callers proves only that their batches are done; the 120 submitted tasks may still
  // be queued.
  ASSERT_TRUE(submitted.WaitFor(6 * 20));
  // Each of the 6 * 20 rounds runs 7 batch tasks and 1 submitted task, 960 in all.
  EXPECT_EQ(ran.load(), 6 * 20 * 8);
}

}  // namespace
}  // namespace zavo::exec
