// zavo-software end to end: the cloud hub, the real zavo-connector, the local broker, the played
// device-integration server and the real agent with recording stand-ins alone on its PATH.
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "testing/ddi_server.h"
#include "testing/matchers.h"
#include "testing/suite.h"
#include "testing/wait.h"

namespace zavo::software {
namespace {

using namespace std::chrono_literals;
// Bounds each wait on its own, not the test as a whole.
constexpr auto kWait = 30s;

TEST(SoftwareE2E, EdgeConfigurationPollInstallFeedbackAndTwin) {
  zavo::testing::DdiServer ddi;
  ASSERT_THAT(ddi.Start(), IsOk());
  // The connector hands the agents its terminal token, encrypted; the agent decrypts it.
  ddi.RequireToken("TargetToken suite-terminal-token");
  // Offered before anything starts, so the agent's first poll can already find it.
  ddi.OfferDeployment("application", 31, R"({"name":"hello","version":"1.2"})");
  zavo::testing::Suite::Options options;
  // The test never gives the agent this address; it has to arrive through the connector.
  options.settings["HttpAddress"] = ddi.Url();
  auto suite = zavo::testing::Suite::Start(options);
  ASSERT_THAT(suite, IsOk());
  auto& work = (*suite)->work();
  // The expansion strips the directory from the script's path, so bin/apt called with update logs
  // "apt update". Exit code 0 makes each call a success.
  const std::string standin = "#!/bin/sh\necho \"${0##*/} $*\" >> " + work.Path("calls.log") + "\nexit 0\n";
  for (const char* tool : {"apt", "dpkg"})
    ASSERT_THAT(work.WriteFile(std::string("bin/") + tool, standin, 0755), IsOk());
  auto local = (*suite)->ConnectLocal();
  ASSERT_THAT(local, IsOk());
  // Subscribed before the agent starts, so that its first twin messages are not missed.
  ASSERT_THAT((*local)->Subscribe("e"), IsOk());

  zavo::testing::Suite::AgentLaunch launch;
  launch.program = "zavo-software";
  launch.args = {"-logFile", work.Path("software.log"), "-logLevel",
                 "DEBUG",    "-storageLocation",        work.Path("store")};
  launch.env = std::vector<std::string>{"PATH=" + work.Path("bin")};
  auto agent = (*suite)->StartAgent(launch);
  ASSERT_THAT(agent, IsOk());
  // Reads the file anew at each call, so later checks see later lines.
  auto log = [&] { return work.Read("software.log"); };

  ASSERT_TRUE(zavo::testing::WaitUntil(
      [&] {
        for (const auto& f : ddi.Feedbacks())
          if (f.action_id == 31 && f.execution == "closed") return true;
        return false;
      },
      kWait))
      << log();
  const auto feedback = ddi.Feedbacks();
  ASSERT_GE(feedback.size(), 3u);
  EXPECT_EQ(feedback.back().finished, "success");
  EXPECT_EQ(feedback.back().details,
            (std::vector<std::string>{"Package installation completed successfully", "pkg-name-hello"}));
  // The whole log is compared, so a call to dpkg or a repeated install would fail here. The
  // version 1.2 of the offer is not passed to apt.
  EXPECT_EQ(work.Read("calls.log"), "apt update\napt install -y hello\n");
  EXPECT_NE(log().find("edge [TenantID: "), std::string::npos);
  // The agent logs at DEBUG level, so this covers its detailed lines too.
  EXPECT_EQ(log().find("suite-terminal-token"), std::string::npos);

  auto twin = (*local)->WaitForMessages("e", 1, kWait);
  bool feature = false;
  for (const auto& m : twin) {
    // With false as the last argument a bad payload gives a discarded value instead of an
    // exception, and the object check then skips it.
    const auto env = nlohmann::json::parse(m.payload, nullptr, false);
    if (env.is_object() && env.value("path", "") == "/features/SoftwareUpdatable") {
      feature = true;
      // The topic starts with the first four characters of the thing id, followed by the serial.
      EXPECT_EQ(env["topic"], (*suite)->thing_id().substr(0, 4) + "/" + (*suite)->serial() +
                                  "/things/twin/commands/modify");
      EXPECT_EQ(env["value"]["definition"][0], "zavo.swupdatable:SoftwareUpdatable:2.0.0");
    }
  }
  // Without this flag the loop would pass even if no message described the feature.
  EXPECT_TRUE(feature);

  (*agent)->Signal(SIGINT);
  auto status = (*agent)->Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  // Read after the process has ended, when main has closed the log, so the last lines are in the
  // file.
  EXPECT_NE(log().find("disconnected from MQTT broker"), std::string::npos);
  EXPECT_THAT((*suite)->StopConnector(), IsOk());
}

}  // namespace
}  // namespace zavo::software
