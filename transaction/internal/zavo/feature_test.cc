// The transaction feature on a real broker: a test client plays the connector.
#include "transaction/internal/zavo/feature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/process/runner.h"
#include "testing/broker_clients.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/temp_tree.h"
#include "testing/wait_logger.h"
#include "transaction/testing/standins.h"

namespace zavo::transaction {
namespace {

using namespace std::chrono_literals;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;
using zavo::testing::TempTree;
using zavo::testing::WaitLogger;

// Builds the envelope by joining raw text, so value must be valid JSON already and headers must
// start with a comma, as in ,"response-required":true. An empty value leaves the member out
// altogether, which is not the same as null.
std::string Command(const std::string& path, const std::string& value, const std::string& headers = "") {
  std::string env =
      R"({"topic":"zavo/SN1/things/live/messages/op","headers":{"content-type":"application/json",)"
      R"("correlation-id":"c1")" +
      headers + R"(},"path":")" + path + "\"";
  if (!value.empty()) env += R"(,"value":)" + value;
  return env + "}";
}

const std::string kInbox = "/features/transaction/inbox/messages/op";

class ZavoTest : public zavo::testing::BrokerWithClients {
 protected:
  void SetUp() override {
    BrokerWithClients::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // lines below would use clients that may not exist.
    if (HasFatalFailure()) return;
    // Both subscriptions are in place before the feature exists, so neither a result nor an
    // unwanted reply can slip by unseen.
    ASSERT_THAT(cloud_->Subscribe("e"), IsOk());
    ASSERT_THAT(cloud_->Subscribe("command///res/#"), IsOk());
    runner_ = std::make_shared<process::ConfinedRunner>(transaction::testing::WriteStandins(tree_));
    ZavoOptions o;
    o.runner = runner_;
    // No hold, or each operation would wait for the default five seconds.
    o.hold_time = 0ms;
    zavo_ = std::make_unique<Zavo>(logger_, o);
  }

  // Returns only when the feature has armed its Transaction, so a command sent next is not dropped
  // as "not ready".
  void Update(const std::string& device_id = "zavo:SN1") {
    agent::EdgeConfiguration c;
    c.DeviceID = device_id;
    c.Token = "tok";
    zavo_->Update(AgentConnection(), std::make_shared<const agent::EdgeConfiguration>(c));
    // The count rises with each call: a second Update waits for the second such line and is not
    // satisfied by the one the first left in the log.
    ASSERT_TRUE(logger_->WaitFor("'transaction' feature connect successfully", ++connects_));
  }
  // The id in the topic becomes the request ID, which tests look for in the log, as in
  // "requestID:after".
  void Send(const std::string& envelope, const std::string& id = "C1") {
    ASSERT_THAT(cloud_->Publish("command///req/" + id + "/op", envelope), IsOk());
  }
  std::vector<std::string> Programs() {
    std::vector<std::string> out;
    for (const auto& c : runner_->calls()) out.push_back(c.argv[0]);
    return out;
  }

  TempTree tree_;
  std::shared_ptr<process::ConfinedRunner> runner_;
  std::shared_ptr<WaitLogger> logger_ = std::make_shared<WaitLogger>();
  std::unique_ptr<Zavo> zavo_;
  size_t connects_ = 0;
};

TEST_F(ZavoTest, DiagnosisResultLeavesAsALiveOutboxMessage) {
  Update();
  EXPECT_TRUE(logger_->WaitFor("connectHandler devicdID:'zavo:SN1',client: ditto client"));
  Send(Command(kInbox, R"({"json_str":"{\"req_id\":\"r1\",\"intelligent_diagnosis\":\"\"}"})",
               R"(,"response-required":true)"));
  auto sent = cloud_->WaitForMessages("e", 1, 10s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].qos, 1);
  EXPECT_FALSE(sent[0].retained);
  // The whole text is compared, so the order of the members counts too. The result says
  // response-required false although the command said true, and it does not carry the command's
  // correlation-id.
  EXPECT_EQ(
      sent[0].payload,
      R"({"topic":"zavo/SN1/things/live/messages/diagnosis","headers":{"content-type":"application/json",)"
      R"("response-required":false},"path":"/features/transaction/outbox/messages/diagnosis",)"
      R"("value":{"req_id":"r1","result":"diag-out"}})");
  EXPECT_TRUE(logger_->WaitFor("send msg: {\"topic\":\"zavo/SN1/things/live/messages/diagnosis\""));
  // No reply, although the command asked for one: a marker sent after it arrives first.
  ASSERT_THAT(cloud_->Publish("command///res/marker/0", "m"), IsOk());
  auto replies = cloud_->WaitForMessages("command///res/#", 1, 10s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload, "m");
}

