#include "connector/app/main_loop.h"

#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "connector/app/link_status.h"

namespace zavo::connector {

namespace {

using namespace std::chrono_literals;

// Work in flight gets this long to finish when a link is disconnected.
constexpr auto kDisconnectQuiesce = 10s;

void LogErr(log::Logger& logger, std::string_view message, const Error& err) {
  logger.Log(log::Level::kError, message, {{"err", err.message()}});
}

// How the two links stand, for the service manager's STATUS= line ("local broker: linked; cloud:
// linked, terminal token held"). Thread-safe: the links' listeners report from their threads.
class Health {
 public:
  explicit Health(std::shared_ptr<process::ServiceNotifier> notifier) : notifier_(std::move(notifier)) {}
  void Local(std::string_view state) { Set(&local_, state); }
  void Cloud(std::string_view state) { Set(&cloud_, state); }

 private:
  void Set(std::string* part, std::string_view state) {
    if (!notifier_) return;
    std::lock_guard lock(mu_);
    *part = state;
    notifier_->Status("local broker: " + local_ + "; cloud: " + cloud_);
  }

  const std::shared_ptr<process::ServiceNotifier> notifier_;
  std::mutex mu_;
  std::string local_ = "connecting";                  // guarded by mu_
  std::string cloud_ = "waiting for the local link";  // guarded by mu_
};

// Reports a link's connects and losses.
class HealthListener final : public mqtt::ConnectionListener {
 public:
  HealthListener(std::function<void(bool)> on) : on_(std::move(on)) {}
  void Connected(bool connected, const std::optional<Error>&) override { on_(connected); }

 private:
  const std::function<void(bool)> on_;
};

// One run of the main loop: the links, the status publisher and the main router, with the parts they
// are built from. Everything runs on the caller's thread; the router handles its messages on its own
// workers, and the connections call their listeners on theirs.
class Run {
 public:
  Run(const CloudSettings& settings, std::shared_ptr<log::Logger> logger,
      const std::vector<std::shared_ptr<TelemetryHandler>>& telemetry_handlers,
      const std::vector<std::shared_ptr<CommandHandler>>& command_handlers, const MainLoopEnv& env)
      : settings_(settings),
        logger_(std::move(logger)),
        telemetry_handlers_(telemetry_handlers),
        command_handlers_(command_handlers),
        env_(env),
        // Every stop the connector gives itself goes through the same wait as a signal from outside.
        stop_([signals = env.signals] { signals->Inject(SIGTERM); }),
        health_(std::make_shared<Health>(env.notifier)) {}

  Status Main();

 private:
  // While the links connect, a signal ends the connect procedures ("context canceled"). The signal also
  // stays queued for the signal wait, so one that arrives just as a connect succeeds still stops the
  // connector.
  class ConnectStop {
   public:
    explicit ConnectStop(process::SignalHub& signals)
        : signals_(signals), id_(signals.Subscribe([this](int) { source_.request_stop(); })) {
      // A signal taken by the hub before the subscription is waiting in its queue.
      if (signals_.WaitFor(0ms)) source_.request_stop();
    }
    ~ConnectStop() { End(); }
    ConnectStop(const ConnectStop&) = delete;
    ConnectStop& operator=(const ConnectStop&) = delete;
    [[nodiscard]] std::stop_token token() const { return source_.get_token(); }
    void End() {
      if (id_ != 0) signals_.Unsubscribe(std::exchange(id_, 0));
    }

   private:
    process::SignalHub& signals_;
    std::stop_source source_;
    int id_;
  };

  Status StartRouter(std::stop_token connect_stop);
  Status AddRoutes();
  void RunRouter();
  void CleanUpRouter();
  void StopRouter();
  // Waits for the first stop; the terminal-token watchdog looks once, watchdog_delay after the start.
  void WaitForStop();
  // Closes the status publisher and disconnects the local link, last of all.
  void Finish();

  const CloudSettings& settings_;
  const std::shared_ptr<log::Logger> logger_;
  const std::vector<std::shared_ptr<TelemetryHandler>>& telemetry_handlers_;
  const std::vector<std::shared_ptr<CommandHandler>>& command_handlers_;
  const MainLoopEnv& env_;
  const std::function<void()> stop_;
  const std::shared_ptr<Health> health_;

