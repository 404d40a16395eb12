// Connection behaviour against real mosquitto brokers and the fake server.
#include "platform/mqtt/connection.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <tuple>

#include "platform/base/text.h"
#include "testing/fake_mqtt.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/slow_link.h"
#include "testing/socket_options.h"
#include "testing/wait.h"
#include "testing/wait_logger.h"
#include "testing/ws_relay.h"

namespace zavo::mqtt {
namespace {

using namespace std::chrono_literals;
using zavo::testing::FakeMqttServer;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;
using zavo::testing::SlowLink;

Options Basic(const std::string& address, const std::string& id) {
  Options o;
  o.address = address;
  o.client_id = id;
  o.keep_alive = 30s;
  o.connect_timeout = 5s;
  o.max_reconnect_interval = 200ms;
  return o;
}

// Records listener calls and lets a test wait for them.
class RecordingListener : public ConnectionListener {
 public:
  void Connected(bool connected, const std::optional<Error>& error) override {
    std::lock_guard lock(mu_);
    calls_.push_back({connected, error ? error->message() : ""});
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<std::pair<bool, std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<bool, std::string>> calls_;
};

// Collects the payloads a subscription receives and lets a test wait for them.
class Payloads {
 public:
  MessageHandler Handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu_);
      got_.push_back(m.payload);
      cv_.notify_all();
    };
  }
  // The payloads once at least n arrived, or those that arrived within the timeout.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// A connection that does not reconnect by itself, connected, with a listener that records what it hears.
struct Watched {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};
Result<Watched> ConnectWatched(Options o) {
  o.auto_reconnect = false;
  auto c = NewConnection(std::move(o), nullptr);
  if (!c) return std::unexpected(c.error());
  Watched w{std::move(*c)};
  w.connection->AddListener(w.listener);
  ZAVO_RETURN_IF_ERROR(w.connection->Connect());
  return w;
}

TEST(Connection, CredentialsAndWillOnTheWire) {
  FakeMqttServer server(0);
  auto o = Basic(server.address(), "dev-serial");
  o.keep_alive = 60s;
  o.username = "user$$$${\"DevSn\":\"x\"}";
  o.password = "s3cret";
  o.will =
      Will{"edge/connection/remote/status", R"({"connected":false,"cause":"CONNECTION_UNKNOWN"})", 1, true};
  auto log = std::make_shared<log::MemoryLogger>();
  auto c = NewConnection(o, log);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  ASSERT_TRUE(server.WaitForConnects(1, 5s));
  auto p = server.connects()[0];
  EXPECT_EQ(p.protocol_name, "MQTT");
  EXPECT_EQ(p.protocol_level, 4);
  EXPECT_TRUE(p.clean_session);
  EXPECT_EQ(p.keep_alive, 60);
  EXPECT_EQ(p.client_id, "dev-serial");
  EXPECT_EQ(p.username, o.username);
  EXPECT_EQ(p.password, "s3cret");
  EXPECT_TRUE(p.has_will);
  EXPECT_EQ(p.will_topic, "edge/connection/remote/status");
  EXPECT_EQ(p.will_payload, o.will->payload);
  EXPECT_EQ(p.will_qos, 1);
  EXPECT_TRUE(p.will_retain);
  (*c)->Disconnect(200ms);
  for (const auto& e : log->entries()) {
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos);
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(log->Contains("Connected"));
  EXPECT_TRUE(log->Contains("Connection was closed"));
}

TEST(Connection, NoCredentialsWithoutUserName) {
  FakeMqttServer server(0);
  auto o = Basic(server.address(), "anon");
  o.password = "ignored";
  auto c = NewConnection(o, nullptr);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  ASSERT_TRUE(server.WaitForConnects(1, 5s));
  EXPECT_FALSE(server.connects()[0].username.has_value());
  EXPECT_FALSE(server.connects()[0].password.has_value());
  EXPECT_FALSE(server.connects()[0].has_will);
}

TEST(Connection, ConnackCodesAreReported) {
  for (int code : {1, 2, 3, 4, 5}) {
    FakeMqttServer server(code);
    auto c = NewConnection(Basic(server.address(), "x"), nullptr);
    ASSERT_THAT(c, IsOk());
    auto st = (*c)->Connect();
    ASSERT_FALSE(st.has_value()) << code;
    EXPECT_EQ(ConnackReturnCode(st.error()), code) << st.error().message();
    EXPECT_FALSE((*c)->IsConnected());
    // A refused first connect is not retried in the background.
    EXPECT_FALSE(server.WaitForConnects(2, 500ms)) << code;
  }
}

TEST(Connection, SilentAndUnreachableServersFailWithoutCode) {
  FakeMqttServer silent(std::nullopt);
  auto o = Basic(silent.address(), "x");
  o.connect_timeout = 1s;
  auto c = NewConnection(o, nullptr);
  ASSERT_THAT(c, IsOk());
  auto st = (*c)->Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(ConnackReturnCode(st.error()), 0);

  const zavo::testing::ClosedPort closed;
  auto d = NewConnection(Basic(closed.tcp_address(), "x"), nullptr);
  ASSERT_THAT(d, IsOk());
  auto st2 = (*d)->Connect();
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(ConnackReturnCode(st2.error()), 0);
}

// Disconnect (and so the release of a connection) ends a connect attempt in progress at once, whatever
// the broker does meanwhile: a Connect of the caller's or a reconnect of the connection's own, in the
// dial, the TLS or WebSocket set-up or the wait for CONNACK. The attempt's CONNACK, should it still
// come, is heard by no listener.
TEST(Connection, DisconnectEndsAConnectAttemptAtOnce) {
  enum class Attempt { kConnect, kReconnect };
  struct Case {
    const char* name;
    Attempt attempt;
    std::string scheme;
    std::optional<std::chrono::milliseconds> connack_delay;  // nullopt: the broker stays silent
  };
  const Case cases[] = {
      {"a Connect waiting for CONNACK", Attempt::kConnect, "tcp", std::nullopt},
      {"a Connect in the TLS handshake", Attempt::kConnect, "ssl", std::nullopt},
      {"a Connect in the WebSocket upgrade", Attempt::kConnect, "ws", std::nullopt},
      {"a Connect whose CONNACK comes late", Attempt::kConnect, "tcp", 1500ms},
      {"a reconnect waiting for CONNACK", Attempt::kReconnect, "tcp", std::nullopt},
      {"a reconnect whose CONNACK comes late", Attempt::kReconnect, "tcp", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMqttServer server;
    auto o = Basic(fmt::format("{}://127.0.0.1:{}/mqtt", c.scheme, server.port()), "cancel");
    o.connect_timeout = 20s;
    auto conn = NewConnection(o, nullptr);
    ASSERT_THAT(conn, IsOk());
    auto listener = std::make_shared<RecordingListener>();
    (*conn)->AddListener(listener);
    const auto answer = [&] {
      if (c.connack_delay) {
        server.set_connack_delay(*c.connack_delay);
      } else {
        server.set_return_code(std::nullopt);
      }
    };
    std::thread connecting;
    size_t heard_before = 0;
    if (c.attempt == Attempt::kConnect) {
      answer();
      connecting = std::thread([conn = *conn] { EXPECT_FALSE(conn->Connect().has_value()); });
      ASSERT_TRUE(server.WaitForConnects(1, 10s));
    } else {
      ASSERT_THAT((*conn)->Connect(), IsOk());
      answer();
      server.DropConnections();
      ASSERT_TRUE(server.WaitForConnects(2, 10s));
      ASSERT_TRUE(listener->WaitFor(2, 10s));  // connected, then lost
      heard_before = 2;
    }
    std::this_thread::sleep_for(100ms);  // well inside the attempt
    const auto start = std::chrono::steady_clock::now();
    (*conn)->Disconnect(0ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // Well short of the connect time-out, with room for a loaded machine.
    EXPECT_LT(took, 3s);
    if (connecting.joinable()) connecting.join();
    if (c.connack_delay) std::this_thread::sleep_for(*c.connack_delay + 500ms);
    EXPECT_FALSE((*conn)->IsConnected());
    EXPECT_EQ(listener->calls().size(), heard_before);
  }
}

// A broker that stopped reading leaves a writer waiting for room on the stream, up to the write
// time-out. A Disconnect meanwhile does not wait for that write: it ends the stream under it, the
// writer fails, and the listeners hear of the close.
TEST(Connection, DisconnectEndsAWriteWaitingForRoom) {
  struct Case {
    const char* name;
    int qos;
    bool wait;  // PublishWait rather than Publish
  };
  const Case cases[] = {
      {"a Publish at QoS 0", 0, false},
      {"a Publish at QoS 1", 1, false},
      {"a PublishWait at QoS 1", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = MosquittoBroker::Start();
    ASSERT_THAT(broker, IsOk());
    auto w = ConnectWatched(Basic((*broker)->address(), "stalled-writer"));
    ASSERT_THAT(w, IsOk());
    auto& conn = w->connection;
    // A stopped broker reads nothing: once the socket buffers are full, the writer waits.
    ASSERT_EQ(::kill((*broker)->pid(), SIGSTOP), 0);
    const std::string payload(1 << 20, 'w');
    std::atomic<bool> failed{false};
    std::thread writer([&] {
      for (int i = 0; i < 256 && !failed; ++i) {
        const Status st = c.wait ? conn->PublishWait("stalled/w", payload, c.qos, false, 60s)
                                 : conn->Publish("stalled/w", payload, c.qos, false);
        if (!st) failed = true;
      }
    });
    std::this_thread::sleep_for(500ms);  // the buffers fill within this
    EXPECT_FALSE(failed.load());
    const auto start = std::chrono::steady_clock::now();
    conn->Disconnect(0ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::kill((*broker)->pid(), SIGCONT), 0);
    writer.join();
    // Well short of the write time-out, with room for a loaded machine.
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(failed.load());
    EXPECT_FALSE(conn->IsConnected());
    // Connected, then closed: the writer's failure is no loss.
    EXPECT_EQ(w->listener->calls(), (std::vector<std::pair<bool, std::string>>{{true, ""}, {false, ""}}));
  }
}

TEST(Connection, AddressesWithoutTransportAreConnectErrors) {
  for (const char* address : {"/run/mosquitto/sock", "quic://hub:1883"}) {
    auto c = NewConnection(Basic(address, "x"), nullptr);
    ASSERT_THAT(c, IsOk());
    EXPECT_THAT((*c)->Connect(), HasErrorContaining("unknown protocol")) << address;
  }
  EXPECT_THAT(NewConnection(Basic("hub", "x"), nullptr), HasErrorContaining("parse \"hub\""));
}

TEST(Connection, DeliversInOrderOnOwnThread) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto c = NewConnection(Basic((*broker)->address(), "sub"), nullptr);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::atomic<int> concurrent{0}, max_concurrent{0};
  auto handler = [&](const Message& m) {
    int now = ++concurrent;
    max_concurrent = std::max(max_concurrent.load(), now);
    // A handler that waits for an acknowledgement of its own connection must not stall it.
    EXPECT_THAT((*c)->PublishWait("echo/" + m.payload, m.payload, 1, false, 5s), IsOk());
    --concurrent;
    std::lock_guard lock(mu);
    got.push_back(m.topic + "=" + m.payload);
    cv.notify_all();
  };
  ASSERT_THAT((*c)->Subscribe({{"a/#", 1}}, handler, 5s), IsOk());
  ASSERT_THAT((*c)->Subscribe({{"b/+", 1}}, handler, 5s), IsOk());
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    std::string topic = i % 2 ? "a/x" : "b/y";
    want.push_back(topic + "=" + std::to_string(i));
    ASSERT_THAT((*pub)->Publish(topic, std::to_string(i), 1), IsOk());
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() >= want.size(); }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(max_concurrent.load(), 1);
}

// A taking handler gets the payload itself when it is the last subscription of the message, and a
// copy when a subscription after it still needs the message; every subscription sees the whole payload.
TEST(Connection, TakingHandlersGetThePayloadWhole) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto c = NewConnection(Basic((*broker)->address(), "taker"), nullptr);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto record = [&](std::string who, const Message& m) {
    std::lock_guard lock(mu);
    got.push_back(who + " " + m.topic + " " + std::to_string(m.payload.size()) + " " +
                  m.payload.substr(0, 3));
    cv.notify_all();
  };
  ASSERT_THAT((*c)->SubscribeTaking({{"t/#", 1}}, [&](Message&& m) { record("first", m); }, 5s, {}), IsOk());
  ASSERT_THAT((*c)->Subscribe({{"t/+", 1}}, [&](const Message& m) { record("plain", m); }, 5s), IsOk());
  ASSERT_THAT((*c)->SubscribeTaking({{"t/a", 1}}, [&](Message&& m) { record("last", m); }, 5s, {}), IsOk());
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  const std::string big = "abc" + std::string(2 << 20, 'x');
  ASSERT_THAT((*pub)->Publish("t/a", big, 1), IsOk());
  ASSERT_THAT((*pub)->Publish("t/a", "abc", 1), IsOk());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() >= 6; }));
  const std::string n = std::to_string(big.size());
  EXPECT_EQ(got, (std::vector<std::string>{"first t/a " + n + " abc", "plain t/a " + n + " abc",
                                           "last t/a " + n + " abc", "first t/a 3 abc", "plain t/a 3 abc",
                                           "last t/a 3 abc"}));
}

