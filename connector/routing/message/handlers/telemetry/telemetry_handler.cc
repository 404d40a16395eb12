/*
 * Turns one local Ditto message into one record for the cloud. HandleMessage decodes the envelope,
 * getTelemetryMapping picks the mapping, the value becomes JSON text either directly or through
 * the mapping's template, the marshaller packs that text, and EncodeTelemetryRecord writes the
 * result into the final bytes. Each stage releases the input it has used up, so a large value is
 * not held in several forms for longer than needed. Messages share the counter table, which
 * carries on from one message to the next.
 */
#include "connector/routing/message/handlers/telemetry/telemetry_handler.h"

#include <fmt/format.h>

#include <chrono>
#include <climits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "api/proto/mqtt/message.pb.h"
#include "connector/resources/protobuf/messages/schema.h"
#include "platform/base/text.h"

namespace zavo::connector::message {
namespace {

// A piece matches anywhere in the text, not on whole segments: "live/messages/x" is found in
// "zavo/S/things/live/messages/x" and would also be found in ".../live/messages/xy". An empty
// piece sets no condition, but two empty pieces would match every message and are therefore
// refused first.
bool Matches(const TelemetryMappingProperties& m, const std::string& topic, const std::string& path) {
  if (m.topic.empty() && m.path.empty()) return false;
  if (!m.topic.empty() && topic.find(m.topic) == std::string::npos) return false;
  if (!m.path.empty() && path.find(m.path) == std::string::npos) return false;
  return true;
}

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The result points at the mapping instead of copying it, so use it only while the configuration
// lives.
Result<ChosenTelemetryMapping> getTelemetryMapping(const MessageMapperConfig& config,
                                                   const ditto::Envelope& envelope) {
  if (!envelope.topic) return Fail("missing Ditto topic in message");
  const std::string topic = envelope.topic->String();
  const std::string& path = envelope.path;
  auto table = config.GetTelemetryMessageMappings();
  if (!table)
    return WrapErr(table, fmt::format("cannot map Ditto topic '{}' & Ditto path '{}' to D2C message sub type",
                                      topic, path));
  // The first match wins, not the closest one: a broad mapping under an early key hides a narrower
  // one under a later key.
  for (const auto& [type, events] : **table)
    for (const auto& [event, mapping] : events)
      if (mapping.dittoMapping && Matches(*mapping.dittoMapping, topic, path))
        return ChosenTelemetryMapping{type, event, &mapping};
  return Fail(
      fmt::format("11cannot map Ditto topic '{}' & Ditto path '{}' to D2C message sub type", topic, path));
}

// An empty clock is replaced here because HandleMessage calls nowMillis_ without testing it.
thingsTelemetryHandler::thingsTelemetryHandler(std::shared_ptr<const MessageMapperConfig> mapperConfig,
                                               std::shared_ptr<Marshaller> marshaller,
                                               std::function<int64_t()> nowMillis)
    : mapperConfig_(std::move(mapperConfig)),
      marshaller_(std::move(marshaller)),
      nowMillis_(nowMillis ? std::move(nowMillis) : std::function<int64_t()>(SystemMillis)) {}

// Writes without a lock, so it must finish before the first HandleMessage, which reads clientId
// for devsn.
Status thingsTelemetryHandler::Init(const CloudSettings& settings) {
  hubSettingInfo_ = settings.hub;
  return kOk;
}

// Works in two passes: first all sizes are computed, then the bytes are written once into a buffer
// of exactly that size. The length prefixes stand before the data they measure, so every size must
// be known before writing starts.
Result<std::string> EncodeTelemetryRecord(int type, const PackedPayload& payload, const std::string& msgId,
                                          int64_t msgTime, const std::string& devsn) {
  using google::protobuf::internal::WireFormatLite;
  using google::protobuf::io::CodedOutputStream;
  const auto failed = [] {
    return Fail(Error("cannot encode the record").Wrap("cannot serialize D2C message"));
  };
  // The record's fields in the order of their numbers, as the encoder writes them: the type (1), the
  // Any (2: type URL, then the payload as its value), then the rest (3 to 5).
  ::proto::MessageInfo head;
  head.set_type(static_cast<::proto::MessageType>(type));
  ::proto::MessageInfo tail;
  tail.set_msg_id(msgId);
  tail.set_msg_time(msgTime);
  tail.set_devsn(devsn);
  google::protobuf::Any anyHead;
  anyHead.set_type_url(payload.typeUrl);
  const size_t payloadSize = payload.message->ByteSizeLong();  // also caches the sizes for the writing
  // One tag byte, the length, then the payload: 300 bytes need a two-byte length, giving 1 + 2 +
  // 300 = 303.
  const size_t valueField =
      payloadSize == 0 ? 0
                       : 1 + CodedOutputStream::VarintSize64(payloadSize) + payloadSize;  // absent when empty
  const size_t anySize = anyHead.ByteSizeLong() + valueField;
  // The ByteSizeLong calls on head, anyHead and tail also cache the sizes that
  // SerializeWithCachedSizesToArray relies on below. Changing a field after this point would make
  // them stale.
  const size_t total =
      head.ByteSizeLong() + 1 + CodedOutputStream::VarintSize64(anySize) + anySize + tail.ByteSizeLong();
  // Checked before the buffer is allocated.
  if (total > static_cast<size_t>(INT_MAX)) return failed();
  std::string out;
  // Hands out the buffer without filling it with zeros first; the length returned by the lambda
  // becomes the string's size.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    auto* p = reinterpret_cast<uint8_t*>(buf);
    p = head.SerializeWithCachedSizesToArray(p);
    p = WireFormatLite::WriteTagToArray(::proto::MessageInfo::kDataFieldNumber,
                                        WireFormatLite::WIRETYPE_LENGTH_DELIMITED, p);
    p = CodedOutputStream::WriteVarint64ToArray(anySize, p);
    p = anyHead.SerializeWithCachedSizesToArray(p);
    // An empty value field is left out altogether. Writing its tag and a zero length would add two
    // bytes that valueField did not count.
    if (payloadSize != 0) {
      p = WireFormatLite::WriteTagToArray(google::protobuf::Any::kValueFieldNumber,
                                          WireFormatLite::WIRETYPE_LENGTH_DELIMITED, p);
      p = CodedOutputStream::WriteVarint64ToArray(payloadSize, p);
      p = payload.message->SerializeWithCachedSizesToArray(p);
    }
    p = tail.SerializeWithCachedSizesToArray(p);
    return static_cast<size_t>(reinterpret_cast<char*>(p) - buf);
  });
  // With a different length the prefixes already written would be wrong too, so such a record is
  // not handed out.
  if (out.size() != total) return failed();
  return out;
}

