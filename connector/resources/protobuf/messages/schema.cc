/*
 * Answers name and number lookups for the two schema enumerations from tables filled out of the
 * protobuf descriptors, and reads a payload's event type by reflection, so new enum values need no
 * change here.
 */
#include "connector/resources/protobuf/messages/schema.h"

#include <map>
#include <string>
#include <unordered_map>

#include <google/protobuf/descriptor.h>

namespace zavo::connector::cloud {
namespace {

// Number → name and name → number for one enumeration of the schema.
struct NameTable {
  // The 64-bit key avoids narrowing the caller's number: 1 << 40 cut to 32 bits would become 0 and
  // wrongly find a name.
  std::map<int64_t, std::string> names;
  std::unordered_map<std::string, int> numbers;

  explicit NameTable(const google::protobuf::EnumDescriptor* e) {
    for (int i = 0; i < e->value_count(); ++i) {
      const auto* v = e->value(i);
      names.emplace(v->number(), v->name());
      numbers.emplace(v->name(), v->number());
    }
  }
  std::string Name(int64_t n) const {
    auto it = names.find(n);
    return it == names.end() ? std::string() : it->second;
  }
  std::optional<int> Number(std::string_view name) const {
    auto it = numbers.find(std::string(name));
    if (it == numbers.end()) return std::nullopt;
    return it->second;
  }
};

const NameTable& Types() {
  // A local static is initialized exactly once, even when threads make the first call together.
  static const NameTable table(::proto::MessageType_descriptor());
  return table;
}
const NameTable& Events() {
  static const NameTable table(::proto::EventType_descriptor());
  return table;
}

}  // namespace

std::string TypeName(int64_t number) { return Types().Name(number); }
std::string EventName(int64_t number) { return Events().Name(number); }
std::optional<int> TypeNumber(std::string_view name) { return Types().Number(name); }
std::optional<int> EventNumber(std::string_view name) { return Events().Number(name); }

int EventOfPayload(const google::protobuf::Message& payload) {
  const auto* field = payload.GetDescriptor()->FindFieldByName("event_type");
  // GetEnumValue aborts on a repeated or non-enum field, so those are ruled out first.
  if (field == nullptr || field->is_repeated() ||
      field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_ENUM)
    return 0;
  // Returns the raw number, even one the enumeration does not name.
  return payload.GetReflection()->GetEnumValue(payload, field);
}

}  // namespace zavo::connector::cloud
