// The buses' dispatch rules, and the router and publisher/subscriber under them, against a real broker.
#include "connector/routing/message/handlers/buses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/wait.h"

namespace zavo::connector {
namespace {

using namespace std::chrono_literals;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;

// A scripted command handler: answers with the given result and counts its calls.
class ScriptedCommandHandler : public CommandHandler {
 public:
  ScriptedCommandHandler(std::string name, Result<std::vector<RouterMessage>> answer, Status init = kOk)
      : name_(std::move(name)), answer_(std::move(answer)), init_(std::move(init)) {}
  void Close() override { ++closed; }
  Result<std::vector<RouterMessage>> HandleMessage(const RouterMessage&) override {
    ++calls;
    return answer_;
  }
  Status Init(const CloudSettings&) override { return init_; }
  std::string Name() const override { return name_; }
  void SetInfo(std::shared_ptr<mqtt::Connection>, std::shared_ptr<mqtt::Connection>,
               std::shared_ptr<log::Logger>) override {}
  // Atomic because the router calls the handler on another thread while the test reads the
  // counters.
  std::atomic<int> calls{0};
  std::atomic<int> closed{0};

 private:
  std::string name_;
  Result<std::vector<RouterMessage>> answer_;
  Status init_;
};

// Builds a message that names its own publish topic; one from NewMessage alone goes to the route's
// default topic.
RouterMessage WithTopic(std::string payload, std::string topic) {
  auto m = NewMessage(std::move(payload));
  m.Topic = std::move(topic);
  return m;
}

// Runs each row through both HandleMessage overloads and compares result, calls per handler and
// logged errors. The taking overload reaches the scripts through HandleTaking, which
// ScriptedCommandHandler does not override, so its calls are expected to land in HandleMessage as
// well.
TEST(CommandBusHandler, DispatchTable) {
  using Answers = std::vector<Result<std::vector<RouterMessage>>>;
  struct Case {
    const char* name;
    Answers answers;
    std::vector<int> want_calls;
    bool want_ok;
    size_t want_messages;
    int want_error_lines;
  } cases[] = {
      {"no handlers", {}, {}, false, 0, 0},
      {"first takes it", {std::vector<RouterMessage>{NewMessage("x")}, Fail("unused")}, {1, 0}, true, 1, 0},
      {"first fails, second consumes silently",
       {Fail("not mine"), std::vector<RouterMessage>{}},
       {1, 1},
       true,
       0,
       1},
      {"all fail", {Fail("a"), Fail("b")}, {1, 1}, false, 0, 2},
  };
  for (auto& c : cases) {
    auto log = std::make_shared<log::MemoryLogger>();
    std::vector<std::shared_ptr<ScriptedCommandHandler>> scripted;
    std::vector<std::shared_ptr<CommandHandler>> handlers;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // The two lists share the same objects: handlers is what the bus needs, scripted keeps the
      // concrete type to read the counters. The names h0 and h1 are what the log check below looks
      // for by their first letter.
      scripted.push_back(std::make_shared<ScriptedCommandHandler>("h" + std::to_string(i), c.answers[i]));
      handlers.push_back(scripted.back());
    }
    commandBusHandler bus(log, handlers);
    // The route hands the message over; a caller that keeps it gets the same dispatch.
    const RouterMessage kept = NewMessage("payload text");
    auto out = bus.HandleMessage(NewMessage("payload text"));
    auto out_kept = bus.HandleMessage(kept);
    EXPECT_EQ(out_kept.has_value(), out.has_value()) << c.name;
    if (!out_kept) {
      EXPECT_EQ(out_kept.error().message(), "cannot handle command message 'payload text'") << c.name;
    }
    EXPECT_EQ(out.has_value(), c.want_ok) << c.name;
    if (out) {
      EXPECT_EQ(out->size(), c.want_messages) << c.name;
    } else {
      EXPECT_EQ(out.error().message(), "cannot handle command message 'payload text'") << c.name;
    }
    for (size_t i = 0; i < scripted.size(); ++i)
      EXPECT_EQ(scripted[i]->calls.load(), 2 * c.want_calls[i]) << c.name;  // once per dispatch
    int lines = 0;
    for (const auto& e : log->entries()) {
      if (e.message == "error handling command message") {
        ++lines;
        EXPECT_EQ(e.level, log::Level::kError);
        bool named = false;
        for (const auto& f : e.fields) named |= f.key == "handler_name" && f.value.starts_with("h");
        EXPECT_TRUE(named) << c.name;
      }
    }
    EXPECT_EQ(lines, 2 * c.want_error_lines) << c.name;
  }
}

// What a rejected command leaves in the router's log: a large one as an excerpt with its size, never
// whole; one that may hold the cloud's security token by its size alone.
TEST(CommandBusHandler, RejectedCommandsAreLoggedCutOrWithheld) {
  // The closing brace is missing, so the text is not valid JSON; the bus finds the token by
  // searching the text, not by parsing it.
  const std::string token_record = R"({"msg_type":"TERMINAL_TOKEN","security_token":"s3cret",)";
  // In the first row 1 << 20 is 1048576, the size the excerpt states after the first 256 bytes.
  const struct {
    std::string name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"large", std::string(1 << 20, 'x'),
       "cannot handle command message '" + std::string(256, 'x') + "... (1048576 bytes)'"},
      {"token record that is no valid JSON", token_record,
       "cannot handle command message '(" + std::to_string(token_record.size()) +
           " bytes holding a security token, withheld)'"},
  };
  // Without handlers each record goes straight to Refused, whose wording is under test.
  commandBusHandler bus(std::make_shared<log::MemoryLogger>(), {});
  for (const auto& c : cases) {
    auto out = bus.HandleMessage(NewMessage(c.payload));
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
    EXPECT_EQ(out.error().message().find("s3cret"), std::string::npos) << c.name;
  }
}

