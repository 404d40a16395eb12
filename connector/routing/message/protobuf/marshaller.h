// The payload marshaller: packs the JSON text of a local message into the payload message that a
// telemetry mapping names, for the cloud record's Any.
//
// Payload definitions are not part of the built-in cloud schema: each telemetry mapping names a .proto
// source file (protoFile) and a message in it (protoMessage), which the marshaller compiles at run time
// on first use and caches for the life of the process. Thread-safe: Marshal may be called from several
// tasks at once; the cache has a lock of its own and the configuration is read-only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>

#include "connector/routing/message/config/mapper_config.h"
#include "platform/base/error.h"

namespace zavo::connector::message {

// A filled payload message with the type URL of its Any; `owner` keeps the message's definition alive.
struct PackedPayload {
  std::string typeUrl;
  std::unique_ptr<google::protobuf::Message> message;
  std::shared_ptr<const void> owner;
};

class Marshaller {
 public:
  virtual ~Marshaller() = default;
  // Fills the payload message of the telemetry mapping (type key, event key) with the event number and
  // the JSON text (taken over: it may be megabytes), not yet encoded, so that a caller can write it
  // straight into the bytes of the record around it.
  [[nodiscard]] virtual Result<PackedPayload> Pack(const std::string& type, const std::string& event,
                                                   std::string json) = 0;
  // Builds the Any of that payload message: Pack, then the message encoded into the Any's value.
  [[nodiscard]] Result<google::protobuf::Any> Marshal(const std::string& type, const std::string& event,
                                                      std::string json);
};

class jsonProtobufMarshaller final : public Marshaller {
 public:
  explicit jsonProtobufMarshaller(std::shared_ptr<const MessageMapperConfig> mapperConfig);
  ~jsonProtobufMarshaller() override;

  // Fails with "cannot serialize D2C message payload to protobuf format for message type '<T>' and message
  // subtype '<E>': <cause>" when the definition cannot be had or a field cannot take its value (Marshal
  // also when encoding fails), and with "invalid event type: <E>" when E is no event type name (checked
  // after the definition was loaded and cached). A payload message that does not declare exactly two
  // fields goes out empty.
  [[nodiscard]] Result<PackedPayload> Pack(const std::string& type, const std::string& event,
                                           std::string json) override;

  // A compiled payload message definition with everything that keeps it alive. Immutable once built;
  // New() may be called from any thread.
  struct Definition {
    std::unique_ptr<google::protobuf::compiler::SourceTree> sourceTree;
    std::unique_ptr<google::protobuf::compiler::MultiFileErrorCollector> errors;
    std::unique_ptr<google::protobuf::compiler::Importer> importer;    // owns the descriptors
    std::unique_ptr<google::protobuf::DynamicMessageFactory> factory;  // destroyed before the importer
    const google::protobuf::Descriptor* message = nullptr;
    [[nodiscard]] std::unique_ptr<google::protobuf::Message> New() const;
  };

 private:
  [[nodiscard]] Result<std::shared_ptr<const Definition>> GetDefinition(const std::string& type,
                                                                        const std::string& event);

  const std::shared_ptr<const MessageMapperConfig> mapperConfig_;

  std::mutex mu_;
  // Type key → event key → definition. Grows only; failed loads are not kept. Guarded by mu_.
  std::map<std::string, std::map<std::string, std::shared_ptr<const Definition>>>
      telemetryMessageDescriptors_;
};

// Compiles a .proto file and picks a top-level message of it (exposed for the marshaller's tests and the
// fuzz driver). Imports are looked up beside the file and may not leave its directory; the well-known
// "google/protobuf/" files are built in when no such file exists on disk.
[[nodiscard]] Result<std::shared_ptr<const jsonProtobufMarshaller::Definition>> LoadMessageDefinition(
    const std::string& protoFile, const std::string& protoMessage);

}  // namespace zavo::connector::message
