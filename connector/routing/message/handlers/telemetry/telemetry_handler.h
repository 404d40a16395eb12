// thingsTelemetryHandler: the connector's telemetry handler. For each local Ditto message on its topic
// filters it picks the telemetry mapping whose Ditto topic and path pieces the message holds, turns the
// message's value into JSON text (through the mapping's value template when it has one), has the
// payload marshaller pack it into the mapping's payload message and hands back one MessageInfo record
// for the cloud topic "terminal/". A message that no mapping takes stays on the device.
//
// Thread-safe: the settings, the mapper configuration and the marshaller are shared read-only (the
// marshaller guards its own cache); the counter table has its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/config/settings.h"
#include "connector/routing/message/config/mapper_config.h"
#include "connector/routing/message/handlers/handlers.h"
#include "connector/routing/message/handlers/telemetry/value_template.h"
#include "connector/routing/message/protobuf/marshaller.h"
#include "platform/ditto/envelope.h"

namespace zavo::connector::message {

// The mapping chosen for a message, with its two keys.
struct ChosenTelemetryMapping {
  std::string type;
  std::string event;
  const TelemetryMessageMapping* mapping = nullptr;
};

// Picks the first mapping (in key order) whose Ditto topic piece occurs in the envelope's topic text
// and whose path piece occurs in its path; a mapping with neither piece, or without dittoMapping, never
// matches.
[[nodiscard]] Result<ChosenTelemetryMapping> getTelemetryMapping(const MessageMapperConfig& config,
                                                                 const ditto::Envelope& envelope);

// The bytes of the MessageInfo record for a telemetry message: exactly what a MessageInfo holding the
// Any of Marshaller::Marshal (type URL and encoded payload) encodes to, but with the payload message
// written straight into the record's bytes, so a large payload is encoded once and never copied.
// Fails only for a record over the 2 GB that Protocol Buffers can encode.
[[nodiscard]] Result<std::string> EncodeTelemetryRecord(int type, const PackedPayload& payload,
                                                        const std::string& msgId, int64_t msgTime,
                                                        const std::string& devsn);

class thingsTelemetryHandler final : public TelemetryHandler {
 public:
  // nowMillis: the clock for msg_time and "timestamp()" (Unix milliseconds); the system clock by default.
  thingsTelemetryHandler(std::shared_ptr<const MessageMapperConfig> mapperConfig,
                         std::shared_ptr<Marshaller> marshaller, std::function<int64_t()> nowMillis = {});

  // Releases the message's payload once it is decoded.
  [[nodiscard]] Result<std::vector<RouterMessage>> HandleMessage(RouterMessage message) override;
  // Keeps the hub settings (clientId); never fails.
  [[nodiscard]] Status Init(const CloudSettings& settings) override;
  [[nodiscard]] std::string Name() const override { return "things_telemetry_handler"; }
  [[nodiscard]] std::string Topics() const override { return "event/#,e/#,telemetry/#,t/#"; }

  [[nodiscard]] const CounterTable& incrementors() const { return incrementors_; }

 private:
  const std::shared_ptr<const MessageMapperConfig> mapperConfig_;
  const std::shared_ptr<Marshaller> marshaller_;
  const std::function<int64_t()> nowMillis_;
  HubSettings hubSettingInfo_;  // set once by Init, before the route runs
  CounterTable incrementors_;
};

}  // namespace zavo::connector::message
