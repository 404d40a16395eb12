// Bridges the MQTT client's own messages (its errors, and the packets it sends and receives) into a
// suite logger.
//
// There is one bridge per process: the last call wins. The level word takes the suite's rule (ERROR,
// WARN, INFO, DEBUG, TRACE in any case; anything else means ERROR): the client's errors are always
// written, its warnings from WARN up, its protocol and debug messages from DEBUG up.
//
// Every message is scrubbed before it is written: the passwords of the connections made in this process
// and anything that follows a password keyword are replaced, so no secret reaches the log.
//
// Thread-safety: messages come from any thread of any connection; the logger must be thread-safe and is
// kept alive by the bridge until it is replaced or removed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/log/logger.h"

namespace zavo::mqtt {

// Starts bridging at the level word; nullptr stops it.
void InstallClientLog(std::shared_ptr<log::Logger> logger, std::string_view level_word);
// Reads the environment variable MQTT_LOG_LEVEL: when it is set and not empty, bridges at its level
// word and returns true; otherwise leaves the client silent and returns false.
bool InstallClientLogFromEnvironment(std::shared_ptr<log::Logger> logger);

// Whether a message of this level would be written now (cheap: check it before formatting one).
[[nodiscard]] bool ClientLogOn(log::Level level);
// Writes one of the client's own messages, scrubbed, when the bridge lets its level through.
void ClientLog(log::Level level, std::string_view message);

// Registers a secret that must never appear in a bridged message (the connections do this with their
// passwords); the empty text is ignored. Kept for the life of the process.
void RegisterSecret(std::string_view secret);
// The message with every registered secret and every value after a password keyword replaced by "****".
[[nodiscard]] std::string ScrubSecrets(std::string_view message);

}  // namespace zavo::mqtt
