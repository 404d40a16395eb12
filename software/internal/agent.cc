/*
 * Pulls removal and installation tasks from a device-integration server, carries them out and
 * reports progress as feedback. Connect builds a Session for an edge configuration and starts the
 * first query; "apply" messages start later ones. Control then passes through
 * QueryHandlerWithSync, QueryTasksWithRetry and RunSeries to one of two handlers, which
 * application synchronisation also reaches through StartInstallationTask and StartRemovalTask. Two
 * locks guard the shared state: session_mu_ the current session, processing_mu_ the actions in
 * progress and closed. Work takes the session's shared_ptr once and keeps it, so Disconnect must
 * raise that session's stop signal to end its pauses.
 */
#include "software/internal/agent.h"

#include <fmt/format.h>
#include <memory>

#include "connector/config/cipher.h"
#include "platform/base/text.h"
#include "platform/ditto/namespaced_id.h"

namespace zavo::software {

using ddi::Execution;
using ddi::Finished;

// Built whole by InitSession and then shared by the tasks that work under it. A task's shared_ptr
// keeps it alive after Disconnect has taken it out of session_, so its members stay valid until
// the last such task lets go.
struct ScriptBasedSoftwareUpdatable::Session {
  std::shared_ptr<SoftwareUpdatable> su;
  std::shared_ptr<ddi::HttpServer> server;
  std::shared_ptr<AppSyncService> appsync;
  InstallContext install;
  storage::CancelSignal stop;  // raised when the session ends: pauses end, no new query starts
  // The task queries: one going on and one waiting at most; an "apply" that comes while one waits
  // already joins it.
  agent::MergedRuns queries;

