// The Ditto client against a real mosquitto broker.
#include "platform/ditto/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/ditto/paths.h"
#include "testing/broker_clients.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/wait_logger.h"

namespace zavo::ditto {
namespace {

using namespace std::chrono_literals;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;

// Collects the requests handed to a handler.
class Inbox {
 public:
  MessageHandler Handler() {
    return [this](const Request& r) {
      std::lock_guard lock(mu_);
      got_.push_back(r);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<Request> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> got_;
};

// A latch the connect handler waits on, so a test decides when it returns.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  bool entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Enter() {
    std::lock_guard lock(mu_);
    entered_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

class DittoClientTest : public zavo::testing::BrokerWithClients {
 protected:
  static std::string Command(const std::string& subject, const std::string& value = R"({"json_str":"{}"})") {
    return R"({"topic":"zavo/S/things/live/messages/)" + subject +
           R"(","headers":{"content-type":"application/json","correlation-id":"c1"},)"
           R"("path":"/features/transaction/inbox/messages/)" +
           subject + R"(","value":)" + value + "}";
  }

  // A client whose connect handler waits for the latch, with `inbox` as its handler: connected, and the
  // handler entered.
  std::shared_ptr<Client> ConnectedWhileTheHandlerWaits(ClientOptions o, Latch& latch, Inbox& inbox) {
    o.connect_handler = [&latch](Client&) {
      latch.Enter();
      latch.Wait();
    };
    auto client = Client::New(AgentConnection(), o);
    EXPECT_THAT(client, IsOk());
    if (!client) return nullptr;
    (*client)->Subscribe("h", inbox.Handler());
    EXPECT_THAT((*client)->Connect(), IsOk());
    EXPECT_TRUE(latch.WaitEntered());
    return *client;
  }
};

TEST_F(DittoClientTest, HandsEveryCommandEnvelopeWithRequestIdAndSubject) {
  auto client = Client::New(AgentConnection(), {});
  ASSERT_THAT(client, IsOk());
  Inbox inbox;
  (*client)->Subscribe("h", inbox.Handler());
  ASSERT_THAT((*client)->Connect(), IsOk());

  ASSERT_THAT(cloud_->Publish("command///req/C1/diagnosis", Command("diagnosis")), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/C2/reboot", "not an envelope"), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req//reboot", Command("reboot")), IsOk());
  ASSERT_TRUE(inbox.WaitFor(2));
  auto got = inbox.got();
  ASSERT_EQ(got.size(), 2u) << "the message that is no envelope is dropped";
  EXPECT_EQ(got[0].request_id, "C1");
  EXPECT_EQ(got[0].subject, "diagnosis");
  EXPECT_EQ(got[0].envelope.path, "/features/transaction/inbox/messages/diagnosis");
  EXPECT_EQ(got[0].envelope.headers.CorrelationId(), "c1");
  EXPECT_EQ(got[1].request_id, "");
  EXPECT_EQ(got[1].mqtt_topic, "command///req//reboot");
}

// The connector publishes no command retained: one the broker keeps retained is not handed on when the
// client subscribes; the live ones after it are.
TEST_F(DittoClientTest, TakesNoRetainedCommand) {
  ASSERT_THAT(cloud_->Publish("command///req/C0/diagnosis", Command("diagnosis"), 1, /*retain=*/true),
              IsOk());
  auto client = Client::New(AgentConnection(), {});
  ASSERT_THAT(client, IsOk());
  Inbox inbox;
  (*client)->Subscribe("h", inbox.Handler());
  ASSERT_THAT((*client)->Connect(), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/C1/diagnosis", Command("diagnosis")), IsOk());
  ASSERT_TRUE(inbox.WaitFor(1));
  // The broker hands a retained message on right after the subscription, before any later one.
  const auto got = inbox.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_id, "C1");
}

