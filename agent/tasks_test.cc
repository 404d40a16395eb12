#include "agent/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace zavo::agent
