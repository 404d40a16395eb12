// The software update agent: the edge client of the agent's broker link, with the Ditto client's life
// cycle of the feature base. On every new edge configuration it builds its Ditto client, its
// SoftwareUpdatable feature, its device-integration client and its application synchronisation, then
// pulls tasks from the server: once after connecting (after a synchronisation) and again for every
// "apply" inbox message. Queries are merged: while one goes on, the "apply" messages that come meanwhile
// make one more query after it, not one each. Each task is a removal or an installation; feedback opens and
// closes it on the server.
//
// One action is never handled twice at once: task series and the installations started by
// synchronisation share one set of actions in progress. A series that meets an action in progress
// waits a query interval before it asks again. An action whose closing feedback was sent is never
// carried out again while the agent runs (the last kClosedKept of them are remembered), so a server
// that keeps offering it, or a query that raced its closing, cannot make the agent run it twice.
//
// Threads: Connect and Disconnect are called by the link, one at a time. Queries, inbox messages and
// synchronisation work run on the feature base's task group; everything a task uses is held by a session
// (shared_ptr) that a new configuration replaces, so a task never sees half of two configurations.
// Disconnect(true) is the stop: a package command then running is left to finish on its own (its task
// stays open on the server), downloads are cancelled, pauses end, and the tasks get kStopWait to end;
// TasksLeft tells whether some still run (held up in a network exchange).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "agent/client/edge_link.h"
#include "agent/feature.h"
#include "agent/merged_runs.h"
#include "agent/tasks.h"
#include "connector/zavoHttpConnector/server.h"
#include "platform/ditto/client.h"
#include "platform/log/logger.h"
#include "software/internal/appsync.h"
#include "software/internal/config.h"
#include "software/internal/packages.h"
#include "software/internal/storage/storage.h"
#include "software/internal/swupdatable/feature.h"

namespace zavo::software {

// The fixed inbox path that starts a query, whatever the feature ID.
inline constexpr std::string_view kApplyPath = "/features/SoftwareUpdatable/inbox/messages/apply";

struct AgentOptions {
  System system = System::Default();
  std::shared_ptr<log::Logger> ditto_logger;  // the Ditto client's log; nullptr: none
  std::optional<std::string> passphrase;      // the credential cipher's; unset: the suite's
  agent::link::TlsRule tls;                   // TLS settings of the broker link
};

class ScriptBasedSoftwareUpdatable final : public agent::Feature,
                                           public agent::link::EdgeClient,
                                           public TaskHandler,
                                           public std::enable_shared_from_this<ScriptBasedSoftwareUpdatable> {
 public:
  struct Running {
    std::shared_ptr<ScriptBasedSoftwareUpdatable> agent;
    std::unique_ptr<agent::link::EdgeLink> link;
  };
  // InitScriptBasedSU: the storage, the agent and its broker link.
  [[nodiscard]] static Result<Running> Init(const BasicConfig& config, std::shared_ptr<log::Logger> logger,
                                            AgentOptions options = {});
  ~ScriptBasedSoftwareUpdatable() override;

  Status Connect(std::shared_ptr<mqtt::Connection> connection, edge::Snapshot config) override;
  void Disconnect(bool closeStore) override;

  void StartInstallationTask(ddi::TaskInfo task, std::string app) override;
  void StartRemovalTask(ddi::TaskInfo task, std::string app) override;

  // markTaskAsProcessing / markTaskAsCompleted. False also for an action closed before. closed: its
  // closing feedback was sent, so it is not carried out again.
  [[nodiscard]] bool MarkTaskAsProcessing(int64_t id);
  void MarkTaskAsCompleted(int64_t id, bool closed = false);

  // Tasks still running (after the stop: tasks that did not end within kStopWait).
  [[nodiscard]] size_t TasksLeft() const { return tasks().size(); }

  // How long the stop waits for the tasks to end.
  static constexpr std::chrono::seconds kStopWait{5};
  // Closed actions remembered, the oldest forgotten first.
  static constexpr size_t kClosedKept = 4096;

 private:
  struct Session;
  enum class Claim { kTaken, kBusy, kClosed };
  ScriptBasedSoftwareUpdatable(const BasicConfig& config, std::shared_ptr<storage::Storage> store,
                               std::shared_ptr<log::Logger> logger, AgentOptions options);

  // The session of a configuration on the feature base's new Ditto client.
  [[nodiscard]] Result<std::shared_ptr<Session>> InitSession(const edge::Configuration& config);
  void OnConnect(ditto::Client& client) override;
  void OnMessage(const ditto::Request& request) override;
  void OnIdle() override;
  void QueryHandlerWithSync(const std::shared_ptr<Session>& s, bool with_sync);
  void QueryTasksWithRetry(const std::shared_ptr<Session>& s);
  // The task series from a first task; returns the number of tasks handled.
  int RunSeries(const std::shared_ptr<Session>& s, std::optional<ddi::TaskInfo> task,
                std::string_view skip_text);
  // The two handlers; true when they sent the closing feedback (false: the stop ended them first).
  bool HandleRemovalTask(const Session& s, const ddi::TaskInfo& task);
  bool HandleInstallationTask(const Session& s, const ddi::TaskInfo& task);
  [[nodiscard]] Claim ClaimTask(int64_t id);
  [[nodiscard]] bool IsClosed(int64_t id);
  [[nodiscard]] std::shared_ptr<Session> current() const;

  const ScriptBasedSoftwareUpdatableConfig settings_;
  const std::shared_ptr<storage::Storage> store_;
  const std::shared_ptr<log::Logger> logger_;
  const AgentOptions options_;
  const std::shared_ptr<process::StopWaiting> let_go_ = std::make_shared<process::StopWaiting>();
  const System system_;  // options_.system, with let_go_ as its stop
  const int64_t query_retry_count_;
  const std::chrono::nanoseconds query_retry_interval_;

  mutable std::mutex session_mu_;
  std::shared_ptr<Session> session_;  // guarded by session_mu_

  std::mutex processing_mu_;            // processingTaskMutex
  std::set<int64_t> processing_tasks_;  // guarded by processing_mu_
  std::set<int64_t> closed_tasks_;      // guarded by processing_mu_
  std::deque<int64_t> closed_order_;    // closed_tasks_ oldest first; guarded by processing_mu_
};

}  // namespace zavo::software
