// The Metrics feature on a real broker: a test client plays the connector, a fake gateway receives the
// pushes, a fake clock drives the schedule and scripted programs stand in for the device's tools.
#include "metrics/internal/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>

#include "metrics/internal/metrics/test_host.h"
#include "platform/ditto/json.h"
#include "testing/broker_clients.h"
#include "testing/http_fake.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/wait.h"
#include "testing/wait_logger.h"

namespace zavo::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zavo::testing::HttpFake;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;
using zavo::testing::ScriptedResponse;
using zavo::testing::WaitLogger;

// Gives each push one fixed sample, node_test_value 3, so the tests need no real device readings.
// Describe announces nothing; the descriptor reaches the receiver with the sample itself.
class TestValueGauge final : public prom::Collector {
 public:
  void Describe(prom::DescChannel&) override {}
  void Collect(prom::MetricChannel& ch) override {
    ch.Send(prom::MustNewConstMetric(desc_, prom::ValueType::kGauge, 3, {}));
  }

 private:
  prom::DescPtr desc_ = prom::NewDesc("node_test_value", "A test value.", {});
};

// Shaped to meet the skip and stop rules of the listing parser: the first line begins with two
// blanks and UNIT, the blank line is passed over, and the line that begins with "LOAD   =" ends
// the reading. Two units remain.
constexpr const char* kUnits =
    "  UNIT                 LOAD   ACTIVE SUB     DESCRIPTION\n"
    "  cron.service         loaded active running Regular background program processing daemon\n"
    "  ssh.service          loaded active running OpenBSD Secure Shell server\n"
    "\n"
    "LOAD   = Reflects whether the unit definition was properly loaded.\n";

const std::string kRequestPath = "/features/Metrics/inbox/messages/request";

// An inbox envelope of the device's twin; headers is the inside of the headers object.
std::string Inbox(const std::string& path, const std::string& value, const std::string& headers = "",
                  const std::string& thing = "zavo/SN1") {
  // The parts are joined as raw text without escaping, so value and headers must already be JSON.
  // That also lets a case pass a value of any JSON type.
  std::string env = R"({"topic":")" + thing + R"(/things/live/messages/op","headers":{)" + headers +
                    R"(},"path":")" + path + "\"";
  // An empty value leaves the key out altogether, which is a different message from one with
  // "value":null.
  if (!value.empty()) env += R"(,"value":)" + value;
  return env + "}";
}

// Builds one feature per test against a live broker. cloud_ sends commands and collects all that
// the feature publishes, while the agent's connection is handed to the feature in Update. Time
// moves only through clock_, so a test decides exactly when a push falls due.
class MetricsTest : public zavo::testing::BrokerWithClients {
 protected:
  void SetUp() override {
    BrokerWithClients::SetUp();
    // A fatal assertion in the base SetUp returns from that function only. Without this check the
    // code below would go on with clients that may not exist.
    if (HasFatalFailure()) return;
    // Both subscriptions are made before the feature exists, so its first machine information and
    // its first reply cannot be missed.
    ASSERT_THAT(cloud_->Subscribe("e"), IsOk());
    ASSERT_THAT(cloud_->Subscribe("command///res/#"), IsOk());
    ASSERT_THAT(gateway_.Start(), IsOk());
    gateway_.SetDefault(ScriptedResponse::Code(204));

    t_.tree.AddAll({{"etc/os-release", "NAME=Morva\nVERSION=\"3.3\"\n"}});
    t_.runner->Set("hostname", {"edge-7\n"});
    t_.runner->Set("uname -i", {"x86_64\n"});
    t_.runner->Set("systemctl --all", {kUnits});
    // Empty output together with 1, the exit status of pgrep when no process matches.
    t_.runner->Set("pgrep -f -- nothing-runs", {"", 1});

    MetricsDeps deps;
    deps.provider.host = t_.MakeHost();
    // The same logger serves the host and the feature, so a test can also wait for lines written
    // by code that only knows the host.
    deps.provider.host.log = logger_;
    http::ClientOptions opts;
    opts.proxy = http::ProxyConfig{};
    deps.provider.http = std::make_shared<http::Client>(opts);
    deps.provider.clock = clock_;
    // The factory reads node_fails_ at each call, not once at set-up, so a test can make the next
    // start fail while the first one succeeded. It captures the fixture, which therefore has to
    // outlive the feature.
    deps.provider.new_node_collector = [this]() -> Result<std::shared_ptr<prom::Collector>> {
      if (node_fails_) return Fail("no collectors today");
      return std::make_shared<TestValueGauge>();
    };
    // The fixture keeps its own pointer to the settings' request so that a test can compare it
    // after messages have been handled.
    request_ = std::make_shared<Request>(BuiltInRequest());
    metrics_ = NewMetrics(request_, logger_, std::move(deps));
  }
  // TearDown also runs after a SetUp that stopped early, when metrics_ is still null. The feature
  // is destroyed here, while the gateway, the clock and the flag read by the collector factory are
  // all alive.
  void TearDown() override {
    if (metrics_) metrics_->Close();
    metrics_.reset();
  }

