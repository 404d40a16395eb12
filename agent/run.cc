#include "agent/run.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>

#include "agent/logger/logger.h"
#include "platform/log/journal.h"
#include "platform/log/line_logger.h"
#include "platform/process/signals.h"
#include "platform/settings/file.h"

namespace zavo::agent {

Status BlockStopSignals() { return process::BlockSignals({SIGINT, SIGTERM}); }

void PrintParseFailure(const Error& error) {
  log::WriteStderrLine(fmt::format("Could not parse arguments: {}", error.message()), false);
}

int Run(const BrokerConfig& broker, const LogConfig& log_config, const ProgramInfo& program,
        std::string_view version, const std::string& config_file, const FeatureFactory& new_feature) {
  AgentLog agent_log = SetupLogger(log_config, program);
  const std::shared_ptr<log::Logger> logger = agent_log.logger;
  logger->Log(log::Level::kInfo, fmt::format(fmt::runtime(program.start_message), version));
  // A mistyped path would otherwise run on the defaults without a word; standard error is where a
  // service manager's journal sees it when the log is a file.
  if (auto warning = settings::MissingFileWarning(*DefaultEnv(), config_file)) {
    logger->Warnf("{}", *warning);
    log::WriteStderrBesideLog(log_config.LogFile, *warning);
  }

  std::shared_ptr<EdgeConnector> feature = new_feature(logger);

  auto manager = EdgeManager::New(broker, program, feature, logger);
  if (!manager) {
    const std::string reason = fmt::format("Error creating edge connector: {}", manager.error().message());
    logger->Errorf("{}", reason);
    log::WriteStderrBesideLog(log_config.LogFile, reason);
    feature.reset();
    logger->Infof("Exiting...");
    agent_log.out->Close();
    return 1;
  }

  // A signal that came during the start is still pending and is taken here at once.
  (void)process::WaitForSignal({SIGINT, SIGTERM});

  (*manager)->Close();
  manager->reset();
  // Operations still running finish before the process ends; no task outlives the feature.
  feature.reset();
  logger->Infof("Exiting...");
  agent_log.out->Close();
  return 0;
}

int Main(int argc, const char* const* argv, const ProgramInfo& program,
         const std::function<std::shared_ptr<EdgeConnector>(
             std::shared_ptr<const Config>, const std::shared_ptr<log::Logger>&)>& new_feature) {
  if (auto s = BlockStopSignals(); !s) {
    (void)log::WriteStderr(std::string(s.error().what()) + "\n", log::kPriorityErr);
    return 1;
  }
  flags::FlagSet set{std::string(program.flag_set_name)};
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto config = Parse(set, args, kVersion, program);
  if (!config) {
    PrintParseFailure(config.error());
    return 1;
  }
  auto shared = std::make_shared<const Config>(std::move(*config));
  return Run(shared->broker, shared->log, program, kVersion, set.Lookup("configFile")->ValueText(),
             [&](const std::shared_ptr<log::Logger>& logger) { return new_feature(shared, logger); });
}

}  // namespace zavo::agent
