#include "connector/routing/message/handlers/command/cloud_record.h"

#include <fmt/format.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>

#include "api/proto/mqtt/message.pb.h"
#include "connector/resources/protobuf/messages/schema.h"
#include "platform/base/text.h"
#include "platform/mqtt/connection.h"

namespace zavo::connector::message {
namespace {

namespace pb = google::protobuf;

// The maker of an empty payload for each message type that carries one. SECURITY records carry a
// Download, not a SecurityInfo.
std::unique_ptr<pb::Message> NewPayload(int type) {
  switch (type) {
    case ::proto::NOTIFICATION:
      return std::make_unique<::proto::Notification>();
    case ::proto::UPDATE_SYSTEM:
      return std::make_unique<::proto::DeviceUpdate>();
    case ::proto::LOG_REPORT:
      return std::make_unique<::proto::LogCtrl>();
    case ::proto::SECURITY:
    case ::proto::DOWNLOAD:
      return std::make_unique<::proto::Download>();
    case ::proto::UPLOAD:
      return std::make_unique<::proto::Upload>();
    case ::proto::RESPONSE:
      return std::make_unique<::proto::Response>();
    case ::proto::COMMUNICATION:
      return std::make_unique<::proto::Communication>();
    default:
      return nullptr;
  }
}

ditto::Json ToJson(const pb::Message& payload, pb::Message* owned);

// Texts from this size on are moved out of a payload that is ours to take, rather than copied.
constexpr size_t kTakenTextBytes = 4096;

// `owned`: the same message as `m`, given when its texts may be taken (moved into the JSON and left
// empty in the message); nullptr when it is only read.
ditto::Json ScalarToJson(const pb::Message& m, pb::Message* owned, const pb::Reflection* r,
                         const pb::FieldDescriptor* f, int index) {
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // By reference: a command's value may be megabytes. A valid text of a message we own is moved
      // into the JSON; any other is copied once, by RepairUtf8.
      std::string scratch;
      const std::string& text =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      // The reference of a set field or of a list element is to the message's own string (only an unset
      // field refers to the shared empty default, which is never this long): a message we own lets us
      // take it, and is left with an empty text there.
      if (owned != nullptr && &text != &scratch && text.size() >= kTakenTextBytes && IsValidUtf8(text))
        return std::move(const_cast<std::string&>(text));
      return RepairUtf8(text);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      if (owned != nullptr) {
        pb::Message* inner = rep ? r->MutableRepeatedMessage(owned, f, index) : r->MutableMessage(owned, f);
        return ToJson(*inner, inner);
      }
      return ToJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), nullptr);
  }
  return nullptr;
}

}  // namespace

std::optional<RecordParts> SplitCloudRecord(std::string_view bytes) {
  using pb::internal::WireFormatLite;
  constexpr int kDataField = 2;                      // MessageInfo.data
  constexpr int kTypeUrlField = 1, kValueField = 2;  // Any.type_url, Any.value
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
  RecordParts out;
  // A field's tag as the protobuf decoder takes it: 0 at the end, and for one of more than five bytes,
  // which the stream's own reader would accept with its high bits cut off.
  const auto readTag = [](pb::io::CodedInputStream& in) -> uint32_t {
    const int at = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    return in.CurrentPosition() - at > 5 ? 0 : tag;
  };
  // A length as the protobuf decoder takes it: at most five bytes and below 2 GiB. The stream's own
  // reader would cut a longer one to its low 32 bits (a length of 2^53 read as 0).
  const auto readLength = [](pb::io::CodedInputStream& in, int size, uint32_t* length) {
    const int at = in.CurrentPosition();
    uint64_t value = 0;
    if (!in.ReadVarint64(&value) || in.CurrentPosition() - at > 5) return false;
    if (value > static_cast<uint64_t>(size - in.CurrentPosition())) return false;
    *length = static_cast<uint32_t>(value);
    return true;
  };
  // Any field but data, skipped as the protobuf decoder reads it.
  const auto skipField = [&](pb::io::CodedInputStream& in, int size, uint32_t tag) {
    if (WireFormatLite::GetTagFieldNumber(tag) == 0) return false;  // as SkipField refuses it
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED)
      return WireFormatLite::SkipField(&in, tag);
    uint32_t length = 0;
    return readLength(in, size, &length) && in.Skip(static_cast<int>(length));
  };
  // Every occurrence of data is merged into one Any, field by field: the last value and type URL win.
  const auto walkAny = [&](const uint8_t* at, int size) {
    pb::io::CodedInputStream in(at, size);
    while (in.CurrentPosition() < size) {
      const uint32_t tag = readTag(in);
      if (tag == 0) return false;
      const int field = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
      if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED &&
          (field == kTypeUrlField || field == kValueField)) {
        uint32_t length = 0;
        if (!readLength(in, size, &length)) return false;
        const std::string_view piece(reinterpret_cast<const char*>(at + in.CurrentPosition()), length);
        if (field == kTypeUrlField) {
          if (!IsValidUtf8(piece)) return false;  // a proto3 string
          out.type_url = std::string(piece);
        } else {
          out.value = piece;
        }
        if (!in.Skip(static_cast<int>(length))) return false;
      } else if (!skipField(in, size, tag)) {
        return false;
      }
    }
    return true;
  };
  const int size = static_cast<int>(bytes.size());
  pb::io::CodedInputStream in(base, size);
  in.SetRecursionLimit(pb::io::CodedInputStream::GetDefaultRecursionLimit());
  while (in.CurrentPosition() < size) {
    const int start = in.CurrentPosition();
    const uint32_t tag = readTag(in);
    if (tag == 0) return std::nullopt;
    if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED &&
        static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)) == kDataField) {
      uint32_t length = 0;
      if (!readLength(in, size, &length)) return std::nullopt;
      if (!walkAny(base + in.CurrentPosition(), static_cast<int>(length))) return std::nullopt;
      if (!in.Skip(static_cast<int>(length))) return std::nullopt;
      continue;
    }
    if (!skipField(in, size, tag)) return std::nullopt;
    out.rest.append(bytes.substr(start, in.CurrentPosition() - start));
  }
  return out;
}