  // Applies a configuration and waits until the schedule of the connect has started.
  void Update(const std::string& device_id = "zavo:SN1") {
    agent::EdgeConfiguration c;
    c.DeviceID = device_id;
    c.ClientId = "SN1";
    c.Enterprise = "acme";
    c.Token = "secret-token";
    c.PrometheusAddress = gateway_.Url("/metrics/job/edge");
    metrics_->Update(AgentConnection(), std::make_shared<const agent::EdgeConfiguration>(c));
    // Waits for the next start line counted over the whole test, not for any such line, since the
    // log keeps the lines of earlier starts. A test whose messages also start schedules must
    // correct starts_ before it calls this again.
    ASSERT_TRUE(logger_->WaitFor("Request handling started with frequency", ++starts_));
  }
  // The ID in the request topic comes back in the reply topic: a request sent with ID "ok" is
  // answered on "command///res/ok/204".
  void Send(const std::string& envelope, const std::string& id = "R1",
            const std::string& subject = "request") {
    ASSERT_THAT(cloud_->Publish("command///req/" + id + "/" + subject, envelope), IsOk());
  }
  // Every message on "e" so far whose topic ends so, decoded.
  std::vector<ditto::Json> Events(size_t n, const std::string& action) {
    std::vector<ditto::Json> out;
    // Dereferenced without a check because EventPayloads keeps only payloads that have already
    // been decoded once.
    for (const auto& payload : EventPayloads(n, action)) out.push_back(*ditto::DecodeJson(payload));
    return out;
  }
  // The same, as the bytes on the wire.
  std::vector<std::string> EventPayloads(size_t n, const std::string& action) {
    // Returns every match so far, which may be more than n. When the time runs out the shorter
    // list is returned without a failure, so callers have to check the size.
    std::vector<std::string> out;
    (void)zavo::testing::WaitUntil(
        [&] {
          // The condition runs again and again over the complete message list; without clearing,
          // each round would add the same payloads once more.
          out.clear();
          for (const auto& m : cloud_->messages()) {
            if (m.topic != "e") continue;
            auto j = ditto::DecodeJson(m.payload);
            // The leading slash makes the action a whole topic segment. Payloads that are not
            // JSON, such as a marker, are passed over.
            if (j && j->value("topic", "").ends_with("/" + action)) out.push_back(m.payload);
          }
          return out.size() >= n;
        },
        10s);
    return out;
  }
  // Moves the clock and waits until the scheduler has started everything due.
  void Advance(std::chrono::seconds d) {
    clock_->Advance(d);
    EXPECT_TRUE(clock_->AwaitIdle(10s));
  }
  // Pushes so far once the scheduler has started everything due (for checks that no push comes).
  size_t PushesAfter(std::chrono::seconds d) {
    // The result is the total since the start of the test, not the pushes within d. A test that
    // has already seen one push expects 1 when nothing more came.
    Advance(d);
    return gateway_.RequestCount();
  }

