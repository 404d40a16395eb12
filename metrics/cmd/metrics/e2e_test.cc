// zavo-metrics end to end: the real zavo-connector between a local broker and a TLS cloud hub, the real
// agent on the local broker, and a fake metrics gateway on loopback that the connector's settings name
// as the prometheus address of the edge configuration.
//
// The agent runs in a private view of /etc holding a fixture os-release, with stand-ins for hostname,
// uname and dmidecode first on its PATH, so its labels and machine information are known here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/http_fake.h"
#include "testing/matchers.h"
#include "testing/suite.h"

namespace zavo::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr auto kWait = 30s;

class MetricsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(gateway_.Start(), IsOk());
    gateway_.SetDefault(zavo::testing::ScriptedResponse::Code(204));
    zavo::testing::Suite::Options options;
    options.settings = {{"PrometheusAddress", gateway_.Url("/metrics/job/zavo")}};
    options.enterprise = "acme";
    auto suite = zavo::testing::Suite::Start(options);
    ASSERT_THAT(suite, IsOk());
    suite_ = std::move(*suite);
    ASSERT_THAT(suite_->cloud().Subscribe("terminal/"), IsOk());

    ASSERT_THAT(device_.WriteFile("etc/os-release",
                                  "NAME=\"Morva\"\nVERSION=\"3.3-e2e\"\nMORVA_RELEASE_ID=\"r-42\"\n"),
                IsOk());
    ASSERT_THAT(device_.WriteFile("bin/hostname", "#!/bin/sh\necho edge-e2e\n", 0755), IsOk());
    ASSERT_THAT(device_.WriteFile("bin/uname", "#!/bin/sh\necho x86_64\n", 0755), IsOk());
    ASSERT_THAT(device_.WriteFile(
                    "bin/dmidecode",
                    "#!/bin/sh\nprintf 'Processor Information\\n\\tManufacturer: Zavo Labs\\n'\n", 0755),
                IsOk());
  }

  // Starts zavo-metrics pushing every second; the suite's connector already holds a token, so the
  // agent's own request for the edge configuration is answered.
  void StartAgent() {
    zavo::testing::ProcessUnderTest::Launch launch;
    launch.program = zavo::testing::SourcePath("connector/tools/with-private-etc");
    launch.args = {device_.root(), zavo::testing::BinPath("zavo-metrics")};
    for (auto& arg : suite_->BrokerArgs("zavo-metrics")) launch.args.push_back(arg);
    launch.args.insert(launch.args.end(), {"-frequency", "1s", "-logFile", "", "-logLevel", "DEBUG"});
    launch.extra_env = {"PATH=" + device_.Path("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    launch.dir = device_.root();
    auto agent = zavo::testing::ProcessUnderTest::Start(launch);
    ASSERT_THAT(agent, IsOk());
    agent_ = std::move(*agent);
  }

  // The first push whose body carries the text, waiting for more pushes until it comes.
  std::optional<zavo::testing::RecordedRequest> WaitForPushWith(const std::string& text) {
    for (size_t n = 1; gateway_.WaitForRequests(n, kWait); ++n) {
      const auto requests = gateway_.Requests();
      for (const auto& r : requests) {
        if (r.body.find(text) != std::string::npos) return r;
      }
      n = requests.size();
    }
    return std::nullopt;
  }

  // The machine information records that reached the cloud so far, waiting for at least n.
  std::vector<zavo::testing::CloudRecord> MachineInfoRecords(size_t n) {
    std::vector<zavo::testing::CloudRecord> out;
    for (const auto& m : suite_->cloud().WaitForMessages("terminal/", n, kWait)) {
      auto record = zavo::testing::DecodeCloudRecord(m.payload);
      EXPECT_THAT(record, IsOk());
      if (record && record->type == "LOG_REPORT") out.push_back(*record);
    }
    return out;
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    auto status = agent_->Wait(kWait);
    ASSERT_TRUE(status.has_value()) << agent_->output();
    EXPECT_EQ(status->exit_code, 0) << agent_->output();
  }

  zavo::testing::HttpFake gateway_;
  std::unique_ptr<zavo::testing::Suite> suite_;
  zavo::testing::TempTree device_;
  std::unique_ptr<zavo::testing::ProcessUnderTest> agent_;
};

// Every sample line of a pushed body.
std::vector<std::string> SampleLines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

TEST_F(MetricsE2E, PushesCarryTheDeviceLabelsAndTheMachineInformationReachesTheCloud) {
  StartAgent();
  ASSERT_TRUE(gateway_.WaitForRequests(2, kWait))
      << agent_->output() << suite_->connector().process().output();

  const auto push = gateway_.Requests()[0];
  EXPECT_EQ(push.method, "POST");
  EXPECT_EQ(push.path, "/metrics/job/zavo");
  EXPECT_EQ(push.Header("Content-Type"), "text/plain");
  const std::string serial = suite_->serial();
  // Labels sorted by name; the instance is every IPv4 address of this machine's interfaces but loopback.
  EXPECT_THAT(push.body, ContainsRegex("zavo_metrics_custom_key_value\\{devsn=\"" + serial +
                                       "\",enterprise=\"acme\",hostname=\"edge-e2e\",instance=\"[0-9.,]*\","
                                       "key=\"test_key\",system_version=\"3\\.3-e2e\"\\} 12\\.34\n"));
  EXPECT_THAT(push.body, HasSubstr("# TYPE zavo_metrics_build_info gauge\n"));
  EXPECT_THAT(push.body, HasSubstr("node_scrape_collector_success{collector=\"cpu\","));
  const auto samples = SampleLines(push.body);
  ASSERT_GT(samples.size(), 10u);
  for (const auto& line : samples) {
    for (const std::string& label : {"devsn=\"" + serial + "\"", std::string("enterprise=\"acme\""),
                                     std::string("hostname=\"edge-e2e\""), std::string("instance=\""),
                                     std::string("system_version=\"3.3-e2e\"")}) {
      EXPECT_THAT(line, HasSubstr(label));
    }
  }
  EXPECT_THAT(agent_->output(), HasSubstr("Metrics pushed successfully!"));

  // The machine information went out on connect as a live message, which the example mapper takes to
  // the cloud as a LOG_REPORT record of the device.
  auto infos = MachineInfoRecords(1);
  ASSERT_EQ(infos.size(), 1u) << suite_->connector().process().output();
  EXPECT_EQ(infos[0].devsn, serial);
  ASSERT_TRUE(infos[0].payload.contains("json_str")) << infos[0].payload.dump();
  const auto info = nlohmann::json::parse(infos[0].payload["json_str"].get<std::string>(), nullptr, false);
  EXPECT_EQ(info.value("deviceId", ""), "zavo:" + serial) << info.dump();
  EXPECT_EQ(info.value("deviceName", ""), serial);
  EXPECT_EQ(info.value("version", ""), "r-42");
  EXPECT_EQ(info.value("manufacturer", ""), "Zavo Labs");
  EXPECT_EQ(info.value("socModel", ""), "x86_64");
  StopAgent();
}

TEST_F(MetricsE2E, CloudMetricsRequestStopsThePushesUntilTheNextConfiguration) {
  StartAgent();
  ASSERT_TRUE(gateway_.WaitForRequests(1, kWait)) << agent_->output();
  ASSERT_TRUE(agent_->WaitForOutput("Request handling started with frequency '1s'", kWait));

  // A cloud record mapped to the metrics request path carries the record's payload as the request; it
  // names no frequency, so the schedule is removed and none takes its place.
  ASSERT_THAT(suite_->SendCommand({"DOWNLOAD", "DEVICE_INFO", R"({"req_id":"m-1"})", "metrics-1", 0, ""}),
              IsOk());
  ASSERT_TRUE(agent_->WaitForOutput("No active request", kWait)) << agent_->output();
  EXPECT_THAT(agent_->output(), HasSubstr(R"(Received metrics request [])"));
  EXPECT_THAT(agent_->output(), HasSubstr("Scheduler with ID 1 is removed"));
  const size_t at_stop = gateway_.RequestCount();

  // A new terminal token makes the connector hand every agent a new configuration: the schedule starts
  // again with the settings' frequency, and the pushes carry the new enterprise.
  ASSERT_THAT(suite_->SendToken("second-token", "acme-2"), IsOk());
  ASSERT_TRUE(WaitForPushWith("enterprise=\"acme-2\"").has_value()) << agent_->output();
  size_t old_after_stop = 0;
  const auto requests = gateway_.Requests();
  for (size_t i = at_stop; i < requests.size(); ++i) {
    if (requests[i].body.find("enterprise=\"acme\"") != std::string::npos) ++old_after_stop;
  }
  // At most the push that was already under way when the schedule was removed.
  EXPECT_LE(old_after_stop, 1u);
  // Each configuration sends the machine information again.
  EXPECT_EQ(MachineInfoRecords(2).size(), 2u);
  StopAgent();
}

}  // namespace
}  // namespace zavo::metrics
