#include "connector/routing/message/protobuf/marshaller.h"

#include <fmt/format.h>

#include <deque>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "connector/resources/protobuf/messages/schema.h"
#include "platform/base/fs.h"
#include "platform/settings/file.h"

namespace zavo::connector::message {
namespace {

namespace pb = google::protobuf;

// True when the cleaned path lies inside the cleaned directory.
bool Inside(const std::string& path, const std::string& dir) {
  if (dir == ".") return !path.starts_with("../") && path != ".." && !path.starts_with('/');
  return path.starts_with(dir + "/");
}

// Serves the .proto file of a mapping and its imports from the file system, the well-known
// "google/protobuf/" files from the descriptors compiled into the program.
//
// An import written with the file's directory in front is opened under that name, any other beside the
// file. Import names come from the .proto files, so an import may not reach outside the file's
// directory ("../x.proto", an absolute name): the configuration names the one directory the payload
// definitions live in, and nothing else of the device is read as a definition.
class MappingSourceTree final : public pb::compiler::SourceTree {
 public:
  MappingSourceTree(std::string file, std::string dir) : file_(std::move(file)), dir_(std::move(dir)) {}

  pb::io::ZeroCopyInputStream* Open(const std::string& name) override {
    if (name == file_) return Read(file_);
    const std::string path = name.starts_with(dir_) ? name : dir_ + "/" + name;
    if (!Inside(CleanPath(path), CleanPath(dir_))) {
      error_ = fmt::format("import \"{}\" reaches outside the directory '{}'", name, dir_);
      return nullptr;
    }
    if (auto* in = Read(path)) return in;
    if (name.starts_with("google/protobuf/")) {
      if (const auto* builtIn = pb::DescriptorPool::generated_pool()->FindFileByName(name)) {
        return Keep(builtIn->DebugString());
      }
    }
    return nullptr;
  }
  std::string GetLastErrorMessage() override { return error_; }

 private:
  // The .proto files come with the device as the mapper file does, and are read under the same rule:
  // a FIFO or device named there must not block the route, nor a huge file fill the memory.
  pb::io::ZeroCopyInputStream* Read(const std::string& path) {
    auto text = settings::ReadSettingsText(*DefaultEnv(), path);
    if (!text) {
      error_ = text.error().message();
      return nullptr;
    }
    return Keep(std::move(*text));
  }
  pb::io::ZeroCopyInputStream* Keep(std::string text) {
    // The importer owns the stream but not its bytes; they live as long as this tree.
    const std::string& kept = texts_.emplace_back(std::move(text));
    return new pb::io::ArrayInputStream(kept.data(), static_cast<int>(kept.size()));
  }

  const std::string file_;
  const std::string dir_;
  std::string error_;
  std::deque<std::string> texts_;
};

// Keeps the first compile error, in the "file:line:column: message" form of the compiler.
class FirstErrorCollector final : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column, const std::string& message) override {
    if (!first_.empty()) return;
    if (line >= 0)
      first_ = fmt::format("{}:{}:{}: {}", filename, line + 1, column + 1, message);
    else if (message.find(filename) != std::string::npos)
      first_ = message;
    else
      first_ = fmt::format("{}: {}", filename, message);
  }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

std::string_view TypeWord(const pb::FieldDescriptor* f) { return f->type_name(); }

// Sets the event number into the first declared field; it must be a singular enumeration or signed
// integer field (the reflection setters abort on any other kind, so the kind is checked first).
Status SetEventField(pb::Message& m, const pb::FieldDescriptor* f, int event) {
  const auto* r = m.GetReflection();
  if (!f->is_repeated()) {
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_ENUM:
        r->SetEnumValue(&m, f, event);
        return kOk;
      case pb::FieldDescriptor::TYPE_INT32:
      case pb::FieldDescriptor::TYPE_SINT32:
      case pb::FieldDescriptor::TYPE_SFIXED32:
        r->SetInt32(&m, f, event);
        return kOk;
      case pb::FieldDescriptor::TYPE_INT64:
      case pb::FieldDescriptor::TYPE_SINT64:
      case pb::FieldDescriptor::TYPE_SFIXED64:
        r->SetInt64(&m, f, event);
        return kOk;
      default:
        break;
    }
  }
  return Fail(fmt::format("field '{}' ({}{}) cannot take the event number", f->name(),
                          f->is_repeated() ? "repeated " : "", TypeWord(f)));
}

Status SetTextField(pb::Message& m, const pb::FieldDescriptor* f, std::string& json) {
  if (f->is_repeated() || f->type() != pb::FieldDescriptor::TYPE_STRING)
    return Fail(fmt::format("field '{}' ({}{}) cannot take the JSON text", f->name(),
                            f->is_repeated() ? "repeated " : "", TypeWord(f)));
  m.GetReflection()->SetString(&m, f, std::move(json));
  return kOk;
}

}  // namespace

