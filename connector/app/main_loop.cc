#include "connector/app/main_loop.h"

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "connector/app/link_status.h"

namespace zavo::connector {

namespace {

using namespace std::chrono_literals;

// Work in flight gets this long to finish when a link is disconnected.
constexpr auto kDisconnectQuiesce = 10s;

void LogErr(log::Logger& logger, std::string_view message, const Error& err) {
  logger.Log(log::Level::kError, message, {{"err", err.message()}});
}

// A queue of one slot: the router task's "done" for stopRouter.
class OneSlot {
 public:
  void Put() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !full_; });
    full_ = true;
    cv_.notify_all();
  }
  void Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return full_; });
    full_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;  // guarded by mu_
};

// A flag that threads can wait on.
class Latch {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }
  // True when set within the time.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// The main router with what it needs while it runs. The threads are joined by Stop.
struct RunningRouter {
  std::shared_ptr<Router> router;
  ConnectionPtr local;
  ConnectionPtr cloud;
  std::shared_ptr<StatusPublisher> status;
  std::shared_ptr<EdgeConfigAnswer> answer;
  std::shared_ptr<log::Logger> logger;
  OneSlot done;
  Latch run_ended;
  std::thread router_thread;
  std::thread cleanup_thread;
};

// Runs on its own thread: waits for the router to run, adds the status listeners, and once the router
// has stopped removes them, disconnects the cloud link, publishes CONNECTION_CLOSED and signals done.
void Cleanup(RunningRouter& rr) {
  log::Logger& logger = *rr.logger;
  std::shared_ptr<StatusListener> local_listener;
  std::shared_ptr<StatusListener> cloud_listener;
  // A router whose Run failed never runs: go straight to the cleanup rather than waiting for ever, so
  // the stop sequence cannot hang.
  bool running = false;
  while (!rr.run_ended.IsSet()) {
    if (rr.router->WaitRunning(100ms)) {
      running = true;
      break;
    }
  }
  if (running) {
    logger.Debugf("Router running state detected.");
    local_listener = std::make_shared<StatusListener>(rr.status);
    rr.local->AddListener(local_listener);
    logger.Debugf("Added status listener to local client");
    cloud_listener = std::make_shared<StatusListener>(rr.status);
    rr.cloud->AddListener(cloud_listener);
    logger.Debugf("Added status listener to cloud MQTT client");
  }
  rr.run_ended.Wait();
  logger.Infof("Router shutdown context done. Starting cleanup...");
  if (cloud_listener) {
    logger.Debugf("Removing cloud client connection listener");
    rr.cloud->RemoveListener(cloud_listener);
  }
  if (local_listener) {
    logger.Debugf("Removing local client connection listener");
    rr.local->RemoveListener(local_listener);
  }
  logger.Debugf("Deferred StatusConnectionClosed sent.");
  logger.Infof("Disconnecting cloud MQTT client");
  rr.cloud->Disconnect(kDisconnectQuiesce);
  logger.Infof("Cloud MQTT client disconnected.");
  rr.status->Publish(kConnectionClosed);
  rr.done.Put();
  logger.Debugf("Router task signalled done.");
}

void RouterTask(RunningRouter& rr) {
  log::Logger& logger = *rr.logger;
  logger.Infof("Running messages router...");
  try {
    if (auto st = rr.router->Run(); !st) LogErr(logger, "Messages router run failed", st.error());
  } catch (const std::exception& e) {
    logger.Errorf("Messages router run failed: {}", e.what());
  }
  logger.Infof("Messages router stopped");
  rr.run_ended.Set();
}

// Connects the cloud link and starts the main router; returns once the router task runs.
Result<std::unique_ptr<RunningRouter>> StartRouter(
    ConnectionPtr local, const CloudSettings& settings, std::shared_ptr<StatusPublisher> status,
    const std::vector<std::shared_ptr<TelemetryHandler>>& telemetry_handlers,
    const std::vector<std::shared_ptr<CommandHandler>>& command_handlers, std::shared_ptr<log::Logger> logger,
    const MainLoopEnv& env, std::stop_token stop_requested, const std::function<void()>& stop) {
  auto cloud = env.create_cloud(settings, logger);
  if (!cloud) return WrapErr(cloud, "cannot create mosquitto connection");

  auto report = [status](const std::string& cause) { status->Publish(cause); };
  if (auto st = env.connect_cloud(**cloud, stop_requested, report, *logger); !st) {
    LogErr(*logger, "Cannot connect to remote MQTT broker", st.error());
    return WrapErr(st, "cannot connect to remote MQTT broker");
  }

  auto rr = std::make_unique<RunningRouter>();
  rr->local = local;
  rr->cloud = *cloud;
  rr->status = status;
  rr->logger = logger;

  logger->Infof("Starting messages router...");
  rr->router = std::make_shared<Router>(logger, env.router_close_timeout);
  logger->Infof("Messages router created.");

  auto local_pub = std::make_shared<Publisher>(local, 1);
  auto local_sub = std::make_shared<Subscriber>(local, 1, logger);
  auto cloud_pub = std::make_shared<Publisher>(rr->cloud, 1);
  auto cloud_sub = std::make_shared<Subscriber>(rr->cloud, 0, logger);

  rr->cloud->AddListener(std::make_shared<CustomConnectionHandler>(status, logger, stop));

  for (const auto& handler : command_handlers) handler->SetInfo(local, rr->cloud, logger);

  Status buses = kOk;
  if (env.telemetry_bus) buses = env.telemetry_bus(*rr->router, cloud_pub, local_sub, settings, telemetry_handlers);
  if (buses) logger->Debugf("Telemetry bus configured.");
  if (buses && env.command_bus) buses = env.command_bus(*rr->router, local_pub, cloud_sub, settings, command_handlers);
  if (buses) logger->Debugf("Command bus configured.");

  rr->answer = std::make_shared<EdgeConfigAnswer>(settings, env.token, env.encrypt, logger, stop);
  Status added = buses;
  if (added) added = rr->router->AddRoute("request", std::string(edge::kRequestTopic), local_sub, std::string(edge::kResponseTopic), local_pub,
                                    [answer = rr->answer](const RouterMessage& m) { return answer->Handle(m); });
  if (!added) {
    rr->cloud->Disconnect(kDisconnectQuiesce);
    return WrapErr(added, "failed to create router");
  }

  RunningRouter* raw = rr.get();
  rr->cleanup_thread = std::thread([raw] {
    try {
      Cleanup(*raw);
    } catch (const std::exception& e) {
      raw->logger->Errorf("router cleanup failed: {}", e.what());
      raw->done.Put();
    }
  });
  rr->router_thread = std::thread([raw] { RouterTask(*raw); });
  return rr;
}