Result<DecodedRecord> DecodeCloudRecord(std::string_view bytes) {
  // The payload is decoded from where its bytes lie in the record: the protobuf decoder would first copy
  // them (maybe megabytes) into the record's Any.
  auto parts = SplitCloudRecord(bytes);
  ::proto::MessageInfo info;
  if (!parts || !info.ParseFromString(parts->rest))
    return Fail(Error("invalid wire-format data").Wrap("cannot deserialize cloud message"));
  DecodedRecord out;
  out.type = info.type();
  out.message.CommandType = cloud::TypeName(info.type());
  out.message.CorrelationID = info.msg_id();
  auto payload = NewPayload(info.type());
  if (!payload)
    return Fail(fmt::format("no payload message for message type {} ('{}')", static_cast<int>(info.type()),
                            out.message.CommandType));
  // The type URL is not looked at: the record's type alone says what the payload is.
  if (payload->ParseFromArray(parts->value.data(), static_cast<int>(parts->value.size()))) {
    out.event = cloud::EventOfPayload(*payload);
    out.message.EventType = cloud::EventName(out.event);
    out.payload = std::move(payload);
  }
  out.message.Payload.set_type_url(std::move(parts->type_url));
  return out;
}

namespace {

ditto::Json ToJson(const pb::Message& payload, pb::Message* owned) {
  ditto::Json out = ditto::Json::object();
  const auto* r = payload.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(payload, &fields);  // set fields only, by field number
  for (const auto* f : fields) {
    if (f->is_repeated()) {
      ditto::Json list = ditto::Json::array();
      for (int i = 0; i < r->FieldSize(payload, f); ++i)
        list.push_back(ScalarToJson(payload, owned, r, f, i));
      out[f->name()] = std::move(list);
    } else {
      out[f->name()] = ScalarToJson(payload, owned, r, f, 0);
    }
  }
  return out;
}

}  // namespace

ditto::Json PayloadToJson(const pb::Message& payload) { return ToJson(payload, nullptr); }
ditto::Json TakePayloadJson(pb::Message& payload) { return ToJson(payload, &payload); }

std::string PayloadText(const pb::Message* payload) {
  if (payload == nullptr || payload->GetDescriptor() != ::proto::Download::descriptor()) return {};
  return static_cast<const ::proto::Download*>(payload)->json_str();
}

bool IsTopicLevelSafe(std::string_view text) {
  return text.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

Result<std::string> CreateMessageTopic(const CommandMappingProperties& mapping, std::string_view clientId,
                                       std::string_view correlationId) {
  if (!IsTopicLevelSafe(correlationId))
    return Fail(fmt::format("invalid correlation ID {}: it must not hold '/', '+', '#' or NUL",
                            Quote(Excerpt(correlationId))));
  std::string topic = mapping.thing.empty()
                          ? fmt::format("command///req/{}/{}", correlationId, mapping.action)
                          : fmt::format("command//zavo:{}:{}/req/{}/{}", clientId, mapping.thing,
                                        correlationId, mapping.action);
  // An ID this long would make a topic that MQTT cannot encode.
  if (auto st = mqtt::CheckTopicLength(topic); !st)
    return Fail(st.error().Wrap(fmt::format("invalid correlation ID of {} bytes", correlationId.size())));
  return topic;
}

}  // namespace zavo::connector::message
