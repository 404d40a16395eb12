/*
 * Joins the main loop to the real links, buses and handlers. MakeHandlers builds the handler lists
 * that MainLoop takes as arguments, and UseRealParts fills a MainLoopEnv with lambdas that run
 * later, when MainLoop calls them. What they need beyond their arguments is therefore captured by
 * value. The env's signals pointer is not set here, so the caller must set it before MainLoop
 * runs.
 */
#include "connector/app/wiring.h"

#include "connector/config/cipher.h"
#include "connector/config/connections.h"
#include "connector/routing/message/handlers/buses.h"
#include "connector/routing/message/handlers/command/command_handler.h"
#include "connector/routing/message/handlers/command/token.h"
#include "connector/routing/message/handlers/telemetry/telemetry_handler.h"
#include "connector/routing/message/protobuf/marshaller.h"

namespace zavo::connector {

Handlers MakeHandlers(std::shared_ptr<const message::MessageMapperConfig> config) {
  Handlers handlers;
  if (!config) {
    // Without a configuration nothing is passed on, but the records meant for the connector itself
    // (terminal token, terminal groups) must still be taken: without a token there is no edge
    // configuration answer, and the watchdog would stop the connector. The handler gets an empty
    // configuration, whose every lookup fails, so no command reaches the agents.
    handlers.command.push_back(
        std::make_shared<message::thingsCommandHandler>(std::make_shared<message::MessageMapperConfig>()));
    // telemetry stays empty on this path, so no handler takes local messages to the cloud.
    return handlers;
  }
  // Built from the same configuration object as the handler that uses it, so both work from one
  // set of mappings.
  auto marshaller = std::make_shared<message::jsonProtobufMarshaller>(config);
  handlers.telemetry.push_back(std::make_shared<message::thingsTelemetryHandler>(config, marshaller));
  handlers.command.push_back(std::make_shared<message::thingsCommandHandler>(config));
  return handlers;
}

void UseRealParts(MainLoopEnv& env, std::string passphrase, std::shared_ptr<log::Logger> client_log) {
  // Token and enterprise come from a single Get, so they belong to the same record even if a new
  // token arrives meanwhile.
  env.token = []() -> std::optional<TerminalToken> {
    auto info = message::TokenStore::Process()->Get();
    if (!info) return std::nullopt;
    return TerminalToken{info->Token, info->Enterprise};
  };
  // Copied, not moved, because create_cloud below captures the passphrase too.
  env.encrypt = [passphrase](std::string_view plaintext) { return EncryptAES256CBC(plaintext, passphrase); };
  env.notifier = process::ServiceNotifier::FromEnvironment();
  // Two logs: logger comes from the caller at each call, client_log is fixed here.
  env.create_local = [client_log](const CloudSettings& settings, std::shared_ptr<log::Logger> logger) {
    return CreateLocalMQTTConnection(settings, std::move(logger), client_log);
  };
  env.create_cloud = [passphrase, client_log](const CloudSettings& settings,
                                              std::shared_ptr<log::Logger> logger) {
    return CreateMQTTConnection(settings, passphrase, std::move(logger), client_log);
  };
  // Moving the stop token loses nothing: it still shares its state with MainLoop's stop source.
  env.connect_local = [](mqtt::Connection& connection, std::stop_token stop, log::Logger& logger) {
    return ConnectLocalLink(connection, std::move(stop), logger);
  };
  env.connect_cloud = [](mqtt::Connection& connection, std::stop_token stop,
                         const std::function<void(const std::string&)>& publish_status, log::Logger& logger) {
    return ConnectCloudLink(connection, std::move(stop), publish_status, logger);
  };
  // Commands are read from the cloud link and published on the local one; the telemetry bus below
  // has the two links the other way round.
  env.command_bus = [](Router& router, std::shared_ptr<Publisher> local_pub,
                       std::shared_ptr<Subscriber> cloud_sub, const CloudSettings& settings,
                       const std::vector<std::shared_ptr<CommandHandler>>& handlers) {
    return CommandBus(router, std::move(local_pub), std::move(cloud_sub), settings, handlers);
  };
  env.telemetry_bus = [](Router& router, std::shared_ptr<Publisher> cloud_pub,
                         std::shared_ptr<Subscriber> local_sub, const CloudSettings& settings,
                         const std::vector<std::shared_ptr<TelemetryHandler>>& handlers) {
    return TelemetryBus(router, std::move(cloud_pub), std::move(local_sub), settings, handlers);
  };
}

}  // namespace zavo::connector