// The first text splits into 'a/#', ' b/+ ', an empty piece and 'c'; blanks around a piece are
// trimmed and pieces left empty are dropped.
TEST(SplitTopics, CommasAndBlanks) {
  EXPECT_EQ(SplitTopics("a/#, b/+ ,,c"), (std::vector<std::string>{"a/#", "b/+", "c"}));
  EXPECT_TRUE(SplitTopics(" , ").empty());
}

// Two connections on one broker stand for the local and the cloud link.
class BusTest : public ::testing::Test {
 protected:
  // The ASSERTs stop the set-up when the broker or the watcher fails, so later lines do not use an
  // empty result. SN1 is the client ID from which CommandBus builds its topics.
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_THAT(b, IsOk());
    broker_ = std::move(*b);
    local_ = Connect("local");
    cloud_ = Connect("cloud");
    auto w = MqttTestClient::Connect(broker_->address());
    ASSERT_THAT(w, IsOk());
    watcher_ = std::move(*w);
    settings_.hub.clientId = "SN1";
  }
  // Close comes before join because Run goes on until the router is closed. The joinable check
  // covers a test that ended before Start or has joined the thread itself; a thread still joinable
  // at destruction would end the process.
  void TearDown() override {
    if (router_) {
      router_->Close();
      if (run_.joinable()) run_.join();
    }
  }
  // Uses EXPECT, since a fatal ASSERT returns without a value and does not compile in a function
  // that returns one. The 10 s keep-alive is also what the default acknowledgement timeout is
  // derived from.
  std::shared_ptr<mqtt::Connection> Connect(const std::string& id) {
    mqtt::Options o;
    o.address = broker_->address();
    o.client_id = id;
    o.keep_alive = 10s;
    auto c = mqtt::NewConnection(o, nullptr);
    EXPECT_THAT(c, IsOk());
    EXPECT_THAT((*c)->Connect(), IsOk());
    return *c;
  }
  // Run blocks, so it gets its own thread. Waiting until the router is running matters: the tests
  // publish right after, and a broker does not keep a message that is not retained for a
  // subscription made later.
  void Start() {
    run_ = std::thread([this] { run_status_ = router_->Run(); });
    ASSERT_TRUE(router_->WaitRunning(10s));
  }

  // Members are destroyed in reverse order, so the broker outlives the connections, the watcher
  // and the router. log_ stands before router_ because the router's initialiser uses it.
  std::unique_ptr<MosquittoBroker> broker_;
  std::shared_ptr<mqtt::Connection> local_, cloud_;
  std::unique_ptr<MqttTestClient> watcher_;
  std::shared_ptr<log::MemoryLogger> log_ = std::make_shared<log::MemoryLogger>();
  std::unique_ptr<Router> router_ = std::make_unique<Router>(log_, 2s);
  std::thread run_;
  // Written on the run thread; read it after joining run_.
  Status run_status_;
  CloudSettings settings_;
};

