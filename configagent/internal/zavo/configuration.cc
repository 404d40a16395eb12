#include "configagent/internal/zavo/configuration.h"

#include <vector>

#include "platform/base/fs.h"
#include "platform/base/json_text.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::configagent {

std::optional<ConfigType> ParseConfigType(std::string_view type) {
  static constexpr std::pair<std::string_view, ConfigType> kNames[] = {
      {"env", ConfigType::kEnv}, {"customenv", ConfigType::kCustomEnv}, {"file", ConfigType::kFile},
      {"ini", ConfigType::kIni}, {"json", ConfigType::kJson},           {"yaml", ConfigType::kYaml},
      {"xml", ConfigType::kXml}};
  for (const auto& [name, t] : kNames)
    if (name == type) return t;
  return std::nullopt;
}

std::string RedactedText(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    // The address runs from the start of its scheme to the next blank or quote.
    size_t start = at;
    while (start > done && std::isalnum(static_cast<unsigned char>(text[start - 1]))) --start;
    size_t end = text.find_first_of(" \t\r\n\"'<>", at);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(done, start - done));
    out += RedactedUrl(text.substr(start, end - start));
    done = end;
    if (end > at) at = end - 3;
  }
  out.append(text.substr(done));
  return out;
}

namespace {
// The words of a key in lower case: "X-Api-Key" -> x, api, key; "identityToken" -> identity, token;
// "APIKey" -> api, key. Separators are "_", "-", ".", blanks and changes of letter case.
std::vector<std::string> KeyWords(std::string_view key) {
  std::vector<std::string> words(1);
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    // A new word at "aB", and at the last capital of "ABc".
    const bool starts = upper(c) && i > 0 &&
                        (lower(key[i - 1]) || (upper(key[i - 1]) && i + 1 < key.size() && lower(key[i + 1])));
    if (starts && !words.back().empty()) words.emplace_back();
    words.back().push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (words.back().empty()) words.pop_back();
  return words;
}
}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::vector<std::string> words = KeyWords(key);
  std::string glued;  // "pass_word", "xapikey": the words run together
  for (const auto& w : words) glued += w;
  for (const std::string_view part : {"password", "passwd", "passphrase", "token", "secret", "cookie",
                                      "authorization", "apikey", "authkey", "privatekey", "privkey"}) {
    if (glued.find(part) != std::string::npos) return true;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "auth") return true;  // "auth", "X-Auth-Key", "proxy_auth"
    // Key material: "private_key", "key_data", "client-key-data".
    if (i + 1 < words.size() &&
        ((words[i] == "private" && words[i + 1] == "key") || (words[i] == "key" && words[i + 1] == "data"))) {
      return true;
    }
  }
  return false;
}

void RedactSecrets(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (IsSecretKey(it.key())) {
        it = value.erase(it);
      } else {
        RedactSecrets(*it);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& v : value) RedactSecrets(v);
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (s.find("://") != std::string::npos) value = RedactedText(s);
  }
}

std::string RedactedValue(const ZavoConfig& c) {
  // Without an object there is no member to leave out, and without "://" (or an escape that could
  // spell it) no address to hide: the text stays as it is, JSON or not, and need not be parsed.
  if (c.Key != "IMAGE_REGISTRY" && c.Value.find_first_of("{\\") == std::string::npos &&
      c.Value.find("://") == std::string::npos) {
    return c.Value;
  }
  // Nested too deep to be walked member by member (copied, compared, written) without exhausting the
  // stack: any of its members may hold a secret.
  if (MeasureJsonText(c.Value, kMaxJsonTextDepth, SIZE_MAX).depth > kMaxJsonTextDepth) return "<redacted>";
  // Read whole, as every reader of the suite reads JSON text: what follows a NUL makes it no JSON.
  const Json v = ParseJsonTextOrDiscarded<Json>(c.Value);
  if (v.is_discarded()) {
    // Not JSON: a registry list that cannot be read may hold its secrets anywhere in it.
    return c.Key == "IMAGE_REGISTRY" && !c.Value.empty() ? "<redacted>" : RedactedText(c.Value);
  }
  Json r = v;
  RedactSecrets(r);
  if (r == v) return c.Value;
  return ditto::EncodeJson(r).value_or("");
}

namespace {

// Equal values of equal kinds (1 and 1.0 differ: they print differently).
bool SameJson(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !SameJson(*x, *y)) return false;
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!SameJson(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool SameRecord(const ZavoConfig& a, const ZavoConfig& b) {
  return a.Key == b.Key && a.Value == b.Value && a.Type == b.Type && a.Path == b.Path &&
         a.Description == b.Description && a.Options.has_value() == b.Options.has_value() &&
         (!a.Options || SameJson(*a.Options, *b.Options));
}

std::string MakeLogJson(const ZavoConfig& c) {
  const std::string value = RedactedValue(c);
  std::string path = RedactedText(c.Path);
  if (value != c.Value) {
    // A task's path joins its value and key: it holds whatever the value held.
    path = c.Path == CleanPath(c.Value + "/" + c.Key) ? CleanPath(value + "/" + c.Key) : "<redacted>";
  }
  nlohmann::ordered_json j;
  j["key"] = c.Key;
  j["value"] = value;
  j["type"] = c.Type;
  j["path"] = path;
  if (!c.Description.empty()) j["description"] = c.Description;
  if (c.Options) {
    Json o = *c.Options;
    RedactSecrets(o);
    j["options"] = o;
  }
  return ditto::EncodeJson(j).value_or("");
}

}  // namespace

std::string ToLogJson(const ZavoConfig& c) {
  // A task's record is shown by several lines in a row (its parameters, its row, its check), all on the
  // thread that processes it: the last small one shown on this thread is kept with its form.
  struct Shown {
    ZavoConfig record;
    std::string json;
  };
  thread_local std::optional<Shown> last;
  if (last && SameRecord(last->record, c)) return last->json;
  std::string json = MakeLogJson(c);
  constexpr size_t kKeptBytes = 4096;
  if (c.Key.size() + c.Value.size() + c.Path.size() + c.Description.size() + json.size() < kKeptBytes) {
    ZavoConfig record = c;
    record.httpServer = nullptr;
    last = Shown{std::move(record), json};
  } else {
    last.reset();
  }
  return json;
}

}  // namespace zavo::configagent
