// Zavo: the feature object of zavo-config, the Ditto feature "config" of the device's twin.
//
// It never publishes or replies: a Ditto message whose path starts with "/features/config" makes it
// poll the device-integration server's modules "env", "customenv" and "configfile" (module key "file")
// for tasks. Each task becomes an edit or a delete carried out by the Monitor, answered with feedback.
// At the first connect the Monitor is created (re-applying the store), then every module is drained
// and the stored configurations are resynchronised with the server's component lists.
//
// Thread-safety: fields_mu_ guards the edge values, the Ditto client and the module map (replaced
// whole by Update; a running poll keeps the map it began with). mutex_ is the feature mutex: it
// serialises edit, delete and the creation of the Monitor, and is taken before the Monitor's lock.
// Every message is handled on a task of its own; the destructor waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/client/edge_manager.h"
#include "agent/config/config.h"
#include "agent/tasks.h"
#include "configagent/internal/zavo/monitor.h"
#include "platform/ditto/client.h"
#include "platform/log/logger.h"

namespace zavo::configagent {

inline constexpr std::string_view kFeatureId = "config";

struct ZavoOptions {
  ApplierOptions appliers;     // paths below a root, runner, search path
  ddi::ServerOptions servers;  // HTTP client, pass phrase, time-outs
  ditto::ClientOptions ditto;  // connect_handler and logger are set by Zavo
  std::chrono::milliseconds requery_wait{std::chrono::seconds(5)};
  // Tasks one module may deliver in one poll; a server that offers the same action again right after
  // its feedback ends the module's poll at once.
  int max_tasks_per_module = 100;
  // Called when the store cannot be opened or read at the first connect (the program exits 1).
  std::function<void(const Error&)> fatal;
};

class Zavo final : public agent::EdgeConnector {
 public:
  Zavo(std::shared_ptr<const agent::Config> config, std::shared_ptr<log::Logger> logger, ZavoOptions options = {});
  ~Zavo() override;
  Zavo(const Zavo&) = delete;
  Zavo& operator=(const Zavo&) = delete;

  void Update(std::shared_ptr<mqtt::Connection> connection,
              std::shared_ptr<const agent::EdgeConfiguration> snapshot) override;
  void Close() override;

  // Polls every module until it has no more tasks; true when no module delivered one.
  bool Query();
  void Process(const ddi::TaskInfo& task, const std::string& module, const ModuleServers& servers);
  void Components();

  // Ends waits early and joins the message tasks (also done by the destructor).
  void Shutdown();
  [[nodiscard]] std::shared_ptr<Monitor> monitor() const;

 private:
  void ConnectHandler(ditto::Client& client);
  void MessageHandler(const ditto::Request& request);
  Status edit(const ZavoConfig& c);
  Status remove(const ZavoConfig& c);
  [[nodiscard]] ModuleServers Servers() const;
  void Wait(std::chrono::milliseconds d);

  const std::shared_ptr<const agent::Config> config_;
  const std::shared_ptr<log::Logger> logger_;
  const ZavoOptions options_;
  const std::shared_ptr<Appliers> appliers_;

  mutable std::mutex fields_mu_;
  std::shared_ptr<ditto::Client> client_;  // guarded by fields_mu_
  std::string deviceID_;                   // guarded by fields_mu_
  std::string clientID_;
  std::string tenantID_;
  std::string Token_;
  std::string ServerAddress_;
  std::string Enterprise_;
  ModuleServers httpServer_;  // guarded by fields_mu_

  mutable std::mutex mutex_;          // the feature mutex
  std::shared_ptr<Monitor> monitor_;  // guarded by mutex_

  struct TaskGate {
    std::mutex mu;
    bool closed = false;  // guarded by mu
  };
  const std::shared_ptr<TaskGate> gate_ = std::make_shared<TaskGate>();
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_
  agent::TaskGroup tasks_;  // last: joined first on destruction
};

}  // namespace zavo::configagent
