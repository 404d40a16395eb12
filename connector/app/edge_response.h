// The edge configuration answer: what every agent receives on "edge/thing/response" after it asked on
// "edge/thing/request".
//
// The answer exists only while the cloud has delivered a terminal token: before that a request stays
// unanswered. Each answer carries the token encrypted under a fresh salt, so no two answers are the same
// text. An answer that lacks the log-upload or metrics address, or whose token cannot be encrypted, is
// still published, and then the connector stops itself (the settings are wrong for this device).
//
// Thread-safety: Handle may run on any router task; the object holds only read-only state and reads the
// token record through the given reader, which takes the record's read lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/config/settings.h"
#include "connector/routing/bus/message.h"
#include "platform/base/error.h"
#include "platform/edge/configuration.h"
#include "platform/log/logger.h"

namespace zavo::connector {

// The answer is the suite's one edge configuration record, encoded with its codec
// (platform/edge): all eleven keys, the token encrypted.
using Response = edge::Configuration;

// What the answer needs of the terminal-token record, copied under its read lock.
struct TerminalToken {
  std::string Token;
  std::string Enterprise;
};
using TokenReader = std::function<std::optional<TerminalToken>()>;
// Encrypts a text with the credential cipher (a fresh salt per call).
using Encryptor = std::function<Result<std::string>(std::string_view plaintext)>;

class EdgeConfigAnswer {
 public:
  // settings must outlive the answer. stop asks the main loop to stop (as SIGTERM would).
  EdgeConfigAnswer(const CloudSettings& settings, TokenReader token, Encryptor encrypt,
                   std::shared_ptr<log::Logger> logger, std::function<void()> stop);

  // The route handler: no message while there is no token, else one message with the request's ID and
  // the answer as payload, without an own topic (it goes to the route's default topic).
  [[nodiscard]] Result<std::vector<RouterMessage>> Handle(const RouterMessage& request);

 private:
  const CloudSettings& settings_;
  const TokenReader token_;
  const Encryptor encrypt_;
  const std::shared_ptr<log::Logger> logger_;
  const std::function<void()> stop_;
};

}  // namespace zavo::connector
