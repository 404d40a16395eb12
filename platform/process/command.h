// Running external programs: argument lists only, never a shell.
//
// Every program the suite runs (dmidecode, lsblk, shutdown, systemctl, pgrep, package managers, ...)
// goes through a CommandRunner, so tests can substitute a runner that only executes stand-ins from a
// test bin directory. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace zavo::process {

struct Command {
  std::vector<std::string> argv = {};  // argv[0] is looked up in PATH when it holds no "/"
  std::optional<std::chrono::milliseconds> timeout = {};  // the child is killed (SIGKILL) when it runs longer
  std::optional<std::vector<std::string>> env = {};  // "K=V" entries; the parent's environment when unset
  std::string dir = {};  // working directory; the parent's when empty
  std::optional<std::string> stdin_text = {};  // /dev/null when unset
};

struct CommandOutput {
  int exit_code = 0;     // the exit status, or -1 when ended by a signal
  int term_signal = 0;   // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out = {};  // standard output
  std::string err = {};  // standard error
  [[nodiscard]] bool ok() const { return exit_code == 0 && term_signal == 0 && !timed_out; }
};

// Why a run that is not ok() failed, in the words of the suite's logs: "exit status 3", "signal: killed"
// (also after a time-out), "signal: terminated".
[[nodiscard]] std::string ExitText(const CommandOutput& out);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command to its end, reading standard output and standard error concurrently.
  // Fails only when the program cannot be started (not found, not executable); a program that runs
  // and exits non-zero is a CommandOutput with that exit code.
  [[nodiscard]] virtual Result<CommandOutput> Run(const Command& command) = 0;
};

}  // namespace zavo::process
