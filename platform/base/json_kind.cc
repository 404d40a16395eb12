/*
 * Turns the JSON library's value type into a word from one of two vocabularies; both JsonKindName
 * overloads end here.
 */
#include "platform/base/json_kind.h"

namespace zavo {

std::string JsonTypeName(nlohmann::json::value_t type, JsonWords words) {
  using T = nlohmann::json::value_t;
  const bool go = words == JsonWords::kGo;
  switch (type) {
    case T::string:
      return "string";
    case T::boolean:
      return "bool";
    // Signed, unsigned and floating values share one word, so 1 and 1.5 are both "number", or
    // "float64" under kGo.
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return go ? "float64" : "number";
    case T::array:
      return go ? "[]interface {}" : "array";
    case T::object:
      return go ? "map[string]interface {}" : "object";
    case T::null:
      return go ? "<nil>" : "null";
    default:  // binary and discarded values come from no decoder of ours
      return go ? "<nil>" : "value";
  }
}

}  // namespace zavo