// Handlers run on the thread that read their message, so while one runs another thread must read for
// the connection: a handler that blocks for longer than the keep-alive leaves the connection alive, and
// the messages that arrive meanwhile follow it in order; handlers of two connections may wait for each
// other's acknowledgements at the same time.
TEST(Connection, HandlersMayBlockAndWaitOnEachOther) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto options = Basic((*broker)->address(), "a");
  options.keep_alive = 1s;  // the broker drops a client silent for 1.5 s
  auto a = NewConnection(options, nullptr);
  auto b = NewConnection(Basic((*broker)->address(), "b"), nullptr);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  ASSERT_THAT((*a)->Connect(), IsOk());
  ASSERT_THAT((*b)->Connect(), IsOk());
  auto listener = std::make_shared<RecordingListener>();
  (*a)->AddListener(listener);

  Payloads got;
  auto record = got.Handler();
  std::atomic<int> concurrent{0}, max_concurrent{0};
  ASSERT_THAT((*a)->Subscribe(
                  {{"slow/#", 1}},
                  [&](const Message& m) {
                    max_concurrent = std::max(max_concurrent.load(), ++concurrent);
                    if (m.payload == "block") std::this_thread::sleep_for(3500ms);
                    record(m);
                    --concurrent;
                  },
                  5s),
              IsOk());
  // a's handler waits for b's acknowledgement, b's handler for a's.
  ASSERT_THAT(
      (*a)->Subscribe(
          {{"to-a", 1}},
          [&](const Message& m) { EXPECT_THAT((*b)->PublishWait("to-b", m.payload, 1, false, 5s), IsOk()); },
          5s),
      IsOk());
  ASSERT_THAT(
      (*b)->Subscribe(
          {{"to-b", 1}},
          [&](const Message& m) { EXPECT_THAT((*a)->PublishWait("done", m.payload, 2, false, 5s), IsOk()); },
          5s),
      IsOk());
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  ASSERT_THAT((*pub)->Subscribe("done"), IsOk());

  ASSERT_THAT((*pub)->Publish("slow/x", "block", 1), IsOk());
  std::vector<std::string> want{"block"};
  for (int i = 0; i < 20; ++i) {
    want.push_back(std::to_string(i));
    ASSERT_THAT((*pub)->Publish("slow/x", std::to_string(i), 1), IsOk());
  }
  EXPECT_EQ(got.WaitFor(want.size(), 10s), want);
  EXPECT_EQ(max_concurrent.load(), 1);
  EXPECT_TRUE(listener->calls().empty()) << "the connection was lost while a handler blocked: "
                                         << (listener->calls().empty() ? "" : listener->calls()[0].second);
  EXPECT_TRUE((*a)->IsConnected());

  for (int i = 0; i < 10; ++i) ASSERT_THAT((*pub)->Publish("to-a", std::to_string(i), 1), IsOk());
  std::vector<std::string> done;
  for (const auto& m : (*pub)->WaitForMessages("done", 10, 10s)) done.push_back(m.payload);
  EXPECT_EQ(done, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

// A handler may close its own connection and connect it again: the session it ran on is closed under
// it, and the new one carries the later messages.
TEST(Connection, HandlerMayReconnectItsOwnConnection) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto c = NewConnection(Basic((*broker)->address(), "renew"), nullptr);
  ASSERT_THAT(c, IsOk());
  auto listener = std::make_shared<RecordingListener>();
  (*c)->AddListener(listener);
  ASSERT_THAT((*c)->Connect(), IsOk());
  Payloads got;
  auto record = got.Handler();
  ASSERT_THAT((*c)->Subscribe(
                  {{"cmd/#", 1}},
                  [&](const Message& m) {
                    if (m.payload == "renew") {
                      (*c)->Disconnect(1s);
                      EXPECT_THAT((*c)->Connect(), IsOk());
                      EXPECT_THAT((*c)->PublishWait("back", "renewed", 1, false, 5s), IsOk());
                    }
                    record(m);
                  },
                  5s),
              IsOk());
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  ASSERT_THAT((*pub)->Subscribe("back"), IsOk());
  for (int round = 0; round < 3; ++round) {
    ASSERT_THAT((*pub)->Publish("cmd/x", "renew", 1), IsOk());
    ASSERT_EQ((*pub)->WaitForMessages("back", round + 1, 10s).size(), size_t(round + 1));
  }
  ASSERT_THAT((*pub)->Publish("cmd/x", "after", 1), IsOk());
  EXPECT_EQ(got.WaitFor(4, 10s), (std::vector<std::string>{"renew", "renew", "renew", "after"}));
  EXPECT_EQ(listener->calls().size(), 7u);  // connected, then closed and connected three times
  c->reset();                               // waits for the sessions closed under their handlers
}

