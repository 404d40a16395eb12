// Fuzz target for the two decoding paths of cloud records.
//
// The first byte picks the path, the rest is the input:
//   even: the bytes of a cloud record (MessageInfo) given to the command handler, which decodes the
//         record and its payload, the group and token bodies, and builds the Ditto envelope; the record
//         is also taken apart as the handler does it and by the protobuf decoder, which must agree;
//   odd:  the bytes of a local Ditto message given to the telemetry handler, which decodes the envelope,
//         chooses a mapping, applies a value template and packs the payload; the same bytes are also
//         decoded as JSON by our decoder and by the library's parser, which must agree on the value (its
//         kinds of numbers and order of members included) or on the error text.
// Nothing reaches a network: group routers are stand-ins and the payload definition is a file in a
// temporary directory made at start.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/proto/mqtt/message.pb.h"
#include "connector/routing/message/handlers/command/cloud_record.h"
#include "connector/routing/message/handlers/command/command_handler.h"
#include "connector/routing/message/handlers/telemetry/telemetry_handler.h"
#include "platform/base/json_text.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace {

using namespace zavo::connector;
using namespace zavo::connector::message;

class NullRouter final : public GroupRouter {
 public:
  void Stop() override {}
};

constexpr const char* kCommandMappings = R"({"messageMappings": {"command": {
  "DOWNLOAD": {"MODULE_OS": {"dittoMapping": {"action": "install", "path": "/features/SoftwareUpdatable"}},
               "TERMINAL_TOKEN": {"dittoMapping": {"thing": "T", "action": "token", "path": "/t"}},
               "": {"dittoMapping": {"action": "x", "path": "/p"}}},
  "RESPONSE": {"RECONNECT": {"dittoMapping": {"action": "response", "path": "/r"}}},
  "NOTIFICATION": {"COMMON": {"dittoMapping": {"action": "note", "path": "/n"}}},
  "UPDATE_SYSTEM": {"RECONNECT": {"dittoMapping": {"action": "", "path": "/u"}}}
}}})";

struct Fixture {
  std::string dir;
  std::unique_ptr<thingsCommandHandler> commands;
  std::unique_ptr<thingsTelemetryHandler> telemetry;

  Fixture() {
    std::string templ = (std::filesystem::temp_directory_path() / "cloud-fuzz-XXXXXX").string();
    dir = mkdtemp(templ.data());
    const std::string proto = dir + "/upload.proto";
    std::ofstream(proto) << "syntax = \"proto3\";\npackage proto;\n"
                            "message Upload { int32 event_type = 1; string json_str = 2; }\n";
    const std::string telemetryMappings = R"j({"messageMappings": {"telemetry": {"UPLOAD": {
      "TERMINAL_DIAGNOSTICS": {"dittoMapping": {"topic": "live/messages/diagnosis"}, "protoFile": ")j" +
                                          proto + R"j("},
      "TERMINAL_INTEGRITY": {"dittoMapping": {"topic": "live/messages/integrity"}, "protoFile": ")j" +
                                          proto + R"j(",
        "valueMapping": {"id": "$req_id", "code": "$result.code", "at": "timestamp()", "n": "++c", "o": {"l": "$result.list"}},
        "fieldMappings": {"$result.code": {"0": "ok", "default": "failed"}}},
      "LOG_QUERY": {"dittoMapping": {"path": "/features/skipper"}, "protoFile": ")j" +
                                          proto + R"j(",
        "valueMapping": {"s": "$state"}}
    }}}})j";
    CloudSettings settings;
    settings.hub.tenantId = "zavo";
    settings.hub.clientId = "S";

    auto cmd = ParseMessageMapperConfig(kCommandMappings);
    commands = std::make_unique<thingsCommandHandler>(
        std::make_shared<const MessageMapperConfig>(cmd ? std::move(*cmd) : MessageMapperConfig{}),
        std::make_shared<TokenStore>(), [](GroupRoute) -> zavo::Result<std::unique_ptr<GroupRouter>> {
          return std::make_unique<NullRouter>();
        });
    (void)commands->Init(settings);

    auto tel = ParseMessageMapperConfig(telemetryMappings);
    auto config = std::make_shared<const MessageMapperConfig>(tel ? std::move(*tel) : MessageMapperConfig{});
    telemetry = std::make_unique<thingsTelemetryHandler>(
        config, std::make_shared<jsonProtobufMarshaller>(config), [] { return int64_t{1700000000000}; });
    (void)telemetry->Init(settings);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A text of the value that tells the kinds of numbers apart (the values compare equal across kinds).
std::string Dump(const zavo::ditto::Json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Our JSON decoder against the library's parser on the same (repaired) text, read whole (a NUL after the
// value refused).
void CompareDecoders(const std::string& bytes) {
  auto ours = zavo::ditto::DecodeJson(bytes);
  if (!ours && ours.error().message() == "json: nesting too deep") return;  // refused before parsing
  const std::string text = zavo::RepairUtf8(bytes);
  try {
    auto theirs = zavo::ParseJsonText<zavo::ditto::Json>(text);
    if (!ours || Dump(*ours) != Dump(theirs)) std::abort();
  } catch (const std::exception& e) {
    if (ours || ours.error().message() != std::string("json: ") + e.what()) std::abort();
  }
}

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

}  // namespace

// Taking a record apart without copying its payload against the protobuf decoder: the same records
// are refused, and an accepted one has the same fields and data.
void CompareRecordSplit(const std::string& bytes) {
  ::proto::MessageInfo whole;
  const bool theirs = whole.ParseFromString(bytes);
  auto parts = SplitCloudRecord(bytes);
  ::proto::MessageInfo rest;
  const bool ours = parts && rest.ParseFromString(parts->rest);
  if (ours != theirs) std::abort();
  if (!ours) return;
  if (parts->value != whole.data().value() || parts->type_url != whole.data().type_url()) std::abort();
  whole.clear_data();
  rest.clear_data();
  if (whole.SerializeAsString() != rest.SerializeAsString()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = Get();
  RouterMessage m;
  m.ID = "1";
  m.Payload.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)f.commands->HandleMessage(m);
    f.commands->Close();  // the group table would otherwise grow with every input
    CompareRecordSplit(m.Payload);
  } else {
    m.Topic = "e";
    (void)f.telemetry->HandleMessage(m);
    CompareDecoders(m.Payload);
  }
  return 0;
}