// A raw handler decodes on its own (DecodeRequest) what a plain one is handed decoded: the same requests,
// and the same line for what is no envelope.
TEST_F(DittoClientTest, RawHandlersDecodeWhatThePlainOnesAreHanded) {
  auto log = std::make_shared<log::MemoryLogger>();
  ClientOptions options;
  options.logger = log;
  auto client = Client::New(AgentConnection(), options);
  ASSERT_THAT(client, IsOk());
  Inbox plain, raw;
  log::MemoryLogger raw_log;
  (*client)->Subscribe("a", plain.Handler());
  (*client)->SubscribeRaw("b", [&](std::shared_ptr<RawRequest> r) {
    if (auto request = DecodeRequest(std::move(*r), &raw_log)) raw.Handler()(*request);
  });
  ASSERT_THAT((*client)->Connect(), IsOk());

  const std::string large = Command("diagnosis", R"({"json_str":")" + std::string(100000, 'x') + R"(\"x"})");
  ASSERT_THAT(cloud_->Publish("command///req/C1/diagnosis", Command("diagnosis")), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/C2/reboot", "not an envelope"), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/C3/diagnosis", large), IsOk());
  ASSERT_TRUE(plain.WaitFor(2));
  ASSERT_TRUE(raw.WaitFor(2));
  const auto a = plain.got(), b = raw.got();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(b[i].request_id, a[i].request_id);
    EXPECT_EQ(b[i].subject, a[i].subject);
    EXPECT_EQ(b[i].mqtt_topic, a[i].mqtt_topic);
    EXPECT_EQ(b[i].payload_bytes, a[i].payload_bytes);
    EXPECT_EQ(b[i].envelope.String(), a[i].envelope.String());
  }
  EXPECT_EQ(b[1].envelope.value->at("json_str"), std::string(100000, 'x') + "\"x");
  const std::string dropped = "Ditto message on 'command///req/C2/reboot' dropped: ";
  ASSERT_EQ(raw_log.entries().size(), 1u);
  EXPECT_TRUE(raw_log.entries()[0].message.starts_with(dropped)) << raw_log.entries()[0].message;
  EXPECT_TRUE(log->Contains(raw_log.entries()[0].message));
}

// With a bound on the values of a message (ClientOptions::limits), an envelope past it is dropped as one
// that does not decode is, with the same line, by the plain handlers, by DecodeRequest given the bound
// and while the connect handler holds messages back; the next message is handed on as ever.
TEST_F(DittoClientTest, MessagesPastTheBoundAreDroppedAsUndecodable) {
  std::string numbers = "[0";
  for (int i = 1; i < 500000; ++i) numbers += ",0";
  numbers += "]";
  auto log = std::make_shared<zavo::testing::WaitLogger>();
  ClientOptions options;
  options.logger = log;
  options.limits.max_values = 10000;
  // The hold is for the feature's messages, so that each is decoded as it arrives to ask.
  options.held_paths = [](std::string_view path) { return path.starts_with("/features/transaction"); };
  Latch latch;
  Inbox plain;
  auto client = ConnectedWhileTheHandlerWaits(options, latch, plain);
  ASSERT_NE(client, nullptr);
  zavo::testing::WaitLogger raw_log;
  Inbox raw;
  client->SubscribeRaw("raw", [&](std::shared_ptr<RawRequest> r) {
    if (auto request = DecodeRequest(std::move(*r), &raw_log, options.limits)) raw.Handler()(*request);
  });
  // While the connect handler runs: the large one is dropped as it arrives, the small one held back.
  ASSERT_THAT(cloud_->Publish("command///req/H1/diagnosis", Command("diagnosis", numbers)), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/C1/diagnosis", Command("diagnosis")), IsOk());
  // (No ASSERT before the latch opens: the client's end waits for its connect handler.)
  EXPECT_TRUE(
      log->WaitFor("Ditto message on 'command///req/H1/diagnosis' dropped: json: more than 10000 values"));
  EXPECT_TRUE(plain.got().empty());
  latch.Open();
  ASSERT_TRUE(plain.WaitFor(1));
  ASSERT_THAT(cloud_->Publish("command///req/H2/diagnosis", Command("diagnosis", "{\"a\":" + numbers + "}")),
              IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/C2/diagnosis", Command("diagnosis")), IsOk());
  ASSERT_TRUE(plain.WaitFor(2));
  ASSERT_TRUE(raw.WaitFor(2));
  for (const auto& got : {plain.got(), raw.got()}) {
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].request_id, "C1");
    EXPECT_EQ(got[1].request_id, "C2");
  }
  const std::string line =
      "Ditto message on 'command///req/H2/diagnosis' dropped: json: more than 10000 values";
  EXPECT_EQ(log->Count(line), 1u);
  EXPECT_EQ(raw_log.Count(line), 1u);
  EXPECT_EQ(log->Count("dropped: "), 2u);
}

