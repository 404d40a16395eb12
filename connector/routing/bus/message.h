// The message that the connector's routers move between its two MQTT links.
//
// Only the payload travels over MQTT (as the whole PUBLISH payload); the ID and metadata stay inside the
// connector. A value type: copy freely.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/uuid.h"

namespace zavo::connector {

struct RouterMessage {
  // A random version-4 UUID for a message the connector makes; the MQTT packet ID in decimal for a
  // message taken from MQTT.
  std::string ID;
  std::map<std::string, std::string> Metadata;  // always empty in this program
  std::string Payload;
  // The message's own topic: a publisher sends it there instead of the default topic when not empty. A
  // message taken from MQTT carries the topic it arrived on.
  std::string Topic;
  // The QoS to publish with; a message taken from MQTT carries the QoS it arrived with. Unset: the
  // publisher's QoS.
  std::optional<int> QoS;
  bool Retain = false;  // set only for link status records
};

// A new message with a fresh random version-4 UUID as its ID.
[[nodiscard]] RouterMessage NewMessage(std::string payload);

// A list of the one message, moved in: a braced list would copy it, payload and all.
[[nodiscard]] std::vector<RouterMessage> OneMessage(RouterMessage message);

}  // namespace zavo::connector
