// Zavo: the feature object of zavo-transaction, the Ditto feature "transaction" of the device's twin.
//
// On the agent feature base (agent/feature.h): every edge configuration builds and connects a Ditto
// client; its connect handler arms a new Transaction with free operation locks. Every command envelope
// whose path begins with "/features/transaction" is handled on a task of its own: the value's
// "json_str" (a text, or any other JSON value taken as its JSON text) is the parameter text of the
// remote operations. Nothing is ever answered; diagnosis and integrity results go out as live outbox
// messages on "e".
//
// Thread-safety: mutex_ guards the Transaction; the connect handler replaces it, message tasks copy it
// under the lock and run the operation without it. The destructor ends the hold times early and waits
// for the running tasks, ending a diagnosis or integrity tool that is still running.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/feature.h"
#include "platform/ditto/client.h"
#include "platform/log/logger.h"
#include "platform/process/command.h"
#include "transaction/internal/zavo/transaction.h"

namespace zavo::transaction {

inline constexpr std::string_view kFeatureId = "transaction";
inline constexpr std::string_view kParamsKey = "json_str";

struct ZavoOptions {
  // Runs the operations' programs; the real runner when unset.
  std::shared_ptr<process::CommandRunner> runner;
  std::chrono::milliseconds hold_time{std::chrono::seconds(5)};
  // How long a diagnosis or integrity check may take to end after SIGTERM once the feature shuts down.
  std::chrono::milliseconds tool_end_grace{std::chrono::seconds(5)};
  // The Ditto client's settings (time-outs); connect_handler and logger are set by the feature base.
  ditto::ClientOptions ditto;
};

class Zavo final : public agent::Feature, public ResultSender {
 public:
  // NewZavo: holds nothing but its options until the first Update.
  Zavo(std::shared_ptr<log::Logger> logger, ZavoOptions options = {});
  ~Zavo() override;

  // Sends value as the live outbox message of the subject, addressed to the device ID's thing.
  void SendMessage(const ditto::Json& value, std::string_view subject) override;

  // Ends the hold times early, ends the diagnosis and integrity tools still running (SIGTERM to their
  // process group, SIGKILL tool_end_grace later) and waits for every running message task. Called by
  // the destructor. Idempotent.
  void Shutdown();

 private:
  void OnConnect(ditto::Client& client) override;
  void OnMessage(const ditto::Request& request) override;

  const std::shared_ptr<process::CommandRunner> runner_;
  const std::chrono::milliseconds hold_time_;
  const std::chrono::milliseconds tool_end_grace_;
  const std::shared_ptr<process::StopWaiting> end_tools_ = std::make_shared<process::StopWaiting>();

  std::mutex mutex_;
  std::shared_ptr<Transaction> transaction_;  // guarded by mutex_
};

}  // namespace zavo::transaction
