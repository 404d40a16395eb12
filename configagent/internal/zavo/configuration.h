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

// The seven kinds of configuration. A record keeps its Type as text (its identity, stored and shown as
// it came); the operations parse it once, with ParseConfigType, and go on with this.
enum class ConfigType { kEnv, kCustomEnv, kFile, kIni, kJson, kYaml, kXml };

// The kind Type names ("env", "customenv", "file", "ini", "json", "yaml", "xml", exactly); nullopt for
// any other text.
[[nodiscard]] std::optional<ConfigType> ParseConfigType(std::string_view type);
// Variables and the special keys: "env" and "customenv".
[[nodiscard]] constexpr bool IsEnvType(ConfigType t) {
  return t == ConfigType::kEnv || t == ConfigType::kCustomEnv;
}
// Structured documents: "json", "yaml", "xml".
[[nodiscard]] constexpr bool IsDocumentType(ConfigType t) {
  return t == ConfigType::kJson || t == ConfigType::kYaml || t == ConfigType::kXml;
}
// Kinds that change the file at Path: every kind but the environment ones.
[[nodiscard]] constexpr bool ChangesPathFile(ConfigType t) { return !IsEnvType(t); }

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

// The record's JSON form for log lines and error texts ("key", "value", "type", "path", "description"
// when set, "options" when set), with secrets left out as RedactedValue and RedactSecrets do; a path
// made of the value and the key shows the value as redacted.
[[nodiscard]] std::string ToLogJson(const ZavoConfig& c);
// The value text with secrets left out: a JSON value as RedactSecrets leaves it (the text itself when
// nothing was removed), an IMAGE_REGISTRY value that is not JSON as "<redacted>", any other text (also
// JSON followed by a NUL and more) as RedactedText leaves it. A text nested deeper than
// kMaxJsonTextDepth, JSON or not, is "<redacted>" whole: its members cannot be walked.
[[nodiscard]] std::string RedactedValue(const ZavoConfig& c);
// The one redaction of every log line and error text that shows a value: removes, in place, every
// member of objects anywhere in the value whose key holds a credential (IsSecretKey) and hides the
// user information of every address in its texts (RedactedText).
void RedactSecrets(Json& value);
// A key that names a credential, whatever its letter case and separators ("_", "-", ".", blanks,
// camelCase): one that holds a password ("password", "passwd", "passphrase"), a token, a secret, a
// cookie, an authorization ("authorization", the word "auth", "authkey"), an API key ("apikey",
// "X-Api-Key") or a private key ("privatekey", "privkey", "private_key", "key_data").
[[nodiscard]] bool IsSecretKey(std::string_view key);
// The text with the user information of every "scheme://user:password@host" address in it left out:
// user name and password together become "xxxxx" (RedactedUrl).
[[nodiscard]] std::string RedactedText(std::string_view text);

}  // namespace zavo::configagent