TEST_F(ZavoTest, BadCommandsAreLoggedAndRunNothing) {
  Update();
  struct Case {
    std::string envelope;
    std::string line;
  };
  // The cases follow the order of the checks in OnMessage: path, kind of value, json_str, then the
  // parameters. JSON_STR is refused because that key must match exactly, while ParseParams ignores
  // case in the keys inside it. A value_type of "1" fails as a string where a number is needed,
  // and "-3" fails because type 0 takes digits only.
  const Case cases[] = {
      {Command("/features/Metrics/inbox/messages/request",
               R"({"json_str":"{\"reboot_device_timeout\":\"\"}"})"),
       "messageHandler: ignoring message with path '/features/Metrics/inbox/messages/request', not for "
       "feature "
       "'transaction'"},
      {Command(kInbox, R"("text")"), "unexpected message type: string"},
      {Command(kInbox, "[1]"), "unexpected message type: []interface {}"},
      {Command(kInbox, "5"), "unexpected message type: float64"},
      {Command(kInbox, ""), "missing json_str in value"},
      {Command(kInbox, R"({"json_str":null})"), "missing json_str in value"},
      {Command(kInbox, R"({"JSON_STR":"{}"})"), "missing json_str in value"},
      {Command(kInbox, R"({"json_str":"[1]"})"), "transaction execute failed: parse params failed"},
      {Command(kInbox, R"({"json_str":{"value_type":"1","reboot_device_timeout":""}})"),
       "transaction execute failed: parse params failed"},
      {Command(kInbox, R"({"json_str":{"value_type":0,"value":"-3","reboot_device_timeout":""}})"),
       "transaction execute failed: check params failed"},
      {Command(kInbox, R"({"json_str":[1,2]})"), "transaction execute failed: parse params failed"},
  };
  for (const auto& c : cases) {
    Send(c.envelope);
    EXPECT_TRUE(logger_->WaitFor(c.line)) << c.envelope;
  }
  EXPECT_TRUE(logger_->WaitFor("invalid value type, want int, is: -3"));
  // Several of the envelopes do name a reboot, so an empty list shows that they were stopped
  // before any program was started.
  EXPECT_TRUE(Programs().empty());
}

// A request of 400 KB is logged as a short excerpt with its size, never as one 400 KB line.
TEST_F(ZavoTest, LargeRequestsAreLoggedAsExcerpts) {
  Update();
  const std::string pad(400 * 1024, 'x');
  const std::string envelope =
      Command(kInbox, R"({"json_str":"{\"req_id\":\"r1\",\"pad\":\")" + pad + R"(\"}"})");
  Send(envelope, "big");
  ASSERT_TRUE(logger_->WaitFor("execute transaction, payload: {\"req_id\":\"r1\""));
  // This line is logged after the payload line, so once it is there the lines checked below are
  // all in the log.
  ASSERT_TRUE(logger_->WaitFor("execute transaction, params: "));
  // Counts the two lines that must be cut, the envelope's and the payload's. Without it the loop
  // would also pass if neither were logged.
  size_t cut = 0;
  for (const auto& e : logger_->entries()) {
    EXPECT_LT(e.message.size(), 1024u) << e.message.substr(0, 200);
    if (e.message.starts_with("messageHandler: requestID:big, msg:") ||
        e.message.starts_with("execute transaction, payload: ")) {
      EXPECT_TRUE(e.message.ends_with(" bytes)")) << e.message;
      ++cut;
    }
  }
  EXPECT_EQ(cut, 2u);
}

// Commands still being delivered while the feature object goes away start no task on it.
TEST_F(ZavoTest, DestructionWhileCommandsArrive) {
  Update();
  std::atomic<bool> stop{false};
  // The thread uses stop and cloud_ by reference, so it must be joined before the test returns.
  std::thread sender([&] {
    while (!stop) (void)cloud_->Publish("command///req/flood/op", Command(kInbox, R"({"json_str":"{}"})"));
  });
  // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
  // which ends the process. Twenty handled commands show that the flood is under way.
  EXPECT_TRUE(logger_->WaitFor("execute transaction, payload: {}", 20));
  // stop is set only after this, so commands keep arriving during the whole destruction.
  zavo_.reset();
  stop = true;
  sender.join();
  // The parameters {} name no operation, so the handled commands run nothing either.
  EXPECT_TRUE(Programs().empty());
}

