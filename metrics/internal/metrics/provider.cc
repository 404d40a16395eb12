/*
 * Keeps one cron job that gathers a Prometheus registry and POSTs its text to the gateway.
 * HandleRequest removes the old job, stores the new request and calls StartProcess, which builds a
 * labelled registry and hands it to the job; Run then works from that registry and looks up only
 * the edge fields again at each push. The request, the edge callback, the scheduler and the job ID
 * are shared between threads under mu_. Slow work such as building collectors, gathering, pushing
 * and joining runs happens outside that lock.
 */
#include "metrics/internal/metrics/provider.h"

#include <cstdio>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/logger.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/metrics/device_info.h"
#include "platform/base/heap.h"
#include "platform/base/text.h"
#include "platform/prom/build_info.h"
#include "platform/prom/text.h"

namespace zavo::metrics {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
  return out;
}

// The brackets keep an empty list visible in the log, as "[]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

const std::shared_ptr<prom::GaugeVec>& CustomKeyValueGauge() {
  // Created on first use and shared by each registry that StartProcess builds, so values set
  // earlier survive a change of schedule.
  static const auto gauge = std::make_shared<prom::GaugeVec>(
      "zavo_metrics_custom_key_value", "Custom key-value pairs", std::vector<std::string>{"key"});
  return gauge;
}

Provider::Provider(std::shared_ptr<const Request> request, ProviderDeps deps)
    : deps_(std::move(deps)), request_(std::move(request)) {
  // A factory passed in by the caller wins; this default is installed only when there is none.
  // Either of its two steps can fail, and StartProcess then logs the error and schedules nothing.
  if (!deps_.new_node_collector) {
    deps_.new_node_collector = []() -> Result<std::shared_ptr<prom::Collector>> {
      if (auto st = collector::Settings::Default().Bind({}); !st) return std::unexpected(st.error());
      auto node = collector::NewNodeCollector(collector::NewTextLogger(stderr, log::Level::kInfo));
      if (!node) return std::unexpected(node.error());
      return std::shared_ptr<prom::Collector>(*node);
    };
  }
}

// The job's lambda holds a raw this, so runs must be joined before the members they use are
// destroyed.
Provider::~Provider() { Shutdown(); }

void Provider::SetParent(std::function<std::shared_ptr<const EdgeFields>()> edge) {
  std::lock_guard lock(mu_);
  edge_ = std::move(edge);
}

// Only stores the request; the running schedule changes at the next StartProcess.
void Provider::SetRequest(std::shared_ptr<const Request> request) {
  std::lock_guard lock(mu_);
  request_ = std::move(request);
}

// Zero means that no job is scheduled.
cron::Scheduler::EntryID Provider::cron_id() const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return cron_id_;
}

// The Provider keeps ownership. The pointer is null before the first StartProcess and after
// Shutdown, and a pointer obtained earlier dangles once Shutdown has destroyed the scheduler.
cron::Scheduler* Provider::scheduler() {
  std::lock_guard lock(mu_);
  return cron_.get();
}

// Cancelling comes first, so the old job is gone even when the new request has no positive
// frequency or its start fails.
Status Provider::HandleRequest(std::shared_ptr<const Request> request) {
  CancelProcess();
  SetRequest(std::move(request));
  return StartProcess();
}

void Provider::CancelProcess() {
  std::lock_guard lock(mu_);
  // Only the job is removed; the scheduler keeps running and the next start reuses it.
  if (cron_ && cron_id_ != 0) {
    cron_->Remove(cron_id_);
    deps_.host.Log().Infof("Scheduler with ID {} is removed", cron_id_);
    cron_id_ = 0;
  }
}

void Provider::Shutdown() {
  std::unique_ptr<cron::Scheduler> cron;
  {
    // The scheduler is moved out under the lock but stopped outside it. Stop joins runs in
    // progress, and Run takes mu_ to copy edge_, so stopping with the lock held would deadlock. A
    // second call finds nothing to stop, which lets the destructor follow an explicit Shutdown.
    std::lock_guard lock(mu_);
    cron = std::move(cron_);
    cron_id_ = 0;
  }
  if (cron) cron->Stop();
}

void Provider::SetKeyValue(const std::string& key, double value) {
  (void)CustomKeyValueGauge()->Set({key}, value);
}

