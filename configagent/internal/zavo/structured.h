// Structured documents (json, yaml, xml) as trees of values, their merge, key removal and overlap rule.
//
// A tree is a Json value: objects (keys sorted), lists, texts, truth values, null, and numbers of the
// kinds the formats give: JSON numbers are all "float64"; YAML integers are "int" (or "uint64" above
// the signed 64-bit range) and other numbers "float64"; XML values are texts. A YAML mapping whose keys
// are not all texts is of kind "unknown" (kept as a binary value holding its YAML text).
// XML: the document is an object with the root element's name as its one key; an element with neither
// children nor attributes is its text, otherwise an object of child names (repeated children as a
// list), attributes as "-name" and text beside children as "#text". An object with several top-level
// keys is written under a root element "doc". XML nesting deeper than JSON's limit (512) fails decoding
// with "xml: nesting too deep".
// All functions are pure and thread-safe; logging is the caller's.
#pragma once

#include <string>
#include <string_view>

#include "configagent/internal/zavo/configuration.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace zavo::configagent {

// "nil", "string", "list", "float64", "bool", "map", "int", "uint64" or "unknown".
[[nodiscard]] std::string_view handleDynamicValue(const Json& v);

// By the type's text: any text but "json", "yaml" and "xml" fails with "Unmarshal unsupported type: %s"
// or "Marshal unsupported type: %s".
[[nodiscard]] Result<Json> Unmarshal(std::string_view type, std::string_view bytes);
[[nodiscard]] Result<std::string> Marshal(std::string_view type, const Json& value);
// By the parsed type, a document type (IsDocumentType).
[[nodiscard]] Result<Json> Unmarshal(ConfigType type, std::string_view bytes);
[[nodiscard]] Result<std::string> Marshal(ConfigType type, const Json& value);

// Deep merge of source into destination (kinds differ: replaced; objects merged; else replaced).
[[nodiscard]] bool replaceData(const Json& source, Json& destination, log::Logger& logger);
// Removes from destination the keys source names.
[[nodiscard]] bool removeData(const Json& source, Json& destination, log::Logger& logger);
// True when some key path is in both and ends, on at least one side, in a value that is not an object.
[[nodiscard]] bool CheckOverlap(const Json& first, const Json& second, log::Logger& logger);

// JSON text indented by two blanks, keys sorted, numbers and escapes as the suite's JSON, no final line
// feed.
[[nodiscard]] std::string IndentJson(const Json& value);

}  // namespace zavo::configagent
