// The CommandRunners of the suite: the real one and the confined one that tests use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/command.h"

namespace zavo::process {

// Runs programs with posix_spawn: argument list, never a shell; argv[0] without "/" is looked up in the
// PATH of this process. The child starts with the default signal mask and dispositions, in a process
// group of its own, with no descriptors of ours beyond 0, 1 and 2. Standard output and standard error
// are read concurrently (poll), so a child filling both pipes never stalls. On a time-out the whole
// process group is killed with SIGKILL. A command with stop_waiting writes into unnamed files instead
// and is waited for through a pidfd, together with its stop.
// Errors when it cannot start: `exec: "name": executable file not found in $PATH`, or
// "fork/exec <path>: <reason>". Thread-safe.
class RealRunner final : public CommandRunner {
 public:
  [[nodiscard]] Result<CommandOutput> Run(const Command& command) override;
};

// The runner for tests: runs only programs found directly in bin_dir (stand-in scripts). argv[0] is
// taken as a name in bin_dir; a name holding "/" must name a file inside bin_dir. Anything else is
// refused with an error and nothing runs. Every accepted or refused command is recorded. Thread-safe.
class ConfinedRunner final : public CommandRunner {
 public:
  explicit ConfinedRunner(std::string bin_dir);
  [[nodiscard]] Result<CommandOutput> Run(const Command& command) override;

  // The commands asked for so far, in order (refused ones included).
  [[nodiscard]] std::vector<Command> calls() const;
  [[nodiscard]] const std::string& bin_dir() const { return bin_dir_; }

 private:
  const std::string bin_dir_;  // absolute, without a trailing "/"
  RealRunner real_;
  mutable std::mutex mu_;
  std::vector<Command> calls_;  // guarded by mu_
};

// The runner programs use in production.
[[nodiscard]] std::shared_ptr<CommandRunner> DefaultRunner();

// The path PATH lookup finds for name (as exec would), or an error in the text above.
[[nodiscard]] Result<std::string> LookPath(const std::string& name);

}  // namespace zavo::process
