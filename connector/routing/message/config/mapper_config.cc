/*
 * Turns the JSON text of a mapper configuration into typed command and telemetry tables, keyed by
 * message type and then event, and answers lookups in them. Loading reads the file, parses the
 * text into a JSON tree and walks that tree with one decoder, which the table and record functions
 * share. The decoder keeps the first kind mismatch, and from then on its checks refuse further
 * values, so a document is accepted whole or rejected with that one error. The lookups return
 * pointers into the configuration object, which must outlive them.
 */
#include "connector/routing/message/config/mapper_config.h"

#include <fmt/format.h>

#include "platform/base/json_text.h"
#include "platform/base/text.h"
#include "platform/settings/file.h"

namespace zavo::connector::message {
namespace {

using nlohmann::json;

// Decoding follows the rules every settings file and message of the suite uses: record keys match
// without regard to letter case (an exact match wins), unknown keys are ignored, null is the same as
// absent, and the first value of the wrong kind fails the whole document.
class Decoder {
 public:
  Status status() const { return status_; }

  // The member of a record object for a record key, or nullptr when absent or null.
  const json* Member(const json& object, std::string_view key) {
    // An exact key settles the matter even when its value is null: {"Thing":"a","thing":null}
    // asked for "thing" gives nullptr, not "a".
    auto exact = object.find(std::string(key));
    if (exact != object.end()) return exact->is_null() ? nullptr : &*exact;
    // The library keeps object members sorted by key, so among several spellings the first in byte
    // order wins, not the first in the document: "THING" is taken before "Thing".
    for (auto it = object.begin(); it != object.end(); ++it)
      if (EqualFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
    return nullptr;
  }

  // Gate for storing a value: true only if nothing has failed before and the kind is exactly the
  // one asked for. Callers handle null beforehand, since here it would count as a mismatch.
  // Equality is enough for strings, booleans and objects; numbers have several kinds in the
  // library and would need a wider test.
  bool Expect(const json& v, json::value_t kind, std::string_view what, const std::string& path) {
    if (!status_) return false;
    if (v.type() == kind) return true;
    // The path names the place from the top of the document. A number for "thing" in event E of
    // command type T reads "json: cannot unmarshal number into field
    // messageMappings.command.T.E.dittoMapping.thing of type string".
    status_ =
        Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", KindWord(v), path, what));
    return false;
  }

  // An absent, null or mismatched member leaves out untouched, so the field keeps the default its
  // record was built with. Bool and Object work the same way.
  void String(const json& object, std::string_view key, const std::string& path, std::string& out) {
    if (const json* v = Member(object, key);
        v && Expect(*v, json::value_t::string, "string", Join(path, key)))
      out = v->get<std::string>();
  }
  void Bool(const json& object, std::string_view key, const std::string& path, bool& out) {
    if (const json* v = Member(object, key); v && Expect(*v, json::value_t::boolean, "bool", Join(path, key)))
      out = v->get<bool>();
  }
  // A JSON object kept as it is (templates, translation tables).
  void Object(const json& object, std::string_view key, const std::string& path, std::optional<json>& out) {
    if (const json* v = Member(object, key);
        v && Expect(*v, json::value_t::object, "object", Join(path, key)))
      out = *v;
  }

  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

 private:
  // Integers, unsigned and floating-point values are separate kinds in the library; the default
  // branch gives them one word.
  static std::string_view KindWord(const json& v) {
    switch (v.type()) {
      case json::value_t::string:
        return "string";
      case json::value_t::boolean:
        return "bool";
      case json::value_t::array:
        return "array";
      case json::value_t::object:
        return "object";
      case json::value_t::null:
        return "null";
      default:
        return "number";
    }
  }
  // Starts as success and is written once, by the first mismatch; Expect returns before it could
  // overwrite that error with a later one.
  Status status_;
};

void DecodeCommandMapping(Decoder& d, const json& v, const std::string& path, CommandMessageMapping& m) {
  // An empty object still sets dittoMapping, with default fields, whereas an absent or null one
  // leaves it as it was. If a field inside fails, the partly filled properties are stored all the
  // same, and the parser discards them with the whole configuration.
  if (const json* dm = d.Member(v, "dittoMapping")) {
    const std::string p = Decoder::Join(path, "dittoMapping");
    if (d.Expect(*dm, json::value_t::object, "object", p)) {
      CommandMappingProperties props;
      d.String(*dm, "thing", p, props.thing);
      d.String(*dm, "action", p, props.action);
      d.String(*dm, "path", p, props.path);
      d.String(*dm, "value", p, props.value);
      m.dittoMapping = std::move(props);
    }
  }
  d.String(v, "protoFile", path, m.protoFile);
  d.String(v, "protoMessage", path, m.protoMessage);
  d.Bool(v, "retainCorrelationId", path, m.retainCorrelationId);
  d.Object(v, "valueMapping", path, m.valueMapping);
  d.Object(v, "fieldMappings", path, m.fieldMappings);
  // The object was stored as it stands, so its members are checked afterwards. Null members are
  // skipped because Expect would reject them, and they stay in the stored object.
  if (m.fieldMappings) {
    for (auto it = m.fieldMappings->begin(); it != m.fieldMappings->end(); ++it)
      if (!it->is_null())
        d.Expect(*it, json::value_t::object, "object", Decoder::Join(path, "fieldMappings." + it.key()));
  }
}

void DecodeTelemetryMapping(Decoder& d, const json& v, const std::string& path, TelemetryMessageMapping& m) {
  if (const json* dm = d.Member(v, "dittoMapping")) {
    const std::string p = Decoder::Join(path, "dittoMapping");
    if (d.Expect(*dm, json::value_t::object, "object", p)) {
      TelemetryMappingProperties props;
      d.String(*dm, "topic", p, props.topic);
      d.String(*dm, "path", p, props.path);
      m.dittoMapping = std::move(props);
    }
  }
  d.String(v, "protoFile", path, m.protoFile);
  d.String(v, "protoMessage", path, m.protoMessage);
  d.Object(v, "valueMapping", path, m.valueMapping);
  d.String(v, "serialization", path, m.serialization);
  // Unlike the command mapping, which keeps this object whole, telemetry copies it into a
  // two-level map, so it is first read into a local. The local stays empty when the member is
  // absent, null or of the wrong kind, and the function ends there.
  std::optional<json> fm;
  d.Object(v, "fieldMappings", path, fm);
  if (!fm) return;
  for (auto it = fm->begin(); it != fm->end(); ++it) {
    if (it->is_null()) continue;
    if (!d.Expect(*it, json::value_t::object, "object", Decoder::Join(path, "fieldMappings." + it.key())))
      return;
    // Null members were skipped above and get no entry, while an empty object gets an empty one.
    // The values inside are copied without a check of their kind.
    auto& entry = m.fieldMappings[it.key()];
    for (auto jt = it->begin(); jt != it->end(); ++jt) entry[jt.key()] = *jt;
  }
}

// Decodes one of the two-level tables: type name → event name → mapping.
template <class Mapping, class Fn>
void DecodeTable(Decoder& d, const json& v, const std::string& path, MappingTable<Mapping>& table,
                 Fn decode) {
  // When an earlier table has failed, this check is false at once, so the caller can decode both
  // tables in a row and look at the status once at the end.
  if (!d.Expect(v, json::value_t::object, "object", path)) return;
  for (auto t = v.begin(); t != v.end(); ++t) {
    if (t->is_null()) continue;  // a null type entry is the same as none
    const std::string tpath = path + "." + t.key();
    if (!d.Expect(*t, json::value_t::object, "object", tpath)) return;
    // The type gets its entry before its events are read, so a type with {} or only null events is
    // present but empty. A lookup in it then fails for the subtype, not for the type.
    auto& events = table[t.key()];
    for (auto e = t->begin(); e != t->end(); ++e) {
      if (e->is_null()) continue;
      const std::string epath = tpath + "." + e.key();
      if (!d.Expect(*e, json::value_t::object, "object", epath)) return;
      // The mapping is filled in place inside the table. A failure leaves it half filled, which is
      // harmless because the parser then returns the error instead of the tables.
      decode(d, *e, epath, events[e.key()]);
      if (!d.status()) return;
    }
  }
}

}  // namespace

Result<MessageMapperConfig> ParseMessageMapperConfig(std::string_view text) {
  json doc;
  // Only syntax errors arrive as exceptions here; mismatches found while decoding are reported
  // through the decoder's status.
  try {
    doc = ParseJsonText(text);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and why.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
      what.erase(0, pos + 2);
    return Fail(what);
  }
  MessageMapperConfig config;
  // A document that is just null counts as an empty configuration and succeeds; the getters then
  // report that there are no mappings. Any other non-object fails, for example [] with "cannot
  // unmarshal array into field (document) of type object".
  if (doc.is_null()) return config;
  Decoder d;
  if (!d.Expect(doc, json::value_t::object, "object", "(document)")) return Fail(d.status().error());
  if (const json* mm = d.Member(doc, "messageMappings")) {
    if (d.Expect(*mm, json::value_t::object, "object", "messageMappings")) {
      MessageMappings mappings;
      if (const json* c = d.Member(*mm, "command")) {
        // The table is created before decoding, so "command": {} yields an empty table that the
        // getter returns, while an absent or null member leaves none and the getter fails.
        mappings.command.emplace();
        DecodeTable(d, *c, "messageMappings.command", *mappings.command, DecodeCommandMapping);
      }
      if (const json* t = d.Member(*mm, "telemetry")) {
        mappings.telemetry.emplace();
        DecodeTable(d, *t, "messageMappings.telemetry", *mappings.telemetry, DecodeTelemetryMapping);
      }
      config.messageMappings = std::move(mappings);
    }
  }
  // Must come after both tables: the decoding functions return nothing, so this is where their
  // failures surface and a partial configuration is held back.
  if (!d.status()) return Fail(d.status().error());
  return config;
}

// Read and parse failures are wrapped with different texts, both naming the path. The result is
// shared and const, so pointers from the getters stay valid while a holder keeps it.
Result<std::shared_ptr<const MessageMapperConfig>> LoadMessageMapperConfig(const std::string& path,
                                                                           Env& env) {
  auto text = settings::ReadSettingsText(env, path);
  if (!text) return WrapErr(text, fmt::format("cannot load message mapper config file '{}'", path));
  auto config = ParseMessageMapperConfig(*text);
  if (!config) return WrapErr(config, fmt::format("cannot parse message mapper config file '{}'", path));
  return std::make_shared<const MessageMapperConfig>(std::move(*config));
}

// The two errors tell a missing messageMappings section from one that lacks the command table. The
// pointer refers to the table inside this object, not to a copy.
Result<const CommandMappingTable*> MessageMapperConfig::GetCommandMessageMappings() const {
  if (!messageMappings) return Fail("no message mapping configurations");
  if (!messageMappings->command) return Fail("no command message mapping configurations");
  return &*messageMappings->command;
}

Result<const TelemetryMappingTable*> MessageMapperConfig::GetTelemetryMessageMappings() const {
  if (!messageMappings) return Fail("no message mapping configurations");
  if (!messageMappings->telemetry) return Fail("no telemetry message mapping configurations");
  return &*messageMappings->telemetry;
}

// Looks up the type, then the event within it, using find so that a miss adds no entry. The error
// text shows which step missed, and a missing table passes on the getter's own error.
Result<const CommandMessageMapping*> MessageMapperConfig::GetCommandMessageMapping(
    const std::string& type, const std::string& event) const {
  auto table = GetCommandMessageMappings();
  if (!table) return Fail(table.error());
  auto t = (*table)->find(type);
  if (t == (*table)->end())
    return Fail(
        fmt::format("no supported command message mapping configuration for message type '{}'", type));
  auto e = t->second.find(event);
  if (e == t->second.end())
    return Fail(fmt::format(
        "no supported command message mapping configuration for message type '{}' and message subtype '{}'",
        type, event));
  return &e->second;
}

Result<const TelemetryMessageMapping*> MessageMapperConfig::GetTelemetryMessageMapping(
    const std::string& type, const std::string& event) const {
  auto table = GetTelemetryMessageMappings();
  // The getter's error is replaced by one fixed text, so callers see the same message whether the
  // whole messageMappings section or just its telemetry table is absent.
  if (!table) return Fail("no telemetry message mapping configurations");
  auto t = (*table)->find(type);
  if (t == (*table)->end())
    return Fail(fmt::format("no telemetry message mapping configurations for message type '{}'", type));
  auto e = t->second.find(event);
  if (e == t->second.end())
    return Fail(fmt::format(
        "no supported telemetry message mapping configuration for message type '{}' and message subtype '{}'",
        type, event));
  return &e->second;
}

}  // namespace zavo::connector::message