  void Feedback(int64_t id, Execution e, Finished f, std::vector<std::string> details) const {
    if (server) server->TaskFeedback(id, e, f, std::move(details));
  }
};

namespace {
constexpr const char* kAgentHandlerId = "ScriptBasedSoftwareUpdatable";

// Without a logger for the Ditto client its lines go to a NullLogger, not to the agent's own log,
// so the messages that client drops do not show up there.
ditto::ClientOptions DittoOptions(const AgentOptions& options) {
  ditto::ClientOptions o;
  o.keep_alive = std::chrono::seconds(30);
  o.disconnect_timeout = std::chrono::milliseconds(250);
  o.logger = options.ditto_logger ? options.ditto_logger : std::make_shared<log::NullLogger>();
  return o;
}

// An absent flag counts as false, so a task becomes a removal only when the server says so
// outright.
bool IsRemovalTask(const ddi::TaskInfo& task, log::Logger& logger) {
  if (task.Data.removed.value_or(false)) {
    logger.Debugf("Task {} is a removal task (removed=true)", task.ActionId);
    return true;
  }
  logger.Debugf("Task {} is an installation task (removed=false or nil)", task.ActionId);
  return false;
}
}  // namespace

// The order of initialisation matters. The base comes first and reads options and logger before
// they are moved into members, and the header declares options_ and let_go_ ahead of system_,
// whose initialiser uses both. Retry settings below their minimum take defaults: a count of 0
// becomes 3 retries, an interval of 0 becomes 2 seconds.
ScriptBasedSoftwareUpdatable::ScriptBasedSoftwareUpdatable(const BasicConfig& config,
                                                           std::shared_ptr<storage::Storage> store,
                                                           std::shared_ptr<log::Logger> logger,
                                                           AgentOptions options)
    : Feature(config.su.FeatureID, kAgentHandlerId, logger, DittoOptions(options), "task failed"),
      settings_(config.su),
      store_(std::move(store)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      system_([this] {
        System system = options_.system;
        // Ties the commands of this system to the agent's own stop, which Disconnect(true) raises;
        // a stop given in the options is replaced.
        system.stop = let_go_;
        return system;
      }()),
      query_retry_count_(config.su.QueryRetryCount < 1 ? 3 : config.su.QueryRetryCount),
      query_retry_interval_(config.su.QueryRetryInterval < std::chrono::nanoseconds(1)
                                ? std::chrono::seconds(2)
                                : config.su.QueryRetryInterval) {}

// Shutdown has to run here, while this class's members and overrides still exist: tasks reach them
// through a captured this, and C++ destroys them before the base's.
ScriptBasedSoftwareUpdatable::~ScriptBasedSoftwareUpdatable() { Shutdown(); }

// Opens the store, creates the agent and joins it to its link. The agent has to be owned by a
// shared_ptr from the start, because InitSession calls weak_from_this; the private constructor
// rules out make_shared, hence the plain new.
Result<ScriptBasedSoftwareUpdatable::Running> ScriptBasedSoftwareUpdatable::Init(
    const BasicConfig& config, std::shared_ptr<log::Logger> logger, AgentOptions options) {
  logger->Infof("New Script-Based SoftwareUpdatable [Broker: {}, Type: {}]",
                RedactedUrl(config.su.Broker.Broker), config.su.ModuleType);
  auto store = storage::Storage::New(config.su.StorageLocation, logger);
  if (!store) return Fail(store.error());
  agent::link::LinkOptions lo;
  // Copied before options is moved into the agent below.
  lo.tls = options.tls;
  lo.settings_text = DescribeConfig(config);
  std::shared_ptr<ScriptBasedSoftwareUpdatable> agent(
      new ScriptBasedSoftwareUpdatable(config, *store, logger, std::move(options)));
  auto link =
      agent::link::EdgeLink::New(config.su.Broker, agent::link::kSoftwareLink, agent, logger, std::move(lo));
  // No link will ever call Disconnect(true) for this agent, so the store opened above is closed
  // here before the error goes back.
  if (!link) {
    (*store)->Close();
    return Fail(link.error());
  }
  return Running{std::move(agent), std::move(*link)};
}

// Returns a copy made under the lock, so the caller can use the session without holding
// session_mu_ while Disconnect replaces it. Null means no configuration is active, and callers
// then do nothing.
std::shared_ptr<ScriptBasedSoftwareUpdatable::Session> ScriptBasedSoftwareUpdatable::current() const {
  std::lock_guard lock(session_mu_);
  return session_;
}

// Puts together a session without touching session_: an early return leaves nothing half-built for
// others to see. It needs the feature base's new client, so Connect calls it from within
// StartClient.
Result<std::shared_ptr<ScriptBasedSoftwareUpdatable::Session>> ScriptBasedSoftwareUpdatable::InitSession(
    const edge::Configuration& config) {
  auto s = std::make_shared<Session>();
  auto [deps, loaded] = store_->LoadInstalledDeps();
  if (!loaded)
    return Fail(fmt::format("failed to load installed dependencies: {}", loaded.error().message()));

  SoftwareUpdatableConfig fc;
  fc.dittoClient = client();
  if (auto id = ditto::ParseNamespacedId(config.DeviceID); id) fc.thingID = *id;
  fc.featureID = settings_.FeatureID;
  fc.softwareType = settings_.ModuleType;
  auto su = SoftwareUpdatable::New(&fc, logger_);
  if (!su) return Fail(su.error());
  s->su = *su;
  (void)s->su->SetInstalledDependencies(deps);

  // Starts as received and is replaced only if decryption succeeds. A passphrase that cannot be
  // loaded is turned into a decryption error below, so both failures take the same path and
  // neither fails the session.
  std::string token = config.Token;
  auto passphrase =
      options_.passphrase ? Result<std::string>(*options_.passphrase) : connector::LoadCipherPassphrase();
  auto decrypted = passphrase ? connector::DecryptAES256CBC(config.Token, *passphrase)
                              : Result<std::string>(Fail(passphrase.error()));
  if (!decrypted) {
    logger_->Debugf("Token decryption failed, using original token: {}", decrypted.error().message());
    logger_->Warnf("The edge configuration's token does not decrypt, sending it as received: {}",
                   decrypted.error().message());
  } else {
    logger_->Debugf("Token decrypted successfully");
    token = *decrypted;
  }
  ddi::ServerOptions so;
  so.passphrase = passphrase ? std::optional<std::string>(*passphrase) : std::nullopt;
  s->server = ddi::NewServer(config.ServerAddress, config.Enterprise, config.ClientId, settings_.ModuleType,
                             token, so);

  // Installations work with the same server client, token and stop as the task loop, so a handler
  // needs only this context and the task.
  s->install.system = system_;
  s->install.store = store_;
  s->install.server = s->server;
  s->install.server_cert = settings_.ServerCert;
  s->install.token = token;
  // Marks which server the token belongs to. A download from another origin goes without it: in
  // the artifact test the separate file server receives no Token header.
  s->install.token_origin = config.ServerAddress;
  s->install.retry_count = settings_.DownloadRetryCount;
  s->install.retry_interval = settings_.DownloadRetryInterval;
  s->install.logger = logger_;

  // The synchronisation gets only a weak reference to the agent. The agent owns the session and
  // the session owns this service, so a shared_ptr back would form a cycle and keep all three
  // alive.
  s->appsync = std::make_shared<AppSyncService>(store_, s->server, weak_from_this(), system_, logger_);
  logger_->Infof("Application sync service initialized successfully");
  return s;
}

// Replaces the client and the session, then returns without waiting for the first query. An error
// from InitSession or from the client goes back to the link, and no query starts.
Status ScriptBasedSoftwareUpdatable::Connect(std::shared_ptr<mqtt::Connection> connection,
                                             edge::Snapshot config) {
  logger_->Infof("Connecting to ditto endpoint with configuration - {}",
                 agent::link::MaskedConfiguration(*config, agent::link::kSoftwareLink.keys));
  static constexpr StartTexts kTexts{"failed to create Ditto client", ""};
  std::shared_ptr<Session> session;
  // The session is in place before the client connects, so the connect handler finds it.
  auto started = StartClient(std::move(connection), config, kTexts, [&]() -> Status {
    auto s = InitSession(*config);
    if (!s) return Fail(s.error());
    session = *s;
    std::lock_guard lock(session_mu_);
    session_ = session;
    return kOk;
  });
  if (!started) return started;
  logger_->Infof("Service started, triggering initial backend query");
  // Runs as a task because retries and pauses may take long. It goes through the session's merged
  // queries, so an "apply" that arrives meanwhile waits for it and does not query beside it. This
  // is the one query that synchronises applications first.
  tasks().Start(
      [this, session] { session->queries.Run([this, session] { QueryHandlerWithSync(session, true); }); });
  return kOk;
}

void ScriptBasedSoftwareUpdatable::OnConnect(ditto::Client&) {
  const std::shared_ptr<Session> session = current();
  if (!session) return;
  logger_->Infof("Connected to MQTT broker: {}", RedactedUrl(settings_.Broker.Broker));
  logger_->Infof("Successfully subscribed to SoftwareUpdatable feature messages");
  if (session->su) (void)session->su->Activate();
}

// With closeStore false only the session and client end, ready for another Connect. With true the
// agent stops for good: commands are let go, the store closes and the tasks get kStopWait, 5
// seconds, to finish.
void ScriptBasedSoftwareUpdatable::Disconnect(bool closeStore) {
  if (closeStore) {
    // A package manager is never broken off in the middle of a transaction: it runs on alone.
    let_go_->Raise();
    store_->Close();
  }
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(session_mu_);
    // Moving it out leaves session_ null, so handlers that call current() from now on do nothing.
    // The rest of the teardown uses the local copy, without the lock held.
    s = std::move(session_);
  }
  if (s) {
    // Wakes tasks that pause between queries; they return from WaitFor at once instead of sitting
    // out the interval.
    s->stop.Raise();
    if (s->su) s->su->Deactivate();
    // With the session gone no message handled from here on does anything, so both lines may come
    // before the client's handlers are removed.
    logger_->Infof("ditto client unsubscribed");
    logger_->Infof("ditto client disconnected");
  }
  (void)StopClient();
  if (closeStore && !tasks().JoinAllFor(kStopWait))
    logger_->Warnf("{} task(s) still running after the stop, ending without them", tasks().size());
}

// Acts on messages that carry a request ID while a session exists. In the burst test 20 "apply"
// messages lead to two queries: the first message starts one, and the others share the one that
// follows.
void ScriptBasedSoftwareUpdatable::OnMessage(const ditto::Request& request) {
  if (request.request_id.empty()) return;
  const std::shared_ptr<Session> s = current();
  if (!s) return;
  logger_->Infof("Received MQTT message - RequestID: {}, Path: {}", Excerpt(request.request_id),
                 Excerpt(request.envelope.path));
  // The level is checked first so that the envelope is not turned into text when nobody will log
  // it.
  if (logger_->Enabled(log::Level::kDebug))
    logger_->Debugf("Message details: {}", Excerpt(request.envelope.String()));
  if (request.envelope.path == kApplyPath) {
    logger_->Infof("MQTT message received, triggering task query (without app sync)");
    // A query left waiting runs after the one going on, unless the session has ended meanwhile.
    s->queries.Run([this, s] {
      if (!s->stop.Raised()) QueryHandlerWithSync(s, false);
    });
  } else {
    logger_->Infof("There is no handler for a message - skipping processing");
  }
}

// Queries, installations and synchronisation all run on the tasks: once the last has ended, so has the
// agent's work with the server.
void ScriptBasedSoftwareUpdatable::OnIdle() { ddi::ReleaseBetweenPolls(); }

// Synchronisation comes first, and its failure is only logged: the server's tasks are still
// queried.
void ScriptBasedSoftwareUpdatable::QueryHandlerWithSync(const std::shared_ptr<Session>& s, bool with_sync) {
  logger_->Infof("Query handler started");
  if (!s->server) {
    logger_->Warnf("zavoHttpConnector not initialized");
    return;
  }
  if (with_sync) {
    if (s->appsync) {
      logger_->Infof("Performing application synchronization");
      if (auto r = s->appsync->SyncApplications(); !r)
        logger_->Errorf("Application synchronization failed: {}", r.error().message());
    } else {
      logger_->Warnf("Application sync service not initialized");
    }
  }
  QueryTasksWithRetry(s);
}

// Makes up to n + 1 queries, for example 4 with n = 3, until one brings a task. That task starts
// the second phase, which handles the series, looks for more and ends the method. A raised stop
// ends any pause and returns without a summary line.
void ScriptBasedSoftwareUpdatable::QueryTasksWithRetry(const std::shared_ptr<Session>& s) {
  const int64_t n = query_retry_count_;
  const auto t = query_retry_interval_;
  const std::string interval = FormatDuration(t);
  logger_->Infof("Starting task query with retry mechanism (max retries: {}, interval: {})", n, interval);
  bool all_failed = true;
  std::optional<Error> last_error;
  for (int64_t i = 0; i <= n; ++i) {
    if (i > 0) {
      logger_->Infof("Retry attempt {}/{} for task query", i, n);
      if (s->stop.WaitFor(t)) return;
    }
    auto answer = s->server->Query();
    if (!answer) {
      logger_->Warnf("Query attempt {} failed: {}", i + 1, answer.error().message());
      last_error = answer.error();
      continue;
    }
    all_failed = false;
    if (*answer) {
      logger_->Infof("Successfully received task from zavoHttpConnector on attempt {}: ActionId={}", i + 1,
                     (*answer)->ActionId);
      int total = RunSeries(s, *answer, "Task {} is already being processed by another goroutine, skipping");
      logger_->Infof("Processed {} tasks, checking for more tasks with {} additional retries...", total, n);
      // Here k counts queries in a row that brought nothing new, and a found task sets it back to
      // 1. With n = 3, the answers empty, empty, task, empty, empty, empty end the loop after the
      // sixth.
      for (int64_t k = 1; k <= n;) {
        logger_->Infof("Extra retry attempt {}/{}", k, n);
        if (s->stop.WaitFor(t)) return;
        auto more = s->server->Query();
        if (!more) {
          logger_->Debugf("Extra retry attempt {} failed: {}", k, more.error().message());
          ++k;
          continue;
        }
        // A closed action counts as an empty answer. If it went to RunSeries, k would return to 1
        // each time, and a server that keeps offering it would hold this loop forever.
        if (!*more || IsClosed((*more)->ActionId)) {
          if (*more) logger_->Warnf("Task {} was closed already, not running it again", (*more)->ActionId);
          ++k;
          continue;
        }
        logger_->Infof("Found task on extra retry: ActionId={}", (*more)->ActionId);
        total += RunSeries(s, *more, "Task {} is already being processed, skipping");
        k = 1;
      }
      logger_->Infof("All tasks processed, total: {}", total);
      return;
    }
    logger_->Warnf("No tasks available from zavoHttpConnector on attempt {}", i + 1);
    if (i < n) {
      logger_->Infof("Retrying in {} for HTTP service startup delay...", interval);
      if (s->stop.WaitFor(t)) return;
    } else {
      logger_->Warnf("No tasks available after all {} retry attempts", n + 1);
    }
  }
  // One answered query is enough to clear all_failed: three errors and one empty answer end with
  // the "no tasks" line, not with the error.
  if (all_failed && last_error) {
    logger_->Errorf("All {} query attempts failed. Last error: {}", n + 1, last_error->message());
  } else {
    logger_->Infof("All {} query attempts completed with no tasks available", n + 1);
  }
}

// Handles a task, then asks for the next at once, without a pause. A failed follow-up query reads
// as "no task" and ends the series, leaving retries to the caller. The count includes tasks that
// failed or were stopped.
int ScriptBasedSoftwareUpdatable::RunSeries(const std::shared_ptr<Session>& s,
                                            std::optional<ddi::TaskInfo> task, std::string_view skip_text) {
  int count = 0;
  // Busy answers in a row. With query_retry_count_ at 3, the first three each wait an interval and
  // ask again; the fourth ends the series.
  int64_t skips = 0;
  while (task && !s->stop.Raised()) {
    const int64_t id = task->ActionId;
    const Claim claim = ClaimTask(id);
    if (claim == Claim::kClosed) {
      // The server offers an action again whose closing feedback went out: it was lost, or is not
      // taken in yet.
      logger_->Warnf("Task {} was closed already, not running it again", id);
      break;
    }
    if (claim == Claim::kBusy) {
      // The format string is a parameter, so fmt cannot check it at compile time; callers must
      // pass one with a single placeholder for the ID.
      logger_->Warnf(fmt::runtime(skip_text), id);
      // Another task is on it: ask again after a pause, and not forever.
      if (++skips > query_retry_count_ || s->stop.WaitFor(query_retry_interval_)) break;
      auto again = s->server->Query();
      task = again ? *again : std::nullopt;
      continue;
    }
    skips = 0;
    // Sent only once the claim is taken, so an action that is busy or closed gets no second
    // opening.
    s->Feedback(id, Execution::kProceeding, Finished::kNone, {"Starting task processing"});
    bool closed = false;
    if (IsRemovalTask(*task, *logger_)) {
      logger_->Infof("Processing removal task: ActionId={}", id);
      closed = HandleRemovalTask(*s, *task);
      logger_->Infof("Task processing completed for removal: ActionId={}", id);
    } else {
      logger_->Infof("Processing installation task: ActionId={}", id);
      closed = HandleInstallationTask(*s, *task);
      logger_->Infof("Task processing completed for installation: ActionId={}", id);
    }
    // Comes before the next query: if the server offers this action again straight away, ClaimTask
    // must find it closed, not still in progress.
    MarkTaskAsCompleted(id, closed);
    ++count;
    auto next = s->server->Query();
    task = next ? *next : std::nullopt;
  }
  return count;
}

// Looks up and inserts under one lock, so of several callers with the same ID exactly one gets
// kTaken. Whoever gets it must release it through MarkTaskAsCompleted.
ScriptBasedSoftwareUpdatable::Claim ScriptBasedSoftwareUpdatable::ClaimTask(int64_t id) {
  std::lock_guard lock(processing_mu_);
  if (closed_tasks_.contains(id)) return Claim::kClosed;
  return processing_tasks_.insert(id).second ? Claim::kTaken : Claim::kBusy;
}

// Only looks and claims nothing, so the answer may be out of date once the lock is released;
// RunSeries decides again through ClaimTask.
bool ScriptBasedSoftwareUpdatable::IsClosed(int64_t id) {
  std::lock_guard lock(processing_mu_);
  return closed_tasks_.contains(id);
}

bool ScriptBasedSoftwareUpdatable::MarkTaskAsProcessing(int64_t id) { return ClaimTask(id) == Claim::kTaken; }

// With closed false the action merely becomes free and can be claimed again, as after a stop.
void ScriptBasedSoftwareUpdatable::MarkTaskAsCompleted(int64_t id, bool closed) {
  std::lock_guard lock(processing_mu_);
  processing_tasks_.erase(id);
  // Closed under the same lock that releases it: a query that raced the closing feedback and brings the
  // action back finds it closed, never free.
  if (closed && closed_tasks_.insert(id).second) {
    // Reached only for an ID new to closed_tasks_, so queue and set hold the same IDs, each once.
    // The 4097th closed action pushes out the oldest, which could then be carried out again if the
    // server still offered it.
    closed_order_.push_back(id);
    if (closed_order_.size() > kClosedKept) {
      closed_tasks_.erase(closed_order_.front());
      closed_order_.pop_front();
    }
  }
}

// Each way out sends exactly one closing feedback and returns true, except the stop, which returns
// false and leaves the action open on the server.
bool ScriptBasedSoftwareUpdatable::HandleRemovalTask(const Session& s, const ddi::TaskInfo& task) {
  const int64_t id = task.ActionId;
  logger_->Infof("Processing removal task: ActionId={}", id);
  s.Feedback(id, Execution::kProceeding, Finished::kNone, {"Starting package removal"});
  auto pm = GetPackageManager(system_, logger_);
  if (!pm) {
    s.Feedback(id, Execution::kClosed, Finished::kFailure, {"No suitable package manager found for removal"});
    return true;
  }
  // For a removal pkgName comes before name, and a value that could be read as an option or path
  // is passed over: pkgName "bar" with name "-rf" gives "bar". Empty means that neither could be
  // used.
  const std::string name = ExtractPackageName(task, *logger_);
  if (name.empty()) {
    s.Feedback(id, Execution::kClosed, Finished::kFailure, {"Unable to determine package name for removal"});
    return true;
  }
  logger_->Infof("Removing package: {}", name);
  s.Feedback(id, Execution::kProceeding, Finished::kNone, {fmt::format("Removing package: {}", name)});
  if (auto r = pm->RemovePackage(name); !r) {
    // The stop let go of the command, so its outcome is not known here and neither success nor
    // failure may be reported.
    if (IsStopped(r.error())) return false;
    logger_->Errorf("Failed to remove package {}: {}", name, r.error().message());
    s.Feedback(id, Execution::kClosed, Finished::kFailure,
               {fmt::format("Package removal failed: {}", r.error().message())});
    return true;
  }
  logger_->Infof("Successfully removed package: {}", name);
  s.Feedback(id, Execution::kClosed, Finished::kSuccess,
             {fmt::format("Package {} removed successfully", name)});
  return true;
}

// Follows the same closing rule as HandleRemovalTask. Both ways of installing return the package
// name or an error, so the feedback below is shared.
bool ScriptBasedSoftwareUpdatable::HandleInstallationTask(const Session& s, const ddi::TaskInfo& task) {
  const int64_t id = task.ActionId;
  logger_->Infof("Processing installation task: ActionId={}", id);
  // An empty artifact list is treated like a missing one: the package is then installed by name.
  const bool artifacts = task.Data.artifacts && !task.Data.artifacts->empty();
  auto result =
      artifacts ? DownloadAndInstallArtifacts(s.install, task) : InstallPackageByName(s.install, task);
  if (!result) {
    if (IsStopped(result.error())) return false;
    const std::string text =
        (artifacts ? "Artifact installation failed: " : "Package installation failed: ") +
        result.error().message();
    logger_->Errorf("{}", text);
    s.Feedback(id, Execution::kClosed, Finished::kFailure, {text});
    return true;
  }
  std::vector<std::string> details{artifacts ? "Artifact installation completed successfully"
                                             : "Package installation completed successfully"};
  // The name travels as a detail of its own, "pkg-name-foo" for foo; an empty name adds none.
  if (!result->empty()) details.push_back(fmt::format("pkg-name-{}", *result));
  s.Feedback(id, Execution::kClosed, Finished::kSuccess, std::move(details));
  return true;
}

void ScriptBasedSoftwareUpdatable::StartInstallationTask(ddi::TaskInfo task, std::string app) {
  // Synchronisation's installations join the actions in progress, so the task loop cannot run the same
  // action at the same time. The action is claimed here, not when the task starts: a task waiting for a
  // worker of a busy group would otherwise leave it to the task loop and then run it a second time.
  // The claim is released when the task ends, or is dropped without running.
  const int64_t id = task.ActionId;
  // False for an action in progress and for one already closed; either way the task below only
  // logs and leaves.
  const bool claimed = MarkTaskAsProcessing(id);
  // Shared between the task and the claim's deleter, because the result is known only after the
  // deleter has been set up. It stays false if the task is dropped or throws, which leaves the
  // action free to be claimed again.
  auto closed = std::make_shared<bool>(false);
  std::shared_ptr<void> claim;
  if (claimed)
    claim = std::shared_ptr<void>(nullptr, [this, id, closed](void*) { MarkTaskAsCompleted(id, *closed); });
  // The closure owns the claim, so destroying it without running it releases the action too: a
  // shared_ptr made with a deleter calls it even for a null pointer. It is mutable so that the
  // claim can be reset inside.
  tasks().Start([this, claimed, closed, claim = std::move(claim), task = std::move(task),
                 app = std::move(app)]() mutable {
    auto s = current();
    if (!s) return;
    logger_->Infof("Processing installation task via app sync: ActionId={}, App={}", task.ActionId, app);
    // Here claim is empty, so leaving releases nothing and the holder's entry stays in place.
    if (!claimed) {
      logger_->Warnf("Task {} is already being processed, skipping", task.ActionId);
      return;
    }
    try {
      *closed =
          task.Data.removed.value_or(false) ? HandleRemovalTask(*s, task) : HandleInstallationTask(*s, task);
    } catch (const std::exception& e) {
      logger_->Errorf("Panic in app sync task handler for {}: {}", app, e.what());
    }
    // Releases the action now, with the result stored in *closed, instead of when the task group
    // destroys the closure.
    claim.reset();
    logger_->Infof("App sync task processing completed for: ActionId={}, App={}", task.ActionId, app);
  });
}

// Takes no claim and drops the handler's result, so these removals neither wait for one another
// nor enter the closed actions. The tests rely on this to fill every worker with removals that
// share one default action ID.
void ScriptBasedSoftwareUpdatable::StartRemovalTask(ddi::TaskInfo task, std::string app) {
  tasks().Start([this, task = std::move(task), app = std::move(app)] {
    auto s = current();
    if (!s) return;
    try {
      (void)HandleRemovalTask(*s, task);
    } catch (const std::exception& e) {
      logger_->Errorf("Panic in app sync task handler for {}: {}", app, e.what());
    }
  });
}

}  // namespace zavo::software
