#include "agent/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/merged_runs.h"
#include "testing/gate.h"

namespace zavo::agent {
namespace {

using namespace std::chrono_literals;
using zavo::testing::Gate;

TEST(TaskGroupTest, TasksRunAtOnceUpToTheWidthAndTheRestWaitForAWorker) {
  TaskGroup group({}, 3, "test");
  Gate gate;
  for (int i = 0; i < 5; ++i) group.Start([&] { gate.Enter(); });
  ASSERT_TRUE(gate.WaitEntered(3));
  EXPECT_EQ(gate.entered(), 3) << "a fourth task must wait while three hold the workers";
  EXPECT_EQ(group.size(), 5u);
  gate.Open();
  group.JoinAll();
  EXPECT_EQ(gate.entered(), 5);
  EXPECT_EQ(gate.peak(), 3);
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroupTest, JoinAllWaitsForTasksStartedByTasksAndFailuresAreReported) {
  std::mutex mu;
  std::vector<std::string> errors;
  int ran = 0;
  TaskGroup group([&](const std::string& what) {
    std::lock_guard lock(mu);
    errors.push_back(what);
  });
  // Each task starts the next one before it ends; JoinAll returns only after the last.
  std::function<void(int)> chain = [&](int left) {
    {
      std::lock_guard lock(mu);
      ++ran;
    }
    if (left > 0) group.Start([&, left] { chain(left - 1); });
    if (left % 2 == 0) throw std::runtime_error("task " + std::to_string(left));
  };
  group.Start([&] { chain(4); });
  group.Start([] { throw 7; });
  group.JoinAll();
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, 5);
  EXPECT_THAT(errors, ::testing::UnorderedElementsAre("task 4", "task 2", "task 0", "unknown exception"));
}

TEST(TaskGroupTest, JoinAllReturnsOnlyAfterWhatTasksHoldIsReleased) {
  TaskGroup group;
  for (int i = 0; i < 500; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> watch = held;
    group.Start([held = std::move(held)] {});
    group.JoinAll();
    ASSERT_TRUE(watch.expired()) << "round " << i;
  }
}

TEST(TaskGroupTest, OnIdleRunsOnceAfterTheLastTaskOfEachBusySpell) {
  // Tasks that end at the same moment still leave the group idle once; JoinAll returns only after the
  // idle work, which comes after what the tasks held was released.
  std::atomic<int> idles = 0;
  std::weak_ptr<int> watch;
  std::atomic<bool> released_before_idle = true;
  TaskGroup group({}, TaskGroup::kDefaultWidth, "test", [&] {
    if (!watch.expired()) released_before_idle = false;
    ++idles;
  });
  for (int round = 1; round <= 1000; ++round) {
    auto held = std::make_shared<int>(round);
    watch = held;
    Gate gate;
    for (int i = 0; i < 3; ++i) group.Start([&gate, held] { gate.Enter(); });
    held.reset();
    ASSERT_TRUE(gate.WaitEntered(3));
    gate.Open();
    group.JoinAll();
    ASSERT_EQ(idles.load(), round) << "tasks ending together left the group idle without a call, or twice";
  }
  EXPECT_TRUE(released_before_idle);
}

// Tasks waiting for a worker are bounded by count and by bytes; the running ones do not count, a task
// is taken whatever its size while none waits, and room comes back as waiting tasks start.
TEST(TaskGroupTest, TryStartRefusesTasksPastTheBoundOfWaitingOnes) {
  struct Case {
    std::string name;
    TaskGroup::Bound bound;
    std::vector<size_t> sizes;  // of the tasks offered while the one worker is held
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"count", {2, 1000}, {1, 1, 1, 1}, {true, true, true, false}},
      {"bytes", {10, 100}, {1, 60, 40, 1, 1000}, {true, true, true, false, false}},
      {"a large one alone", {10, 100}, {1, 5000, 1}, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskGroup group({}, 1, "test", {}, c.bound);
    Gate gate;
    std::atomic<int> ran{0};
    std::vector<bool> taken;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      taken.push_back(group.TryStart(
          [&] {
            gate.Enter();
            ++ran;
          },
          c.sizes[i]));
      if (i == 0) {
        ASSERT_TRUE(gate.WaitInside(1)) << "the first holds the only worker";
      }
    }
    EXPECT_EQ(taken, c.taken);
    gate.Open();
    group.JoinAll();
    EXPECT_EQ(ran.load(), std::count(c.taken.begin(), c.taken.end(), true));
    EXPECT_EQ(group.waiting(), 0u);
    EXPECT_EQ(group.waiting_bytes(), 0u);
    EXPECT_TRUE(group.TryStart([] {}, 1u << 30)) << "room again once the waiting ones started";
    group.JoinAll();
  }
}

// A task that a free worker takes at once does not wait, whatever its size: a large request that has
// not reached its worker yet leaves room for the next one. Many rounds, since the first task may or may
// not have begun when the second is offered.
TEST(TaskGroupTest, TryStartTakesATaskWhileAWorkerIsFreeForIt) {
  TaskGroup group({}, 2, "test", {}, {10, 100});
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(group.TryStart([] {}, 5000));
    ASSERT_TRUE(group.TryStart([] {}, 1)) << "the second worker is free for it";
    group.JoinAll();
  }
}

// Requests while a run goes on leave one run waiting, which the running thread runs next; once none
// goes on, a request runs at once again.
TEST(MergedRunsTest, RequestsDuringARunMergeIntoOneMoreRun) {
  MergedRuns runs;
  Gate gate;
  std::atomic<int> first{0}, waiting{0}, later{0};
  std::thread runner([&] {
    EXPECT_TRUE(runs.Run([&] {
      ++first;
      gate.Enter();
    }));
  });
  ASSERT_TRUE(gate.WaitInside(1));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(runs.Run([&] { ++waiting; }));
  EXPECT_EQ(waiting.load(), 0) << "a merged request returns without running";
  gate.Open();
  runner.join();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(waiting.load(), 1) << "ten requests, one more run";
  EXPECT_FALSE(runs.running());
  EXPECT_TRUE(runs.Run([&] { ++later; }));
  EXPECT_EQ(later.load(), 1);
}

}  // namespace
}  // namespace zavo::agent
