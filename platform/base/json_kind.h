// The kind of a JSON value as error texts and log lines name it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace zavo {

enum class JsonWords {
  kPlain,  // "string", "number", "bool", "array", "object", "null"
  // The words the Go run time uses for a decoded JSON value: "string", "float64", "bool",
  // "[]interface {}", "map[string]interface {}", "<nil>".
  kGo,
};

[[nodiscard]] std::string JsonTypeName(nlohmann::json::value_t type, JsonWords words);

[[nodiscard]] inline std::string JsonKindName(const nlohmann::json& v, JsonWords words = JsonWords::kPlain) {
  return JsonTypeName(v.type(), words);
}
[[nodiscard]] inline std::string JsonKindName(const nlohmann::ordered_json& v,
                                              JsonWords words = JsonWords::kPlain) {
  return JsonTypeName(v.type(), words);
}

}  // namespace zavo
