/*
 * Turns one parameter text into program runs. Execute parses and checks the text first, then goes
 * through the operations in a fixed order, running their programs with ExecuteCommand. The
 * diagnosis and the integrity check pass through Report, which guards them with separate locks and
 * hands the output to the ResultSender. Init has to come before Execute, which otherwise returns
 * an error once the parameters have passed. A failing program shows in the log and in its Run, not
 * in the returned Status.
 */
#include "transaction/internal/zavo/transaction.h"

#include <fmt/format.h>

#include <thread>

#include "platform/base/text.h"
#include "platform/log/line_logger.h"

namespace zavo::transaction {
namespace {

// "%v" of an argument list: in square brackets, separated by blanks.
std::string ArgList(const std::vector<std::string>& args) {
  // {"-r", "now"} becomes "[-r now]". Nothing is quoted, so the text suits a log line but cannot
  // be split back into arguments.
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

}  // namespace

Transaction::Transaction(ResultSender& sender, std::shared_ptr<log::Logger> logger,
                         TransactionOptions options)
    : sender_(sender), logger_(std::move(logger)), options_(std::move(options)) {}

// Call it before the first Execute and not during one: Execute keeps plain pointers to these locks
// after letting go of mutex_, and replacing the locks would leave those dangling.
void Transaction::Init() {
  std::lock_guard lock(mutex_);
  logger_->Infof("init transaction");
  diagnosis_lock_ = std::make_unique<NonBlockingLock>();
  integrity_lock_ = std::make_unique<NonBlockingLock>();
}

Transaction::Run Transaction::ExecuteCommand(const std::string& name, const std::vector<std::string>& args,
                                             bool report_tool) {
  logger_->Infof("Running command: {}, args: {}", name, ArgList(args));
  process::Command command;
  command.argv.push_back(name);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  if (report_tool) {
    command.end_when = options_.end_tools;
    command.end_grace = options_.tool_end_grace;
  }
  auto result = options_.runner->Run(command);
  std::optional<Error> error;
  std::string err_text;
  // Two kinds of failure meet here: the runner gave no result, so there is no standard error to
  // log, or the program ended badly and ExitText names how, such as "exit status 1".
  if (!result) {
    error = result.error();
  } else if (!result->ok()) {
    error = Error(process::ExitText(*result));
    err_text = result->err;
  }
  if (error) {
    logger_->Errorf("Error running command: {}, args: {}, err: {}, stderr: {}", name, ArgList(args),
                    error->message(), log::OneLine(err_text));
    // Output printed before a failure is dropped, so Report sends an empty result for a failed
    // tool.
    return {"", error};
  }
  if (logger_->Enabled(log::Level::kDebug)) logger_->Debugf("command output: {}", log::OneLine(result->out));
  return {std::move(result->out), std::nullopt};
}

// Returns false just for a refusal, before a program has run; a failed program still counts as
// reported and gives true. The req_id is checked ahead of the lock, so neither refusal has a lock
// to give back.
bool Transaction::Report(const Params& params, NonBlockingLock& lock, const char* program,
                         const char* subject, Run& last) {
  const bool diagnosis = std::string_view(subject) == "diagnosis";
  if (!params.Req) {
    if (diagnosis)
      logger_->Infof("missing req_id for diagnosis");
    else
      logger_->Infof("missing req_id for integrity check");
    return false;
  }
  if (!lock.TryLock()) {
    if (diagnosis)
      logger_->Infof("intelligent diagnosis is already running");
    else
      logger_->Infof("Integrity check is already running");
    return false;
  }
  last = ExecuteCommand(program, {"-q"}, true);
  // A byte count: a character of several bytes may be split here; the JSON encoding repairs it.
  if (last.output.size() > kMaxResultBytes) last.output.resize(kMaxResultBytes);
  if (diagnosis)
    logger_->Infof("intelligent diagnosis result: {}", last.output.size());
  else
    logger_->Infof("integrity check result: {}", last.output.size());
  ditto::Json result = ditto::Json::object();
  result["req_id"] = *params.Req;
  result["result"] = last.output;
  sender_.SendMessage(result, subject);
  // The lock is still taken here, so a request arriving during the hold is refused as if the tool
  // were running.
  if (options_.hold)
    options_.hold(options_.hold_time);
  else
    std::this_thread::sleep_for(options_.hold_time);
  lock.Unlock();
  return true;
}

Status Transaction::Execute(std::string_view text) {
  logger_->Infof("execute transaction, payload: {}", Excerpt(text));
  auto params = ParseParams(text);
  if (!params) return Fail("parse params failed");
  logger_->Infof("execute transaction, params: {}", Excerpt(params->GoString()));
  if (logger_->Enabled(log::Level::kDebug)) logger_->Debugf("params: {}", Excerpt(params->Json()));
  if (!CheckParams(*params, *logger_)) return Fail("check params failed");

  NonBlockingLock* diagnosis_lock;
  NonBlockingLock* integrity_lock;
  {
    // The mutex covers just the reading of the pointers. Held any longer, it would make calls wait
    // for one another's programs.
    std::lock_guard lock(mutex_);
    diagnosis_lock = diagnosis_lock_.get();
    integrity_lock = integrity_lock_.get();
  }
  if (diagnosis_lock == nullptr || integrity_lock == nullptr) return Fail("transaction is not initialised");

  Run last;
  // Presence alone decides: "5" and "" both reboot, and the text is not read as a time. The
  // operations do not exclude one another, and last keeps the outcome of the latest one.
  if (params->Root) last = ExecuteCommand("shutdown", {"-r", "now"});
  if (params->Shutdown) last = ExecuteCommand("shutdown", {"-h", "now"});
  if (params->Wipe) {
    last = ExecuteCommand("morva-ota-reset", {"-F"});
    // The reboot follows a successful reset only; its own Run is kept out of last.
    if (!last.error) {
      Run reboot = ExecuteCommand("shutdown", {"-r", "now"});
      (void)reboot;  // the log line of the last program shows the reset's outcome
    }
  }
  // A refused diagnosis ends the call with kOk, so an integrity check asked for in the same text
  // is skipped too, as is the closing log line.
  if (params->Diagnosis && !Report(*params, *diagnosis_lock, "sys-diagnostic", "diagnosis", last)) return kOk;
  if (params->Integrity && !Report(*params, *integrity_lock, "aide_report", "integrity", last)) return kOk;
  logger_->Debugf("execute command output: {}, error: {}", last.output,
                  last.error ? last.error->message() : std::string("<nil>"));
  return kOk;
}

}  // namespace zavo::transaction