// A call that outlasts its subscription's hold limit no longer holds the connection back: a new
// delivery thread goes on, first with the other subscriptions of the same message, then with later
// messages, still one at a time and in order; the overrun is reported once, and the held call's thread
// ends when it returns. Without a limit a call holds the connection back as long as it runs.
TEST(Connection, HoldLimitHandsDeliveryToANewThread) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto c = NewConnection(Basic((*broker)->address(), "held"), nullptr);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::vector<std::string> overruns;
  bool release = false;
  std::atomic<int> concurrent{0}, max_concurrent{0};
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mu);
    got.push_back(what);
    cv.notify_all();
  };
  auto limited = [&](const Message& m) {
    record("limited:" + m.payload);
    if (m.payload == "stuck") {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return release; });
    }
  };
  auto plain = [&](const Message& m) {
    int now = ++concurrent;
    max_concurrent = std::max(max_concurrent.load(), now);
    record("plain:" + m.payload);
    --concurrent;
  };
  ASSERT_THAT((*c)->Subscribe({{"t/#", 1}}, limited, 5s,
                              HandlerLimit{200ms,
                                           [&](std::string_view topic) {
                                             std::lock_guard lock(mu);
                                             overruns.emplace_back(topic);
                                             cv.notify_all();
                                           }}),
              IsOk());
  ASSERT_THAT((*c)->Subscribe({{"t/+", 1}, {"u", 1}}, plain, 5s), IsOk());
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  ASSERT_THAT((*pub)->Publish("t/a", "stuck", 1), IsOk());
  for (int i = 0; i < 5; ++i) ASSERT_THAT((*pub)->Publish("u", std::to_string(i), 1), IsOk());
  {
    std::unique_lock lock(mu);
    // Everything arrives while the first call is still held.
    // The overrun is reported from the watchdog, beside the deliveries that went on without the call.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() >= 7 && !overruns.empty(); })) << got.size();
    EXPECT_EQ(got, (std::vector<std::string>{"limited:stuck", "plain:stuck", "plain:0", "plain:1", "plain:2",
                                             "plain:3", "plain:4"}));
    EXPECT_EQ(overruns, std::vector<std::string>{"t/a"});
    release = true;
    cv.notify_all();
  }
  // The connection goes on normally once the held call returned, and quick calls never overrun.
  ASSERT_THAT((*pub)->Publish("t/b", "quick", 1), IsOk());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() >= 9; }));
    EXPECT_EQ(got[7], "limited:quick");
    EXPECT_EQ(got[8], "plain:quick");
    EXPECT_EQ(overruns.size(), 1u);
  }
  EXPECT_EQ(max_concurrent.load(), 1);
  (*c)->Disconnect(200ms);
  c->reset();  // joins every delivery thread, the one that was held included
}

// A topic longer than its two-byte length field would wrap around on the wire and garble the packet;
// the connection refuses it and stays usable. A burst far larger than the socket's buffers goes out
// whole: writers wait for room instead of failing.
TEST(Connection, RefusesUnencodableTopicsAndBuffersBursts) {
  // What is looked at is this client's own back-pressure: the broker keeps every message for the
  // subscriber of this process.
  MosquittoBroker::Config config;
  config.extra = "max_queued_messages 0\n";
  auto broker = MosquittoBroker::Start(config);
  ASSERT_THAT(broker, IsOk());
  auto c = NewConnection(Basic((*broker)->address(), "long"), nullptr);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  const std::string longest(kMaxTopicLength, 'a');
  const std::string too_long = longest + "b";
  EXPECT_THAT(CheckTopicLength(longest), IsOk());
  EXPECT_THAT(CheckTopicLength(too_long), HasErrorContaining("65536 bytes is longer than MQTT allows"));
  EXPECT_THAT((*c)->Publish(too_long, "x", 1, false), HasErrorContaining("publish: topic of 65536 bytes"));
  EXPECT_THAT((*c)->PublishWait(too_long, "x", 1, false, 1s), HasErrorContaining("longer than MQTT allows"));
  EXPECT_THAT((*c)->Subscribe(
                  {{too_long, 1}}, [](const Message&) {}, 1s),
              HasErrorContaining("subscribe: topic of 65536 bytes"));
  EXPECT_THAT((*c)->Unsubscribe({too_long}, 1s), HasErrorContaining("unsubscribe: topic of 65536 bytes"));

  auto sub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(sub, IsOk());
  ASSERT_THAT((*sub)->Subscribe("burst"), IsOk());
  for (int i = 0; i < 3000; ++i)
    ASSERT_THAT((*c)->Publish("burst", std::to_string(i), 1, false), IsOk()) << i;
  EXPECT_EQ((*sub)->WaitForMessages("burst", 3000, 30s).size(), 3000u);
  EXPECT_TRUE((*c)->IsConnected());
}

// MQTT packet types as the first byte's upper four bits, for what a test counts on the wire.
constexpr int kPuback = 4;
constexpr int kPingreq = 12;

