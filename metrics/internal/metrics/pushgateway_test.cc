// The same push a device sends, accepted by a real Prometheus pushgateway and read back from it, so that a
// strict peer agrees with our exposition text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "metrics/internal/metrics/provider.h"
#include "metrics/internal/metrics/test_host.h"
#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::metrics {
namespace {

using namespace std::chrono_literals;

// Where the test expects the installed program; without it the test is skipped, not failed.
constexpr const char* kPushgateway = "/usr/bin/prometheus-pushgateway";

// One sample whose label value holds a quote and a backslash and whose help text holds a backslash
// and a newline. Written unescaped, the newline would split the HELP line and the quote would end
// the label value early.
class EscapedGauge final : public prom::Collector {
 public:
  void Describe(prom::DescChannel&) override {}
  void Collect(prom::MetricChannel& ch) override {
    ch.Send(prom::MustNewConstMetric(desc_, prom::ValueType::kGauge, 7.5, {"a\"b\\c"}));
  }

 private:
  prom::DescPtr desc_ = prom::NewDesc("node_test_value", "A test value with \\ and\nnewline.", {"kind"});
};

TEST(PushgatewayTest, AcceptsThePushAndServesItBack) {
  if (!std::filesystem::exists(kPushgateway)) GTEST_SKIP() << "prometheus-pushgateway is not installed";
  zavo::testing::TempTree storage;
  const int port = zavo::testing::FreeLoopbackPort();
  // Listens on loopback only and keeps its state file inside the temporary tree.
  auto gw =
      zavo::testing::ProcessUnderTest::Start({kPushgateway,
                                              {"--web.listen-address=127.0.0.1:" + std::to_string(port),
                                               "--persistence.file=" + storage.root() + "/metrics.store"},
                                              std::nullopt,
                                              {},
                                              storage.root()});
  ASSERT_THAT(gw, IsOk());
  http::ClientOptions opts;
  opts.proxy = http::ProxyConfig{};
  auto client = std::make_shared<http::Client>(opts);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool ready = false;
  // The process needs time to open its port, so refused connections simply lead to another try,
  // every 50ms for up to 20s. Each probe has its own 1s limit, so one hanging request cannot use
  // up the whole wait.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    http::Request probe;
    probe.url = base + "/-/ready";
    probe.timeout = 1s;
    auto r = client->Do(probe);
    if (r && r->status == 200) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready) << (*gw)->output();

  testing::TestHost t;
  t.tree.AddAll({{"etc/os-release", "VERSION=\"3.3\"\n"}});
  t.runner->Set("hostname", {"edge-7\n"});
  ProviderDeps deps;
  deps.host = t.MakeHost();
  deps.http = client;
  auto clock = std::make_shared<cron::FakeClock>(cron::TimePoint(std::chrono::seconds(1800000000)));
  deps.clock = clock;
  deps.new_node_collector = []() -> Result<std::shared_ptr<prom::Collector>> {
    return std::make_shared<EscapedGauge>();
  };
  // The built-in frequency is left as it is, so the 30s advance below has to cover one full period
  // of it.
  auto request = std::make_shared<Request>(BuiltInRequest());
  Provider provider(request, std::move(deps));
  auto edge = std::make_shared<EdgeFields>();
  edge->ClientId = "SN42";
  edge->Enterprise = "acme";
  edge->PrometheusAddress = base + "/metrics/job/zavo";
  provider.SetParent([edge] { return edge; });
  ASSERT_THAT(provider.StartProcess(), IsOk());
  clock->Advance(30s);
  // The pushgateway answers 200: a delivered push.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Stops on any outcome, good or bad, so a rejected push fails the test at once instead of after
  // the full 20s.
  while (!t.log->Contains("Metrics pushed successfully!") && !t.log->Contains("failed to push") &&
         !t.log->Contains("unexpected status code") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(t.log->Contains("Metrics pushed successfully!")) << (*gw)->output();
  EXPECT_FALSE(t.log->Contains("unexpected status code"));

  http::Request get;
  get.url = base + "/metrics";
  get.timeout = 5s;
  auto back = client->Do(get);
  ASSERT_THAT(back, IsOk());
  // The match ends after hostname because the pushgateway adds labels of its own, such as job from
  // the URL path, and these sort in among the rest.
  EXPECT_THAT(back->body,
              ::testing::HasSubstr(R"(node_test_value{devsn="SN42",enterprise="acme",hostname="edge-7",)"));
  // The raw string shows the escaped form of a"b\c. Reading it back unchanged shows that the
  // gateway parsed the value we meant and wrote it out again.
  EXPECT_THAT(back->body, ::testing::HasSubstr(R"(kind="a\"b\\c")"));
  EXPECT_THAT(back->body, ::testing::HasSubstr(R"(key="test_key")"));
  EXPECT_THAT(back->body, ::testing::HasSubstr("zavo_metrics_build_info{"));
  // Ends the schedule and joins any run while the gateway process is still up.
  provider.Shutdown();
}

}  // namespace
}  // namespace zavo::metrics