TEST_F(BusTest, CommandBusRoutesCloudRecordsToLocalTopics) {
  // Subscribed before anything is published, so no output is missed. '#' also brings back the
  // watcher's own publishes, which is why the waits below name a topic filter.
  ASSERT_THAT(watcher_->Subscribe("#", 1), IsOk());
  auto ok = std::make_shared<ScriptedCommandHandler>(
      "things",
      std::vector<RouterMessage>{WithTopic("to-ditto", "command///req/1/modify"), NewMessage("default")});
  auto broken = std::make_shared<ScriptedCommandHandler>("broken", Fail("nope"), Fail("cannot init"));
  auto local_pub = std::make_shared<Publisher>(local_, 1);
  auto cloud_sub = std::make_shared<Subscriber>(cloud_, 0, log_);
  // The broken handler is first in the list: were it kept, each record would reach it before the
  // working one and its call counter would show it.
  ASSERT_THAT(CommandBus(*router_, local_pub, cloud_sub, settings_, {broken, ok}), IsOk());
  EXPECT_TRUE(log_->Contains("skipping command handler that cannot be initialized"));
  Start();
  ASSERT_THAT(watcher_->Publish("terminal/SN1", "record", 1), IsOk());
  auto got = watcher_->WaitForMessages("command///req/#", 1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "to-ditto");
  auto dflt = watcher_->WaitForMessages("edge/thing/response", 1, 5s);
  ASSERT_EQ(dflt.size(), 1u);
  EXPECT_EQ(dflt[0].payload, "default");
  EXPECT_EQ(broken->calls.load(), 0);  // left out after its failed Init
  EXPECT_EQ(ok->calls.load(), 1);
  // Another device's terminal topic is not subscribed.
  ASSERT_THAT(watcher_->Publish("terminal/SN2", "other", 1), IsOk());
  ASSERT_THAT(watcher_->Publish("terminal/SN1", "again", 1), IsOk());
  ASSERT_EQ(watcher_->WaitForMessages("command///req/#", 2, 5s).size(), 2u);
  EXPECT_EQ(ok->calls.load(), 2);
}

TEST_F(BusTest, CommandBusWithoutHandlersLogsAndDrops) {
  auto local_pub = std::make_shared<Publisher>(local_, 1);
  auto cloud_sub = std::make_shared<Subscriber>(cloud_, 0, log_);
  ASSERT_THAT(CommandBus(*router_, local_pub, cloud_sub, settings_, {}), IsOk());
  Start();
  ASSERT_THAT(watcher_->Publish("terminal/SN1", "raw record", 1), IsOk());
  // The log is filled on the router's thread, so the test polls it for up to 5 s. Having no
  // handlers still adds the route; the bus refuses the record and the router logs the refusal text
  // in one of the fields.
  EXPECT_TRUE(zavo::testing::WaitUntil(
      [&] {
        for (const auto& e : log_->entries())
          for (const auto& f : e.fields)
            if (e.message == "Handler returned error" &&
                f.value == "cannot handle command message 'raw record'")
              return true;
        return false;
      },
      5s));
}

// A telemetry handler with fixed topics that forwards every payload to its own topic.
class ForwardingTelemetry : public TelemetryHandler {
 public:
  ForwardingTelemetry(std::string name, std::string topics, bool init_ok = true)
      : name_(std::move(name)), topics_(std::move(topics)), init_ok_(init_ok) {}
  // Takes the message over as a handler may: the router logs its ID all the same.
  Result<std::vector<RouterMessage>> HandleMessage(RouterMessage taken) override {
    // The message ends here, destroyed on return or during the throw, so the router must have
    // noted its ID before the call.
    const RouterMessage m = std::move(taken);
    // The payload picks the outcome: an exception, an error, a message for the route's default
    // topic, or one for terminal/.
    if (m.Payload == "throw") throw std::runtime_error("boom");
    if (m.Payload == "fail") return Fail("rejected telemetry");
    return std::vector<RouterMessage>{m.Payload == "default" ? NewMessage(m.Payload)
                                                             : WithTopic(m.Payload, "terminal/")};
  }
  Status Init(const CloudSettings&) override { return init_ok_ ? kOk : Fail("no mapping"); }
  std::string Name() const override { return name_; }
  std::string Topics() const override { return topics_; }

 private:
  std::string name_, topics_;
  bool init_ok_;
};

