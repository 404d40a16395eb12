/*
 * Runs MainLoop on a second thread against two fake links and checks what it logs, publishes and
 * returns. The callbacks in env_ read the fixture's flags and hand out its current links, so a
 * test sets these first, calls Run, waits for the log line that marks the wanted stage, injects a
 * signal and takes the Status from the future. The signal hub is shared by the runs within one
 * test, so a signal left in its queue by one run reaches the next.
 */
#include "connector/app/main_loop.h"

#include <csignal>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/app/fake_connection_test.h"
#include "testing/matchers.h"

namespace zavo::connector {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// MainLoop against stand-in links: the order of the stop sequence, the watchdog, and the failures of
// the start.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new thread inherits its creator's signal mask, so the blocking comes before the hub and
    // the Run thread exist.
    ASSERT_THAT(process::BlockSignals({SIGINT, SIGTERM}), IsOk());
    signals_ = std::make_unique<process::SignalHub>(std::vector<int>{SIGINT, SIGTERM}, 1);
    env_.signals = signals_.get();
    // Reads the flag at each call, so the watchdog sees the value the test set before that run.
    env_.token = [this]() -> std::optional<TerminalToken> {
      if (!have_token_) return std::nullopt;
      return TerminalToken{"t", "e"};
    };
    env_.encrypt = [](std::string_view t) -> Result<std::string> { return std::string(t); };
    // Returns whatever local_ points to when MainLoop asks, so a test can put in a new fake before
    // each run.
    env_.create_local = [this](const CloudSettings&, std::shared_ptr<log::Logger>) -> Result<ConnectionPtr> {
      return local_;
    };
    env_.create_cloud = [this](const CloudSettings&, std::shared_ptr<log::Logger>) -> Result<ConnectionPtr> {
      return cloud_;
    };
    env_.connect_local = [this](mqtt::Connection&, std::stop_token stop, log::Logger&) -> Status {
      if (!local_up_) {
        // Stands for the retries: until a stop is requested.
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        return Fail(kErrCanceled);
      }
      return kOk;
    };
    env_.connect_cloud = [this](mqtt::Connection&, std::stop_token,
                                const std::function<void(const std::string&)>& report,
                                log::Logger&) -> Status {
      // The cause is reported before the failure returns, while the local link is still up to
      // carry the status record that StartFailures looks for.
      if (!cloud_up_) {
        report("CONNECTION_NOT_AUTHENTICATED");
        return Fail("connection refused: bad user name or password");
      }
      return kOk;
    };
    // Longer than the 20 s the tests wait for a run to end, so the watchdog cannot be what stopped
    // a run unless the test shortens this.
    env_.watchdog_delay = 60s;
  }

  // The future's destructor waits for MainLoop to return, so a stop must have been caused before
  // the future goes out of scope. MainLoop gets env_ and settings_ by reference: leave them alone
  // during a run.
  std::future<Status> Run() {
    return std::async(std::launch::async, [this] { return MainLoop(settings_, logger_, {}, {}, env_); });
  }
  // Polls every 5 ms and also finds a line written before the call. False means the time ran out.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (logger_->Contains(text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The position of the first entry holding the text, or -1.
  int IndexOf(const std::string& text) {
    auto entries = logger_->entries();
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].message.find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  CloudSettings settings_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<testing::FakeConnection> local_ = std::make_shared<testing::FakeConnection>();
  std::shared_ptr<testing::FakeConnection> cloud_ = std::make_shared<testing::FakeConnection>();
  // Declared before env_, which holds a bare pointer to it, so the hub is destroyed after env_.
  std::unique_ptr<process::SignalHub> signals_;
  MainLoopEnv env_;
  // Plain bools that the MainLoop thread reads, so tests change them only while no run is active.
  bool have_token_ = true;
  bool local_up_ = true;
  bool cloud_up_ = true;
};

