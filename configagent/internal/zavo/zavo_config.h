// ZavoConfig: one configuration the agent applies (an environment variable, a file, an INI key, a
// structured document, the APT sources, registry mirrors or the SSH switch), with Key and Type its
// identity. Records made from tasks carry the module server they came from, which fetches files.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/zavoHttpConnector/server.h"

namespace zavo::configagent {

using Json = nlohmann::json;  // options and documents: keys sorted

inline constexpr std::string_view kTypes[] = {"env", "ini", "xml", "file", "json", "yaml", "customenv"};

struct ZavoConfig {
  std::string Key;
  std::string Value;
  std::string Type;
  std::string Path;
  std::string Description;
  std::optional<Json> Options;  // an object when set
  std::shared_ptr<const ddi::HttpServer> httpServer;

  // Shares the target of other: another key of the same type on the same path.
  [[nodiscard]] bool SharesTarget(const ZavoConfig& other) const {
    return Key != other.Key && Type == other.Type && Path == other.Path;
  }
};

[[nodiscard]] bool IsKnownType(std::string_view type);

// The record's JSON form for log lines and error texts ("key", "value", "type", "path", "description"
// when set, "options" when set), with registry passwords left out: the "password" entries of an
// IMAGE_REGISTRY value and of the options.
[[nodiscard]] std::string ToLogJson(const ZavoConfig& c);
// The value text with registry passwords left out (the value itself when it is not a registry list).
[[nodiscard]] std::string RedactedValue(const ZavoConfig& c);
// Removes every "password" member of objects anywhere in the value, in place.
void RedactPasswords(Json& value);

}  // namespace zavo::configagent