TEST_F(BusTest, TelemetryBusSkipsBadHandlersAndSurvivesFailures) {
  ASSERT_THAT(watcher_->Subscribe("terminal/", 1), IsOk());
  ASSERT_THAT(watcher_->Subscribe("edge/thing/response", 1), IsOk());
  auto cloud_pub = std::make_shared<Publisher>(cloud_, 1);
  auto local_sub = std::make_shared<Subscriber>(local_, 1, log_);
  // Three cases in one list: no topics, a failing Init that has topics, and a working handler. The
  // two bad ones stand first, so the third getting its route shows that the loop goes on.
  ASSERT_THAT(TelemetryBus(*router_, cloud_pub, local_sub, settings_,
                           {std::make_shared<ForwardingTelemetry>("no-topics", ""),
                            std::make_shared<ForwardingTelemetry>("no-init", "x/#", false),
                            std::make_shared<ForwardingTelemetry>("things", "e/#,t/#")}),
              IsOk());
  EXPECT_TRUE(log_->Contains("skipping telemetry handler without any topics"));
  EXPECT_TRUE(log_->Contains("skipping telemetry handler that cannot be initialized"));
  Start();
  // The filter e/# also matches its parent level e, so these arrive on the route. The exception
  // and the error go first: 'one' and 'default' coming through shows that neither stops the route.
  for (const char* p : {"throw", "fail", "one", "default"}) ASSERT_THAT(watcher_->Publish("e", p, 1), IsOk());
  ASSERT_THAT(watcher_->Publish("t/x", "two", 1), IsOk());
  auto got = watcher_->WaitForMessages("terminal/", 2, 5s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "one");
  EXPECT_EQ(got[1].payload, "two");
  auto dflt = watcher_->WaitForMessages("edge/thing/response", 1, 5s);
  ASSERT_EQ(dflt.size(), 1u);
  EXPECT_EQ(dflt[0].payload, "default");
  EXPECT_TRUE(log_->Contains("Panic recovered in handler"));
  EXPECT_TRUE(log_->Contains("Handler returned error"));
  // Both carry the ID of the message (its packet ID), which the handler had taken over.
  for (const auto& e : log_->entries()) {
    if (e.message != "Panic recovered in handler" && e.message != "Handler returned error") continue;
    std::string id;
    for (const auto& f : e.fields)
      if (f.key == "message_id") id = f.value;
    // An MQTT packet ID is a number, so the logged ID has to be all digits; an empty one would
    // pass the digit test and is checked for itself.
    EXPECT_FALSE(id.empty()) << e.message;
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << e.message << ": " << id;
  }
  // x/# has no route.
  ASSERT_THAT(watcher_->Publish("x/1", "nothing", 1), IsOk());
  // Asks for a third message that must not come: the wait runs out after 300 ms and returns the
  // two from before.
  EXPECT_EQ(watcher_->WaitForMessages("terminal/", 3, 300ms).size(), 2u);
}

// Two routes share one subscriber. The handler holds a/1 until released, while the test watches
// that b/1 does not enter in the meantime.
TEST_F(BusTest, OneMessageAtATimePerConnectionAcrossRoutes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;
  std::atomic<int> inside{0}, max_inside{0};
  auto handler = [&](const RouterMessage& m) -> Result<std::vector<RouterMessage>> {
    // Counts the handlers inside before the mutex is taken; counted under it, an overlap could
    // stay hidden.
    int now = ++inside;
    max_inside = std::max(max_inside.load(), now);
    std::unique_lock lock(mu);
    order.push_back(m.Topic);
    cv.notify_all();
    // Waiting gives mu up, so the test can read order, and a second handler could enter if the
    // router let it. The 5 s limit keeps a failed test from hanging.
    if (m.Topic == "a/1") cv.wait_for(lock, 5s, [&] { return release; });
    --inside;
    return std::vector<RouterMessage>{};
  };
  auto pub = std::make_shared<Publisher>(local_, 1);
  auto sub = std::make_shared<Subscriber>(local_, 1, log_);
  ASSERT_THAT(router_->AddRoute("a", "a/#", sub, "unused", pub, handler), IsOk());
  ASSERT_THAT(router_->AddRoute("b", "b/#", sub, "unused", pub, handler), IsOk());
  // A second route named a is refused, although its topic filter is new.
  EXPECT_FALSE(router_->AddRoute("a", "c/#", sub, "unused", pub, handler).has_value());
  Start();
  ASSERT_THAT(watcher_->Publish("a/1", "x", 1), IsOk());
  ASSERT_THAT(watcher_->Publish("b/1", "x", 1), IsOk());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !order.empty(); }));
    // While a/1 is held, b/1 of the same connection must not be handed on.
    EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return order.size() > 1; }));
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 2; }));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a/1", "b/1"}));
  EXPECT_EQ(max_inside.load(), 1);
}