// The signal waits for the cloud status listener because that listener writes "MQTT connection
// lost, exit!" at the connector's own disconnect, and the line is part of the expected order.
TEST_F(MainLoopTest, SignalStopsInTheFixedOrder) {
  auto done = Run();
  ASSERT_TRUE(WaitForLog("Added status listener to cloud MQTT client"));
  signals_->Inject(SIGTERM);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(done.get(), IsOk());

  std::vector<int> order = {IndexOf("Termination signal received. Shutting down..."),
                            IndexOf("Router shutdown context done. Starting cleanup..."),
                            IndexOf("Disconnecting cloud MQTT client"),
                            IndexOf("MQTT connection lost, exit!"),
                            IndexOf("CONNECTION_CLOSED"),
                            IndexOf("Application shutting down gracefully."),
                            IndexOf("Disconnecting local MQTT client..."),
                            IndexOf("Local MQTT client disconnected.")};
  // A missing line has position -1, which would pass as earlier than a following line at 0, so
  // presence is checked before order.
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_GE(order[i], 0) << i;
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << i;
    }
  }
  // CONNECTION_CLOSED went out retained on the local link, then both links were disconnected.
  auto sent = local_->published();
  ASSERT_FALSE(sent.empty());
  EXPECT_THAT(sent.back().payload, HasSubstr("\"cause\":\"CONNECTION_CLOSED\""));
  EXPECT_TRUE(sent.back().retain);
  EXPECT_EQ(local_->disconnects(), 1);
  EXPECT_EQ(cloud_->disconnects(), 1);
}

TEST_F(MainLoopTest, WatchdogStopsWithoutTokenAndNotWithOne) {
  env_.watchdog_delay = 50ms;
  have_token_ = false;
  auto done = Run();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(done.get(), IsOk());
  EXPECT_TRUE(logger_->Contains("No terminal token available, sending SIGTERM."));
  // The cloud link's close at the end of that run stopped the connector once more ("MQTT connection
  // lost, exit!"): its SIGTERM reaches the queue on the hub's thread, maybe only after the run has
  // returned, and would stop the next run at its first wait. Taken here.
  EXPECT_EQ(signals_->WaitFor(10s), SIGTERM);

  have_token_ = true;
  // The first run has ended, so these can be replaced: a new log keeps its lines out of the second
  // run's, and its links were already disconnected.
  logger_ = std::make_shared<log::MemoryLogger>();
  local_ = std::make_shared<testing::FakeConnection>();
  cloud_ = std::make_shared<testing::FakeConnection>();
  auto second = Run();
  ASSERT_TRUE(WaitForLog("Terminal token available, not sending SIGTERM."));
  // The watchdog has already decided here, so a run that lasts another 200 ms was not stopped by
  // it.
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);  // still running
  signals_->Inject(SIGINT);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(second.get(), IsOk());
}

TEST_F(MainLoopTest, StopDoesNotHangWhenTheRouterNeverRan) {
  local_->fail_subscribe = true;  // the router's subscriptions fail, so it never runs
  auto done = Run();
  ASSERT_TRUE(WaitForLog("Messages router run failed"));
  signals_->Inject(SIGTERM);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(done.get(), IsOk());
  // No listener line shows that the stop came on the path where the router never ran; the cloud
  // link must still be disconnected once.
  EXPECT_FALSE(logger_->Contains("Added status listener"));
  EXPECT_EQ(cloud_->disconnects(), 1);
}

TEST_F(MainLoopTest, SignalBeforeTheStartEndsTheConnect) {
  local_up_ = false;
  signals_->Inject(SIGTERM);  // queued before MainLoop listens
  auto done = Run();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  // A stop during the start is returned as an error, while a stop after it gives no error.
  EXPECT_THAT(done.get(), HasError("cannot connect to local MQTT broker: context canceled"));
}

TEST_F(MainLoopTest, StartFailures) {
  struct Case {
    const char* name;
    bool local_up, cloud_up;
    const char* error;
  };
  // The refused login stays last: the check after the loop reads the local_ of the last case.
  const Case cases[] = {
      {"local broker never reached", false, true, "cannot connect to local MQTT broker: context canceled"},
      {"hub refuses the login", true, false,
       "failed to create message bus router: cannot connect to remote MQTT broker: connection refused: bad "
       "user "
       "name or password"},
  };
  for (const auto& c : cases) {
    local_up_ = c.local_up;
    cloud_up_ = c.cloud_up;
    local_ = std::make_shared<testing::FakeConnection>();
    auto done = Run();
    if (!c.local_up) {
      // The signal follows the client's creation, so it is the connect that gets canceled. The
      // refused login needs no signal, as the start fails by itself.
      ASSERT_TRUE(WaitForLog("Local MQTT client created.")) << c.name;
      signals_->Inject(SIGTERM);
    }
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << c.name;
    EXPECT_THAT(done.get(), HasError(c.error)) << c.name;
    // Only a link that was connected is disconnected: 0 times for the broker never reached, once
    // when the cloud login fails after it.
    EXPECT_EQ(local_->disconnects(), c.local_up ? 1 : 0) << c.name;
  }
  // The refused login was reported as a link status record before the start ended.
  EXPECT_THAT(local_->published().front().payload, HasSubstr("CONNECTION_NOT_AUTHENTICATED"));
}

}  // namespace
}  // namespace zavo::connector