// A link much slower than loopback: a message that takes several keep-alive intervals to come in still
// arrives whole and the session stays up, because the bytes arriving show that the broker is there and
// the client goes on pinging, so the broker (which drops a client silent for 1.5 keep-alives) keeps it.
TEST(Connection, KeepAliveHoldsOnASlowLink) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto link = SlowLink::Start({.broker_port = (*broker)->port(), .bytes_per_second = 100 * 1000});
  ASSERT_THAT(link, IsOk());
  auto o = Basic((*link)->address(), "slow");
  o.keep_alive = 1s;
  o.auto_reconnect = false;
  auto c = NewConnection(o, nullptr);
  ASSERT_THAT(c, IsOk());
  auto listener = std::make_shared<RecordingListener>();
  (*c)->AddListener(listener);
  ASSERT_THAT((*c)->Connect(), IsOk());
  Payloads got;
  ASSERT_THAT((*c)->Subscribe({{"big", 1}}, got.Handler(), 5s), IsOk());
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  const std::string big(400 * 1000, 'x');  // four seconds on the link
  const size_t pings = (*link)->CountClientPackets(kPingreq);
  ASSERT_THAT((*pub)->Publish("big", big, 1), IsOk());
  const auto payloads = got.WaitFor(1, 30s);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), big.size());
  // Pings went on while the message came in, one per keep-alive without other writes.
  EXPECT_GE((*link)->CountClientPackets(kPingreq), pings + 2);
  // The broker still has the session: a round trip through it works.
  EXPECT_THAT((*c)->PublishWait("after", "x", 1, false, 5s), IsOk());
  ASSERT_EQ(listener->calls().size(), 1u) << "the session ended: " << listener->calls().back().second;
  EXPECT_TRUE((*c)->IsConnected());
}

// An MQTT link's own pings find a broker that is gone, so TCP's keep-alive probes stay off the wire of a
// link whose pings are answered: they start only after twice its keep-alive without a word from the
// broker. A link without an MQTT keep-alive keeps the probes every TCP connection has.
TEST(Connection, TcpKeepAliveStandsBehindTheMqttKeepAlive) {
  FakeMqttServer server(0);
  struct Case {
    std::chrono::seconds keep_alive;
    zavo::testing::TcpKeepAliveOptions want;
  } const cases[] = {
      {60s, {1, 120, 15, 9, 255000}},
      {20s, {1, 40, 15, 9, 175000}},
      {0s, {1, 15, 15, 9, 150000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_alive.count());
    auto o = Basic(server.address(), "tcp-keep-alive");
    o.keep_alive = c.keep_alive;
    o.auto_reconnect = false;
    auto conn = NewConnection(o, nullptr);
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT((*conn)->Connect(), IsOk());
    EXPECT_EQ(zavo::testing::KeepAliveOfSocketTo(server.port()), c.want);
    (*conn)->Disconnect(250ms);
  }
}

// Handlers that fall behind the broker: the messages waiting for them stay within the connection's
// bound, the session stops reading and the rest waits at the broker, not acknowledged; meanwhile the
// client goes on pinging, so the broker keeps the session although nothing is read for several
// keep-alives. Once the handlers go on, every message arrives in order, each acknowledged only once it
// was handed on, in the order of arrival.
TEST(Connection, HandlersFallingBehindHoldTheBrokerBack) {
  MosquittoBroker::Config config;
  config.extra = "max_inflight_messages 0\nmax_queued_messages 0\n";  // only the client holds back
  auto broker = MosquittoBroker::Start(config);
  ASSERT_THAT(broker, IsOk());
  constexpr size_t kBound = 64 * 1024;
  constexpr int kMessages = 1000;
  const std::string pad(4096, 'x');
  for (int qos : {1, 0}) {
    SCOPED_TRACE(qos);
    auto link = SlowLink::Start({.broker_port = (*broker)->port()});
    ASSERT_THAT(link, IsOk());
    auto o = Basic((*link)->address(), "behind");
    o.keep_alive = 1s;
    o.auto_reconnect = false;
    o.max_queued_bytes = kBound;
    auto c = NewConnection(o, nullptr);
    ASSERT_THAT(c, IsOk());
    auto listener = std::make_shared<RecordingListener>();
    (*c)->AddListener(listener);
    ASSERT_THAT((*c)->Connect(), IsOk());

    std::mutex mu;
    std::condition_variable cv;
    bool blocked = false, release = false;
    std::vector<std::string> got;
    std::vector<int> ids;
    ASSERT_THAT((*c)->Subscribe(
                    {{"flood", qos}},
                    [&](const Message& m) {
                      std::unique_lock lock(mu);
                      got.push_back(m.payload.substr(0, 4));
                      ids.push_back(m.packet_id);
                      blocked = true;
                      cv.notify_all();
                      cv.wait(lock, [&] { return release; });
                    },
                    5s),
                IsOk());
    auto pub = MqttTestClient::Connect((*broker)->address());
    ASSERT_THAT(pub, IsOk());
    for (int i = 0; i < kMessages; ++i)
      ASSERT_THAT((*pub)->Publish("flood", fmt::format("{:04}", i) + pad, qos), IsOk());
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocked; }));
    }
    // Three pings later nothing has been handed on for over two keep-alives.
    ASSERT_TRUE((*link)->WaitForClientPackets(kPingreq, (*link)->CountClientPackets(kPingreq) + 3, 10s));
    EXPECT_LE((*c)->queued_bytes(), kBound + 4 + pad.size() + 5);
    EXPECT_EQ((*link)->CountClientPackets(kPuback), qos == 1 ? 1u : 0u) << "acknowledged before handed on";
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(got.size(), 1u);
      release = true;
      cv.notify_all();
    }
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return got.size() >= kMessages; })) << got.size();
      std::vector<std::string> want;
      for (int i = 0; i < kMessages; ++i) want.push_back(fmt::format("{:04}", i));
      EXPECT_EQ(got, want);
    }
    if (qos == 1) {
      ASSERT_TRUE((*link)->WaitForClientPackets(kPuback, kMessages, 10s));
      std::vector<int> acked;
      for (const auto& p : (*link)->client_packets()) {
        if ((static_cast<unsigned char>(p[0]) >> 4) == kPuback)
          acked.push_back(static_cast<unsigned char>(p[2]) * 256 + static_cast<unsigned char>(p[3]));
      }
      std::lock_guard lock(mu);
      EXPECT_EQ(acked, ids);
    }
    ASSERT_EQ(listener->calls().size(), 1u) << "the session ended: " << listener->calls().back().second;
    EXPECT_TRUE((*c)->IsConnected());
    (*c)->Disconnect(0ms);
  }
}

// The bound holds also while other threads wait for the broker all the time: a reply loop publishing
// with PublishWait beside a slow handler. Its waits are answered once the handler makes room, and every
// message arrives in order.
TEST(Connection, QueueBoundHoldsWhileOthersWaitForTheBroker) {
  MosquittoBroker::Config config;
  config.extra = "max_inflight_messages 0\nmax_queued_messages 0\n";  // only the client holds back
  auto broker = MosquittoBroker::Start(config);
  ASSERT_THAT(broker, IsOk());
  constexpr size_t kBound = 64 * 1024;
  constexpr int kMessages = 1500;
  const std::string pad(4096, 'x');
  auto o = Basic((*broker)->address(), "waiting");
  o.max_queued_bytes = kBound;
  auto w = ConnectWatched(o);
  ASSERT_THAT(w, IsOk());
  auto& c = w->connection;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;
  ASSERT_THAT(c->Subscribe(
                  {{"flood", 1}},
                  [&](const Message& m) {
                    std::this_thread::sleep_for(2ms);
                    std::lock_guard lock(mu);
                    got.push_back(std::stoi(m.payload.substr(0, 5)));
                    cv.notify_all();
                  },
                  5s),
              IsOk());
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0}, failures{0};
  std::thread reply_loop([&] {
    while (!stop) {
      if (c->PublishWait("reply", "r", 1, false, 15s)) {
        ++replies;
      } else {
        ++failures;
      }
    }
  });
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  for (int i = 0; i < kMessages; ++i)
    ASSERT_THAT((*pub)->Publish("flood", fmt::format("{:05}", i) + pad, 1), IsOk());
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return got.size() >= kMessages; })) << got.size();
  }
  stop = true;
  reply_loop.join();
  std::vector<int> want(kMessages);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  const size_t message = 5 + pad.size() + 5;
  EXPECT_LE(c->queued_bytes_peak(), kBound + kBound / 2 + message);
  EXPECT_GE(c->queued_bytes_peak(), kBound) << "the flood did fill the queue";
  EXPECT_GT(replies.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(w->listener->calls().size(), 1u);
}