Result<std::vector<RouterMessage>> thingsTelemetryHandler::HandleMessage(RouterMessage message) {
  auto envelope = ditto::DecodeEnvelope(message.Payload);
  // The decoded envelope is all that is used from here on: the raw bytes go at once, not at the end.
  std::string().swap(message.Payload);
  if (!envelope) return WrapErr(envelope, "cannot deserialize Ditto message!");
  if (!mapperConfig_) return Fail("no message mapping configurations");
  auto chosen = getTelemetryMapping(*mapperConfig_, *envelope);
  if (!chosen) return Fail(chosen.error());
  const TelemetryMessageMapping& mapping = *chosen->mapping;

  // A message without a value is sent as the JSON text "null", not refused.
  const auto valueText = [&] {
    return envelope->value ? WireText(*envelope->value) : Result<std::string>("null");
  };
  Result<std::string> text;
  if (mapping.valueMapping) {
    // The template reads the decoded value itself: its text is written only for an error that shows
    // it (a value that was decoded from JSON always has one), and never decoded again.
    const auto shown = [&] {
      auto t = valueText();
      return t ? std::move(*t) : std::string("?");
    };
    auto converted =
        ConvertDittoValue(envelope->value ? &*envelope->value : nullptr, shown, *mapping.valueMapping,
                          mapping.fieldMappings, incrementors_, nowMillis_);
    if (!converted)
      return WrapErr(converted, fmt::format("cannot convert Ditto value '{}'", Excerpt(shown())));
    if (!converted->has_value()) return std::vector<RouterMessage>{};  // skipped: stays on the device
    // Must stay below the error return above: shown reads the value through the envelope and would
    // report "null" once it is gone.
    envelope->value.reset();
    text = std::move(**converted);
  } else {
    text = valueText();
    envelope->value.reset();  // its text is all that is used from here on
    if (!text) return WrapErr(text, "cannot deserialize Ditto value");
  }
  if (mapping.protoFile.empty())
    return Fail(
        fmt::format("telemetry mapping for message type '{}' and message subtype '{}' names no proto file",
                    chosen->type, chosen->event));
  if (!marshaller_) return Fail("no payload marshaller");
  auto packed = marshaller_->Pack(chosen->type, chosen->event, std::move(*text));  // the text moves in
  if (!packed) return Fail(packed.error());
  // Looked up only after packing, so when both keys are wrong the marshaller's error is the one
  // reported.
  const auto type = cloud::TypeNumber(chosen->type);
  if (!type) return Fail(fmt::format("invalid message type '{}'", chosen->type));

  // The record gets a new ID, which also becomes its msg_id; the incoming message's ID is not
  // carried over.
  RouterMessage out = NewMessage("");
  // The clock is read again here, so msg_time can be later than a "timestamp()" in the same
  // message's value.
  auto record =
      EncodeTelemetryRecord(static_cast<int>(*type), *packed, out.ID, nowMillis_(), hubSettingInfo_.clientId);
  if (!record) return Fail(record.error());
  out.Payload = std::move(*record);
  out.Topic = "terminal/";
  return OneMessage(std::move(out));
}

}  // namespace zavo::connector::message