  HttpFake gateway_;
  testing::TestHost t_;
  std::shared_ptr<WaitLogger> logger_ = std::make_shared<WaitLogger>();
  // A fixed start time makes the due times the same in every run.
  std::shared_ptr<cron::FakeClock> clock_ =
      std::make_shared<cron::FakeClock>(cron::TimePoint(std::chrono::seconds(1800000000)));
  bool node_fails_ = false;
  std::shared_ptr<Request> request_;
  std::shared_ptr<Metrics> metrics_;
  // Start lines expected in the log so far; raised by each call of Update.
  size_t starts_ = 0;
};

// Sends readable and unreadable requests one after another and checks three things: which of them
// replace the schedule, which are answered, and the exact bytes of each answer.
TEST_F(MetricsTest, RequestRepliesOnlyWhenResponseRequiredIsTrue) {
  Update();
  struct Case {
    std::string id;
    std::string envelope;
    std::string reply;  // MQTT topic and payload; empty when no reply may come
  };
  // Only the JSON value true asks for a reply; the text "true" does not. A correlation ID that is
  // absent or not a string is answered as "". Frequency may be a text or a number. "badq" is
  // refused like the other bad ones, but silently, as it asks for no reply.
  const Case cases[] = {
      {"none", Inbox(kRequestPath, R"({"Frequency":"2s"})", R"("correlation-id":"c0")"), ""},
      {"text", Inbox(kRequestPath, R"({"Frequency":"3s"})", R"("response-required":"true")"), ""},
      {"false", Inbox(kRequestPath, R"({"Frequency":"4s"})", R"("response-required":false)"), ""},
      {"ok",
       Inbox(kRequestPath, R"({"Frequency":"5s","Filter":[]})",
             R"("correlation-id":"c7","response-required":true)"),
       R"(command///res/ok/204 {"topic":"zavo/SN1/things/live/messages/op","headers":{"correlation-id":"c7",)"
       R"("response-required":false},"path":"/features/Metrics/outbox/messages/op","status":204})"},
      {"nocid", Inbox(kRequestPath, R"({"Frequency":6})", R"("response-required":true)"),
       R"(command///res/nocid/204 {"topic":"zavo/SN1/things/live/messages/op","headers":{"correlation-id":"",)"
       R"("response-required":false},"path":"/features/Metrics/outbox/messages/op","status":204})"},
      {"cidnum",
       Inbox(kRequestPath, R"({"Frequency":"7s"})", R"("correlation-id":5,"response-required":true)"),
       R"(command///res/cidnum/204 {"topic":"zavo/SN1/things/live/messages/op","headers":{"correlation-id":"",)"
       R"("response-required":false},"path":"/features/Metrics/outbox/messages/op","status":204})"},
      {"bad", Inbox(kRequestPath, R"("5s")", R"("correlation-id":"c9","response-required":true)"),
       R"(command///res/bad/400 {"topic":"zavo/SN1/things/live/messages/op","headers":{"content-type":)"
       R"("application/json","correlation-id":"c9","response-required":false},)"
       R"("path":"/features/Metrics/outbox/messages/op","value":{"error":"messages:parameter.invalid",)"
       R"("status":400},"status":400})"},
      {"badq", Inbox(kRequestPath, R"({"Frequency":true})"), ""},
      {"badbig",
       Inbox(kRequestPath, R"({"Frequency":1e300})", R"("correlation-id":"o","response-required":true)"),
       R"(command///res/badbig/400 {"topic":"zavo/SN1/things/live/messages/op","headers":{"content-type":)"
       R"("application/json","correlation-id":"o","response-required":false},)"
       R"("path":"/features/Metrics/outbox/messages/op","value":{"error":"messages:parameter.invalid",)"
       R"("status":400},"status":400})"},
      {"badf", Inbox(kRequestPath, R"({"Filter":[1]})", R"("response-required":true)"),
       R"(command///res/badf/400 {"topic":"zavo/SN1/things/live/messages/op","headers":{"content-type":)"
       R"("application/json","correlation-id":"","response-required":false},)"
       R"("path":"/features/Metrics/outbox/messages/op","value":{"error":"messages:parameter.invalid",)"
       R"("status":400},"status":400})"},
  };
  std::set<std::string> expected;
  // accepted begins at 1 because the schedule started by Update has already logged one such line.
  size_t accepted = 1, refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Send(c.envelope, c.id);
    ASSERT_TRUE(logger_->WaitFor("messageHandler: requestID:" + c.id + ", msg:"));
    // The ID prefix selects the line to wait for, so a new case that is to be refused needs an ID
    // beginning with "bad". Waiting before the next send keeps the schedule IDs in the order of
    // the cases.
    if (c.id.starts_with("bad")) {
      ASSERT_TRUE(logger_->WaitFor("Unexpected metrics request message with correlationId", ++refused));
    } else {
      ASSERT_TRUE(logger_->WaitFor("Request handling started with frequency", ++accepted));
    }
    if (!c.reply.empty()) expected.insert(c.reply);
  }
  // The connect took ID 1, then "none", "text" and "false" took 2, 3 and 4, so "ok" gets 5. Its
  // empty filter has been replaced by the default one.
  EXPECT_TRUE(
      logger_->WaitFor("Request handling started with frequency '5s', scheduler ID 5, filter "
                       "[{[cpu.utilization memory.utilization] SYSTEM}]"));
  EXPECT_TRUE(
      logger_->WaitFor("Unexpected metrics request message with correlationId c9, err: invalid content "
                       "type: \"5s\": "));
  EXPECT_TRUE(logger_->WaitFor("Received metrics request [{[cpu.utilization memory.utilization] SYSTEM}]"));
  EXPECT_TRUE(logger_->WaitFor("Sent reply {\"topic\":\"zavo/SN1/things/live/messages/op\""));
  // A request that cannot be read leaves the running schedule as it was: the job of "cidnum".
  EXPECT_EQ(metrics_->provider().cron_id(), 7);
  // Six accepted requests each removed the schedule before them, IDs 1 to 6. The four refused ones
  // removed nothing.
  EXPECT_EQ(logger_->Count("Scheduler with ID"), 6u);
  // Every task has published what it will; a marker on the same connection comes after all replies.
  metrics_->Shutdown();
  ASSERT_THAT(agent_->Publish("command///res/marker/0", "m"), IsOk());
  ASSERT_EQ(cloud_->WaitForMessages("command///res/marker/0", 1, 10s).size(), 1u);
  // Gathered as a set because the replies come from separate tasks and their order is not part of
  // the check.
  std::set<std::string> got;
  for (const auto& m : cloud_->messages()) {
    if (m.topic == "command///res/marker/0" || !m.topic.starts_with("command///res/")) continue;
    EXPECT_EQ(m.qos, 1);
    EXPECT_FALSE(m.retained);
    got.insert(m.topic + " " + m.payload);
  }
  EXPECT_EQ(got, expected);
}

