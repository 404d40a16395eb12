// Metrics: the feature object of zavo-metrics, the Ditto feature "Metrics" of the device's twin, and the
// program's EdgeConnector.
//
// Every edge configuration the agent runtime applies closes the feature (when one was applied before) and
// updates it: Update resets the schedule's request to the settings' request, takes the edge fields, builds
// a Ditto client on the runtime's connection and connects it. At each connect the feature sends the
// machine information as the live message "machineInfo" and then starts the schedule. Inbox messages:
//   "request"             replaces the schedule; replied to only when "response-required" is true
//   "unit", "units"       service units, answered as a twin "modify" command of "/features/Metrics"
//   "process", "processes" processes, answered likewise
//
// The Ditto client's life cycle, the message tasks and the edge configuration snapshot come from the
// agent feature base (agent/feature.h).
//
// Threads and locks: the feature lock serialises every start, stop and replacement of the schedule.
// Inbox messages run on tasks of the feature base (joined by Shutdown); pushes run on tasks of the
// scheduler; neither holds the feature lock while it queries or pushes. The edge configuration is an
// immutable snapshot (replaced as a whole by Update), so a message task or a push reads one consistent
// configuration without a lock held across its work; the same holds for the request.
//
// Ownership: the settings' request is shared with the settings record, normalised once here before any
// other thread sees it, and never written again.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/feature.h"
#include "metrics/internal/config/request.h"
#include "metrics/internal/metrics/host.h"
#include "metrics/internal/metrics/provider.h"
#include "platform/ditto/client.h"
#include "platform/ditto/envelope.h"
#include "platform/log/logger.h"
#include "platform/mqtt/connection.h"

namespace zavo::metrics {

inline constexpr std::string_view kFeatureId = "Metrics";
inline constexpr std::string_view kMessageRequest = "request";

inline constexpr std::string_view kErrParameterInvalid = "messages:parameter.invalid";
inline constexpr std::string_view kErrExecutionFailed = "messages:execution.failed";

// The value of an error reply: {"error":<code>,"status":<status>}.
struct MessageError {
  std::string ErrorCode;
  int Status = 0;
  friend bool operator==(const MessageError&, const MessageError&) = default;
};
[[nodiscard]] ditto::Json ToJson(const MessageError& e);

// What the feature needs besides the settings' request; tests replace the device, the gateway client,
// the clock and the node collector here.
struct MetricsDeps {
  // The schedule's services. An unset host logger is the feature's logger; an unset runner is the real
  // command runner; unset interfaces are the system's; unset now/sleep are the real clock and sleep.
  ProviderDeps provider;
  // The Ditto client's time-outs; connect_handler and logger are set by the feature base.
  ditto::ClientOptions ditto;
};

class Metrics final : public agent::Feature {
 public:
  // Use NewMetrics.
  Metrics(std::shared_ptr<Request> request, std::shared_ptr<log::Logger> logger, MetricsDeps deps);
  ~Metrics() override;

  // Publishes a query result as the twin command "modify" of "/features/Metrics" on "e".
  void SendMessage(const ditto::Json& value);

  // Removes the message handlers and the subscription, waits for every message task, then stops the
  // scheduler and joins the pushes in progress. Called by the destructor; idempotent. Not to be called
  // from a message task or the connect handler.
  void Shutdown();

  [[nodiscard]] Provider& provider() { return *provider_; }

 private:
  void OnUpdate() override;
  void OnConnect(ditto::Client& client) override;
  void OnMessage(const ditto::Request& request) override;
  void OnClose() override;
  [[nodiscard]] std::optional<MessageError> HandleMessageRequest(const ditto::Envelope& envelope,
                                                                 const std::string& correlation_id);
  [[nodiscard]] Result<std::shared_ptr<const Request>> FetchRequest(const std::optional<ditto::Json>& value);
  void SendReply(const std::string& request_id, const std::string& correlation_id, const std::string& action,
                 const std::optional<MessageError>& error);
  [[nodiscard]] ditto::Envelope ReplyEnvelope(const std::string& correlation_id, const std::string& action,
                                              const std::optional<MessageError>& error) const;
  void SendMachineInfo();
  void StartProvider();
  void StopProvider();
  void TraceAsJSON(std::string_view format, const ditto::Envelope& envelope);

  const std::shared_ptr<Request> initialRequest_;
  Host host_;

  std::mutex mutex_;  // the feature lock: every start, stop and replacement of the schedule
  std::unique_ptr<Provider> provider_;
};

// NewMetrics: normalises the settings' request in place (it stays shared with the settings record) and
// creates the schedule with it; the schedule's back reference to the feature is set here, before any
// request can use it.
[[nodiscard]] std::shared_ptr<Metrics> NewMetrics(std::shared_ptr<Request> request,
                                                  std::shared_ptr<log::Logger> logger, MetricsDeps deps = {});

}  // namespace zavo::metrics
