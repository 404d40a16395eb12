// Running external programs: argument lists only, never a shell.
//
// Every program the suite runs (dmidecode, lsblk, shutdown, systemctl, pgrep, package managers, ...)
// goes through a CommandRunner, so tests can substitute a runner that only executes stand-ins from a
// test bin directory. Implementations are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"

namespace zavo::process {

// Raised once to stop waiting for the programs that carry it (Command::stop_waiting): a program that
// must never be broken off, such as a package manager in the middle of a transaction, is then left to
// run to its end on its own while its caller goes on. As Command::end_when it ends the programs that
// carry it instead. Thread-safe.
class StopWaiting {
 public:
  StopWaiting();
  StopWaiting(const StopWaiting&) = delete;
  StopWaiting& operator=(const StopWaiting&) = delete;

  void Raise();  // idempotent
  [[nodiscard]] bool Raised() const;
  // Readable once raised, for poll.
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;  // an eventfd, written once by Raise
  std::atomic<bool> raised_{false};
};

struct Command {
  std::vector<std::string> argv = {};                     // argv[0] is looked up in PATH when it holds no "/"
  std::optional<std::chrono::milliseconds> timeout = {};  // the child is killed (SIGKILL) when it runs longer
  std::optional<std::vector<std::string>> env = {};  // "K=V" entries; the parent's environment when unset
  std::string dir = {};                              // working directory; the parent's when empty
  std::optional<std::string> stdin_text = {};        // /dev/null when unset
  // Once raised, Run stops waiting and returns with left_running; the program runs on and is never
  // signalled by us (a time-out still kills it). Its standard output and error go to unnamed files
  // instead of pipes, so it writes on undisturbed after its caller, or this whole process, has gone;
  // standard input is /dev/null (stdin_text is not sent). Raised before the start: nothing runs, and Run
  // fails with kErrCanceled. A program left running is reaped by init once this process has ended.
  std::shared_ptr<const StopWaiting> stop_waiting = {};
  // Once raised, the program is asked to end: SIGTERM to its process group, and SIGKILL to the group
  // when its output is still open end_grace later. Run then returns the status as usual ("signal:
  // terminated", "signal: killed"). Raised before the start: nothing runs, and Run fails with
  // kErrCanceled. Not together with stop_waiting.
  std::shared_ptr<const StopWaiting> end_when = {};
  std::chrono::milliseconds end_grace = std::chrono::seconds(5);
};

struct CommandOutput {
  int exit_code = 0;    // the exit status, or -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it, 0 when it exited
  bool timed_out = false;
  bool left_running = false;  // Run stopped waiting (Command::stop_waiting): no status yet
  std::string out = {};       // standard output (so far, when left running)
  std::string err = {};       // standard error (so far, when left running)
  [[nodiscard]] bool ok() const { return exit_code == 0 && term_signal == 0 && !timed_out && !left_running; }
};

// Why a run that is not ok() failed, in the words of the suite's logs: "exit status 3", "signal: killed"
// (also after a time-out), "signal: terminated", "still running" (left running).
[[nodiscard]] std::string ExitText(const CommandOutput& out);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command to its end, reading standard output and standard error concurrently.
  // Fails only when the program cannot be started (not found, not executable, or the command's
  // stop_waiting is raised); a program that runs and exits non-zero is a CommandOutput with that exit
  // code.
  [[nodiscard]] virtual Result<CommandOutput> Run(const Command& command) = 0;
};

}  // namespace zavo::process