// A request with frequency zero is a valid way to stop the pushes: it is answered 204, not
// refused, and the feature stays ready for a later request.
TEST_F(MetricsTest, FrequencyZeroIsAcceptedAndStopsThePushes) {
  Update();
  Advance(30s);
  ASSERT_TRUE(gateway_.WaitForRequests(1, 10s));
  Send(Inbox(kRequestPath, R"({"Frequency":0,"Filter":[{"id":["x"]}]})",
             R"("correlation-id":"z","response-required":true)"),
       "zero");
  auto reply = cloud_->WaitForMessages("command///res/#", 1, 10s);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].topic, "command///res/zero/204");
  EXPECT_TRUE(logger_->WaitFor("Scheduler with ID 1 is removed"));
  EXPECT_TRUE(logger_->WaitFor("No active request"));
  // The filter sent with the request is gone: a frequency of zero empties it, whatever it named.
  EXPECT_TRUE(logger_->WaitFor("Received metrics request []"));
  // Within 120 seconds the old 30-second schedule would have pushed four more times; the total
  // stays at the one push made before the request.
  EXPECT_EQ(PushesAfter(120s), 1u);
  // A later request starts pushes again; its first push comes one period after it.
  Send(Inbox(kRequestPath, R"({"Frequency":"45s"})"), "again");
  ASSERT_TRUE(logger_->WaitFor("Request handling started with frequency '45s'"));
  // One second short of the 45-second period, so a push made at once on the request, or too early,
  // would show here.
  EXPECT_EQ(PushesAfter(44s), 1u);
  Advance(1s);
  ASSERT_TRUE(gateway_.WaitForRequests(2, 10s));
  // The pushes carry the edge fields of the configuration.
  EXPECT_THAT(gateway_.Requests()[1].body, HasSubstr(R"(devsn="SN1",enterprise="acme",hostname="edge-7")"));
  EXPECT_EQ(gateway_.Requests()[1].target, "/metrics/job/edge");
}

