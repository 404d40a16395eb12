// The remote operations of zavo-transaction: reboot, shutdown, wipe (factory reset, then reboot),
// diagnosis and integrity check, run in that order for the operations one parameter text asks for.
//
// Programs run without a shell through a CommandRunner: `shutdown -r now`, `shutdown -h now`,
// `morva-ota-reset -F`, `sys-diagnostic -q`, `aide_report -q`; exit status 0 is success. The standard
// output of the diagnosis and the integrity check, cut to 524,288 bytes, goes back to the cloud as a
// live outbox message (subjects "diagnosis" and "integrity") through the ResultSender.
//
// Thread-safety: Execute runs on many tasks at once. Under one Transaction at most one diagnosis and
// one integrity check run at a time; a request finding its lock taken is refused at once. A lock is
// held through the program's run, the sending of the result and the hold time after it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/ditto/json.h"
#include "platform/log/logger.h"
#include "platform/process/command.h"
#include "transaction/internal/zavo/nonblocking_lock.h"
#include "transaction/internal/zavo/params.h"

namespace zavo::transaction {

inline constexpr size_t kMaxResultBytes = 524288;

// Where results go: the feature object (SendMessage of the live outbox message).
class ResultSender {
 public:
  virtual ~ResultSender() = default;
  virtual void SendMessage(const ditto::Json& value, std::string_view subject) = 0;
};

struct TransactionOptions {
  std::shared_ptr<process::CommandRunner> runner;
  // How long a diagnosis or integrity check keeps its lock after its result was sent.
  std::chrono::milliseconds hold_time{std::chrono::seconds(5)};
  // Waits the hold time; returns early when the process shuts down. A plain sleep when unset.
  std::function<void(std::chrono::milliseconds)> hold;
  // Raised when the process shuts down: a diagnosis or integrity check still running gets SIGTERM to
  // its process group, and SIGKILL tool_end_grace later, so a tool that hangs cannot hold up the stop.
  // The reboot, shutdown and wipe programs are never broken off.
  std::shared_ptr<const process::StopWaiting> end_tools = {};
  std::chrono::milliseconds tool_end_grace{std::chrono::seconds(5)};
};

class Transaction {
 public:
  // sender must outlive the Transaction's running operations.
  Transaction(ResultSender& sender, std::shared_ptr<log::Logger> logger, TransactionOptions options);

  // Creates the two locks, free.
  void Init();
  // Runs the operations the parameter text asks for. Errors: "parse params failed",
  // "check params failed". Failed programs, a missing req_id or a lock already taken are logged and
  // are no error.
  [[nodiscard]] Status Execute(std::string_view params);

 private:
  struct Run {
    std::string output;
    std::optional<Error> error;
  };
  // executeCommand: the program's standard output, or an empty text and the error.
  // A report tool (diagnosis, integrity check) is ended when the process shuts down.
  Run ExecuteCommand(const std::string& name, const std::vector<std::string>& args, bool report_tool = false);
  // The diagnosis or the integrity check. False when the call must end here.
  bool Report(const Params& params, NonBlockingLock& lock, const char* program, const char* subject,
              Run& last);

  ResultSender& sender_;
  const std::shared_ptr<log::Logger> logger_;
  const TransactionOptions options_;
  std::mutex mutex_;  // held while Init creates the locks
  std::unique_ptr<NonBlockingLock> diagnosis_lock_;
  std::unique_ptr<NonBlockingLock> integrity_lock_;
};

}  // namespace zavo::transaction
