#include "upload/client/periodic_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "testing/wait.h"

namespace zavo::upload {
namespace {

using namespace std::chrono_literals;
using zavo::testing::WaitUntil;
using Clock = std::chrono::system_clock;

// Counts runs and remembers when each began.
struct Runs {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::function<void()> Task() {
    return [this] {
      std::lock_guard lock(mu);
      at.push_back(std::chrono::steady_clock::now());
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

TEST(PeriodicExecutor, WithoutWindowRunsAtOnceThenEveryPeriod) {
  {
    // With an hour's period, a run seen at all is the first one, which must not wait for a tick.
    Runs runs;
    PeriodicExecutor e(std::nullopt, std::nullopt, 1h, runs.Task());
    EXPECT_TRUE(WaitUntil([&] { return runs.count() >= 1; }, 10s)) << "the first run comes at once";
    e.Stop();
  }
  Runs runs;
  PeriodicExecutor e(std::nullopt, std::nullopt, 40ms, runs.Task());
  ASSERT_TRUE(WaitUntil([&] { return runs.count() >= 3; }, 10s));
  e.Stop();
  std::lock_guard lock(runs.mu);
  EXPECT_GE(runs.at[1] - runs.at[0], 35ms);
  EXPECT_GE(runs.at[2] - runs.at[0], 75ms) << "ticks keep the grid of the first run";
}

TEST(PeriodicExecutor, RunsFromTheWindowStartUntilItsEnd) {
  Runs runs;
  const auto now = Clock::now();
  const auto t0 = std::chrono::steady_clock::now();
  PeriodicExecutor e(now + 150ms, now + 400ms, 60ms, runs.Task());
  ASSERT_TRUE(e.WaitEnded(10s)) << "the ticking ends with the window";
  std::lock_guard lock(runs.mu);
  ASSERT_GE(runs.at.size(), 2u);
  EXPECT_GE(runs.at.front() - t0, 140ms) << "nothing runs before the window opens";
  // Ticks at 150, 210, ..., 390 ms fit the window; a tick past its end would be a sixth.
  EXPECT_LE(runs.at.size(), 5u) << "nothing runs after the window closes";
}

TEST(PeriodicExecutor, EmptyOrPassedWindowsNeverRun) {
  struct Case {
    std::chrono::milliseconds from, to;
  };
  for (const Case c : {Case{-2000ms, -1000ms}, Case{0ms, 0ms}, Case{100ms, 100ms}, Case{100ms, 50ms}}) {
    Runs runs;
    const auto now = Clock::now();
    PeriodicExecutor e(now + c.from, now + c.to, 10ms, runs.Task());
    ASSERT_TRUE(e.WaitEnded(10s));
    EXPECT_EQ(runs.count(), 0u) << c.from.count() << " " << c.to.count();
  }
}

TEST(PeriodicExecutor, StopWaitsForTheRunInProgressAndNoRunFollows) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> stop_returned{false};
  PeriodicExecutor e(std::nullopt, std::nullopt, 1ms, [&] {
    if (runs++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] {
    e.Stop();
    stop_returned = true;
  });
  auto second = std::async(std::launch::async, [&] { e.Stop(); });  // a second stop at the same time
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "stop waits for the run";
  release.set_value();
  stopping.get();
  second.get();
  EXPECT_TRUE(e.WaitEnded(0ms)) << "nothing runs after Stop returned";
  EXPECT_EQ(runs, 1) << "the held tick is not run after a stop";
}

TEST(PeriodicExecutor, LongRunIsFollowedByAtMostOneRunAtOnce) {
  Runs runs;
  std::atomic<int> n{0};
  // Ticks every 50 ms; the first run covers five of them and ends just after the fifth.
  PeriodicExecutor e(std::nullopt, std::nullopt, 50ms, [&] {
    runs.Task()();
    if (n++ == 0) std::this_thread::sleep_for(255ms);
  });
  ASSERT_TRUE(WaitUntil([&] { return runs.count() >= 4; }, 10s));
  e.Stop();
  std::lock_guard lock(runs.mu);
  EXPECT_LT(runs.at[1] - runs.at[0], 300ms) << "one run right after the long one, before the next tick";
  // Had the covered ticks been kept, runs 3 and 4 would follow run 2 at once; dropped, they wait for
  // the ticks at 300 and 350 ms.
  EXPECT_GE(runs.at[3] - runs.at[1], 40ms) << "the covered ticks are dropped";
}

}  // namespace
}  // namespace zavo::upload