// The request is readable, so the answer is 500 with "execution.failed" and not the 400 of a
// request that cannot be parsed.
TEST_F(MetricsTest, AStartThatFailsIsAnswered500AndLeavesNoSchedule) {
  Update();
  node_fails_ = true;
  Send(Inbox(kRequestPath, R"({"Frequency":"1s"})", R"("correlation-id":"f","response-required":true)"),
       "fail");
  auto reply = cloud_->WaitForMessages("command///res/#", 1, 10s);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].topic, "command///res/fail/500");
  EXPECT_EQ(
      reply[0].payload,
      R"({"topic":"zavo/SN1/things/live/messages/op","headers":{"content-type":"application/json",)"
      R"("correlation-id":"f","response-required":false},"path":"/features/Metrics/outbox/messages/op",)"
      R"("value":{"error":"messages:execution.failed","status":500},"status":500})");
  EXPECT_TRUE(logger_->WaitFor("couldn't create collector: no collectors today"));
  EXPECT_TRUE(logger_->WaitFor(
      "Unable to proceed metrics request message with correlationId f, err: no collectors today"));
  // The schedule that ran before is not brought back after the failed start; 0 is the ID when
  // there is none.
  EXPECT_EQ(metrics_->provider().cron_id(), 0);
  // Sixty seconds cover two periods of the former 30-second schedule and sixty of the refused one,
  // and neither pushes.
  EXPECT_EQ(PushesAfter(60s), 0u);
}

