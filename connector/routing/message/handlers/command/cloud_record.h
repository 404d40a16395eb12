// Decoding of cloud records (MessageInfo) and the pieces of the Ditto envelope a command becomes.
//
// Pure functions over the built-in cloud schema, used by the command handler and the fuzz driver.
// Nothing here throws; every function is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "connector/routing/message/config/mapper_config.h"
#include "platform/base/error.h"
#include "platform/ditto/json.h"

namespace zavo::connector::message {

// One decoded cloud record, discarded after handling.
struct CloudMessage {
  std::string CommandType;        // MessageType name of the record's type ("" outside the enumeration)
  std::string EventType;          // EventType name of the payload's event ("" when the payload is absent)
  std::string CorrelationID;      // the record's msg_id
  google::protobuf::Any Payload;  // the record's data: its type URL (its value is decoded into the payload)
};

struct DecodedRecord {
  CloudMessage message;
  int type = 0;
  // The payload decoded by the record's type; null when its bytes do not decode.
  std::unique_ptr<google::protobuf::Message> payload;
  int event = 0;  // the payload's event type (0 without payload or without event type)
};

// A cloud record's bytes taken apart without copying its payload: `rest` holds the record's fields but
// its data (to be decoded as a MessageInfo), `value` and `type_url` what the data (an Any) holds, the
// value as it lies in `bytes` (which must outlive it). Every occurrence of data counts, the last value
// and type URL winning, as the protobuf decoder merges them. nullopt when the bytes are not well-formed
// (what the protobuf decoder refuses, up to what only decoding `rest` can tell).
struct RecordParts {
  std::string rest;
  std::string_view value;
  std::string type_url;
};
[[nodiscard]] std::optional<RecordParts> SplitCloudRecord(std::string_view bytes);

// Decodes the record and its payload. Fails with "cannot deserialize cloud message: <cause>" when the
// bytes are no MessageInfo, and with "no payload message for message type ..." when the type has no
// payload (TERMINAL_GROUP, numbers outside the enumeration). Payload bytes that do not decode are no
// failure: the payload is then absent.
[[nodiscard]] Result<DecodedRecord> DecodeCloudRecord(std::string_view bytes);

// The payload as a JSON object: one member per field not at its default, in field-number order, named
// as the field; enumerations as their numbers.
[[nodiscard]] ditto::Json PayloadToJson(const google::protobuf::Message& payload);
// The same, taking the payload's long valid texts over instead of copying them: the payload is left
// with those texts empty.
[[nodiscard]] ditto::Json TakePayloadJson(google::protobuf::Message& payload);

// The json_str of a Download payload; "" for any other payload or none.
[[nodiscard]] std::string PayloadText(const google::protobuf::Message* payload);

// The local topic of a command envelope: "command///req/<correlation ID>/<action>", or
// "command//zavo:<client ID>:<thing>/req/<correlation ID>/<action>" when the mapping names a thing.
// The correlation ID comes from the cloud: one holding "/", "+", "#" or NUL would change the topic's
// levels or make it no valid topic at all, so it is refused.
[[nodiscard]] Result<std::string> CreateMessageTopic(const CommandMappingProperties& mapping,
                                                     std::string_view clientId,
                                                     std::string_view correlationId);

// True when the text can stand in one topic level: no "/", "+", "#" or NUL.
[[nodiscard]] bool IsTopicLevelSafe(std::string_view text);

}  // namespace zavo::connector::message