TEST_F(DittoClientTest, HoldsMessagesBackUntilTheConnectHandlerReturns) {
  Latch latch;
  Inbox inbox;
  std::atomic<size_t> seen_in_handler{99};
  ClientOptions o;
  o.connect_handler = [&](Client&) {
    latch.Enter();
    latch.Wait();
    seen_in_handler = inbox.got().size();
  };
  auto client = Client::New(AgentConnection(), o);
  ASSERT_THAT(client, IsOk());
  (*client)->Subscribe("h", inbox.Handler());
  ASSERT_THAT((*client)->Connect(), IsOk());
  ASSERT_TRUE(latch.WaitEntered());

  for (int i = 0; i < 3; ++i) {
    ASSERT_THAT(cloud_->Publish("command///req/R" + std::to_string(i) + "/x", Command("x")), IsOk());
  }
  // A marker through the same connection shows that the commands have reached the agent by now.
  ASSERT_THAT(agent_->Subscribe("marker"), IsOk());
  ASSERT_THAT(cloud_->Publish("marker", "m"), IsOk());
  ASSERT_EQ(agent_->WaitForMessages("marker", 1, 10s).size(), 1u);
  EXPECT_TRUE(inbox.got().empty());

  latch.Open();
  ASSERT_TRUE(inbox.WaitFor(3));
  EXPECT_EQ(seen_in_handler.load(), 0u);
  auto got = inbox.got();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].request_id, "R" + std::to_string(i)) << "arrival order kept";
  ASSERT_THAT(cloud_->Publish("command///req/R3/x", Command("x")), IsOk());
  EXPECT_TRUE(inbox.WaitFor(4));
}

// With held_paths, only the messages it takes wait for the connect handler; the others go on at once.
TEST_F(DittoClientTest, HoldsOnlyTheMessagesTheHoldIsFor) {
  Latch latch;
  Inbox inbox;
  ClientOptions o;
  o.held_paths = [](std::string_view path) { return path.starts_with("/features/transaction"); };
  auto client = ConnectedWhileTheHandlerWaits(o, latch, inbox);
  ASSERT_TRUE(client);
  std::string other = Command("x");
  other.replace(other.find("/features/transaction"), 21, "/features/config");
  ASSERT_THAT(cloud_->Publish("command///req/own/x", Command("x")), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/other/x", other), IsOk());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].request_id, "other");
  latch.Open();
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.got()[1].request_id, "own");
}

TEST_F(DittoClientTest, ReleasesHeldMessagesWhenTheConnectHandlerOverstaysItsWait) {
  Latch latch;
  Inbox inbox;
  ClientOptions o;
  o.connect_handler_wait = 300ms;
  auto client = ConnectedWhileTheHandlerWaits(o, latch, inbox);
  ASSERT_TRUE(client);
  ASSERT_THAT(cloud_->Publish("command///req/R1/x", Command("x")), IsOk());
  EXPECT_TRUE(inbox.WaitFor(1));
  latch.Open();
}