TEST_F(BusTest, AckTimeoutLetsTheNextMessageThroughWithoutRedelivery) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool release = false;
  auto handler = [&](const RouterMessage& m) -> Result<std::vector<RouterMessage>> {
    std::unique_lock lock(mu);
    seen.push_back(m.Payload);
    cv.notify_all();
    if (m.Payload == "stuck") cv.wait_for(lock, 5s, [&] { return release; });
    return std::vector<RouterMessage>{};
  };
  auto pub = std::make_shared<Publisher>(local_, 1);
  auto sub = std::make_shared<Subscriber>(local_, 1, log_);
  EXPECT_EQ(sub->ack_timeout(), 8000ms);  // 0.8 of the 10 s keep-alive
  // Shortened so that 'stuck' exceeds it long before its own 5 s limit; set before the routes are
  // added and the router runs.
  sub->set_ack_timeout(200ms);
  ASSERT_THAT(router_->AddRoute("a", "a/#", sub, "unused", pub, handler), IsOk());
  ASSERT_THAT(router_->AddRoute("b", "b/#", sub, "unused", pub, handler), IsOk());
  Start();
  // "after" is for the busy route: it waits its turn there while "next", of another route, goes on.
  ASSERT_THAT(watcher_->Publish("a/1", "stuck", 1), IsOk());
  ASSERT_THAT(watcher_->Publish("a/2", "after", 1), IsOk());
  ASSERT_THAT(watcher_->Publish("b/1", "next", 1), IsOk());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
  // 'after' was published before 'next' but is not seen yet: route a is still busy, while route b
  // is free.
  EXPECT_EQ(seen, (std::vector<std::string>{"stuck", "next"}));
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 3; }));
  lock.unlock();
  EXPECT_TRUE(log_->Contains("Message was not acknowledged in time"));
  lock.lock();
  // A redelivery, were there one, would show within this time.
  EXPECT_FALSE(cv.wait_for(lock, 300ms, [&] { return seen.size() > 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"stuck", "next", "after"}));
}

// Close is called from the route's own handler. If it waited for running handlers without leaving
// out its caller, the two would wait for each other and the join below would hang.
TEST_F(BusTest, CloseFromOwnHandlerDoesNotWaitForItself) {
  std::atomic<bool> returned{false};
  auto pub = std::make_shared<Publisher>(local_, 1);
  auto sub = std::make_shared<Subscriber>(local_, 1, log_);
  ASSERT_THAT(router_->AddRoute("self", "stop", sub, "unused", pub,
                                [&](const RouterMessage&) -> Result<std::vector<RouterMessage>> {
                                  router_->Close();
                                  returned = true;
                                  return std::vector<RouterMessage>{};
                                }),
              IsOk());
  Start();
  ASSERT_THAT(watcher_->Publish("stop", "", 1), IsOk());
  // Joined here, so TearDown skips its join; it also makes run_status_ readable without a race.
  run_.join();
  // Run returns as soon as the close is done, which may be before the handler has returned from it.
  EXPECT_TRUE(zavo::testing::WaitUntil([&] { return returned.load(); }, 10s));
  EXPECT_THAT(run_status_, IsOk());
  EXPECT_TRUE(router_->IsClosed());
  EXPECT_FALSE(router_->IsRunning());
}

TEST_F(BusTest, ClosedPublisherFailsAndCloseUnsubscribes) {
  auto pub = std::make_shared<Publisher>(local_, 1);
  std::atomic<int> calls{0};
  auto sub = std::make_shared<Subscriber>(local_, 1, log_);
  ASSERT_THAT(router_->AddRoute("r", "r", sub, "out", pub,
                                [&](const RouterMessage&) -> Result<std::vector<RouterMessage>> {
                                  ++calls;
                                  return std::vector<RouterMessage>{};
                                }),
              IsOk());
  Start();
  // Close and join come before the publish, so the route must be gone by then; a call would mean
  // that the subscription outlived the router.
  router_->Close();
  run_.join();
  ASSERT_THAT(watcher_->Publish("r", "late", 1), IsOk());
  // Nothing may arrive; a stray delivery would show within this time.
  EXPECT_FALSE(zavo::testing::WaitUntil([&] { return calls.load() > 0; }, 200ms));
  pub->Close();
  // A closed publisher answers with an error that can be told by kPublisherClosed, whatever its
  // text; the test did not close the connection under it.
  auto st = pub->Publish("x", {NewMessage("y")});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kPublisherClosed));
}

}  // namespace
}  // namespace zavo::connector
