// The MQTT client's own messages (its errors, and the packets it sends and receives), written to the
// logger a connection is given in Options::client_log.
//
// Each connection has its own: nothing is shared between connections or kept for the process. The
// logger's level decides what is written: the client's errors at ERROR, its warnings at WARN, its
// protocol and debug messages at DEBUG.
//
// Every message is scrubbed before it is written: the connection's password and anything that follows a
// password keyword are replaced, so no secret reaches the log.
//
// Thread-safety: a ClientLog is immutable; messages come from any thread of its connection, so the
// logger must be thread-safe. The ClientLog keeps the logger alive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/logger.h"

namespace zavo::mqtt {

class ClientLog {
 public:
  ClientLog() = default;
  // nullptr: nothing is written. The secret (the connection's password; may be empty) never appears.
  ClientLog(std::shared_ptr<log::Logger> logger, std::string secret)
      : logger_(std::move(logger)), secret_(std::move(secret)) {}

  // Whether a message of this level would be written (cheap: check it before formatting one).
  [[nodiscard]] bool On(log::Level level) const { return logger_ && logger_->Enabled(level); }
  // Writes one of the client's own messages, scrubbed, when the logger takes its level.
  void Write(log::Level level, std::string_view message) const;

 private:
  std::shared_ptr<log::Logger> logger_;
  std::string secret_;
};

// The level word of the environment variable MQTT_LOG_LEVEL (the suite's words: ERROR, WARN, INFO, DEBUG,
// TRACE in any case; anything else means ERROR), or nullopt when it is unset or empty: a program then
// gives its connections no client log.
[[nodiscard]] std::optional<log::Level> ClientLogLevelFromEnvironment();

// The message with the secret (when not empty) and every value after a password keyword replaced by
// "****".
[[nodiscard]] std::string ScrubSecrets(std::string_view message, std::string_view secret);

}  // namespace zavo::mqtt