// Query results go out on "e" as twin commands, not as replies on the response topic. A query that
// finds nothing, or whose name is not a text, still gets its answer, with null as the value.
TEST_F(MetricsTest, QueriesAreAnsweredAsTwinCommands) {
  Update();
  const std::string prefix = "/features/Metrics/inbox/messages/";
  struct Case {
    std::string path;
    std::string value;
    std::string answer;  // the JSON text of the value
  };
  // "units" comes without a value and is served. "processes" ignores what its object holds. The
  // name "nothing-runs" leads to the scripted pgrep call with empty output, so its empty list is
  // sent as null rather than [].
  const Case cases[] = {
      {prefix + "unit", R"({"name":"cron.service"})",
       R"({"name":"cron.service","loaded":"loaded","active":"active","sub_state":"running",)"
       R"("description":"Regular background program processing daemon"})"},
      {prefix + "unit", R"({"name":"nope.service"})", "null"},
      {prefix + "unit", R"({"name":7})", "null"},
      {prefix + "units", "",
       R"([{"name":"cron.service","loaded":"loaded","active":"active","sub_state":"running",)"
       R"("description":"Regular background program processing daemon"},{"name":"ssh.service","loaded":"loaded",)"
       R"("active":"active","sub_state":"running","description":"OpenBSD Secure Shell server"}])"},
      {prefix + "process", R"({"name":"nothing-runs"})", "null"},
      {prefix + "processes", R"({"ignored":true})", "null"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.value);
    Send(Inbox(c.path, c.value, R"("correlation-id":"q")"), "Q" + std::to_string(n));
    // Each query is answered before the next is sent, which makes the last payload the answer to
    // this case.
    auto sent = EventPayloads(++n, "modify");
    ASSERT_EQ(sent.size(), n);
    const ditto::Json env = *ditto::DecodeJson(sent.back());
    const std::string cid = env["headers"].value("correlation-id", "");
    // The correlation ID is a fresh random UUID, with version digit 4 and a variant digit of 8, 9,
    // a or b. The "q" sent with the query is not carried over.
    EXPECT_TRUE(RE2::FullMatch(cid, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << cid;
    // Nothing found is "value":null, never a command without value; no status.
    EXPECT_EQ(sent.back(),
              R"({"topic":"zavo/SN1/things/twin/commands/modify","headers":{"correlation-id":")" + cid +
                  R"(","response-required":false},"path":"/features/Metrics","value":)" + c.answer + "}");
  }
  EXPECT_TRUE(logger_->WaitFor("send msg: {\"topic\":\"zavo/SN1/things/twin/commands/modify\""));
  EXPECT_TRUE(logger_->WaitFor("unit: {Name:cron.service Loaded:loaded"));
  // Two queries never share a correlation ID.
  auto all = Events(n, "modify");
  std::set<std::string> ids;
  for (const auto& e : all) ids.insert(e["headers"].value("correlation-id", ""));
  // A set drops repeated IDs, so equal sizes mean that every answer had its own.
  EXPECT_EQ(ids.size(), all.size());
}

// A command for another feature with a long request ID from the cloud: logged as an excerpt with its
// size.
TEST_F(MetricsTest, CommandsForOthersAreLoggedAsExcerpts) {
  Update();
  const std::string id(5000, 'i');
  Send(Inbox("/features/config/inbox/messages/x", R"({"v":")" + std::string(5000, 'v') + R"("})"), id, "x");
  ASSERT_TRUE(logger_->WaitFor("messageHandler: requestID:iii"));
  ASSERT_TRUE(logger_->WaitFor("ignoring unsupported message"));
  // The shortened ID is followed by its full size, 5000 bytes, and appears in just one line for
  // the message.
  EXPECT_EQ(logger_->Count("... (5000 bytes), msg:"), 1u);
  // The limit covers every line of the test, so neither the ID nor the 5000-character value may
  // reach the log whole by another path.
  for (const auto& e : logger_->entries()) EXPECT_LT(e.message.size(), 800u) << e.message.substr(0, 60);
}