// A message over the connection's packet limit is read through and dropped, acknowledged, logged once
// with its topic and size; the connection stays up and the next message is handed on.
TEST(Connection, MessagesOverThePacketLimitAreDroppedAndAcknowledged) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto link = SlowLink::Start({.broker_port = (*broker)->port()});
  ASSERT_THAT(link, IsOk());
  auto o = Basic((*link)->address(), "limited");
  o.max_incoming_packet = 64 * 1024;
  auto log = std::make_shared<log::MemoryLogger>();
  o.auto_reconnect = false;
  auto c = NewConnection(o, log);
  ASSERT_THAT(c, IsOk());
  auto listener = std::make_shared<RecordingListener>();
  (*c)->AddListener(listener);
  ASSERT_THAT((*c)->Connect(), IsOk());
  Payloads got;
  ASSERT_THAT((*c)->Subscribe({{"big/#", 1}}, got.Handler(), 5s), IsOk());
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  const std::string huge(1 << 20, 'h');
  ASSERT_THAT((*pub)->Publish("big/one", huge, 1), IsOk());
  ASSERT_THAT((*pub)->Publish("big/two", "after", 1), IsOk());
  EXPECT_EQ(got.WaitFor(1, 10s), std::vector<std::string>{"after"});
  EXPECT_TRUE((*link)->WaitForClientPackets(kPuback, 2, 5s)) << "the dropped message is acknowledged too";
  size_t warnings = 0;
  for (const auto& e : log->entries()) {
    if (e.message != "MQTT message over the size limit dropped") continue;
    ++warnings;
    EXPECT_EQ(e.level, log::Level::kWarn);
    std::map<std::string, std::string> fields;
    for (const auto& f : e.fields) fields[f.key] = f.value;
    EXPECT_EQ(fields["topic"], "big/one");
    EXPECT_EQ(fields["bytes"], std::to_string(huge.size()));
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(listener->calls().size(), 1u);
  EXPECT_TRUE((*c)->IsConnected());
}

// QoS 1 publishes without their PUBACK when the link breaks go out again after the reconnect, in their
// order, as far as the bound keeps copies; the rest are counted and logged. A PublishWait on one of them
// goes on waiting and succeeds once the new session has its PUBACK.
TEST(Connection, PublishesInFlightAtALossAreSentAgain) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto o = Basic((*broker)->address(), "resend");
  o.max_resend_bytes = 1000;
  auto client_log = std::make_shared<log::MemoryLogger>(log::Level::kDebug);
  o.client_log = client_log;
  auto log = std::make_shared<log::MemoryLogger>();
  o.auto_reconnect = false;
  auto made = NewConnection(o, log);
  ASSERT_THAT(made, IsOk());
  auto c = *made;
  auto listener = std::make_shared<RecordingListener>();
  c->AddListener(listener);
  ASSERT_THAT(c->Connect(), IsOk());

  // A stopped broker takes the packets into its socket and answers none of them.
  ASSERT_EQ(::kill((*broker)->pid(), SIGSTOP), 0);
  // Every other one is handed over (PublishTaking), which keeps it without a copy: the same guarantee.
  const auto publish = [&](int i, const std::string& payload) {
    return i % 2 ? c->PublishTaking("resend/t", std::string(payload), 1, false)
                 : c->Publish("resend/t", payload, 1, false);
  };
  const std::string large(2000, 'L');  // over the bound: not kept
  for (int i = 0; i < 3; ++i) ASSERT_THAT(publish(i, large), IsOk());
  for (int i = 0; i < 4; ++i) ASSERT_THAT(publish(i, fmt::format("m{}", i)), IsOk());
  auto waited =
      std::async(std::launch::async, [&] { return c->PublishWait("resend/t", "m4", 1, false, 30s); });
  // The client log tells when the PublishWait's packet is out.
  ASSERT_TRUE(zavo::testing::WaitUntil(
      [&] {
        size_t sent = 0;
        for (const auto& e : client_log->entries())
          sent += e.message.ends_with("sent PUBLISH topic=resend/t qos=1 retain=0 bytes=2");
        return sent == 5;
      },
      5s));
  ASSERT_EQ(::kill((*broker)->pid(), SIGKILL), 0);
  ASSERT_TRUE(listener->WaitFor(2, 10s));
  EXPECT_FALSE(listener->calls()[1].first);
  EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout) << "the wait goes on over the loss";

  (*broker)->Stop();
  ASSERT_THAT((*broker)->Restart(), IsOk());
  auto sub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(sub, IsOk());
  ASSERT_THAT((*sub)->Subscribe("resend/#", 1), IsOk());
  ASSERT_THAT(c->Connect(), IsOk());
  EXPECT_THAT(waited.get(), IsOk());
  const auto got = (*sub)->WaitForMessages("resend/#", 5, 10s);
  std::vector<std::string> payloads;
  for (const auto& m : got) payloads.push_back(m.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  size_t warnings = 0;
  for (const auto& e : log->entries()) {
    if (e.message != "MQTT messages in flight dropped with the connection") continue;
    ++warnings;
    EXPECT_EQ(e.level, log::Level::kWarn);
    bool counted = false;
    for (const auto& f : e.fields) counted |= f.key == "dropped" && f.value == "3";
    EXPECT_TRUE(counted);
  }
  EXPECT_EQ(warnings, 1u);
}

// Publishes while the link is down are held, within their bounds, and go out once it is back, in their
// order and with their QoS and retain flag; the ones past the bounds fail and are counted in one line. A
// closed connection holds nothing.
TEST(Connection, PublishesWhileTheLinkIsDownAreHeldUntilItIsBack) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto log = std::make_shared<log::MemoryLogger>();
  auto o = Basic((*broker)->address(), "offline");
  o.max_offline_messages = 3;
  o.max_offline_bytes = 1 << 20;
  auto conn = NewConnection(o, log);
  ASSERT_THAT(conn, IsOk());
  auto& c = **conn;
  ASSERT_THAT(c.Connect(), IsOk());
  ASSERT_THAT(c.Publish("held/0", "live", 1, false), IsOk());
  (*broker)->Stop();
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return !c.IsConnected(); }, 10s));
  ASSERT_THAT(c.Publish("held/1", "a", 1, false), IsOk());
  ASSERT_THAT(c.Publish("held/2", "b", 0, false), IsOk());
  ASSERT_THAT(c.PublishTaking("held/3", std::string("c"), 1, true), IsOk());
  auto past = c.Publish("held/4", "d", 1, false);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().Is(kNotConnected));
  ASSERT_THAT((*broker)->Restart(), IsOk());

  using Got = std::vector<std::tuple<std::string, int, bool>>;
  Got got;
  ASSERT_TRUE(zavo::testing::WaitUntil(
      [&] {
        got.clear();
        for (const auto& p : (*broker)->PublishesFrom("offline")) got.emplace_back(p.topic, p.qos, p.retain);
        return got.size() >= 4;
      },
      15s));
  EXPECT_EQ(got,
            (Got{{"held/0", 1, false}, {"held/1", 1, false}, {"held/2", 0, false}, {"held/3", 1, true}}));
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return c.IsConnected(); }, 10s));
  size_t lines = 0;
  for (const auto& e : log->entries()) {
    if (e.message != "MQTT messages published while disconnected dropped") continue;
    ++lines;
    EXPECT_EQ(e.level, log::Level::kWarn);
    EXPECT_TRUE(std::any_of(e.fields.begin(), e.fields.end(),
                            [](const auto& f) { return f.key == "dropped" && f.value == "1"; }));
  }
  EXPECT_EQ(lines, 1u);

  c.Disconnect(0ms);
  auto closed = c.Publish("held/5", "e", 1, false);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(kNotConnected));
}

