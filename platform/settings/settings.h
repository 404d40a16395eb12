// Binding of JSON settings files (and of the flags given on the command line) onto settings records.
//
// A record declares its fields once, each with its JSON key, its field name and its kind:
//
//   settings::Binding b;
//   b.Text("broker", &c.broker, "Broker").Int64("LogFileSize", &c.log_file_size);
//
// Decoding follows the rules every settings file of the suite has:
//   - keys match fields without regard to letter case, an exact match taking precedence; among fields
//     that match only by case, the first declared wins;
//   - unknown keys are ignored, absent keys keep the record's values, null keeps the value too (a Custom
//     field sees the null and decides);
//   - a value of the wrong JSON kind fails the whole document, and the record is left unchanged
//     (integer fields need JSON integers within range);
//   - embedded groups are flattened: their fields are declared in the same Binding.
// Syntax errors carry nlohmann's text as the cause; invalid UTF-8 is repaired to U+FFFD before parsing,
// so nothing throws out of this API.
//
// A Binding holds raw pointers into the record; it must not outlive it. Not thread-safe; settings are
// loaded once at start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/flags/flags.h"

namespace zavo::settings {

// Decodes one JSON value into a field (may see null).
using JsonDecoder = std::function<Status(const nlohmann::json&)>;
// Stores the typed value of a flag given on the command line into a field.
using FlagSetter = std::function<Status(const flags::Value&)>;

class Binding {
 public:
  struct Field {
    std::string key;   // JSON key
    std::string name;  // field name (the agents' flag merge selects fields by it)
    std::string type;  // kind name for error texts: "string", "int64", ...
    JsonDecoder decode;
    FlagSetter set;
    bool custom = false;  // a custom decoder also sees null
  };

  // name defaults to key.
  Binding& Text(std::string key, std::string* p, std::string name = {});
  Binding& Bool(std::string key, bool* p, std::string name = {});
  Binding& Int64(std::string key, int64_t* p, std::string name = {});
  Binding& Uint64(std::string key, uint64_t* p, std::string name = {});
  Binding& Int(std::string key, int* p, std::string name = {});
  Binding& Double(std::string key, double* p, std::string name = {});
  // A JSON array of strings; the flag form is a text list flag (or a text, split at white space).
  Binding& TextList(std::string key, std::vector<std::string>* p, std::string name = {});
  // Go's time.Duration in JSON: an integer count of nanoseconds; from a duration flag as it is.
  Binding& Duration(std::string key, std::chrono::nanoseconds* p, std::string name = {});
  // Anything else: decode gets the raw value (also null). Without a setter, a flag's value is turned into
  // JSON (text, bool, integer, list of texts; a duration as its text "1m30s") and handed to decode.
  Binding& Custom(std::string key, std::string type, JsonDecoder decode, FlagSetter set = {},
                  std::string name = {});

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  // The field a JSON key selects (exact first, then the first declared that matches without letter case).
  [[nodiscard]] const Field* Match(std::string_view key) const;
  // The field of exactly that name.
  [[nodiscard]] const Field* ByName(std::string_view name) const;

 private:
  Binding& Add(Field f);
  // Gives the last added field a flag setter that sees the field's name and type.
  Binding& SetLast(std::function<Status(const Field&, const flags::Value&)> set);
  std::vector<Field> fields_;
};

// Decodes a JSON object into the bound fields. On failure the fields may be partly written; use
// DecodeRecord for all-or-nothing.
[[nodiscard]] Status DecodeValue(const nlohmann::json& object, const Binding& binding);
// Parses text (one JSON object) and decodes it.
[[nodiscard]] Status Decode(std::string_view text, const Binding& binding);

// All-or-nothing decoding of a record: declare(binding, record) declares the fields of a record; the
// text is decoded into a copy that replaces *record only on success.
template <class R, class Declare>
[[nodiscard]] Status DecodeRecord(std::string_view text, R* record, Declare declare) {
  R copy = *record;
  Binding b;
  declare(b, copy);
  if (auto st = Decode(text, b); !st) return st;
  *record = std::move(copy);
  return kOk;
}

// How a flag selects its field.
enum class MergeRule {
  kKey,         // the flag name matches the JSON key as decoding does (the connector)
  kFieldName,   // the flag name with its first letter upper-cased is the field name (the agents)
};

// Writes the value of every flag given on the command line into the field it selects, also when the
// value is empty or zero. Flags that select no field are skipped. Fails on a kind mismatch.
[[nodiscard]] Status MergeFlags(const flags::FlagSet& set, const Binding& binding, MergeRule rule);
// The same for a map of values (the agents' `copy`): name -> typed value.
[[nodiscard]] Status MergeValues(const std::vector<std::pair<std::string, flags::Value>>& values,
                                 const Binding& binding, MergeRule rule);

}  // namespace zavo::settings
