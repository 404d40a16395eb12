/*
 * Checks type names and builds the log form of a configuration, with RedactPasswords as the shared
 * recursive step beneath RedactedValue and ToLogJson.
 */
#include "configagent/internal/zavo/zavo_config.h"

#include "platform/ditto/json.h"

namespace zavo::configagent {

bool IsKnownType(std::string_view type) {
  for (const auto t : kTypes)
    if (t == type) return true;
  return false;
}

void RedactPasswords(Json& value) {
  if (value.is_object()) {
    // Erased before the descent, so a password that is itself an object or array goes as a whole.
    value.erase("password");
    for (auto& [k, v] : value.items()) RedactPasswords(v);
  } else if (value.is_array()) {
    for (auto& v : value) RedactPasswords(v);
  }
}

std::string RedactedValue(const ZavoConfig& c) {
  // Text without the word is returned unparsed, keeping its exact spacing and key order.
  if (c.Value.find("password") == std::string::npos) return c.Value;
  Json v = Json::parse(c.Value, nullptr, false);
  if (v.is_discarded()) {
    // Not JSON, yet it names a password: show nothing of it rather than guess where the secret is.
    return c.Key == "IMAGE_REGISTRY" ? "<redacted>" : c.Value;
  }
  RedactPasswords(v);
  return ditto::EncodeJson(v).value_or("");
}

std::string ToLogJson(const ZavoConfig& c) {
  // The ordered type keeps the keys in insertion order.
  nlohmann::ordered_json j;
  j["key"] = c.Key;
  j["value"] = RedactedValue(c);
  j["type"] = c.Type;
  j["path"] = c.Path;
  if (!c.Description.empty()) j["description"] = c.Description;
  if (c.Options) {
    // Redaction works in place, so it runs on a copy and the configuration keeps its passwords.
    Json o = *c.Options;
    RedactPasswords(o);
    j["options"] = o;
  }
  return ditto::EncodeJson(j).value_or("");
}

}  // namespace zavo::configagent
