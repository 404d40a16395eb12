/*
 * Runs the Provider against a scripted HTTP gateway, with a fake clock driving the schedule and
 * test doubles for the device. The fixture sets the label values and the gateway address, and Make
 * wires them into a Provider whose node collector is a single gauge or a chosen error. A test
 * starts the schedule, advances the clock to trigger a push, then waits in real time for the
 * request or the log line, because runs happen on other threads. Failed starts are checked through
 * the returned status and a job ID of zero.
 */
#include "metrics/internal/metrics/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "metrics/internal/metrics/test_host.h"
#include "platform/base/text.h"
#include "testing/http_fake.h"
#include "testing/matchers.h"
#include "testing/wait.h"

namespace zavo::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zavo::testing::HttpFake;
using zavo::testing::ScriptedResponse;

// Stands in for the node collector: one gauge sample.
class OneGauge final : public prom::Collector {
 public:
  // Announces no descriptor; registration still succeeds, and the metric first appears when it is
  // collected.
  void Describe(prom::DescChannel&) override {}
  void Collect(prom::MetricChannel& ch) override {
    // "x" is the value of the one variable label, so the sample prints with kind="x" among the
    // constant labels.
    ch.Send(prom::MustNewConstMetric(desc_, prom::ValueType::kGauge, 3, {"x"}));
  }

 private:
  prom::DescPtr desc_ = prom::NewDesc("node_test_value", "A test value.", {"kind"});
};

// Polls in real time, since advancing the fake clock only triggers a run and does not wait for its
// outcome. Returns false after 10s, so the caller's assertion reports the missing line.
bool WaitForLog(log::MemoryLogger& log, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log.Contains(text)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(gateway_.Start(), IsOk());
    // Source of the system_version label: the quotes of VERSION are stripped, giving 3.3 (edge).
    // The newline after the hostname below is dropped in the same way.
    t_.tree.AddAll({{"etc/os-release", "NAME=Morva\nVERSION=\"3.3 (edge)\"\n"}});
    t_.runner->Set("hostname", {"edge-7\n"});
    edge_ = std::make_shared<EdgeFields>();
    edge_->ClientId = "SN42";
    edge_->Enterprise = "acme";
    edge_->PrometheusAddress = gateway_.Url("/metrics/job/edge");
  }
  std::unique_ptr<Provider> Make(Duration frequency) {
    ProviderDeps deps;
    deps.host =
        t_.MakeHost(std::make_shared<testing::FixedInterfaces>(std::vector<testing::FixedInterfaces::Entry>{
            {{"eth0", 2, 1500}, {testing::V4(10, 0, 0, 5), testing::V4(10, 0, 0, 6)}}}));
    http::ClientOptions opts;
    // An explicit empty proxy configuration, so that pushes go straight to the fake gateway.
    opts.proxy = http::ProxyConfig{};
    deps.http = std::make_shared<http::Client>(opts);
    deps.clock = clock_;
    // Reads node_error_ when StartProcess calls it, so a test may set the error before or after
    // Make.
    deps.new_node_collector = [this]() -> Result<std::shared_ptr<prom::Collector>> {
      if (node_error_) return Fail(*node_error_);
      return std::make_shared<OneGauge>();
    };
    auto request = std::make_shared<Request>(BuiltInRequest());
    request->Frequency = frequency;
    auto p = std::make_unique<Provider>(request, std::move(deps));
    // The callback shares the fixture's object: changing a field of edge_ is seen by the provider,
    // but pointing edge_ at another object after Make is not.
    auto edge = edge_;
    p->SetParent([edge] { return edge; });
    return p;
  }
  testing::TestHost t_;
  HttpFake gateway_;
  std::shared_ptr<cron::FakeClock> clock_ =
      std::make_shared<cron::FakeClock>(cron::TimePoint(std::chrono::seconds(1800000000)));
  std::shared_ptr<EdgeFields> edge_;
  std::optional<std::string> node_error_;
};