TEST_F(ZavoTest, ParametersAsTextOrAsObjectRunTheReboot) {
  Update();
  Send(Command(kInbox, R"({"json_str":"{\"reboot_device_timeout\":\"5\"}"})"));
  // The longer path is accepted because only its beginning is compared with the feature's path.
  Send(Command("/features/transaction/inbox/messages/reboot/more",
               R"({"json_str":{"reboot_device_timeout":"5"}})"));
  ASSERT_TRUE(logger_->WaitFor("Running command: shutdown, args: [-r now]", 2));
  // Waits for the end of both operations, so the list of calls is complete when it is read.
  ASSERT_TRUE(logger_->WaitFor("execute command output: , error: <nil>", 2));
  EXPECT_EQ(Programs(), (std::vector<std::string>{"shutdown", "shutdown"}));
}

TEST_F(ZavoTest, DeviceIdThatIsNoThingIdRunsButSendsNothing) {
  Update("zavoSN1");
  Send(Command(kInbox, R"({"json_str":{"req_id":"r","intelligent_diagnosis":""}})"));
  // The tool has run by then: the ID is parsed only when the result is to be sent, and "zavoSN1"
  // has no colon to split at.
  ASSERT_TRUE(logger_->WaitFor(
      "could not send command: invalid namespaced ID \"zavoSN1\": no colon between namespace and name"));
  EXPECT_EQ(Programs(), (std::vector<std::string>{"sys-diagnostic"}));
  // Published after the failure was logged. That the marker is the first and only message shows
  // that no result went out before it.
  ASSERT_THAT(cloud_->Publish("e", "marker"), IsOk());
  auto sent = cloud_->WaitForMessages("e", 1, 10s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "marker");
}

TEST_F(ZavoTest, NothingIsHandledAfterCloseUntilTheNextUpdate) {
  Update();
  zavo_->Close();
  EXPECT_TRUE(logger_->WaitFor("Disconnect to device 'zavo:SN1'"));
  Send(Command(kInbox, R"({"json_str":{"reboot_device_timeout":""}})"), "before");
  // The marker travels on the connection the feature uses and is published after the command. Once
  // it has arrived, the command would have been delivered too, so a count of zero is no matter of
  // timing.
  ASSERT_THAT(agent_->Subscribe("marker"), IsOk());
  ASSERT_THAT(cloud_->Publish("marker", "m"), IsOk());
  ASSERT_EQ(agent_->WaitForMessages("marker", 1, 10s).size(), 1u);
  EXPECT_EQ(logger_->Count("messageHandler: requestID:"), 0u);

  Update("zavo:SN2");
  Send(Command(kInbox, R"({"json_str":{"req_id":"r","intelligent_diagnosis":""}})"), "after");
  EXPECT_TRUE(logger_->WaitFor("messageHandler: requestID:after"));
  auto sent = cloud_->WaitForMessages("e", 1, 10s);
  // Just one result, from the command sent after the second Update: the one sent while closed is
  // not caught up on.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].payload.find(R"("topic":"zavo/SN2/things/live/messages/diagnosis")"), std::string::npos);
  EXPECT_EQ(logger_->Count("init transaction"), 2u) << "each connect arms a new Transaction";
}

TEST_F(ZavoTest, UpdateOnAClosedConnectionLeavesTheFeatureWithoutClient) {
  agent_->connection().Disconnect(0ms);
  agent::EdgeConfiguration c;
  c.DeviceID = "zavo:SN1";
  // Calls the feature directly, since the fixture's Update would wait for a connect line that
  // cannot come on a closed connection.
  zavo_->Update(AgentConnection(), std::make_shared<const agent::EdgeConfiguration>(c));
  EXPECT_TRUE(logger_->WaitFor("Couldn't create MQTT client: MQTT connection is not connected"));
  zavo_->Close();
  // The device ID is a valid one, so SendMessage gets past parsing it and stops at the missing
  // client.
  zavo_->SendMessage(ditto::Json::object(), "diagnosis");
  EXPECT_TRUE(logger_->WaitFor("could not send command: no Ditto client"));
}

}  // namespace
}  // namespace zavo::transaction