  ConnectionPtr local_;
  ConnectionPtr cloud_;
  std::shared_ptr<StatusPublisher> status_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<StatusListener> local_listener_;
  std::shared_ptr<StatusListener> cloud_listener_;
  bool router_cleaned_up_ = false;
};

Status Run::Main() {
  ConnectStop connect_stop(*env_.signals);
  if (env_.notifier) env_.notifier->Ready();
  health_->Local("connecting");

  auto local = env_.create_local(settings_, logger_);
  if (!local) {
    LogErr(*logger_, "Cannot create local MQTT connection client", local.error());
    return WrapErr(local, "cannot create local MQTT connection client");
  }
  local_ = *local;
  logger_->Infof("Local MQTT client created.");

  if (auto st = env_.connect_local(*local_, connect_stop.token(), *logger_); !st) {
    LogErr(*logger_, "Cannot connect to local MQTT broker", st.error());
    return WrapErr(st, "cannot connect to local MQTT broker");
  }
  logger_->Infof("Connected to local MQTT broker.");
  health_->Local("linked");
  local_->AddListener(std::make_shared<HealthListener>(
      [health = health_](bool up) { health->Local(up ? "linked" : "link lost, reconnecting"); }));

  status_ = std::make_shared<StatusPublisher>(std::make_shared<Publisher>(local_, 1), logger_);
  logger_->Infof("Status publisher created on local MQTT client.");

  auto started = StartRouter(connect_stop.token());
  connect_stop.End();
  if (!started) {
    LogErr(*logger_, "Failed to create message bus router", started.error());
    Finish();
    return WrapErr(started, "failed to create message bus router");
  }
  logger_->Infof("Message bus router started.");

  WaitForStop();
  StopRouter();
  logger_->Infof("Application shutting down gracefully.");
  Finish();
  return kOk;
}

// Connects the cloud link and starts the main router.
Status Run::StartRouter(std::stop_token connect_stop) {
  auto cloud = env_.create_cloud(settings_, logger_);
  if (!cloud) return WrapErr(cloud, "cannot create mosquitto connection");
  cloud_ = *cloud;

  health_->Cloud("connecting");
  auto report = [status = status_, health = health_](const std::string& cause) {
    status->Publish(cause);
    health->Cloud("connecting (" + cause + ")");
  };
  if (auto st = env_.connect_cloud(*cloud_, connect_stop, report, *logger_); !st) {
    LogErr(*logger_, "Cannot connect to remote MQTT broker", st.error());
    health_->Cloud("not connected");
    return WrapErr(st, "cannot connect to remote MQTT broker");
  }
  health_->Cloud("linked, no terminal token yet");
  cloud_->AddListener(std::make_shared<HealthListener>([health = health_](bool up) {
    if (!up) health->Cloud("link lost, stopping");
  }));

  logger_->Infof("Starting messages router...");
  router_ = std::make_shared<Router>(logger_, env_.router_close_timeout);
  logger_->Infof("Messages router created.");

  cloud_->AddListener(std::make_shared<CustomConnectionHandler>(status_, logger_, stop_));
  for (const auto& handler : command_handlers_) handler->SetInfo(local_, cloud_, logger_);

  if (auto st = AddRoutes(); !st) {
    cloud_->Disconnect(kDisconnectQuiesce);
    return WrapErr(st, "failed to create router");
  }
  RunRouter();
  return kOk;
}

Status Run::AddRoutes() {
  auto local_pub = std::make_shared<Publisher>(local_, 1);
  auto local_sub = std::make_shared<Subscriber>(local_, 1, logger_, /*take_retained=*/false);
  auto cloud_pub = std::make_shared<Publisher>(cloud_, 1);
  auto cloud_sub = std::make_shared<Subscriber>(cloud_, 0, logger_);
  if (env_.telemetry_bus)
    ZAVO_RETURN_IF_ERROR(env_.telemetry_bus(*router_, cloud_pub, local_sub, settings_, telemetry_handlers_));
  logger_->Debugf("Telemetry bus configured.");
  if (env_.command_bus)
    ZAVO_RETURN_IF_ERROR(env_.command_bus(*router_, local_pub, cloud_sub, settings_, command_handlers_));
  logger_->Debugf("Command bus configured.");
  auto answer = std::make_shared<EdgeConfigAnswer>(settings_, env_.token, env_.encrypt, logger_, stop_);
  // The connector asks itself once a terminal token has come: the answer's route sees the token first.
  return router_->AddRoute("request", std::string(edge::kRequestTopic), local_sub,
                           std::string(edge::kResponseTopic), local_pub,
                           [answer, health = health_, token = env_.token](const RouterMessage& m) {
                             auto out = answer->Handle(m);
                             if (token && token()) health->Cloud("linked, terminal token held");
                             return out;
                           });
}

// Subscribes the routes; once they take messages the status listeners report every later reconnect of
// either link (the first connects are behind us, so they are not reported). A router whose
// subscriptions fail never runs: it is cleaned up at once, which disconnects the cloud link and so
// stops the connector.
void Run::RunRouter() {
  logger_->Infof("Running messages router...");
  if (auto st = router_->Start(); !st) {
    LogErr(*logger_, "Messages router run failed", st.error());
    logger_->Infof("Messages router stopped");
    CleanUpRouter();
    return;
  }
  logger_->Debugf("Router running state detected.");
  local_listener_ = std::make_shared<StatusListener>(status_);
  local_->AddListener(local_listener_);
  logger_->Debugf("Added status listener to local client");
  cloud_listener_ = std::make_shared<StatusListener>(status_);
  cloud_->AddListener(cloud_listener_);
  logger_->Debugf("Added status listener to cloud MQTT client");
}

// After the router has stopped: listeners removed, cloud link disconnected, CONNECTION_CLOSED published.
void Run::CleanUpRouter() {
  if (std::exchange(router_cleaned_up_, true)) return;
  logger_->Infof("Router shutdown context done. Starting cleanup...");
  if (cloud_listener_) {
    logger_->Debugf("Removing cloud client connection listener");
    cloud_->RemoveListener(cloud_listener_);
  }
  if (local_listener_) {
    logger_->Debugf("Removing local client connection listener");
    local_->RemoveListener(local_listener_);
  }
  logger_->Debugf("Deferred StatusConnectionClosed sent.");
  logger_->Infof("Disconnecting cloud MQTT client");
  cloud_->Disconnect(kDisconnectQuiesce);
  logger_->Infof("Cloud MQTT client disconnected.");
  status_->Publish(kConnectionClosed);
  logger_->Debugf("Router cleanup done.");
}

// The command handlers first (they stop the terminal-group routers), then the main router, which waits
// for the messages in progress; then the cleanup.
void Run::StopRouter() {
  for (const auto& handler : command_handlers_) handler->Close();
  const bool was_running = !router_->IsClosed();
  router_->Close();
  if (was_running) logger_->Infof("Messages router stopped");
  CleanUpRouter();
}

void Run::WaitForStop() {
  logger_->Infof("Waiting for termination signal...");
  logger_->Infof("Timer started, waiting...");
  if (env_.signals->WaitFor(env_.watchdog_delay)) {
    logger_->Infof("Termination signal received. Shutting down...");
    return;
  }
  logger_->Infof("Timer fired!");
  if (env_.token && env_.token()) {
    logger_->Infof("Terminal token available, not sending SIGTERM.");
    (void)env_.signals->Wait();
  } else {
    // As if SIGTERM had arrived from outside.
    logger_->Errorf("No terminal token available, sending SIGTERM.");
  }
  logger_->Infof("Termination signal received. Shutting down...");
}

void Run::Finish() {
  status_->Close();
  logger_->Infof("Disconnecting local MQTT client...");
  local_->Disconnect(kDisconnectQuiesce);
  logger_->Infof("Local MQTT client disconnected.");
}

}  // namespace

Status MainLoop(const CloudSettings& settings, std::shared_ptr<log::Logger> logger,
                const std::vector<std::shared_ptr<TelemetryHandler>>& telemetry_handlers,
                const std::vector<std::shared_ptr<CommandHandler>>& command_handlers,
                const MainLoopEnv& env) {
  Run run(settings, std::move(logger), telemetry_handlers, command_handlers, env);
  return run.Main();
}

}  // namespace zavo::connector
