/*
 * Builds the protobuf records a cloud hub would send and turns received ones into JSON text.
 * Encoding resolves the names in a CommandSpec to enum numbers, fills the payload message chosen
 * for the type through reflection and packs it into a MessageInfo; the terminal-token encoder only
 * prepares a spec and goes the same way. Describing works in the other direction without knowing
 * the payload's class: it walks the wire fields and keys them by number. Failures come back as
 * Result errors.
 */
#include "connector/tools/zavo-cloud-sim/records.h"

#include <chrono>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>
#include <nlohmann/json.hpp>

#include "api/proto/mqtt/message.pb.h"
#include "connector/resources/protobuf/messages/schema.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::connector::cloudsim {

namespace {

// Names are compared exactly. SECURITY and DOWNLOAD share one payload class, so only the type
// field of the MessageInfo tells such records apart. EncodeCommand turns the null result into its
// "carries no payload" error.
std::unique_ptr<google::protobuf::Message> PayloadOf(std::string_view type) {
  if (type == "NOTIFICATION") return std::make_unique<proto::Notification>();
  if (type == "UPDATE_SYSTEM") return std::make_unique<proto::DeviceUpdate>();
  if (type == "LOG_REPORT") return std::make_unique<proto::LogCtrl>();
  if (type == "SECURITY" || type == "DOWNLOAD") return std::make_unique<proto::Download>();
  if (type == "UPLOAD") return std::make_unique<proto::Upload>();
  if (type == "RESPONSE") return std::make_unique<proto::Response>();
  if (type == "COMMUNICATION") return std::make_unique<proto::Communication>();
  return nullptr;
}

// Two lower-case digits per byte, so 0x0a gives "0a". The unsigned loop variable keeps bytes from
// 0x80 up from being formatted as negative numbers.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

Result<std::string> EncodeCommand(const CommandSpec& spec) {
  auto type = cloud::TypeNumber(spec.type);
  if (!type) return Fail(fmt::format("unknown message type {}", Quote(spec.type)));
  int event = 0;
  if (!spec.event.empty()) {
    auto e = cloud::EventNumber(spec.event);
    if (!e) return Fail(fmt::format("unknown event type {}", Quote(spec.event)));
    event = *e;
  }
  // A name may be a known message type and still have no payload class, as TERMINAL_GROUP does, so
  // this check is separate from the one above.
  auto payload = PayloadOf(spec.type);
  if (!payload) return Fail(fmt::format("message type {} carries no payload", spec.type));
  // The payload classes share only the Message base, so their fields are found by name at run
  // time. A class without event_type skips that step.
  const auto* desc = payload->GetDescriptor();
  const auto* refl = payload->GetReflection();
  if (const auto* f = desc->FindFieldByName("event_type"); f != nullptr) {
    refl->SetEnumValue(payload.get(), f, event);
  }
  // json_str is set even when spec.json is empty; message is used only by a payload without
  // json_str, and only for a non-empty text.
  if (const auto* f = desc->FindFieldByName("json_str"); f != nullptr) {
    refl->SetString(payload.get(), f, spec.json);
  } else if (const auto* m = desc->FindFieldByName("message"); m != nullptr && !spec.json.empty()) {
    refl->SetString(payload.get(), m, spec.json);
  }

  proto::MessageInfo info;
  info.set_type(static_cast<proto::MessageType>(*type));
  // PackFrom serialises the payload as it is now, together with its type URL, so the fields must
  // be set before this call.
  info.mutable_data()->PackFrom(*payload);
  info.set_msg_id(spec.msg_id);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  info.set_msg_time(spec.msg_time != 0 ? spec.msg_time : now);
  info.set_devsn(spec.devsn);
  std::string out;
  if (!info.SerializeToString(&out)) return Fail("cannot encode the record");
  return out;
}

Result<std::string> EncodeTerminalToken(std::string_view token, std::string_view enterprise,
                                        std::string_view msg_id) {
  // The ordered variant keeps the keys in the order of insertion, which makes the encoded text
  // predictable; the default nlohmann::json would sort them.
  nlohmann::ordered_json body;
  body["msg_type"] = "TERMINAL_TOKEN";
  body["security_token"] = token;
  body["enterprise"] = enterprise;
  auto json = ditto::EncodeJson(body);
  if (!json) return std::unexpected(json.error());
  // msg_time and devsn keep their defaults, so EncodeCommand stamps the current time and leaves
  // the serial empty.
  CommandSpec spec;
  spec.type = "DOWNLOAD";
  spec.event = "TERMINAL_TOKEN";
  spec.json = *json;
  spec.msg_id = std::string(msg_id);
  return EncodeCommand(spec);
}

Result<std::string> DescribeRecord(std::string_view bytes) {
  proto::MessageInfo info;
  if (!info.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail("not a MessageInfo record");
  }
  nlohmann::ordered_json out;
  std::string type = cloud::TypeName(info.type());
  // A type without a name is shown as its number, so the value of "type" may be a string or an
  // integer.
  out["type"] =
      type.empty() ? nlohmann::ordered_json(static_cast<int>(info.type())) : nlohmann::ordered_json(type);
  out["msg_id"] = info.msg_id();
  out["msg_time"] = info.msg_time();
  out["devsn"] = info.devsn();
  out["type_url"] = info.data().type_url();
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // Reading the bytes as unknown fields needs no schema: the keys are field numbers, and a number
  // that occurs again replaces the earlier value.
  google::protobuf::UnknownFieldSet fields;
  if (fields.ParseFromString(info.data().value())) {
    for (int i = 0; i < fields.field_count(); ++i) {
      const auto& f = fields.field(i);
      std::string key = std::to_string(f.number());
      switch (f.type()) {
        case google::protobuf::UnknownField::TYPE_VARINT:
          // The wire does not tell signed from unsigned, so an int32 of -1 shows as
          // 18446744073709551615.
          payload[key] = f.varint();
          break;
        case google::protobuf::UnknownField::TYPE_FIXED32:
          payload[key] = f.fixed32();
          break;
        case google::protobuf::UnknownField::TYPE_FIXED64:
          payload[key] = f.fixed64();
          break;
        case google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED:
          // JSON strings must be UTF-8, hence hex for other bytes. A nested message whose bytes
          // happen to be valid UTF-8 also shows as text.
          payload[key] = IsValidUtf8(f.length_delimited()) ? f.length_delimited() : Hex(f.length_delimited());
          break;
        default:
          payload[key] = "group";
          break;
      }
    }
  } else {
    // Bytes that are not well-formed wire data are shown whole, under a key that cannot collide
    // with a field number.
    payload["raw"] = Hex(info.data().value());
  }
  out["payload"] = payload;
  return ditto::EncodeJson(out);
}

}  // namespace zavo::connector::cloudsim