// With a release delay, what was held waits on after the reconnect (the other clients of the broker are
// back and subscribed again by then), and what is published meanwhile goes after it, in order.
TEST(Connection, HeldPublishesWaitForTheReleaseDelayAfterTheReconnect) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto o = Basic((*broker)->address(), "delayed");
  o.max_offline_messages = 10;
  o.max_offline_bytes = 1 << 20;
  o.held_release_delay = 1500ms;
  auto conn = NewConnection(o, nullptr);
  ASSERT_THAT(conn, IsOk());
  auto& c = **conn;
  ASSERT_THAT(c.Connect(), IsOk());
  const auto topics = [&] {
    std::vector<std::string> out;
    for (const auto& p : (*broker)->PublishesFrom("delayed")) out.push_back(p.topic);
    return out;
  };
  ASSERT_THAT(c.Publish("held/0", "live", 1, false), IsOk());
  // The broker has it before it stops (else it is in flight at the loss and waits with what is held).
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return topics().size() == 1; }, 10s));
  (*broker)->Stop();
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return !c.IsConnected(); }, 10s));
  ASSERT_THAT(c.Publish("held/1", "a", 1, false), IsOk());
  ASSERT_THAT(c.Publish("held/2", "b", 1, false), IsOk());
  ASSERT_THAT((*broker)->Restart(), IsOk());
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return c.IsConnected(); }, 10s));
  EXPECT_EQ(topics(), std::vector<std::string>{"held/0"}) << "nothing held goes out at the reconnect";
  ASSERT_THAT(c.Publish("after/1", "c", 1, false), IsOk());
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return topics().size() >= 4; }, 15s));
  EXPECT_EQ(topics(), (std::vector<std::string>{"held/0", "held/1", "held/2", "after/1"}));
  c.Disconnect(0ms);
}

// The threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) ++n;
  return n;
}

// An idle connection keeps one thread, the one that reads, whatever it went through: handlers that
// waited for the broker (their reading handed to other threads meanwhile), and a loss and a reconnect.
TEST(Connection, KeepsOneThreadWhileIdle) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  const size_t before = ThreadCount();
  auto made = NewConnection(Basic((*broker)->address(), "idle"), nullptr);
  ASSERT_THAT(made, IsOk());
  auto c = *made;
  ASSERT_THAT(c->Connect(), IsOk());
  Payloads got;
  auto record = got.Handler();
  ASSERT_THAT(c->Subscribe(
                  {{"idle/in", 1}},
                  [&](const Message& m) {
                    // Waits for its own connection's broker: another thread reads meanwhile.
                    EXPECT_THAT(c->PublishWait("idle/out", m.payload, 1, false, 5s), IsOk());
                    record(m);
                  },
                  5s),
              IsOk());
  for (int i = 0; i < 5; ++i) ASSERT_THAT(c->Publish("idle/in", std::to_string(i), 1, false), IsOk());
  EXPECT_EQ(got.WaitFor(5, 10s).size(), 5u);
  (*broker)->Stop();
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return !c->IsConnected(); }, 10s));
  ASSERT_THAT((*broker)->Restart(), IsOk());
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return c->IsConnected(); }, 10s));
  ASSERT_THAT(c->Publish("idle/in", "5", 1, false), IsOk());
  EXPECT_EQ(got.WaitFor(6, 10s).size(), 6u);
  EXPECT_TRUE(zavo::testing::WaitUntil([&] { return ThreadCount() == before + 1; }, 20s))
      << ThreadCount() - before << " threads";
  c->Disconnect(0ms);
}

TEST(Connection, ResubscribesAfterBrokerRestartBeforeTellingListeners) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto log = std::make_shared<log::MemoryLogger>();
  auto c = NewConnection(Basic((*broker)->address(), "resub"), log);
  ASSERT_THAT(c, IsOk());
  auto listener = std::make_shared<RecordingListener>();
  (*c)->AddListener(listener);
  (*c)->AddListener(listener);  // a second add does nothing
  ASSERT_THAT((*c)->Connect(), IsOk());
  ASSERT_TRUE(listener->WaitFor(1, 1s));
  Payloads got;
  ASSERT_THAT((*c)->Subscribe({{"t/#", 1}}, got.Handler(), 5s), IsOk());
  ASSERT_THAT((*broker)->Restart(), IsOk());
  ASSERT_TRUE(listener->WaitFor(3, 15s));
  EXPECT_TRUE(log->Contains("Connection to mqtt lost"));
  auto calls = listener->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].first);
  EXPECT_FALSE(calls[1].first);
  EXPECT_FALSE(calls[1].second.empty());
  EXPECT_TRUE(calls[2].first);
  // The renewal happened before the listener was told: a publish right now reaches the handler.
  auto pub = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(pub, IsOk());
  ASSERT_THAT((*pub)->Publish("t/1", "after-restart", 1), IsOk());
  EXPECT_EQ(got.WaitFor(1, 5s), std::vector<std::string>{"after-restart"});
  (*c)->Disconnect(200ms);
  ASSERT_TRUE(listener->WaitFor(4, 1s));
  EXPECT_FALSE(listener->calls()[3].first);
  EXPECT_TRUE(listener->calls()[3].second.empty());
}

// A listener that calls back into the connection from its callback. `react` runs on the listener's
// n-th call (from 1) with the connection; every call is recorded.
class ReentrantListener : public RecordingListener {
 public:
  ReentrantListener(std::weak_ptr<Connection> connection,
                    std::map<size_t, std::function<void(Connection&)>> react)
      : connection_(std::move(connection)), react_(std::move(react)) {}
  void Connected(bool connected, const std::optional<Error>& error) override {
    RecordingListener::Connected(connected, error);
    auto it = react_.find(++calls_seen_);
    if (auto c = connection_.lock(); c && it != react_.end()) it->second(*c);
  }

 private:
  std::weak_ptr<Connection> connection_;
  std::map<size_t, std::function<void(Connection&)>> react_;
  std::atomic<size_t> calls_seen_{0};
};

// Listeners are told outside the connection's locks, so they may connect and disconnect from their
// callbacks, both on the caller's thread (Connect, Disconnect) and on the supervisor's (reconnect after
// a loss); they still hear of every change once, in the order it happened.
TEST(Connection, ListenersMayConnectAndDisconnectFromTheirCallbacks) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  using Calls = std::vector<std::pair<bool, bool>>;  // connected, with an error
  struct Case {
    const char* name;
    bool restart_broker;
    std::map<size_t, std::function<void(Connection&)>> react;
    Calls want;
  };
  auto disconnect = [](Connection& c) { c.Disconnect(0ms); };
  auto connect = [](Connection& c) { EXPECT_THAT(c.Connect(), IsOk()); };
  const Case cases[] = {
      {"disconnect when connected, connect again when closed",
       false,
       {{1, disconnect}, {2, connect}},
       {{true, false}, {false, false}, {true, false}}},
      {"disconnect when the supervisor has reconnected after a loss",
       true,
       {{3, disconnect}},
       {{true, false}, {false, true}, {true, false}, {false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = NewConnection(Basic((*broker)->address(), "reentrant"), nullptr);
    ASSERT_THAT(conn, IsOk());
    auto listener = std::make_shared<ReentrantListener>(*conn, c.react);
    (*conn)->AddListener(listener);
    // A deadlock must fail the test, not hang it: the calls run on a thread of their own, and a
    // connection stuck in one is left alive rather than destroyed.
    auto done = std::make_shared<std::promise<void>>();
    std::thread([conn = *conn, done] {
      (void)conn->Connect();
      done->set_value();
    }).detach();
    bool finished = done->get_future().wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(finished) << "Connect did not return";
    if (finished && c.restart_broker) {
      ASSERT_THAT((*broker)->Restart(), IsOk());
    }
    finished = finished && listener->WaitFor(c.want.size(), 15s);
    Calls got;
    for (const auto& [connected, error] : listener->calls()) got.push_back({connected, !error.empty()});
    EXPECT_EQ(got, c.want);
    if (!finished) {
      new std::shared_ptr<Connection>(*conn);  // stuck: never destroyed
      continue;
    }
    EXPECT_EQ((*conn)->IsConnected(), c.want.back().first);
    (*conn)->Disconnect(0ms);
  }
}

TEST(Connection, CleanDisconnectDiscardsWillAndLossPublishesIt) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto watcher = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(watcher, IsOk());
  ASSERT_THAT((*watcher)->Subscribe("will/#", 1), IsOk());
  {
    auto o = Basic((*broker)->address(), "clean");
    o.will = Will{"will/clean", "gone", 1, false};
    auto c = NewConnection(o, nullptr);
    ASSERT_THAT(c, IsOk());
    ASSERT_THAT((*c)->Connect(), IsOk());
    (*c)->Disconnect(200ms);
  }
  // A second client with a will whose session the broker ends by taking over its client ID.
  auto o = Basic((*broker)->address(), "lost");
  o.will = Will{"will/lost", "gone", 1, false};
  o.auto_reconnect = false;
  auto c = NewConnection(o, nullptr);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  auto thief = MqttTestClient::Connect((*broker)->address(), "lost");
  ASSERT_THAT(thief, IsOk());
  auto wills = (*watcher)->WaitForMessages("will/#", 1, 5s);
  ASSERT_EQ(wills.size(), 1u);
  EXPECT_EQ(wills[0].topic, "will/lost");
}

// Messages still in flight when Disconnect is called get the quiesce time to finish: every one of them
// reaches a subscriber, and the connection can be connected again afterwards.
TEST(Connection, DisconnectLetsMessagesInFlightFinish) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto watcher = MqttTestClient::Connect((*broker)->address());
  ASSERT_THAT(watcher, IsOk());
  ASSERT_THAT((*watcher)->Subscribe("flight/#", 1), IsOk());
  auto c = NewConnection(Basic((*broker)->address(), "flight"), nullptr);
  ASSERT_THAT(c, IsOk());
  for (int round = 0; round < 2; ++round) {
    ASSERT_THAT((*c)->Connect(), IsOk());
    for (int i = 0; i < 50; ++i) {
      ASSERT_THAT((*c)->Publish("flight/" + std::to_string(round), std::string(2000, 'x'), 1, false), IsOk());
    }
    (*c)->Disconnect(10s);
    EXPECT_FALSE((*c)->IsConnected());
    EXPECT_EQ((*watcher)->WaitForMessages("flight/" + std::to_string(round), 50, 10s).size(), 50u);
  }
}