// Goes through the ways a message can fail to be served: an unknown operation, another feature, a
// value of the wrong type, another thing, and no topic at all. None of them may change the
// schedule or publish anything.
TEST_F(MetricsTest, MessagesThatAreNotServedAreLoggedOrDropped) {
  Update();
  struct Case {
    std::string envelope;
    std::string line;  // expected log line; empty when dropped without one
  };
  const std::string prefix = "/features/Metrics/inbox/messages/";
  // Operation names are matched with their letter case, so "Unit" is unknown although "unit" is
  // served. The last three cases do not carry this device's topic and are dropped with no line of
  // their own.
  const Case cases[] = {
      {Inbox(prefix + "frobnicate", "{}"), "ignoring unsupported message operation frobnicate"},
      {Inbox(prefix + "Unit", "{}"), "ignoring unsupported message operation Unit"},
      {Inbox("/features/config/inbox/messages/x", "{}"),
       "ignoring unsupported message {Namespace:zavo EntityName:SN1 Group:things Channel:live "
       "Criterion:messages "
       "Action:op}"},
      {Inbox(prefix + "units", "[1,2]"), "unexpected message type: []interface {}"},
      {Inbox(prefix + "unit", R"("cron.service")"), "unexpected message type: string"},
      {Inbox(kRequestPath, R"({"Frequency":"1s"})", R"("response-required":true)", "zavo/SN2"), ""},
      {Inbox(kRequestPath, R"({"Frequency":"1s"})", R"("response-required":true)", "_/_"), ""},
      {R"({"path":"/features/Metrics/inbox/messages/request","value":{"Frequency":"1s"}})", ""},
  };
  size_t handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    Send(c.envelope, "N" + std::to_string(handled));
    ASSERT_TRUE(logger_->WaitFor("messageHandler: requestID:N" + std::to_string(handled++)));
    if (!c.line.empty()) {
      EXPECT_TRUE(logger_->WaitFor(c.line));
    }
  }
  // Shutdown joins the message tasks, so the zero counted next is final and not merely early.
  metrics_->Shutdown();
  EXPECT_EQ(logger_->Count("Received metrics request"), 0u);
  // The marker follows on the agent's connection. Any message the feature had put on "e" would
  // arrive before it and make the list longer than two.
  ASSERT_THAT(agent_->Publish("e", "marker"), IsOk());
  auto sent = cloud_->WaitForMessages("e", 2, 10s);
  ASSERT_EQ(sent.size(), 2u) << "the machine information, then the marker";
  EXPECT_EQ(sent[1].payload, "marker");
  // No waiting is needed here, since all tasks have ended and the marker sent after them has
  // already arrived.
  EXPECT_TRUE(cloud_->WaitForMessages("command///res/#", 1, 0ms).empty());
}

// Follows the schedule through connect, message, close and a second connect. IDs 1 and 2 belong to
// the first connect and the message, 3 to the late request, and the second connect starts from the
// settings again.
TEST_F(MetricsTest, MachineInfoAtEachConnectBeforeTheScheduleWhichResetsToTheSettings) {
  Update();
  auto info = Events(1, "machineInfo");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(gateway_.RequestCount(), 0u) << "no push before the machine information";
  EXPECT_EQ(info[0]["topic"], "zavo/SN1/things/live/messages/machineInfo");
  EXPECT_EQ(info[0]["headers"].dump(), R"({"content-type":"application/json","response-required":false})");
  EXPECT_EQ(info[0]["path"], "/features/Metrics/outbox/messages/machineInfo");
  EXPECT_EQ(info[0]["value"]["deviceName"], "SN1") << info[0].dump();
  EXPECT_TRUE(logger_->WaitFor("connectHandler deviceID:'zavo:SN1',client: "));
  EXPECT_TRUE(logger_->WaitFor("Message is send {\"topic\":\"zavo/SN1/things/live/messages/machineInfo\""));

  Send(Inbox(kRequestPath, R"({"Frequency":"5s"})"));
  ASSERT_TRUE(logger_->WaitFor("Request handling started with frequency '5s'"));
  metrics_->Close();
  EXPECT_TRUE(logger_->WaitFor("Scheduler with ID 2 is removed"));
  // A request task that was still running when the configuration closed schedules a job of its own; the
  // next connect must not leave it running beside its own.
  ASSERT_THAT(metrics_->provider().HandleRequest(std::make_shared<Request>(Request{1s, {}})), IsOk());

  // Three start lines exist by now: the connect, the message and the direct call. Update then
  // waits for the fourth, its own.
  starts_ = 3;
  Update("zavo:SN1");
  EXPECT_EQ(Events(2, "machineInfo").size(), 2u);
  EXPECT_TRUE(logger_->WaitFor("Request handling started with frequency '30s'", 2));
  EXPECT_TRUE(logger_->WaitFor("Scheduler with ID 3 is removed"));
  // A surviving one-second schedule would have pushed many times within 29 seconds. One more
  // second completes the 30-second period of the settings.
  EXPECT_EQ(PushesAfter(29s), 0u);
  Advance(1s);
  EXPECT_TRUE(gateway_.WaitForRequests(1, 10s));
  EXPECT_EQ(*request_, (Request{30s, {{{"memory.", "cpu.utilization", "cpu.load", "io."}, "SYSTEM"}}}))
      << "the settings' request is never changed by a message";
}

