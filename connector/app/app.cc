#include "connector/app/app.h"

#include <sys/time.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "connector/app/main_loop.h"
#include "connector/app/wiring.h"
#include "connector/config/cipher.h"
#include "connector/config/identity.h"
#include "connector/config/settings.h"
#include "connector/routing/message/config/mapper_config.h"
#include "connector/routing/message/protobuf/library_log.h"
#include "platform/base/text.h"
#include "platform/flags/flags.h"
#include "platform/log/journal.h"
#include "platform/log/line_logger.h"
#include "platform/log/sink.h"
#include "platform/mqtt/client_log.h"
#include "platform/settings/file.h"
#include "platform/tls/load.h"

namespace zavo::connector {

namespace {

constexpr const char* kTag = "zavo-connector";
// The tag of the MQTT client's own lines when MQTT_LOG_LEVEL asks for them.
constexpr const char* kMqttTag = "mqtt-client";

// One line with date and time on standard error, where a service manager's journal sees why a start
// went wrong even when the log is a file.
void ToStderr(const AppEnv& env, std::string_view message) {
  std::fputs(log::ForStream(env.err, log::StderrLine(message), log::kPriorityErr).c_str(), env.err);
  std::fflush(env.err);
}

// A start-up failure before the log is open.
int StartupFailure(const AppEnv& env, std::string_view message) {
  ToStderr(env, message);
  return 1;
}

void LogErr(log::Logger& logger, std::string_view message, const Error& err) {
  logger.Log(log::Level::kError, message, {{"err", err.message()}});
}

// Once the log is open, a line for standard error too unless the log is standard error already.
void BesideLog(const AppEnv& env, const std::string& log_file, std::string_view message) {
  if (!log_file.empty()) ToStderr(env, message);
}

// A failure that ends the program once the log is open: in the log, and beside it on standard error.
int LoggedFailure(const AppEnv& env, const std::string& log_file, log::Logger& logger,
                  std::string_view message, const Error& err) {
  LogErr(logger, message, err);
  BesideLog(env, log_file, fmt::format("{}: {}", message, err.message()));
  return 1;
}

}  // namespace

int RunConnector(const std::vector<std::string>& args, const AppEnv& env) {
  // 1. The command line.
  flags::FlagSet set(kTag);
  DefineSettingsFlags(set);
  if (auto parsed = set.Parse(args); !parsed) {
    if (parsed.error().Is(flags::kErrHelp)) {
      std::fputs(log::ForStream(env.err, UsageText(set), log::kPriorityInfo).c_str(), env.err);
      return 0;
    }
    std::fputs(
        log::ForStream(env.err, parsed.error().message() + "\n" + UsageText(set), log::kPriorityErr).c_str(),
        env.err);
    return 2;
  }
  if (const flags::Flag* version = set.Lookup(kVersionFlag);
      version != nullptr && std::get<bool>(version->value)) {
    std::fputs((std::string(kVersion) + "\n").c_str(), env.out);
    std::fflush(env.out);
    return 0;
  }

  // 2.-4. Defaults, the settings file, the flags given.
  CloudSettings settings;
  const std::string config_file = set.Lookup(kConfigFileFlag)->ValueText();
  if (auto read = ReadSettingsFile(config_file, settings, *env.env); !read) {
    return StartupFailure(env, "cannot parse config: " + read.error().message());
  }
  if (auto merged = ApplyGivenFlags(set, settings); !merged) {
    return StartupFailure(env, "cannot process settings: " + merged.error().message());
  }

  // 5. The device identity replaces whatever the file or the flags said about it. Its digest, the cipher
  // and the hub's TLS need OpenSSL: a missing one ends the start here, with the loader's reason.
  if (auto loaded = tls::Load(); !loaded) return StartupFailure(env, loaded.error().message());
  IdentitySources sources;
  sources.root = env.identity_root;
  sources.env = env.env;
  sources.runner = env.runner.get();
  Result<CustomMetadata> identity = GetClientID(sources);
  if (!identity) return StartupFailure(env, "cannot get device ID: " + identity.error().message());
  settings.hub.clientId = identity->DevSn.value_or("");
  settings.hub.deviceId = "zavo:" + settings.hub.clientId;
  settings.ClientFeature = *identity;

  // 6. The log.
  log::LogFileOptions file_options;
  file_options.path = settings.log.logFile;
  file_options.max_size_mb = settings.log.logFileSize;
  file_options.max_count = settings.log.logFileCount;
  file_options.max_age_days = settings.log.logFileMaxAge;
  std::shared_ptr<log::Sink> sink = log::OpenLogSink(file_options);
  auto logger = std::make_shared<log::ConnectorLogger>(kTag, settings.log.logLevel, sink);
  // The MQTT clients' own messages, only when MQTT_LOG_LEVEL asks for them.
  std::shared_ptr<log::Logger> mqtt_log;
  if (auto level = mqtt::ClientLogLevelFromEnvironment())
    mqtt_log = std::make_shared<log::ConnectorLogger>(kMqttTag, *level, sink);
  // Before the mapper's .proto files are built and the first cloud record is parsed.
  message::InstallProtobufLog(logger);
  logger->Infof("Starting connector {}", kVersion);

  // 7.
  if (auto warning = settings::MissingFileWarning(*env.env, config_file)) {
    logger->Warnf("{}", *warning);
    BesideLog(env, settings.log.logFile, *warning);
  }

  // 8.-10. Mapper configuration and handlers; without a configuration nothing is passed on, while the
  // link status and the edge configuration answer still work.
  std::shared_ptr<const message::MessageMapperConfig> mapper;
  if (auto loaded = message::LoadMessageMapperConfig(settings.MessageMapperConfig, *env.env)) {
    mapper = *loaded;
  } else {
    LogErr(*logger, "cannot load message mapper config", loaded.error());
  }
  Handlers handlers = MakeHandlers(mapper);

  // The credential cipher's pass phrase, one value for the whole suite.
  auto passphrase = LoadCipherPassphrase(*env.env);
  if (!passphrase)
    return LoggedFailure(env, settings.log.logFile, *logger, "Application main loop exited with failure",
                         passphrase.error());

  // 11.
  MainLoopEnv loop_env;
  loop_env.signals = env.signals;
  UseRealParts(loop_env, *passphrase, mqtt_log);
  if (auto run = MainLoop(settings, logger, handlers.telemetry, handlers.command, loop_env); !run) {
    message::InstallProtobufLog(nullptr);
    return LoggedFailure(env, settings.log.logFile, *logger, "Application main loop exited with failure",
                         run.error());
  }
  logger->Infof("Application finished cleanly.");
  message::InstallProtobufLog(nullptr);
  return 0;
}

}  // namespace zavo::connector