TEST_F(ProviderTest, PushesTheLabelledExpositionOnePeriodAfterTheStart) {
  gateway_.SetDefault(ScriptedResponse::Code(204));
  auto p = Make(90s);
  ASSERT_THAT(p->StartProcess(), IsOk());
  EXPECT_TRUE(
      t_.log->Contains("Request handling started with frequency '1m30s', scheduler ID 1, filter [{[memory. "
                       "cpu.utilization cpu.load io.] "
                       "SYSTEM}]"));
  // One second short of the 90s period. AwaitIdle lets any run that was wrongly triggered finish
  // first, so the count of zero is not just a matter of looking too early.
  clock_->Advance(89s);
  ASSERT_TRUE(clock_->AwaitIdle(10s));
  EXPECT_EQ(gateway_.RequestCount(), 0u);
  clock_->Advance(1s);
  ASSERT_TRUE(gateway_.WaitForRequests(1, 10s));
  ASSERT_TRUE(WaitForLog(*t_.log, "Metrics pushed successfully!"));
  const auto req = gateway_.Requests()[0];
  // The pushed text is logged by its size only.
  EXPECT_TRUE(t_.log->Contains("metricsText: " + std::to_string(req.body.size()) + " bytes"));
  // The HELP lines of the exposition would show up here if the text itself were logged.
  EXPECT_FALSE(t_.log->Contains("# HELP"));
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/metrics/job/edge");
  EXPECT_EQ(req.Header("Content-Type"), "text/plain");
  // Labels are written sorted by name: the constant ones and the collector's own mixed.
  EXPECT_THAT(req.body,
              HasSubstr("# TYPE node_test_value gauge\nnode_test_value{" +
                        std::string(R"x(devsn="SN42",enterprise="acme",hostname="edge-7",)x") +
                        R"x(instance="10.0.0.5,10.0.0.6",kind="x",system_version="3.3 (edge)"} 3)x"));
  // The gauge's own label, key, sorts between instance and system_version. This sample comes from
  // the test_key value that Run sets before it gathers.
  EXPECT_THAT(
      req.body,
      HasSubstr(R"x(instance="10.0.0.5,10.0.0.6",key="test_key",system_version="3.3 (edge)"} 12.34)x"));
  EXPECT_THAT(req.body, HasSubstr("# HELP zavo_metrics_custom_key_value Custom key-value pairs\n"));
  EXPECT_THAT(req.body,
              HasSubstr(R"x(revision="unknown",system_version="3.3 (edge)",tags="unknown",version=""} 1)x"));
  // Every sample line carries the five labels.
  for (std::string_view line : Split(req.body, '\n')) {
    // Blank lines and the HELP and TYPE comments carry no labels.
    if (line.empty() || line[0] == '#') continue;
    EXPECT_THAT(std::string(line), HasSubstr("devsn=\"SN42\"")) << line;
    EXPECT_THAT(std::string(line), HasSubstr("instance=\"10.0.0.5,10.0.0.6\"")) << line;
  }
  // Families sorted by name.
  EXPECT_LT(req.body.find("# HELP node_test_value"), req.body.find("# HELP zavo_metrics_build_info"));
  EXPECT_LT(req.body.find("# HELP zavo_metrics_build_info"),
            req.body.find("# HELP zavo_metrics_custom_key_value"));
}

// Any 2xx answer is a delivered push (a standard pushgateway answers 200); every other status is logged
// as an error, and the schedule goes on either way.
TEST_F(ProviderTest, AnySuccessStatusIsDeliveredOtherStatusesAreLoggedAndTheScheduleGoesOn) {
  const std::pair<int, std::string> cases[] = {
      {200, "Metrics pushed successfully!"}, {500, "unexpected status code: 500"},
      {202, "Metrics pushed successfully!"}, {404, "unexpected status code: 404"},
      {204, "Metrics pushed successfully!"},
  };
  // Answers are queued in the order of the cases, so push number i receives case i.
  for (const auto& [status, _] : cases) gateway_.Enqueue(ScriptedResponse::Code(status, "answer"));
  auto p = Make(1s);
  ASSERT_THAT(p->StartProcess(), IsOk());
  // The outcome line of each push, in push order.
  auto outcomes = [&] {
    std::vector<std::string> out;
    for (const auto& e : t_.log->entries()) {
      if (e.message == "Metrics pushed successfully!" || e.message.starts_with("unexpected status code"))
        out.push_back(e.message);
    }
    return out;
  };
  // Each round waits for the logged outcome before the clock moves again. Waiting for the request
  // alone would let the next push start before this one had logged its result, and the order could
  // no longer be compared.
  for (size_t i = 1; i <= std::size(cases); ++i) {
    clock_->Advance(1s);
    ASSERT_TRUE(gateway_.WaitForRequests(i, 10s));
    ASSERT_TRUE(zavo::testing::WaitUntil([&] { return outcomes().size() >= i; }, 10s)) << i;
  }
  const auto got = outcomes();
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
  for (const auto& e : t_.log->entries()) {
    if (e.message.starts_with("unexpected status code")) {
      EXPECT_EQ(e.level, log::Level::kError);
    }
  }
}