std::unique_ptr<pb::Message> jsonProtobufMarshaller::Definition::New() const {
  return std::unique_ptr<pb::Message>(factory->GetPrototype(message)->New());
}

Result<std::shared_ptr<const jsonProtobufMarshaller::Definition>> LoadMessageDefinition(
    const std::string& protoFile, const std::string& protoMessage) {
  const auto slash = protoFile.rfind('/');
  std::string dir = slash == std::string::npos ? protoFile : protoFile.substr(0, slash);
  auto def = std::make_shared<jsonProtobufMarshaller::Definition>();
  auto errors = std::make_unique<FirstErrorCollector>();
  auto* collected = errors.get();
  def->sourceTree = std::make_unique<MappingSourceTree>(protoFile, std::move(dir));
  def->errors = std::move(errors);
  def->importer = std::make_unique<pb::compiler::Importer>(def->sourceTree.get(), def->errors.get());
  const pb::FileDescriptor* file = def->importer->Import(protoFile);
  if (file == nullptr) {
    if (collected->first().empty()) return Fail(fmt::format("cannot compile '{}'", protoFile));
    return Fail(collected->first());
  }
  const pb::Descriptor* chosen = nullptr;
  if (file->message_type_count() == 1) {
    const auto* only = file->message_type(0);
    if (protoMessage.empty() || protoMessage == only->name()) chosen = only;
  } else {
    for (int i = 0; i < file->message_type_count() && !chosen; ++i)
      if (file->message_type(i)->name() == protoMessage) chosen = file->message_type(i);
  }
  if (chosen == nullptr)
    return Fail(fmt::format("no proto message '{}' in proto file '{}'", protoMessage, protoFile));
  def->factory = std::make_unique<pb::DynamicMessageFactory>(def->importer->pool());
  def->message = chosen;
  return std::shared_ptr<const jsonProtobufMarshaller::Definition>(std::move(def));
}

jsonProtobufMarshaller::jsonProtobufMarshaller(std::shared_ptr<const MessageMapperConfig> mapperConfig)
    : mapperConfig_(std::move(mapperConfig)) {}

jsonProtobufMarshaller::~jsonProtobufMarshaller() = default;

Result<std::shared_ptr<const jsonProtobufMarshaller::Definition>> jsonProtobufMarshaller::GetDefinition(
    const std::string& type, const std::string& event) {
  std::lock_guard lock(mu_);
  if (auto t = telemetryMessageDescriptors_.find(type); t != telemetryMessageDescriptors_.end())
    if (auto e = t->second.find(event); e != t->second.end()) return e->second;
  if (!mapperConfig_) return Fail("no telemetry message mapping configurations");
  auto mapping = mapperConfig_->GetTelemetryMessageMapping(type, event);
  if (!mapping) return Fail(mapping.error());
  auto def = LoadMessageDefinition((*mapping)->protoFile, (*mapping)->protoMessage);
  if (!def) return def;
  telemetryMessageDescriptors_[type][event] = *def;
  return def;
}

namespace {

std::string MarshalContext(const std::string& type, const std::string& event) {
  return fmt::format(
      "cannot serialize D2C message payload to protobuf format for message type '{}' and message subtype "
      "'{}'",
      type, event);
}

}  // namespace

Result<PackedPayload> jsonProtobufMarshaller::Pack(const std::string& type, const std::string& event,
                                                   std::string json) {
  auto def = GetDefinition(type, event);
  if (!def) return WrapErr(def, MarshalContext(type, event));
  const auto number = cloud::EventNumber(event);
  if (!number) return Fail(fmt::format("invalid event type: {}", event));

  auto payload = (*def)->New();
  const pb::Descriptor* d = (*def)->message;
  if (d->field_count() == 2) {
    if (auto s = SetEventField(*payload, d->field(0), *number); !s)
      return WrapErr(s, MarshalContext(type, event));
    if (auto s = SetTextField(*payload, d->field(1), json); !s)
      return WrapErr(s, MarshalContext(type, event));
  }
  if (!payload->IsInitialized())
    return Fail(Error(payload->InitializationErrorString().insert(0, "missing required fields: "))
                    .Wrap(MarshalContext(type, event)));
  return PackedPayload{"type.googleapis.com/" + d->full_name(), std::move(payload), *def};
}

Result<pb::Any> Marshaller::Marshal(const std::string& type, const std::string& event, std::string json) {
  auto packed = Pack(type, event, std::move(json));
  if (!packed) return Fail(packed.error());
  pb::Any any;
  any.set_type_url(packed->typeUrl);
  if (!packed->message->SerializePartialToString(any.mutable_value()))
    return Fail(Error("cannot encode payload message '" + packed->message->GetDescriptor()->full_name() + "'")
                    .Wrap(MarshalContext(type, event)));
  return any;
}

}  // namespace zavo::connector::message
