// The metrics schedule: the current metrics request becomes a job of the scheduler that gathers every
// collector and pushes the text exposition to the metrics gateway.
//
// Each start builds a fresh registry with five constant labels describing the device (instance, hostname,
// devsn, system_version, enterprise), the build-information gauge, the node collector and the program's
// custom key-value gauge; the job holds that registry (by shared_ptr) and every run gathers it, so
// replacing the schedule never changes what a running push uses. Each run posts one request with
// Content-Type "text/plain"; 204 is success. The push time-out is never longer than the period, so runs
// against a hung gateway cannot pile up.
//
// Thread-safety: HandleRequest, StartProcess and CancelProcess are serialised by the caller (the feature
// lock); they and the runs may otherwise run on any thread. The edge fields are read as an immutable
// snapshot. Shutdown stops the scheduler and joins runs in progress.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "metrics/internal/collector/framework/registry.h"
#include "metrics/internal/config/request.h"
#include "metrics/internal/cron/scheduler.h"
#include "metrics/internal/metrics/host.h"
#include "platform/base/error.h"
#include "platform/edge/configuration.h"
#include "platform/http/client.h"
#include "platform/prom/gauge_vec.h"
#include "platform/prom/registry.h"

namespace zavo::metrics {

// What a push needs of the feature: the gateway (PrometheusAddress) and the label values of the device
// (ClientId, Enterprise), from the edge configuration in use.
using EdgeFields = edge::Configuration;

struct ProviderDeps {
  Host host;
  std::shared_ptr<http::Client> http = http::Client::Default();
  std::shared_ptr<cron::Clock> clock = cron::SystemClock();
  // Builds the node collector (the collector framework's by default).
  std::function<Result<std::shared_ptr<prom::Collector>>()> new_node_collector;
  std::chrono::milliseconds max_push_timeout{30000};
};

// The process-wide gauge "zavo_metrics_custom_key_value".
[[nodiscard]] const std::shared_ptr<prom::GaugeVec>& CustomKeyValueGauge();

class Provider {
 public:
  Provider(std::shared_ptr<const Request> request, ProviderDeps deps);
  ~Provider();

  // The back reference: gives the edge fields of the feature at each start and push.
  void SetParent(std::function<std::shared_ptr<const EdgeFields>()> edge);
  void SetRequest(std::shared_ptr<const Request> request);

  [[nodiscard]] Status HandleRequest(std::shared_ptr<const Request> request);
  [[nodiscard]] Status StartProcess();
  void CancelProcess();
  void SetKeyValue(const std::string& key, double value);
  // Stops the scheduler and joins the runs in progress.
  void Shutdown();

  [[nodiscard]] cron::Scheduler::EntryID cron_id() const;
  [[nodiscard]] cron::Scheduler* scheduler();

 private:
  void Run(const std::shared_ptr<prom::Registry>& registry, std::chrono::milliseconds timeout);

  ProviderDeps deps_;
  std::mutex mu_;
  std::shared_ptr<const Request> request_;                   // guarded by mu_
  std::function<std::shared_ptr<const EdgeFields>()> edge_;  // guarded by mu_
  std::unique_ptr<cron::Scheduler> cron_;                    // guarded by mu_
  cron::Scheduler::EntryID cron_id_ = 0;                     // guarded by mu_
};

}  // namespace zavo::metrics
