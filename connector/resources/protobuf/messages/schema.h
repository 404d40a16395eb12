// Name tables and helpers over the cloud record schema (api/proto/mqtt/message.proto).
//
// The value names of MessageType and EventType are also the keys of the message mapper configuration,
// so every part of the connector turns numbers into names and back through these functions. The tables
// are built once, on first use, from the compiled schema and are read-only afterwards; every function
// is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/proto/mqtt/message.pb.h"

namespace zavo::connector::cloud {

// The MessageType name of a number, or "" when the number is outside the enumeration.
[[nodiscard]] std::string TypeName(int64_t number);
// The EventType name of a number, or "" when the number is outside the enumeration.
[[nodiscard]] std::string EventName(int64_t number);
// The number of a MessageType name; nullopt when the name is not one (names match exactly).
[[nodiscard]] std::optional<int> TypeNumber(std::string_view name);
// The number of an EventType name; nullopt when the name is not one.
[[nodiscard]] std::optional<int> EventNumber(std::string_view name);

// The event_type of a payload message; 0 for a payload without one (Response).
[[nodiscard]] int EventOfPayload(const google::protobuf::Message& payload);

}  // namespace zavo::connector::cloud
