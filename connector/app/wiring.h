// The connector's parts from the other layers, put together for the program: the real links and buses
// for the main loop, the handlers made from the message mapper configuration, and the terminal-token
// record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/app/main_loop.h"
#include "connector/routing/message/config/mapper_config.h"
#include "connector/routing/message/handlers/handlers.h"

namespace zavo::connector {

struct Handlers {
  std::vector<std::shared_ptr<TelemetryHandler>> telemetry;
  std::vector<std::shared_ptr<CommandHandler>> command;
};

// One telemetry handler and one command handler sharing the configuration (and one payload marshaller
// with an empty definition cache). Without a configuration: no telemetry handler, and a command handler
// that takes only the connector's own records (terminal token and groups) and passes nothing on.
[[nodiscard]] Handlers MakeHandlers(std::shared_ptr<const message::MessageMapperConfig> config);

// Fills the links, buses, token reader, encryption and service notifier (NOTIFY_SOCKET) of env; passphrase is
// the credential cipher's, client_log where both links' MQTT clients write their own messages (nullptr:
// nowhere).
void UseRealParts(MainLoopEnv& env, std::string passphrase,
                  std::shared_ptr<log::Logger> client_log = nullptr);

}  // namespace zavo::connector
