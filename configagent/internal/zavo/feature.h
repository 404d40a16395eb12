// Zavo: the feature object of zavo-config, the Ditto feature "config" of the device's twin.
//
// It never publishes or replies: a Ditto message whose path starts with "/features/config" makes it
// poll the device-integration server's modules "env", "customenv" and "configfile" (module key "file")
// for tasks. Each task becomes an edit or a delete carried out by the Monitor, answered with feedback.
// At the first connect the Monitor is created (re-applying the store), then every module is drained
// and the stored configurations are resynchronised with the server's component lists.
//
// A trigger polls each module on a task of its own: the module is asked until it has no task left, and
// when it had none, asked once more after a pause. Polls are merged per module: while one goes on, the
// triggers that come meanwhile make one more poll of that module after it, not one each, so a flood of
// messages costs each module two polls, and a module whose poll is held up (a slow artifact) holds the
// others back no more than before.
//
// A poll asks each module again until it has no task left. An action offered again after its feedback
// in the same poll ends that module's poll: the server did not take the answer, and the next poll
// tries again.
//
// Close (a new configuration, or the program's stop) closes the module servers of the configuration
// in use: their requests under way stop within about a second and no new one starts, so neither waits
// for a slow or silent server. An artifact that receives nothing for a minute (the servers' idle limit)
// fails its task. A file task's artifact is fetched before the feature mutex is taken, so a slow or
// stalled transfer holds no other task back.
//
// A Ditto message of more than kMaxMessageValues values is dropped undecoded, with the Ditto client's
// line for a message that is no envelope ("Ditto message on '<topic>' dropped: json: more than 10000
// values"); it triggers nothing.
//
// The Ditto client's life cycle, the edge configuration and the message tasks are the feature base's
// (agent::Feature). Thread-safety: servers_mu_ guards the module map (replaced whole at each new
// configuration; a running poll keeps the map it began with). mutex_ is the feature mutex: it
// serialises edit, delete and the creation of the Monitor, and is taken before the Monitor's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/feature.h"
#include "agent/merged_runs.h"
#include "configagent/internal/zavo/monitor.h"
#include "platform/ditto/client.h"
#include "platform/log/logger.h"

namespace zavo::configagent {

inline constexpr std::string_view kFeatureId = "config";

// What one Ditto message may hold for the feature to decode it (ditto::ClientOptions::limits, set by the
// feature when the options leave it unset). Every command is the connector's envelope around a cloud
// payload: topic, two headers and path around one object of at most twelve members, whose only lists
// are the texts of a notification's action and extra; the feature reads nothing of it but its path and
// logs an excerpt, and every agent receives every command, for other features too. A message of more
// values is dropped as one that does not decode, before anything of it is built: a list of 500,000
// numbers (1 MB) would take 8.4 MB as a value, 1 MB of empty lists or texts 19 to 24 MB; 10,000 values
// take at most about 0.8 MB beside the bytes of their texts.
inline constexpr size_t kMaxMessageValues = 10000;

struct ZavoOptions {
  ApplierOptions appliers;     // paths below a root, runner, search path
  ddi::ServerOptions servers;  // HTTP client, pass phrase, time-outs
  // connect_handler and logger are set by the feature base; limits.max_values, when 0, to
  // kMaxMessageValues
  ditto::ClientOptions ditto;
  std::chrono::milliseconds requery_wait{std::chrono::seconds(5)};
  // Called when the store cannot be opened or read at the first connect; it logs the error and ends the
  // program (status 1). Unset, the error is logged at ERROR and the feature stays without a Monitor.
  std::function<void(const Error&)> fatal;
};

class Zavo final : public agent::Feature {
 public:
  explicit Zavo(std::shared_ptr<log::Logger> logger, ZavoOptions options = {});
  ~Zavo() override;

  // Polls every module until it has no more tasks; true when no module delivered one.
  bool Query();
  void Process(const ddi::TaskInfo& task, const std::string& module, const ModuleServers& servers);
  void Components();

  // Ends waits and HTTP exchanges early, then stops the feature: no task runs after it (also done by
  // the destructor).
  void Shutdown();
  [[nodiscard]] std::shared_ptr<Monitor> monitor() const;

 private:
  void OnUpdate() override;
  void OnConnect(ditto::Client& client) override;
  void OnMessage(const ditto::Request& request) override;
  void OnClose() override;
  void OnIdle() override;
  // A trigger's poll of one module: the module until it has no task, and when it had none, the pause
  // and the module once more.
  void PollModule(const std::string& key);
  Status edit(const ZavoConfig& c);
  Status remove(const ZavoConfig& c);
  // The module servers of one configuration and the switch that closes them.
  struct Modules {
    ModuleServers servers;
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  };
  [[nodiscard]] Modules Servers() const;
  // Asks one module until it has no task left, processing each; true when it delivered one.
  bool QueryModule(const std::string& key, const ddi::HttpServer& server, const Modules& modules);
  // True once the feature stops or the configuration of these servers is closed.
  [[nodiscard]] bool Ended(const Modules& modules) const;

  const ZavoOptions options_;
  const std::shared_ptr<Appliers> appliers_;

  mutable std::mutex servers_mu_;
  Modules httpServer_;  // guarded by servers_mu_

  // The polls of each module key; the keys are set at construction.
  std::map<std::string, agent::MergedRuns> module_polls_;

  mutable std::mutex mutex_;          // the feature mutex
  std::shared_ptr<Monitor> monitor_;  // guarded by mutex_
};

}  // namespace zavo::configagent
