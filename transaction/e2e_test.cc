// zavo-transaction end to end: the cloud hub, the real zavo-connector with the example mapper
// configuration, the local broker and the real agent, with stand-ins alone on its PATH (a real shutdown
// would stop the machine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "testing/matchers.h"
#include "testing/suite.h"
#include "testing/wait.h"
#include "transaction/testing/standins.h"

namespace zavo::transaction {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Upper bound of each single wait below. The waits poll a condition or await an event, so a run
// takes the full time only when something fails.
constexpr auto kWait = 30s;

// Each test gets its own suite and its own agent. SetUp returns only once the agent has logged
// that the feature is connected, so the first command of a test meets an armed handler.
class TransactionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto suite = zavo::testing::Suite::Start();
    ASSERT_THAT(suite, IsOk());
    suite_ = std::move(*suite);
    const std::string bin = testing::WriteStandins(suite_->work());
    zavo::testing::Suite::AgentLaunch launch;
    launch.program = "zavo-transaction";
    launch.args = {"-logFile", suite_->work().Path("transaction.log"), "-logLevel", "DEBUG"};
    launch.env = std::vector<std::string>{"PATH=" + bin};
    auto agent = suite_->StartAgent(launch);
    ASSERT_THAT(agent, IsOk());
    agent_ = std::move(*agent);
    // Must come before a test sends its command, or an early upload would be missed. The reboot
    // test's check for an empty message list also rests on it: without a subscription the list
    // would be empty whatever the agent did.
    ASSERT_THAT(suite_->cloud().Subscribe("terminal/"), IsOk());
    // The connector answers the agent's own request; the feature then runs.
    ASSERT_TRUE(zavo::testing::WaitUntil(
        [&] { return Log().find("'transaction' feature connect successfully") != std::string::npos; }, kWait))
        << Log() << suite_->connector().process().output();
  }
  // Runs even when an assertion in SetUp failed halfway, so both pointers are tested first. The
  // agent ends while the connector is still up, and its exit code 0 shows that SIGTERM led to an
  // orderly end.
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      auto status = agent_->Wait(kWait);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->exit_code, 0) << Log();
    }
    if (suite_) {
      EXPECT_THAT(suite_->StopConnector(), IsOk());
    }
  }
  std::string Log() const { return suite_->work().Read("transaction.log"); }
  std::string Calls() const { return suite_->work().Read("calls.log"); }

  // Declared before agent_, so it is destroyed after it: the agent process goes away before the
  // suite it works in.
  std::unique_ptr<zavo::testing::Suite> suite_;
  std::unique_ptr<zavo::testing::ProcessUnderTest> agent_;
};

TEST_F(TransactionE2E, CloudDiagnosisComesBackToTheCloudAsMessageInfo) {
  ASSERT_THAT(suite_->SendCommand({"DOWNLOAD", "TERMINAL_DIAGNOSTICS",
                                   R"({"req_id":"r","intelligent_diagnosis":"1"})", "cloud-msg-1", 0, ""}),
              IsOk());
  auto got = suite_->cloud().WaitForMessages("terminal/", 1, kWait);
  ASSERT_EQ(got.size(), 1u) << Log() << suite_->connector().process().output();
  EXPECT_EQ(got[0].qos, 1);
  auto record = zavo::testing::DecodeCloudRecord(got[0].payload);
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->type, "UPLOAD");
  EXPECT_EQ(record->devsn, suite_->serial());
  // The upload gets an ID of its own. What ties it to the command is the req_id "r" inside its
  // payload.
  EXPECT_EQ(record->msg_id.size(), 36u);
  EXPECT_NE(record->msg_id, "cloud-msg-1");
  EXPECT_GT(record->msg_time, 1600000000000);
  EXPECT_EQ(record->type_url, "type.googleapis.com/zavo.example.Report");
  EXPECT_EQ(record->payload["event_type"], 303);  // TERMINAL_DIAGNOSTICS
  // json_str holds JSON as text inside the JSON payload, so it takes a second parse.
  auto value = Json::parse(record->payload["json_str"].get<std::string>());
  EXPECT_EQ(value["req_id"], "r");
  EXPECT_EQ(value["result"], "diag-out");
  EXPECT_EQ(value["seq"], 1);
  EXPECT_TRUE(value["time"].is_number_integer());
  // Comparing the whole log, not searching it, shows that one program ran, once and with this
  // argument.
  EXPECT_EQ(Calls(), "sys-diagnostic -q\n");
}

TEST_F(TransactionE2E, CloudRebootRunsTheStandInShutdown) {
  ASSERT_THAT(
      suite_->SendCommand({"DOWNLOAD", "CONTROL", R"({"reboot_device_timeout":"0"})", "cloud-msg-2", 0, ""}),
      IsOk());
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return !Calls().empty(); }, kWait)) << Log();
  ASSERT_TRUE(zavo::testing::WaitUntil(
      [&] { return Log().find("execute command output: ") != std::string::npos; }, kWait))
      << Log();
  // The time-out "0" of the command does not appear among the arguments.
  EXPECT_EQ(Calls(), "shutdown -r now\n");
  // Nothing goes back to the cloud for a reboot.
  EXPECT_TRUE(suite_->cloud().messages().empty());
}

}  // namespace
}  // namespace zavo::transaction