// Does not remove an existing job: without a CancelProcess before it, a second start would
// overwrite cron_id_ and leave the first job scheduled with no way to cancel it here.
Status Provider::StartProcess() {
  log::Logger& log = deps_.host.Log();
  std::shared_ptr<const Request> request;
  std::function<std::shared_ptr<const EdgeFields>()> edge_fn;
  {
    std::lock_guard lock(mu_);
    if (!cron_) {
      auto* logger = &log;
      // Once a push's threads have ended (the gather's helpers and the run's worker), the heap that they
      // still held for reuse when the run gave the rest back goes back to the system too.
      cron_ = std::make_unique<cron::Scheduler>(
          deps_.clock,
          [logger](const std::string& what) { logger->Errorf("Recovered from panic: {}", what); },
          [] { GiveFreeHeapBack(); });
      cron_->Start();
    }
    request = request_;
    edge_fn = edge_;
  }
  // No request, or a frequency of zero or less, is the normal way to switch metrics off, hence
  // success and not an error.
  if (!request || request->Frequency <= Duration(0)) {
    log.Debugf("No active request");
    return kOk;
  }
  auto node = deps_.new_node_collector();
  if (!node) {
    log.Errorf("couldn't create collector: {}", node.error().message());
    return std::unexpected(node.error());
  }
  // The factory may return another kind of collector, as the tests do; the count is then simply
  // not logged.
  if (auto* nc = dynamic_cast<collector::NodeCollector*>(node->get())) {
    log.Debugf("Enabled collectors: {}", nc->Collectors.size());
  }
  auto registry = std::make_shared<prom::Registry>();
  const OSInfo os = GetOSInfo(deps_.host);
  const std::vector<std::string> ips = IPv4List(GetNetworkInfo(deps_.host));
  log.Debugf("osInfo: {}", Describe(os));
  log.Debugf("ipList: {}", ListText(ips));
  const std::shared_ptr<const EdgeFields> edge = edge_fn ? edge_fn() : nullptr;
  // These values are fixed until the next start. A changed ClientId or Enterprise therefore needs
  // a new StartProcess, whereas a changed gateway address is picked up by the next push.
  prom::Labels labels = {
      {"instance", Join(ips)},
      {"hostname", os.Hostname},
      {"devsn", edge ? edge->ClientId : ""},
      {"system_version", os.Version},
      {"enterprise", edge ? edge->Enterprise : ""},
  };
  prom::WrappingRegisterer reg(labels, *registry);
  for (const auto& c : {prom::NewBuildInfoCollector("zavo_metrics", prom::CurrentBuildInfo()), *node,
                        std::static_pointer_cast<prom::Collector>(CustomKeyValueGauge())}) {
    // A rejected collector or label ends the start before AddFunc, so no job is left half set up.
    if (auto st = reg.Register(c); !st) return st;
  }
  // A push never outlives its period, so a hung gateway cannot make runs pile up.
  const auto period = std::max<Duration>(request->Frequency - request->Frequency % std::chrono::seconds(1),
                                         std::chrono::seconds(1));
  // Whole seconds of the period, at least one, capped by max_push_timeout: 1500ms gives 1s, 500ms
  // is raised to 1s, and 90s gives 30s with the default cap.
  const auto timeout =
      std::min(std::chrono::duration_cast<std::chrono::milliseconds>(period), deps_.max_push_timeout);
  const std::string every = FormatDuration(request->Frequency);
  std::lock_guard lock(mu_);
  // The job shares ownership of the registry, so it lives as long as the job does, even after a
  // later start has built another.
  auto id = cron_->AddFunc("@every " + every, [this, registry, timeout] { Run(registry, timeout); });
  if (!id) return std::unexpected(id.error().Wrap(fmt::format("unexpected frequency '{}'", every)));
  cron_id_ = *id;
  log.Infof("Request handling started with frequency '{}', scheduler ID {}, filter {}", every, *id,
            FormatFilters(request->Filter));
  return kOk;
}

// Has no caller to report to, so each failure ends in the log and the schedule goes on.
void Provider::Run(const std::shared_ptr<prom::Registry>& registry, std::chrono::milliseconds timeout) {
  // Declared first, so it runs last, once everything this run held is freed: the heap a gather grew (on
  // every thread that took part) goes back to the system until the next run.
  struct GiveHeapBack {
    ~GiveHeapBack() { GiveFreeHeapBack(); }
  } give_heap_back;
  log::Logger& log = deps_.host.Log();
  try {
    // Set before the gather, so this push already carries the sample.
    SetKeyValue("test_key", 12.34);
    prom::GatherResult gathered = registry->Gather();
    // A gather error does not stop the push: the families that were collected are still sent.
    if (gathered.error) log.Errorf("couldn't gather metrics: {}", gathered.error->message());
    std::string text;
    for (const auto& family : gathered.families) prom::AppendFamilyText(text, family);
    // The families' storage serves the next push's gather.
    registry->GiveBack(std::move(gathered));
    // The whole text is some 40 KB at every push: its size is enough.
    log.Debugf("metricsText: {} bytes", text.size());
    // Copied under the lock and called outside it, so the callback may take its own locks without
    // being nested in mu_.
    std::function<std::shared_ptr<const EdgeFields>()> edge_fn;
    {
      std::lock_guard lock(mu_);
      edge_fn = edge_;
    }
    const std::shared_ptr<const EdgeFields> edge = edge_fn ? edge_fn() : nullptr;
    http::Request req;
    req.method = "POST";
    req.url = edge ? edge->PrometheusAddress : "";
    req.headers = {{"Content-Type", "text/plain"}};
    req.body = std::move(text);
    req.timeout = timeout;
    // The push has always followed a gateway's redirect wherever it leads; it carries no credential.
    req.redirects = http::Redirects::kFollow;
    auto res = deps_.http->Do(req);
    if (!res) {
      log.Errorf("failed to push metrics: {}", res.error().message());
      return;
    }
    log.Debugf("resp.Body: {}, err: <nil>", Excerpt(res->body));
    // The gateway of the edge configuration answers 204; a standard pushgateway answers 200.
    if (res->status >= 200 && res->status <= 299) {
      log.Infof("Metrics pushed successfully!");
    } else {
      log.Errorf("unexpected status code: {}", res->status);
    }
  } catch (const std::exception& e) {
    log.Errorf("Recovered from panic: {}", e.what());
  }
}

}  // namespace zavo::metrics