// While the connect handler runs, what is held is bounded by count and by bytes: the first messages up
// to the bound are handed on in order, the rest dropped with a line naming the first and one counting
// them all.
TEST_F(DittoClientTest, HeldMessagesAreBoundedByCountAndBytes) {
  const std::string big(1000, 'v');
  const size_t big_message =
      Command("x", "\"" + big + "\"").size() + std::string("command///req/R0/x").size();
  struct Case {
    std::string name;
    size_t max_messages;
    size_t max_bytes;
    std::string value;
    size_t kept;
  };
  const Case cases[] = {
      {"count", 3, 1 << 20, R"({"json_str":"{}"})", 3},
      {"bytes", 100, 2 * big_message + 10, "\"" + big + "\"", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Latch latch;
    Inbox inbox;
    auto log = std::make_shared<zavo::testing::WaitLogger>();
    ClientOptions o;
    o.logger = log;
    o.max_held_messages = c.max_messages;
    o.max_held_bytes = c.max_bytes;
    o.connect_handler = [&](Client&) {
      latch.Enter();
      latch.Wait();
    };
    auto client = Client::New(AgentConnection(), o);
    ASSERT_THAT(client, IsOk());
    (*client)->Subscribe("h", inbox.Handler());
    // Each case has a marker of its own: the test client keeps every message it got, so a marker
    // shared between the cases would find the first case's and not wait.
    const std::string marker = "marker/" + c.name;
    ASSERT_THAT(agent_->Subscribe(marker), IsOk());
    ASSERT_THAT((*client)->Connect(), IsOk());
    ASSERT_TRUE(latch.WaitEntered());
    for (int i = 0; i < 6; ++i) {
      ASSERT_THAT(cloud_->Publish("command///req/R" + std::to_string(i) + "/x", Command("x", c.value)),
                  IsOk());
    }
    // The marker comes after the six on the same connection: once it is in, all six have been held
    // or dropped.
    ASSERT_THAT(cloud_->Publish(marker, c.name), IsOk());
    ASSERT_EQ(agent_->WaitForMessages(marker, 1, 10s).size(), 1u);
    ASSERT_TRUE(log->WaitFor("dropped", 1, 10s));
    const size_t dropped = 6 - c.kept;
    latch.Open();
    ASSERT_TRUE(log->WaitFor(std::to_string(dropped) + " Ditto messages (", 1, 10s));
    ASSERT_TRUE(inbox.WaitFor(c.kept));
    const auto got = inbox.got();
    ASSERT_EQ(got.size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ(got[i].request_id, "R" + std::to_string(i));
    EXPECT_EQ(log->Count("Ditto message on 'command///req/R" + std::to_string(c.kept) + "/x'"), 1u);
    EXPECT_EQ(log->Count("dropped: "), 1u) << "one line for the first, then a count";
    (void)(*client)->Disconnect();
  }
}

TEST_F(DittoClientTest, DisconnectUnsubscribesAndLeavesTheConnectionOpen) {
  auto client = Client::New(AgentConnection(), {});
  ASSERT_THAT(client, IsOk());
  Inbox inbox;
  (*client)->Subscribe("h", inbox.Handler());
  ASSERT_THAT((*client)->Connect(), IsOk());
  ASSERT_THAT((*client)->Disconnect(), IsOk());
  EXPECT_TRUE(agent_->connection().IsConnected());

  ASSERT_THAT(agent_->Subscribe("marker"), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/R1/x", Command("x")), IsOk());
  ASSERT_THAT(cloud_->Publish("marker", "m"), IsOk());
  ASSERT_EQ(agent_->WaitForMessages("marker", 1, 10s).size(), 1u);
  EXPECT_TRUE(inbox.got().empty());

  // Connecting again (a new configuration) subscribes again.
  ASSERT_THAT((*client)->Connect(), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/R2/x", Command("x")), IsOk());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got()[0].request_id, "R2");
}

TEST_F(DittoClientTest, RemovedHandlersReceiveNothing) {
  auto client = Client::New(AgentConnection(), {});
  ASSERT_THAT(client, IsOk());
  Inbox removed, kept;
  (*client)->Subscribe("a", removed.Handler());
  (*client)->Subscribe("b", kept.Handler());
  (*client)->Unsubscribe("a");
  ASSERT_THAT((*client)->Connect(), IsOk());
  ASSERT_THAT(cloud_->Publish("command///req/R1/x", Command("x")), IsOk());
  ASSERT_TRUE(kept.WaitFor(1));
  EXPECT_TRUE(removed.got().empty());
  (*client)->UnsubscribeAll();
  ASSERT_THAT(cloud_->Publish("command///req/R2/x", Command("x")), IsOk());
  ASSERT_THAT(agent_->Subscribe("marker"), IsOk());
  ASSERT_THAT(cloud_->Publish("marker", "m"), IsOk());
  ASSERT_EQ(agent_->WaitForMessages("marker", 1, 10s).size(), 1u);
  EXPECT_EQ(kept.got().size(), 1u);
}

TEST_F(DittoClientTest, SendsOnEAndRepliesOnTheResponseTopic) {
  ASSERT_THAT(cloud_->Subscribe("e"), IsOk());
  ASSERT_THAT(cloud_->Subscribe("command///res/#"), IsOk());
  auto client = Client::New(AgentConnection(), {});
  ASSERT_THAT(client, IsOk());
  Envelope msg;
  msg.WithTopic(LiveMessageTopic({"zavo", "S"}, "diagnosis"))
      .WithHeaders(Headers().SetResponseRequired(false).SetContentType(kContentTypeJson))
      .WithPath(OutboxMessagePath("transaction", "diagnosis"))
      .WithValue(Json{{"req_id", "r"}, {"result", "x"}});
  ASSERT_THAT((*client)->Send(msg), IsOk());
  Envelope reply;
  reply.WithTopic(LiveMessageTopic({"zavo", "S"}, "request"))
      .WithPath("/features/Metrics/outbox/messages/request");
  reply.WithStatus(204);
  ASSERT_THAT((*client)->Reply("R9", reply), IsOk());

  auto sent = cloud_->WaitForMessages("e", 1, 10s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, msg.String());
  EXPECT_EQ(sent[0].qos, 1);
  EXPECT_FALSE(sent[0].retained);
  auto replies = cloud_->WaitForMessages("command///res/#", 1, 10s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].topic, "command///res/R9/204");
  EXPECT_EQ(replies[0].payload, reply.String());
}

TEST_F(DittoClientTest, RefusesAConnectionThatIsNotConnected) {
  agent_->connection().Disconnect(0ms);
  EXPECT_THAT(Client::New(AgentConnection(), {}), HasError("MQTT connection is not connected"));
}

}  // namespace
}  // namespace zavo::ditto