// A topic or filter the broker would drop the whole connection for is refused by the client before
// anything goes out: the caller gets the reason, and the connection carries on.
TEST(Connection, RefusesTopicsAndFiltersTheBrokerWouldDropItFor) {
  using namespace std::string_literals;
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto w = ConnectWatched(Basic((*broker)->address(), "refusals"));
  ASSERT_THAT(w, IsOk());
  auto& c = w->connection;
  Payloads got;
  ASSERT_THAT(c->Subscribe({{"ok/#", 1}}, got.Handler(), 5s), IsOk());
  const std::string topics[] = {"a/+", "a/#", "a+b", "a\0b"s, "a\xff", "", "a\x01"};
  for (const auto& topic : topics) {
    SCOPED_TRACE(Quote(topic));
    EXPECT_THAT(c->Publish(topic, "x", 0, false), HasErrorContaining("publish: topic"));
    EXPECT_THAT(c->PublishWait(topic, "x", 1, false, 5s), HasErrorContaining("publish: topic"));
  }
  const std::string filters[] = {"a/#/b", "a+", "a/b#", "", "a\0"s, "a\xff"};
  for (const auto& filter : filters) {
    SCOPED_TRACE(Quote(filter));
    EXPECT_THAT(c->Subscribe({{"ok/x", 1}, {filter, 1}}, got.Handler(), 5s),
                HasErrorContaining("subscribe: topic filter"));
    EXPECT_THAT(c->Unsubscribe({filter}, 5s), HasErrorContaining("unsubscribe: topic filter"));
  }
  ASSERT_THAT(c->PublishWait("ok/1", "after", 1, false, 5s), IsOk());
  EXPECT_EQ(got.WaitFor(1, 5s), std::vector<std::string>{"after"});
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(w->listener->calls().size(), 1u);  // the connect, no loss
}

// Options the client cannot honour fail when the connection is made, not later at the broker.
TEST(Connection, RefusesOptionsItCannotHonour) {
  auto session = Basic("tcp://127.0.0.1:1", "x");
  session.clean_session = false;
  EXPECT_THAT(
      NewConnection(session, nullptr),
      HasError("clean_session = false is not supported: the client keeps no session between connections"));
  auto will = Basic("tcp://127.0.0.1:1", "x");
  will.will = Will{"status/+", "gone", 1, true};
  EXPECT_THAT(NewConnection(will, nullptr), HasErrorContaining("will: topic \"status/+\" holds a wildcard"));
}

// Lets go of the connection's last reference when it hears of a connect (or of a loss).
class DroppingListener : public ConnectionListener {
 public:
  DroppingListener(std::shared_ptr<Connection>* last, bool on_connect)
      : last_(last), on_connect_(on_connect) {}
  void Connected(bool connected, const std::optional<Error>&) override {
    if (connected == on_connect_) last_->reset();
  }

 private:
  std::shared_ptr<Connection>* const last_;
  const bool on_connect_;
};

// The last reference to a connection may go in one of its own handlers or listeners: the connection then
// ends on another thread once the call has returned, instead of a thread that waits for itself.
TEST(Connection, MayBeReleasedFromItsOwnHandlersAndListeners) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto sender = MqttTestClient::Connect((*broker)->address(), "sender");
  ASSERT_THAT(sender, IsOk());
  enum class By { kHandler, kListenerOfTheConnect, kListenerOfALoss };
  struct Case {
    const char* name;
    By by;
  } cases[] = {
      {"a message handler", By::kHandler},
      {"a listener on the thread of Connect", By::kListenerOfTheConnect},
      {"a listener told of a loss", By::kListenerOfALoss},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gone = std::make_shared<Notification>();
    auto o = Basic((*broker)->address(), std::string("released-") + std::to_string(static_cast<int>(c.by)));
    o.auto_reconnect = false;
    auto made = NewConnection(o, std::make_shared<zavo::testing::HookLogger>(gone));
    ASSERT_THAT(made, IsOk());
    std::shared_ptr<Connection> last = std::move(*made);  // the only reference
    Connection* const connection = last.get();
    switch (c.by) {
      case By::kHandler:
        ASSERT_THAT(connection->Connect(), IsOk());
        ASSERT_THAT(
            connection->Subscribe({{"release", 1}}, [&last](const Message&) { last.reset(); }, 5s), IsOk());
        ASSERT_THAT((*sender)->Publish("release", "now"), IsOk());
        break;
      case By::kListenerOfTheConnect:
        connection->AddListener(std::make_shared<DroppingListener>(&last, true));
        ASSERT_THAT(connection->Connect(), IsOk());
        break;
      case By::kListenerOfALoss: {
        connection->AddListener(std::make_shared<DroppingListener>(&last, false));
        ASSERT_THAT(connection->Connect(), IsOk());
        // A client with the same identifier takes the session over: the broker drops this one.
        auto usurper = MqttTestClient::Connect((*broker)->address(), o.client_id);
        ASSERT_THAT(usurper, IsOk());
        break;
      }
    }
    EXPECT_TRUE(gone->WaitFor(10s)) << "the connection has ended";
  }
}

TEST(Connection, RefusedSubscriptionFails) {
  FakeMqttServer server(0);
  server.set_refused_filter_prefix("secret/");
  auto c = NewConnection(Basic(server.address(), "acl"), nullptr);
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT((*c)->Connect(), IsOk());
  EXPECT_THAT((*c)->Subscribe({{"allowed/x", 1}}, [](const Message&) {}, 5s), IsOk());
  EXPECT_THAT((*c)->Subscribe(
                  {{"allowed/y", 1}, {"secret/#", 1}}, [](const Message&) {}, 5s),
              HasError("subscribe secret/#: refused by the broker"));
  EXPECT_THAT((*c)->Unsubscribe({"allowed/x"}, 5s), IsOk());
}

