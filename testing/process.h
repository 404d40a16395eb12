// ProcessUnderTest: runs a program for a test and watches it.
//
// Starts the binary directly (no shell) with the given arguments and environment, reads its standard
// output and standard error on threads of its own, waits for output lines with time-outs, sends signals
// and reports the exit status. Destruction kills a still running process (SIGKILL) and reaps it.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"

namespace zavo::testing {

struct ExitStatus {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal that ended it
};

class ProcessUnderTest {
 public:
  // What to start: the program, its arguments and environment.
  struct Launch {
    std::string program;                          // path of the binary
    std::vector<std::string> args;                // without argv[0]
    std::optional<std::vector<std::string>> env;  // "K=V"; the test's own environment when unset
    std::vector<std::string> extra_env;           // "K=V" added to env (or to the test's environment)
    std::string dir;                              // working directory; the test's when empty
  };

  [[nodiscard]] static Result<std::unique_ptr<ProcessUnderTest>> Start(Launch launch);
  ~ProcessUnderTest();
  ProcessUnderTest(const ProcessUnderTest&) = delete;
  ProcessUnderTest& operator=(const ProcessUnderTest&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // Waits until a line of standard output or standard error (combined) contains the text; true when
  // found, also when it was written before the call.
  [[nodiscard]] bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // The same, counting: waits until at least n lines contain the text.
  [[nodiscard]] bool WaitForOutputCount(const std::string& text, size_t n, std::chrono::milliseconds timeout);
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;
  // Both streams, in the order the lines were read.
  [[nodiscard]] std::string output() const;

  void Signal(int sig) const;
  // Waits for the end; nullopt after the time-out.
  [[nodiscard]] std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  [[nodiscard]] bool Running();

 private:
  ProcessUnderTest() = default;
  void Reader(UniqueFd owned, bool is_err);
  void Reap(bool block);

  int pid_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;                        // guarded by mu_
  std::string err_;                        // guarded by mu_
  std::vector<std::string> lines_;         // guarded by mu_: complete lines of both streams
  std::string partial_out_, partial_err_;  // guarded by mu_
  std::optional<ExitStatus> status_;       // guarded by mu_
  int open_streams_ = 2;                   // guarded by mu_
};

}  // namespace zavo::testing