// A period of 1500ms is cut to whole seconds, so the push time-out is 1s. The fake clock drives
// only the scheduler; the time-out passes in real time, well within the 10s that WaitForLog
// allows.
TEST_F(ProviderTest, AGatewayThatNeverAnswersTimesOutWithinThePeriod) {
  gateway_.SetDefault(ScriptedResponse::Hold());
  auto p = Make(1500ms);
  ASSERT_THAT(p->StartProcess(), IsOk());
  // One second is enough to trigger the run, although the request asks for 1500ms.
  clock_->Advance(1s);
  ASSERT_TRUE(gateway_.WaitForRequests(1, 10s));
  EXPECT_TRUE(WaitForLog(*t_.log, "failed to push metrics: Post \"" + edge_->PrometheusAddress + "\": "));
  // Lets go of the request that the fake gateway is still holding.
  gateway_.ReleaseHeld();
}

// The start succeeds because the address is only read at push time; the failure shows in the log
// of the run, not in the status of StartProcess.
TEST_F(ProviderTest, EmptyGatewayAddressFailsEveryRun) {
  edge_->PrometheusAddress = "";
  auto p = Make(1s);
  ASSERT_THAT(p->StartProcess(), IsOk());
  clock_->Advance(1s);
  EXPECT_TRUE(WaitForLog(*t_.log, "failed to push metrics: Post \"\": unsupported protocol scheme \"\""));
}

TEST_F(ProviderTest, ZeroFrequencySchedulesNothingAndRequestsReplaceTheJob) {
  auto p = Make(0s);
  ASSERT_THAT(p->StartProcess(), IsOk());
  EXPECT_TRUE(t_.log->Contains("No active request"));
  EXPECT_EQ(p->cron_id(), 0);

  auto r = std::make_shared<Request>(BuiltInRequest());
  r->Frequency = 45s;
  ASSERT_THAT(p->HandleRequest(r), IsOk());
  // The second call has to remove job 1 before it adds its own, which is why one entry remains and
  // the removal of ID 1 is logged.
  ASSERT_THAT(p->HandleRequest(r), IsOk());
  ASSERT_NE(p->scheduler(), nullptr);
  EXPECT_EQ(p->scheduler()->Entries().size(), 1u) << "two requests leave one job";
  EXPECT_TRUE(t_.log->Contains("Scheduler with ID 1 is removed"));

  // A default Request has no positive frequency, so handling it cancels the job and adds none. The
  // scheduler itself stays, with no entries.
  auto stop = std::make_shared<Request>();
  ASSERT_THAT(p->HandleRequest(stop), IsOk());
  EXPECT_TRUE(p->scheduler()->Entries().empty());
  EXPECT_EQ(p->cron_id(), 0);
}

// The factory's error must reach both the caller and the log, and the start must end before a job
// is added.
TEST_F(ProviderTest, FailingNodeCollectorSchedulesNothing) {
  node_error_ = "cannot open /proc";
  auto p = Make(30s);
  EXPECT_THAT(p->StartProcess(), HasError("cannot open /proc"));
  EXPECT_TRUE(t_.log->Contains("couldn't create collector: cannot open /proc"));
  EXPECT_EQ(p->cron_id(), 0);
}

TEST_F(ProviderTest, InvalidLabelValueFailsTheStart) {
  // The byte 0xff can never occur in valid UTF-8, which Prometheus requires of label values. The
  // hostname becomes a label, so the start fails before it reaches the scheduler.
  t_.runner->Set("hostname", {"bad\xff\n"});
  auto p = Make(30s);
  EXPECT_FALSE(p->StartProcess().has_value());
  EXPECT_EQ(p->cron_id(), 0);
}

}  // namespace
}  // namespace zavo::metrics