// A SUBACK carries one return code for every filter of its SUBSCRIBE: one with fewer or more is a
// protocol error that ends the session, and the subscription fails with it.
TEST(Connection, SubackAnswersEveryFilter) {
  for (int delta : {-1, 1}) {
    SCOPED_TRACE(delta);
    FakeMqttServer server(0);
    server.set_suback_miscount(delta);
    auto w = ConnectWatched(Basic(server.address(), "suback"));
    ASSERT_THAT(w, IsOk());
    const std::string cause =
        "protocol error: SUBACK with " + std::to_string(2 + delta) + " return codes for 2 filters";
    EXPECT_THAT(
        w->connection->Subscribe({{"a", 1}, {"b", 1}}, [](const Message&) {}, 5s), HasErrorContaining(cause));
    ASSERT_TRUE(w->listener->WaitFor(2, 10s));
    EXPECT_THAT(w->listener->calls()[1].second, ::testing::HasSubstr(cause));
    EXPECT_FALSE(w->connection->IsConnected());
  }
}

TEST(Connection, PublishAndSubscribeNeedAConnection) {
  auto c = NewConnection(Basic("tcp://127.0.0.1:1", "x"), nullptr);
  ASSERT_THAT(c, IsOk());
  auto st = (*c)->Publish("a", "b", 1, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kNotConnected));
  auto sub = (*c)->Subscribe({{"a", 1}}, [](const Message&) {}, 1s);
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(sub.error().Is(kNotConnected));
}

namespace scripted {

std::string Packet(uint8_t header, const std::string& body) {
  return std::string(1, static_cast<char>(header)) + static_cast<char>(body.size()) + body;
}
std::string Id(int id) { return {static_cast<char>(id >> 8), static_cast<char>(id & 0xff)}; }
std::string Publish(uint8_t flags, int id, const std::string& payload) {
  return Packet(0x30 | flags, std::string("\0\x03s/t", 5) + (id ? Id(id) : "") + payload);
}

}  // namespace scripted

// What a broker sends after the SUBACK, and what the client must make of it: QoS 2 messages handed on
// once however often the broker repeats them before its PUBREL, every acknowledgement in order, and
// the session ended with the cause for a malformed or unexpected packet and for a missed ping answer.
TEST(Connection, ScriptedBrokerAcknowledgementsAndFaults) {
  using namespace scripted;
  struct Case {
    const char* name;
    std::string script;
    bool answer_pings;
    std::vector<std::string> want_payloads;
    std::vector<std::string> want_acks;  // packets after the SUBSCRIBE
    const char* want_loss;               // nullptr: the session stays up
    std::chrono::milliseconds ping_timeout = 10s;
  } cases[] = {
      {"qos 2 once per packet id",
       Publish(0x04, 7, "a") + Publish(0x0c, 7, "a") + Packet(0x62, Id(7)) + Publish(0x04, 7, "b") +
           Publish(0x02, 9, "c") + Publish(0x00, 0, "d"),
       true,
       {"a", "b", "c", "d"},
       {Packet(0x50, Id(7)), Packet(0x50, Id(7)), Packet(0x70, Id(7)), Packet(0x50, Id(7)),
        Packet(0x40, Id(9))},
       nullptr},
      {"malformed length", std::string("\x30\xff\xff\xff\xff\x01", 6), true, {}, {}, "malformed packet"},
      {"second CONNACK", std::string("\x20\x02\x00\x00", 4), true, {}, {}, "unexpected CONNACK"},
      // Pings go on every keep-alive; the loss comes once the ping time-out has passed after the first.
      {"no ping answer",
       "",
       false,
       {},
       {Packet(0xc0, ""), Packet(0xc0, ""), Packet(0xc0, "")},
       "no answer to the keep-alive ping",
       3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMqttServer server(0);
    server.set_after_suback(c.script);
    server.set_answer_pings(c.answer_pings);
    auto o = Basic(server.address(), "scripted");
    o.keep_alive = 1s;
    o.ping_timeout = c.ping_timeout;
    auto w = ConnectWatched(o);
    ASSERT_THAT(w, IsOk());
    auto& conn = w->connection;
    auto& listener = w->listener;
    Payloads got;
    ASSERT_THAT(conn->Subscribe({{"s/t", 2}}, got.Handler(), 5s), IsOk());
    if (c.want_loss) {
      ASSERT_TRUE(listener->WaitFor(2, 10s));
      EXPECT_FALSE(listener->calls()[1].first);
      EXPECT_THAT(listener->calls()[1].second, ::testing::HasSubstr(c.want_loss));
      EXPECT_FALSE(conn->IsConnected());
    }
    EXPECT_EQ(got.WaitFor(c.want_payloads.size(), 5s), c.want_payloads);
    ASSERT_TRUE(server.WaitForPackets(1 + c.want_acks.size(), 5s));
    auto packets = server.packets();
    ASSERT_GE(packets.size(), 1 + c.want_acks.size());
    EXPECT_EQ(packets[0][0], '\x82');  // the SUBSCRIBE
    EXPECT_EQ(std::vector<std::string>(packets.begin() + 1, packets.begin() + 1 + c.want_acks.size()),
              c.want_acks);
    if (!c.want_loss) {
      EXPECT_TRUE(conn->IsConnected());
    }
  }
}

// A SUBACK that refuses some filters and grants others: the call fails naming the refused ones, and
// the messages the broker then sends on a granted filter reach the handler (not just acknowledged).
TEST(Connection, PartlyRefusedSubscriptionKeepsTheGrantedFilters) {
  using namespace scripted;
  FakeMqttServer server(0);
  server.set_refused_filter_prefix("secret/");
  server.set_after_suback(Publish(0x02, 5, "kept"));
  auto w = ConnectWatched(Basic(server.address(), "partly"));
  ASSERT_THAT(w, IsOk());
  Payloads got;
  EXPECT_THAT(w->connection->Subscribe({{"secret/#", 1}, {"s/t", 1}, {"secret/x", 0}}, got.Handler(), 5s),
              HasError("subscribe secret/#,secret/x: refused by the broker"));
  EXPECT_EQ(got.WaitFor(1, 5s), std::vector<std::string>{"kept"});
  ASSERT_TRUE(server.WaitForPackets(2, 5s));
  EXPECT_EQ(server.packets()[1], Packet(0x40, Id(5)));
  EXPECT_TRUE(w->connection->IsConnected());
}

// The whole stack over every transport the address can select: connect, subscribe, a QoS 1 and a
// QoS 2 round trip through the broker, a clean disconnect.
TEST(Connection, EveryTransportCarriesMessages) {
  auto certs = zavo::testing::GetTestCertificates();
  ASSERT_THAT(certs, IsOk());
  auto b = zavo::testing::BrokerOnEveryTransport::Start();
  ASSERT_THAT(b, IsOk());
  const std::string addresses[] = {b->plain->address(), "unix://" + b->plain->unix_socket(),
                                   b->tls->localhost_address(), b->ws->url(), b->wss->url()};
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    auto o = Basic(address, "transport");
    o.tls = TlsOptions{certs->ca_file};
    auto c = NewConnection(o, nullptr);
    ASSERT_THAT(c, IsOk());
    ASSERT_THAT((*c)->Connect(), IsOk());
    Payloads got;
    ASSERT_THAT((*c)->Subscribe({{"loop/#", 2}}, got.Handler(), 5s), IsOk());
    ASSERT_THAT((*c)->PublishWait("loop/1", "one", 1, false, 5s), IsOk());
    ASSERT_THAT((*c)->PublishWait("loop/2", std::string(200000, 'x'), 2, false, 5s), IsOk());
    auto payloads = got.WaitFor(2, 5s);
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], "one");
    EXPECT_EQ(payloads[1].size(), 200000u);
    (*c)->Disconnect(200ms);
    EXPECT_FALSE((*c)->IsConnected());
  }
}

}  // namespace
}  // namespace zavo::mqtt
