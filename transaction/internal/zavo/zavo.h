// Zavo: the feature object of zavo-transaction, the Ditto feature "transaction" of the device's twin.
//
// The agent runtime hands it every new edge configuration (EdgeConnector). On Update it builds a Ditto
// client on the runtime's connection and connects it; the client's connect handler then arms a new
// Transaction with free operation locks. Every command envelope whose path begins with
// "/features/transaction" is handled on a task of its own: the value's "json_str" (a text, or any
// other JSON value taken as its JSON text) is the parameter text of the remote operations. Nothing is
// ever answered; diagnosis and integrity results go out as live outbox messages on "e".
//
// Thread-safety: mutex_ guards the Ditto client, the device ID and the Transaction; Update, Close and
// the connect handler change them under it, message tasks and SendMessage read them under it and
// release it before running an operation or publishing. The destructor waits for the running tasks.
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
#include "platform/ditto/client.h"
#include "platform/log/logger.h"
#include "platform/process/command.h"
#include "transaction/internal/zavo/transaction.h"

namespace zavo::transaction {

inline constexpr std::string_view kFeatureId = "transaction";
inline constexpr std::string_view kFeaturePath = "/features/transaction";
inline constexpr std::string_view kParamsKey = "json_str";

struct ZavoOptions {
  // Runs the operations' programs; the real runner when unset.
  std::shared_ptr<process::CommandRunner> runner;
  std::chrono::milliseconds hold_time{std::chrono::seconds(5)};
  // The Ditto client's settings (time-outs); connect_handler and logger are set by Zavo.
  ditto::ClientOptions ditto;
};

class Zavo final : public agent::EdgeConnector, public ResultSender {
 public:
  // NewZavo: holds the settings record and nothing else until the first Update.
  Zavo(std::shared_ptr<const agent::Config> config, std::shared_ptr<log::Logger> logger,
       ZavoOptions options = {});
  ~Zavo() override;
  Zavo(const Zavo&) = delete;
  Zavo& operator=(const Zavo&) = delete;

  void Update(std::shared_ptr<mqtt::Connection> connection, const agent::EdgeConfiguration& config) override;
  void Close() override;

  // Sends value as the live outbox message of the subject, addressed to the device ID's thing.
  void SendMessage(const ditto::Json& value, std::string_view subject) override;

  // Ends the hold times early and waits for every running message task. Called by the destructor.
  void Shutdown();

 private:
  void ConnectHandler(ditto::Client& client);
  void MessageHandler(const ditto::Request& request);
  void HoldFor(std::chrono::milliseconds d);

  const std::shared_ptr<const agent::Config> config_;
  const std::shared_ptr<log::Logger> logger_;
  const ZavoOptions options_;

  std::mutex mutex_;
  std::shared_ptr<ditto::Client> client_;  // guarded by mutex_
  std::string deviceID_;                   // guarded by mutex_
  std::string clientID_;
  std::string tenantID_;
  std::string Token_;
  std::string ServerAddress_;
  std::string Enterprise_;
  std::shared_ptr<Transaction> transaction_;  // guarded by mutex_

  // Closed by Shutdown: from then on a message handed over by the Ditto client (whose delivery may
  // still be under way on the connection's thread) starts no task. Shared with that handler, so it
  // outlives this object.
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

}  // namespace zavo::transaction
