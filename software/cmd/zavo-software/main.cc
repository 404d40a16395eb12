// zavo-software: the software update agent.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/logger/link_log.h"
#include "platform/base/heap.h"
#include "platform/log/journal.h"
#include "platform/log/line_logger.h"
#include "platform/process/signals.h"
#include "software/internal/agent.h"
#include "software/internal/config.h"
#include "software/util/tls/tls.h"

int main(int argc, char** argv) {
  zavo::OneHeapForAllThreads();
  // Only SIGINT ends the agent in order; SIGTERM keeps its default effect.
  if (!zavo::process::BlockSignals({SIGINT})) return 1;
  const std::vector<std::string> args(argv, argv + argc);
  auto config = zavo::software::LoadConfig(args, zavo::software::kVersion);
  if (!config) {
    std::fputs(zavo::log::ForStream(stdout, config.error().message() + "\n", zavo::log::kPriorityErr).c_str(),
               stdout);
    return 1;
  }
  zavo::process::SignalHub hub({SIGINT});
  // A second interrupt ends the agent at once, whatever the orderly end still waits for.
  hub.Subscribe([interrupts = std::make_shared<std::atomic<int>>(0)](int) {
    if (interrupts->fetch_add(1) > 0) std::_Exit(0);
  });
  auto log = zavo::agent::link::SetupLogger(config->log, zavo::agent::link::kSoftwareLog);
  if (!log) return 1;  // the software agent's log always falls back to standard error
  if (auto v = config->su.Validate(); !v) {
    log->logger->Errorf("failed to validate script-based software updatable configuration: {}\n",
                        v.error().message());
    zavo::log::WriteStderrBesideLog(
        config->log.LogFile,
        fmt::format("failed to validate script-based software updatable configuration: {}",
                    v.error().message()));
    return 1;
  }
  zavo::software::AgentOptions options;
  options.ditto_logger = log->ditto;
  options.tls = zavo::software::SoftwareTls;
  auto running = zavo::software::ScriptBasedSoftwareUpdatable::Init(*config, log->logger, std::move(options));
  if (!running) {
    const std::string reason =
        fmt::format("failed to create script-based software updatable: {}", running.error().message());
    log->logger->Errorf("{}", reason);
    zavo::log::WriteStderrBesideLog(config->log.LogFile, reason);
    return 1;
  }
  (void)hub.Wait();
  running->link->Close();
  if (running->agent->TasksLeft() > 0) {
    // Tasks held up in a network exchange past the stop's wait: the process ends without them.
    log->out->Close();
    std::_Exit(0);
  }
  running->link.reset();
  running->agent.reset();
  log->out->Close();
  return 0;
}
