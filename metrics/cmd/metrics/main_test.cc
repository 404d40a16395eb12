// zavo-metrics as a whole: the real binary as a subprocess, a real broker, a test client in the
// connector's place and a fake gateway. PATH names an empty directory, so no device tool really runs.
#include <gtest/gtest.h>

#include <csignal>

#include <re2/re2.h>

#include "testing/http_fake.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::metrics {
namespace {

using namespace std::chrono_literals;
using zavo::testing::ExitStatus;
using zavo::testing::HttpFake;
using zavo::testing::MosquittoBroker;
using zavo::testing::MqttTestClient;
using zavo::testing::ProcessUnderTest;
using zavo::testing::ScriptedResponse;
using zavo::testing::TempTree;

const std::string kBinary = zavo::testing::BinPath("zavo-metrics");

// Creates the bin directory by writing a file into it, so that the PATH given to the process names
// a real directory. The EXPECT checks record a failure without leaving the function; a null return
// is what tells the caller to stop, so each test asserts on the pointer before using it.
std::unique_ptr<ProcessUnderTest> Start(TempTree& tree, std::vector<std::string> args) {
  EXPECT_THAT(tree.WriteFile("bin/.keep", ""), IsOk());
  ProcessUnderTest::Launch launch;
  launch.program = kBinary;
  launch.args = std::move(args);
  launch.dir = tree.root();
  launch.env = std::vector<std::string>{"PATH=" + tree.Path("bin")};
  auto p = ProcessUnderTest::Start(launch);
  EXPECT_THAT(p, IsOk());
  return p ? std::move(*p) : nullptr;
}

TEST(MetricsProgram, SettingsThatDoNotParseEndTheStart) {
  TempTree tree;
  ASSERT_THAT(tree.WriteFile("true.json", R"({"Frequency":true})"), IsOk());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a regular expression for standard error
  };
  // Only the configuration file failure is expected with this time stamp in front; the patterns of
  // the two flag cases begin directly with their text.
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  // Each pattern has to match the whole of standard error, so the long usage texts are bridged
  // with (?s:.*), where the dot also crosses line ends. The temporary path goes through QuoteMeta
  // because its dots would otherwise match any character. The bare 30 is refused for want of a
  // unit, where 30s would parse.
  const Case cases[] = {
      {{"-configFile", tree.Path("true.json")},
       1,
       stamp + "Could not parse arguments: provided configuration file '" +
           RE2::QuoteMeta(tree.Path("true.json")) + "' is not a valid JSON: invalid duration: true\n"},
      {{"-frequency", "30"},
       2,
       R"(invalid value "30" for flag -frequency: (?s:.*)Usage of metrics:\n(?s:.*))"},
      {{"-h"},
       0,
       "Usage of metrics:\n(?s:.*)  -frequency duration\n    \tInitial frequency of publishing system data "
       "to cloud "
       "as duration string, e.g. 30s, 10m \\(default 30s\\)\n(?s:.*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = Start(tree, c.args);
    ASSERT_NE(p, nullptr);
    // An empty status means the process was still running after the wait, which here would mean
    // that it accepted the settings and went on.
    auto status = p->Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, c.code);
    EXPECT_TRUE(RE2::FullMatch(p->err(), c.err)) << p->err();
  }
}

// Plays the connector's side of the exchange by hand: wait for the agent's request, answer it with
// a configuration, then see the machine information and a push follow from that answer.
TEST(MetricsProgram, PushesAfterTheConfigurationAndStopsCleanlyWithAHungGateway) {
  auto broker = MosquittoBroker::Start();
  ASSERT_THAT(broker, IsOk());
  auto connector = MqttTestClient::Connect((*broker)->address(), "connector");
  ASSERT_THAT(connector, IsOk());
  // Both subscriptions are in place before the agent starts, since a message published earlier
  // could pass the client by.
  ASSERT_THAT((*connector)->Subscribe("edge/thing/request"), IsOk());
  ASSERT_THAT((*connector)->Subscribe("e"), IsOk());
  HttpFake gateway;
  ASSERT_THAT(gateway.Start(), IsOk());
  // Requests are recorded but get no answer until ReleaseHeld, which keeps the first push open for
  // the rest of the test.
  gateway.SetDefault(ScriptedResponse::Hold());

  TempTree tree;
  auto p = Start(tree, {"-broker", (*broker)->address(), "-frequency", "1s", "-logLevel", "info", "-logFile",
                        tree.Path("log/m.log")});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ((*connector)->WaitForMessages("edge/thing/request", 1, 20s).size(), 1u);
  // The answer goes out only once the request has been seen. Its deviceId "zavo:SN1" comes back in
  // two forms below: as zavo/SN1 in the topic of the machine information and as the label
  // devsn="SN1" in the pushed body.
  ASSERT_THAT((*connector)
                  ->Publish("edge/thing/response",
                            R"({"deviceId":"zavo:SN1","tenantId":"t","clientId":"SN1","token":"tok",)"
                            R"("prometheusAddress":")" +
                                gateway.Url("/metrics/job/edge") + R"(","enterprise":"acme"})"),
              IsOk());
  auto info = (*connector)->WaitForMessages("e", 1, 20s);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].payload.find(R"("topic":"zavo/SN1/things/live/messages/machineInfo")"),
            std::string::npos);
  // Once one request has arrived and is held, a push is known to be under way, which the stop
  // below relies on.
  ASSERT_TRUE(gateway.WaitForRequests(1, 30s));
  EXPECT_NE(gateway.Requests()[0].body.find(R"(devsn="SN1")"), std::string::npos);
  // A push is held by the gateway when the stop comes: the shutdown still ends, the run joined.
  p->Signal(SIGTERM);
  auto status = p->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  // Read after the process has ended, so the log is complete and the exit message can be required
  // as its very last line.
  const std::string log = tree.Read("log/m.log");
  EXPECT_NE(log.find("[metrics]  INFO   Starting System Metrics 1morva.0.3.3.i0\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Request handling started with frequency '1s'"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("INFO   Exiting...\n")) << log;
  // The search is for the bare letters of the token value, so a log line with the word "token" in
  // it would fail this check too.
  EXPECT_EQ(log.find("tok"), std::string::npos) << "the token is never logged";
  // Comes after the exit checks on purpose: released earlier, the push could finish by itself and
  // the shutdown would no longer be tried against a hung gateway.
  gateway.ReleaseHeld();
}

}  // namespace
}  // namespace zavo::metrics
