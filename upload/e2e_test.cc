// zavo-upload end to end: the cloud hub, the real zavo-connector with the example mapper configuration
// (LOG_FETCH and LOG_QUERY reach the AutoUploadable feature), the local broker, the real agent and a
// loopback upload endpoint handed to the agent as the edge configuration's upload URL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/matchers.h"
#include "testing/suite.h"
#include "testing/upload_fake.h"
#include "testing/wait.h"

namespace zavo::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Limits each wait separately, not the test as a whole.
constexpr auto kWait = 30s;

TEST(UploadE2E, CloudRequestsListAndUploadLogsAndTheTwinFollows) {
  // Started before the suite, whose settings need its URL.
  zavo::testing::UploadEndpoint endpoint;
  ASSERT_THAT(endpoint.Start(), IsOk());
  zavo::testing::Suite::Options options;
  options.settings["LogUploadUrl"] = endpoint.Url("/logs/upload");
  auto suite = zavo::testing::Suite::Start(options);
  ASSERT_THAT(suite, IsOk());
  auto& work = (*suite)->work();
  // 8 + 100000 + 9 = 100017 bytes, the size the directory listing must show later.
  const std::string app = "started\n" + std::string(100000, 'x') + "\nstopped\n";
  ASSERT_THAT(work.WriteFile("logs/app.log", app), IsOk());
  ASSERT_THAT(work.WriteFile("logs/kernel/dmesg.log", "dmesg\n"), IsOk());
  ASSERT_THAT(work.MakeDir("tmp"), IsOk());
  auto local = (*suite)->ConnectLocal();
  ASSERT_THAT(local, IsOk());
  // Subscribed before the agent starts, so that its first message, which creates the feature, is
  // not missed.
  ASSERT_THAT((*local)->Subscribe("e"), IsOk());

  zavo::testing::Suite::AgentLaunch launch;
  launch.program = "zavo-upload";
  launch.args = {"-logFile", work.Path("upload.log"),  "-logLevel", "DEBUG",
                 "-files",   work.Path("logs") + "/*", "-mode",     "lax"};
  // lax: the cloud names both a directory to list and one to fetch (the access modes have tests of their
  // own).
  launch.extra_env = {"TMPDIR=" + work.Path("tmp")};
  auto agent = (*suite)->StartAgent(launch);
  ASSERT_THAT(agent, IsOk());
  auto log = [&] { return work.Read("upload.log"); };
  const std::string feature = "/features/AutoUploadable";
  // Collects the envelopes with exactly this path, waiting until there are n of them. On a timeout
  // it returns what it has, so callers must check the size; that check also catches surplus
  // messages already received.
  auto twin = [&](const std::string& path, size_t n) {
    std::vector<json> out;
    (void)zavo::testing::WaitUntil(
        [&] {
          // Each poll reads all messages from the start again, so the matches of the previous poll
          // must go or they would count twice.
          out.clear();
          for (const auto& m : (*local)->messages()) {
            // With exceptions turned off, a payload that is not JSON gives a discarded value,
            // which is_object() then rejects.
            const json env = json::parse(m.payload, nullptr, false);
            if (env.is_object() && env.value("path", "") == path) out.push_back(env);
          }
          return out.size() >= n;
        },
        kWait);
    return out;
  };
  // No command is sent until the feature has appeared, which shows that the agent is up and
  // connected.
  const auto created = twin(feature, 1);
  ASSERT_EQ(created.size(), 1u) << log();
  EXPECT_EQ(created[0]["topic"], "zavo/" + (*suite)->serial() + "/things/twin/commands/modify");

  // A directory query: the listing reaches the twin.
  ASSERT_THAT(
      (*suite)->SendCommand({"DOWNLOAD", "LOG_QUERY",
                             json({{"req_id", "q-1"}, {"dir", work.Path("logs")}}).dump(), "m-query", 0, ""}),
      IsOk());
  const auto listing = twin(feature + "/properties/directoryListing", 1);
  ASSERT_EQ(listing.size(), 1u) << log();
  EXPECT_EQ(listing[0]["value"]["req_id"], "q-1");
  // Two entries, though the tree holds two files at different depths: the listing names the
  // directory "kernel" and does not descend into it.
  ASSERT_EQ(listing[0]["value"]["files"].size(), 2u);
  EXPECT_EQ(listing[0]["value"]["files"][0],
            json({{"name", "app.log"}, {"is_dir", false}, {"size", app.size()}}));
  EXPECT_EQ(listing[0]["value"]["files"][1]["name"], "kernel");

  // A log fetch: the archive reaches the endpoint, its states the twin.
  ASSERT_THAT(
      (*suite)->SendCommand(
          {"DOWNLOAD", "LOG_FETCH",
           json({{"req_id", "fetch-1"}, {"terminal_id", "t-9"}, {"files", {work.Path("logs")}}}).dump(),
           "m-fetch", 0, ""}),
      IsOk());
  // The endpoint can have the body before the agent has reported SUCCESS, so the states are
  // awaited separately below.
  ASSERT_TRUE(endpoint.WaitForUploads(1, kWait)) << log();
  const auto up = endpoint.Uploads().at(0);
  EXPECT_EQ(up.request.method, "POST");
  EXPECT_EQ(up.request.path, "/logs/upload");
  EXPECT_EQ(up.req_id, "fetch-1");
  auto entries = zavo::testing::ReadTarGz(up.content);
  ASSERT_THAT(entries, IsOk());
  // Unlike the listing, the archive takes in subdirectories. It holds files only, named from the
  // requested directory on: "logs/kernel/dmesg.log".
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at(0).name, "logs/app.log");
  EXPECT_EQ(entries->at(0).content, app);
  EXPECT_EQ(entries->at(1).name, "logs/kernel/dmesg.log");
  EXPECT_EQ(entries->at(1).content, "dmesg\n");
  const auto states = twin(feature + "/properties/lastUpload", 2);
  ASSERT_EQ(states.size(), 2u) << log();
  EXPECT_EQ(states[0]["value"]["state"], "UPLOADING");
  EXPECT_EQ(states[1]["value"]["state"], "SUCCESS");
  EXPECT_EQ(states[1]["value"]["correlationId"], "fetch-1");
  EXPECT_EQ(states[1]["value"]["progress"], 100);
  EXPECT_EQ(work.Read("logs/app.log"), app) << "the source stays";
  // Polled, because the archive may be removed only after SUCCESS has been published.
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return std::filesystem::is_empty(work.Path("tmp")); }, kWait))
      << "the archive goes once sent";

  (*agent)->Signal(SIGTERM);
  auto status = (*agent)->Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0);
  // The disconnect must be the last line logged, so nothing may log after it during shutdown.
  EXPECT_THAT(log(), ::testing::EndsWith("disconnected from MQTT broker\n"));
  // Stopped after the agent has exited, so the agent's shutdown runs with the connector still up.
  EXPECT_THAT((*suite)->StopConnector(), IsOk());
}

}  // namespace
}  // namespace zavo::upload
