#include "platform/process/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "testing/matchers.h"

namespace zavo::process {
namespace {

using namespace std::chrono_literals;

TEST(SignalHub, ProcessSignalsReachTheWaitAndSubscribers) {
  ASSERT_THAT(BlockSignals({SIGUSR1, SIGUSR2}), IsOk());
  SignalHub hub({SIGUSR1, SIGUSR2}, 4);
  std::mutex mu;
  std::vector<int> seen;
  hub.Subscribe([&](int sig) {
    std::lock_guard lock(mu);
    seen.push_back(sig);
  });
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  EXPECT_EQ(hub.WaitFor(10s), SIGUSR1);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  EXPECT_EQ(hub.WaitFor(10s), SIGUSR2);
  hub.Stop();
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ::testing::ElementsAre(SIGUSR1, SIGUSR2));
}

TEST(SignalHub, InjectedSignalsAndOneSlotQueue) {
  ASSERT_THAT(BlockSignals({SIGTERM}), IsOk());
  SignalHub hub({SIGTERM});  // one slot, as the agents' stop queue
  std::mutex mu;
  std::condition_variable cv;
  int delivered = 0;
  const int id = hub.Subscribe([&](int) {
    std::lock_guard lock(mu);
    ++delivered;
    cv.notify_all();
  });
  hub.Inject(SIGTERM);
  hub.Inject(SIGINT);
  // Both reach the subscriber; the queue kept the first only.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return delivered == 2; }));
  }
  EXPECT_EQ(hub.WaitFor(10s), SIGTERM);
  EXPECT_EQ(hub.WaitFor(50ms), std::nullopt);
  hub.Unsubscribe(id);
  hub.Inject(SIGTERM);
  EXPECT_EQ(hub.WaitFor(10s), SIGTERM);
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, 2);
}

TEST(SignalHub, StopReleasesWaitersAndIsIdempotent) {
  ASSERT_THAT(BlockSignals({SIGTERM}), IsOk());
  auto hub = std::make_unique<SignalHub>(std::vector<int>{SIGTERM});
  std::optional<int> got = 99;
  std::thread waiter([&] { got = hub->Wait(); });
  hub->Stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  hub->Stop();
  hub.reset();
}

TEST(SignalHub, ThrowingSubscriberDoesNotStopDelivery) {
  ASSERT_THAT(BlockSignals({SIGTERM}), IsOk());
  SignalHub hub({SIGTERM});
  hub.Subscribe([](int) { throw std::runtime_error("boom"); });
  hub.Inject(SIGTERM);
  EXPECT_EQ(hub.WaitFor(10s), SIGTERM);
  hub.Inject(SIGTERM);
  EXPECT_EQ(hub.WaitFor(10s), SIGTERM);
}

// The connector's start-up stop lives on its own stack: once Unsubscribe returns, the hub must touch the
// subscriber no more, even when a signal came just before and its call is still running.
TEST(SignalHub, UnsubscribeWaitsForARunningCall) {
  ASSERT_THAT(BlockSignals({SIGTERM}), IsOk());
  SignalHub hub({SIGTERM});
  struct State {
    std::atomic<bool> entered = false;
    std::atomic<bool> finished = false;
  };
  auto state = std::make_unique<State>();
  const int id = hub.Subscribe([s = state.get()](int) {
    s->entered = true;
    std::this_thread::sleep_for(200ms);  // still running while Unsubscribe is called
    s->finished = true;
  });
  hub.Inject(SIGTERM);
  for (int i = 0; i < 1000 && !state->entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(state->entered);
  hub.Unsubscribe(id);
  EXPECT_TRUE(state->finished);
  state.reset();  // the subscriber's state ends here, as ConnectStop's does
  EXPECT_EQ(hub.WaitFor(10s), SIGTERM);
  hub.Inject(SIGTERM);
  EXPECT_EQ(hub.WaitFor(10s), SIGTERM);
}

// The agents' main thread waits for its stop this way: a signal that came during the start, while no
// one waited, must end the wait at once rather than be lost.
TEST(WaitForSignal, TakesAPendingSignalAndOneThatComesWhileWaiting) {
  ASSERT_THAT(BlockSignals({SIGUSR1, SIGUSR2}), IsOk());
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  auto pending = WaitForSignal({SIGUSR1, SIGUSR2});
  ASSERT_THAT(pending, IsOk());
  EXPECT_EQ(*pending, SIGUSR2);
  std::thread sender([] { ::kill(::getpid(), SIGUSR1); });
  auto later = WaitForSignal({SIGUSR1, SIGUSR2});
  sender.join();
  ASSERT_THAT(later, IsOk());
  EXPECT_EQ(*later, SIGUSR1);
}

}  // namespace
}  // namespace zavo::process