void StopRouter(RunningRouter& rr, const std::vector<std::shared_ptr<CommandHandler>>& command_handlers) {
  for (const auto& handler : command_handlers) handler->Close();
  rr.router->Close();
  rr.done.Take();
  if (rr.router_thread.joinable()) rr.router_thread.join();
  if (rr.cleanup_thread.joinable()) rr.cleanup_thread.join();
}

}  // namespace

Status MainLoop(const CloudSettings& settings, std::shared_ptr<log::Logger> logger,
                const std::vector<std::shared_ptr<TelemetryHandler>>& telemetry_handlers,
                const std::vector<std::shared_ptr<CommandHandler>>& command_handlers, const MainLoopEnv& env) {
  process::SignalHub* signals = env.signals;
  // Every stop the connector gives itself goes through the same wait as a signal from outside.
  std::function<void()> stop = [signals] { signals->Inject(SIGTERM); };
  // While the links connect, a signal ends the connect procedures ("context canceled"). The signal also
  // stays queued for the signal wait below, so one that arrives just as a connect succeeds still stops
  // the connector.
  std::stop_source connect_stop;
  int connect_subscription = signals->Subscribe([&connect_stop](int) { connect_stop.request_stop(); });
  struct Unsubscribe {
    process::SignalHub* hub;
    int id;
    ~Unsubscribe() {
      if (id != 0) hub->Unsubscribe(id);
    }
    void Now() {
      if (id != 0) hub->Unsubscribe(id);
      id = 0;
    }
  } unsubscribe{signals, connect_subscription};
  // A signal taken by the hub before the subscription above is waiting in its queue.
  if (signals->WaitFor(std::chrono::milliseconds(0))) connect_stop.request_stop();

  auto local = env.create_local(settings, logger);
  if (!local) {
    LogErr(*logger, "Cannot create local MQTT connection client", local.error());
    return WrapErr(local, "cannot create local MQTT connection client");
  }
  logger->Infof("Local MQTT client created.");

  if (auto st = env.connect_local(**local, connect_stop.get_token(), *logger); !st) {
    LogErr(*logger, "Cannot connect to local MQTT broker", st.error());
    return WrapErr(st, "cannot connect to local MQTT broker");
  }
  logger->Infof("Connected to local MQTT broker.");

  auto status = std::make_shared<StatusPublisher>(std::make_shared<Publisher>(*local, 1), logger);
  logger->Infof("Status publisher created on local MQTT client.");
  // Leaving from here on: status publisher closed, then the local link disconnected last.
  auto finish = [&] {
    status->Close();
    logger->Infof("Disconnecting local MQTT client...");
    (*local)->Disconnect(kDisconnectQuiesce);
    logger->Infof("Local MQTT client disconnected.");
  };

  auto rr = StartRouter(*local, settings, status, telemetry_handlers, command_handlers, logger, env,
                        connect_stop.get_token(), stop);
  unsubscribe.Now();
  if (!rr) {
    LogErr(*logger, "Failed to create message bus router", rr.error());
    finish();
    return WrapErr(rr, "failed to create message bus router");
  }
  logger->Infof("Message bus router started.");
  logger->Infof("Waiting for termination signal...");

  // The watchdog looks once: a token that arrives later keeps the connector running, and one that
  // arrived in time is not looked at again.
  Latch stopping;
  std::thread watchdog([&] {
    try {
      logger->Infof("Timer started, waiting...");
      if (stopping.WaitFor(env.watchdog_delay)) return;
      logger->Infof("Timer fired!");
      if (env.token && env.token()) {
        logger->Infof("Terminal token available, not sending SIGTERM.");
        return;
      }
      logger->Errorf("No terminal token available, sending SIGTERM.");
      stop();
    } catch (const std::exception& e) {
      logger->Errorf("watchdog failed: {}", e.what());
    }
  });

  (void)signals->Wait();
  logger->Infof("Termination signal received. Shutting down...");
  stopping.Set();
  watchdog.join();

  StopRouter(**rr, command_handlers);
  logger->Infof("Application shutting down gracefully.");
  finish();
  return kOk;
}

}  // namespace zavo::connector
