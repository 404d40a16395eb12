// The message mapper configuration: which cloud commands go to the agents (and as which Ditto envelope)
// and which local Ditto messages go to the cloud (and as which payload).
//
// Loaded once at start by LoadMessageMapperConfig and read-only afterwards: the command handler, the
// telemetry handler and the payload marshaller share one instance through a shared_ptr<const ...> and
// read it from any thread without a lock. The lookups never change it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/env/env.h"

namespace zavo::connector::message {

// Where a cloud command goes on the local broker.
struct CommandMappingProperties {
  std::string thing;   // when set, the thing form of the local command topic
  std::string action;  // the Ditto message subject; must not be empty to publish
  std::string path;    // the envelope's path, on which the agents filter
  std::string value;   // accepted, no effect
};

struct CommandMessageMapping {
  std::optional<CommandMappingProperties> dittoMapping;
  // Accepted for symmetry with telemetry mappings; they change nothing for commands.
  std::string protoFile;
  std::string protoMessage;
  bool retainCorrelationId = false;
  std::optional<nlohmann::json> valueMapping;   // a JSON object when present
  std::optional<nlohmann::json> fieldMappings;  // a JSON object of objects when present
};

// Which local messages a telemetry mapping takes: pieces of text their Ditto topic and path contain.
struct TelemetryMappingProperties {
  std::string topic;
  std::string path;
};

// Reference text ("$result.code") → value text → replacement (any JSON value; "default" for the rest).
using FieldMappings = std::map<std::string, std::map<std::string, nlohmann::json>>;

struct TelemetryMessageMapping {
  std::optional<TelemetryMappingProperties> dittoMapping;
  std::string protoFile;     // the .proto file of the payload; without it no record is produced
  std::string protoMessage;  // the payload message in that file (may be empty for a single message)
  std::optional<nlohmann::json> valueMapping;  // template of the payload's JSON text (a JSON object)
  FieldMappings fieldMappings;
  std::string serialization;  // accepted, no effect
};

// Message type name → event type name → mapping. Ordered, so walks are repeatable.
template <class Mapping>
using MappingTable = std::map<std::string, std::map<std::string, Mapping>>;
using CommandMappingTable = MappingTable<CommandMessageMapping>;
using TelemetryMappingTable = MappingTable<TelemetryMessageMapping>;

struct MessageMappings {
  std::optional<CommandMappingTable> command;
  std::optional<TelemetryMappingTable> telemetry;
};

class MessageMapperConfig {
 public:
  std::optional<MessageMappings> messageMappings;

  // The command table; fails with "no message mapping configurations" or
  // "no command message mapping configurations". The pointer lives as long as this configuration.
  [[nodiscard]] Result<const CommandMappingTable*> GetCommandMessageMappings() const;
  [[nodiscard]] Result<const CommandMessageMapping*> GetCommandMessageMapping(const std::string& type,
                                                                              const std::string& event) const;
  [[nodiscard]] Result<const TelemetryMappingTable*> GetTelemetryMessageMappings() const;
  [[nodiscard]] Result<const TelemetryMessageMapping*> GetTelemetryMessageMapping(
      const std::string& type, const std::string& event) const;
};

// Decodes the JSON text of a configuration (keys matched without regard to letter case, unknown keys
// ignored, null the same as absent, a value of the wrong kind fails the whole document).
[[nodiscard]] Result<MessageMapperConfig> ParseMessageMapperConfig(std::string_view text);

// Reads the file through env and decodes it. Only a regular file within the settings file limit is
// read: a FIFO, a device or a larger file fails to load. Fails with
// "cannot load message mapper config file '<path>': <cause>" or
// "cannot parse message mapper config file '<path>': <cause>".
[[nodiscard]] Result<std::shared_ptr<const MessageMapperConfig>> LoadMessageMapperConfig(
    const std::string& path, Env& env = *DefaultEnv());

}  // namespace zavo::connector::message