// Without a usable device ID there is no topic to address. An ID that has no colon still lets the
// schedule start, but the machine information is left out. The feature is updated directly because
// no push address or other edge field matters here.
TEST_F(MetricsTest, EmptyOrInvalidDeviceIdSendsNothing) {
  agent::EdgeConfiguration c;
  metrics_->Update(AgentConnection(), std::make_shared<const agent::EdgeConfiguration>(c));
  EXPECT_TRUE(logger_->WaitFor("deviceID is empty"));
  metrics_->Close();
  c.DeviceID = "no-colon";
  metrics_->Update(AgentConnection(), std::make_shared<const agent::EdgeConfiguration>(c));
  EXPECT_TRUE(logger_->WaitFor("Request handling started with frequency '30s'"));
  EXPECT_TRUE(logger_->WaitFor("Cannot address the machine information to device 'no-colon'"));
  metrics_->Close();
  ASSERT_THAT(agent_->Publish("e", "marker"), IsOk());
  // The marker is the first and only message on "e", which shows that neither configuration
  // published anything.
  auto sent = cloud_->WaitForMessages("e", 1, 10s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "marker");
}

// A failed client creation is logged and leaves the feature usable: sending reports the absence of
// a client, and Close still runs through.
TEST_F(MetricsTest, UpdateOnAClosedConnectionLeavesTheFeatureWithoutClient) {
  agent_->connection().Disconnect(0ms);
  agent::EdgeConfiguration c;
  c.DeviceID = "zavo:SN1";
  metrics_->Update(AgentConnection(), std::make_shared<const agent::EdgeConfiguration>(c));
  EXPECT_TRUE(logger_->WaitFor("Couldn't create MQTT client: MQTT connection is not connected"));
  metrics_->SendMessage(ditto::Json(nullptr));
  EXPECT_TRUE(logger_->WaitFor("could not send command: no active client"));
  metrics_->Close();
  EXPECT_TRUE(logger_->WaitFor("Disconnect to device 'zavo:SN1'"));
}

// Covers both sides of the normalisation. With a positive frequency an empty filter gets the
// default one and an empty second member becomes "SYSTEM", while "APP" is kept. With zero or a
// negative frequency the filter is emptied and the frequency stays as given.
TEST(NewMetricsTest, NormalisesTheSharedSettingsRequestInPlace) {
  struct Case {
    Request in;
    Request out;
  };
  const Case cases[] = {
      {{30s, {}}, {30s, {{{"cpu.utilization", "memory.utilization"}, "SYSTEM"}}}},
      {{30s, {{{"a."}, ""}, {{"b."}, "APP"}}}, {30s, {{{"a."}, "SYSTEM"}, {{"b."}, "APP"}}}},
      {{0s, {{{"a."}, ""}}}, {0s, {}}},
      {{-5s, {{{"a."}, "X"}}}, {-5s, {}}},
  };
  for (const auto& c : cases) {
    auto request = std::make_shared<Request>(c.in);
    MetricsDeps deps;
    // An empty interface list keeps the result independent of the machine that runs the test.
    deps.provider.host.net =
        std::make_shared<testing::FixedInterfaces>(std::vector<testing::FixedInterfaces::Entry>{});
    auto m = NewMetrics(request, std::make_shared<log::NullLogger>(), std::move(deps));
    // Compares the caller's own object, which shows that the request is changed in place and not
    // copied first.
    EXPECT_EQ(*request, c.out);
  }
}

}  // namespace
}  // namespace zavo::metrics
