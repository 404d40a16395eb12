// zavo-connector from its command line to its exit code.
//
// RunConnector builds the settings (defaults < settings file < flags given), derives the device
// identity, opens the log, loads the message mapper configuration, makes the handlers and runs the main
// loop. Exit codes: 0 after -version, -h/-help, a stop signal or a self-stop; 1 when the settings file
// is unreadable or invalid, the flags cannot be merged, there is no device identity or the main loop
// fails to start; 2 for any other malformed command line.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/process/command.h"
#include "platform/process/signals.h"

namespace zavo::connector {

struct AppEnv {
  // Reads the settings file, the identity files, the message mapper configuration and the cipher pass
  // phrase file.
  std::shared_ptr<Env> env = DefaultEnv();
  // Root of the identity's fixed paths ("/etc/.moinfo", "/etc/zavo-connector/DevSn").
  std::string identity_root = "/";
  // Runs dmidecode and lsblk.
  std::shared_ptr<process::CommandRunner> runner;
  // The signal wait of the main loop (SIGINT, SIGTERM blocked in every thread). Must outlive the call.
  process::SignalHub* signals = nullptr;
  FILE* out = stdout;
  FILE* err = stderr;
};

// args without the program name.
[[nodiscard]] int RunConnector(const std::vector<std::string>& args, const AppEnv& env);

}  // namespace zavo::connector
