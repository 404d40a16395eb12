#include "connector/routing/message/handlers/command/cloud_record.h"

#include <fmt/format.h>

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

ditto::Json ScalarToJson(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f,
                         int index) {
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
      // By reference: a command's value may be megabytes, and RepairUtf8 makes the one copy it needs.
      std::string scratch;
      return RepairUtf8(rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                            : r->GetStringReference(m, f, &scratch));
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return PayloadToJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

}  // namespace

Result<DecodedRecord> DecodeCloudRecord(std::string_view bytes) {
  ::proto::MessageInfo info;
  if (!info.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Fail(Error("invalid wire-format data").Wrap("cannot deserialize cloud message"));
  DecodedRecord out;
  out.type = info.type();
  out.message.CommandType = cloud::TypeName(info.type());
  out.message.CorrelationID = info.msg_id();
  auto payload = NewPayload(info.type());
  if (!payload)
    return Fail(
        fmt::format("no payload message for message type {} ('{}')", static_cast<int>(info.type()),
                    out.message.CommandType));
  // The type URL is not looked at: the record's type alone says what the payload is.
  if (payload->ParseFromString(info.data().value())) {
    out.event = cloud::EventOfPayload(*payload);
    out.message.EventType = cloud::EventName(out.event);
    out.payload = std::move(payload);
  }
  // The value's bytes (maybe megabytes) now live on in the payload, or were of no use: they go, so a
  // large command is held once less while it becomes an envelope.
  info.mutable_data()->clear_value();
  out.message.Payload = std::move(*info.mutable_data());
  return out;
}

ditto::Json PayloadToJson(const pb::Message& payload) {
  ditto::Json out = ditto::Json::object();
  const auto* r = payload.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(payload, &fields);  // set fields only, by field number
  for (const auto* f : fields) {
    if (f->is_repeated()) {
      ditto::Json list = ditto::Json::array();
      for (int i = 0; i < r->FieldSize(payload, f); ++i) list.push_back(ScalarToJson(payload, r, f, i));
      out[f->name()] = std::move(list);
    } else {
      out[f->name()] = ScalarToJson(payload, r, f, 0);
    }
  }
  return out;
}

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
  std::string topic =
      mapping.thing.empty()
          ? fmt::format("command///req/{}/{}", correlationId, mapping.action)
          : fmt::format("command//zavo:{}:{}/req/{}/{}", clientId, mapping.thing, correlationId, mapping.action);
  // An ID this long would make a topic that MQTT cannot encode.
  if (auto st = mqtt::CheckTopicLength(topic); !st)
    return Fail(st.error().Wrap(fmt::format("invalid correlation ID of {} bytes", correlationId.size())));
  return topic;
}

}  // namespace zavo::connector::message
