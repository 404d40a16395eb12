// A program's settings as one table of rows, and the binding of JSON settings files (and of the flags
// given on the command line) onto settings records.
//
// A record declares each setting once, as a row: its JSON key, its field, its kind and, when the setting
// also has a flag, the flag's help text. The record's own values are the defaults:
//
//   settings::Binding b;
//   b.Text("broker", &c.broker).Flag("Local MQTT broker address");
//   b.Text("password", &c.password).Flag("Password for authorized local client").Secret();
//   b.Int64("queryRetryCount", &c.query_retry_count);  // no flag: settings file only
//
// The same rows then serve the usage listing and the flags (DefineFlags over a record holding the
// defaults), the settings file (Decode) and the flags given (MergeFlags). A row's flag is named as its key
// with the first letter in lower case ("MessageMapperConfig" has the flag "messageMapperConfig").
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
#include "platform/log/logger.h"

namespace zavo::settings {

// Decodes one JSON value into a field (may see null).
using JsonDecoder = std::function<Status(const nlohmann::json&)>;
// Stores the typed value of a flag given on the command line into a field.
using FlagSetter = std::function<Status(const flags::Value&)>;

class Binding {
 public:
  // One row: a setting of the record.
  struct Field {
    std::string key;   // JSON key
    std::string name;  // field name for error texts
    std::string type;  // kind name for error texts: "string", "int64", ...
    JsonDecoder decode;
    FlagSetter set;
    bool custom = false;  // a custom decoder also sees null

    // The flag of the setting; empty when the setting is read from settings files only.
    std::string flag;
    std::string help;
    bool text_flag = false;   // the flag takes a text (TextFlag)
    flags::TextParser check;  // a text flag's check of its value
    bool no_default = false;  // the usage listing shows no default
    bool secret = false;      // the default is never listed; descriptions leave the value out
    // The field's value as a text: a text flag's default, descriptions.
    std::function<std::string()> text;
    // Writes a text flag's value (already checked) into the field.
    std::function<Status(std::string_view)> from_text;
    // Registers the flag of the row's own kind, with the field's value as its default.
    std::function<void(flags::FlagSet&, const Field&)> define;
  };

  // name defaults to key.
  Binding& Text(std::string key, std::string* p, std::string name = {});
  Binding& Bool(std::string key, bool* p, std::string name = {});
  Binding& Int64(std::string key, int64_t* p, std::string name = {});
  Binding& Uint64(std::string key, uint64_t* p, std::string name = {});
  Binding& Int(std::string key, int* p, std::string name = {});
  Binding& Double(std::string key, double* p, std::string name = {});
  // A JSON array of strings; the flag form is a text list flag (or a text, split at white space).
  // Its text is the words joined by blanks.
  Binding& TextList(std::string key, std::vector<std::string>* p, std::string name = {});
  // Go's time.Duration in JSON: an integer count of nanoseconds; from a duration flag as it is.
  Binding& Duration(std::string key, std::chrono::nanoseconds* p, std::string name = {});
  // The log level: a JSON text only (any other kind, null included: "unrecognized log level: <json>");
  // any word is taken, words other than the five levels mean ERROR. Its flag is a text flag.
  Binding& Level(std::string key, log::Level* p, std::string name = {});
  // Anything else: decode gets the raw value (also null). Without a setter, a flag's value is turned into
  // JSON (text, bool, integer, list of texts; a duration as its text "1m30s") and handed to decode. Its
  // flag is a text flag; give it a text with AsText when the usage should list a default.
  Binding& Custom(std::string key, std::string type, JsonDecoder decode, FlagSetter set = {},
                  std::string name = {});

  // Modifiers of the row declared last.
  //
  // Gives the setting a flag (see above for its name) of the setting's own kind.
  Binding& Flag(std::string help);
  // The flag takes a text instead: listed as "value" with its default unquoted, checked by check (by
  // default the kind's own reading of a text: an integer, a duration, a non-empty list of words) and
  // written into the field once given.
  Binding& TextFlag(flags::TextParser check = {});
  // The usage listing shows no default for the flag (the field keeps its default).
  Binding& NoDefault();
  // A secret: its flag's default is never listed, descriptions leave it out.
  Binding& Secret();
  // The settings file's own rule for this setting, in place of the kind's.
  Binding& Json(JsonDecoder decode);
  // The value as a text, for a Custom row's flag default and for descriptions.
  Binding& AsText(std::function<std::string()> text);

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  // The field a JSON key selects (exact first, then the first declared that matches without letter case).
  [[nodiscard]] const Field* Match(std::string_view key) const;
  // The field whose flag has exactly that name.
  [[nodiscard]] const Field* ByFlag(std::string_view flag) const;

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

// Defines one flag per row that has one, in row order, each with its field's current value as the
// default (a record holding the built-in defaults gives the program's usage listing).
void DefineFlags(flags::FlagSet& set, const Binding& binding);

// Writes the value of every flag given on the command line into the field of its row, also when the
// value is empty or zero. Flags of no row (configFile, version) are skipped. Fails on a kind mismatch.
[[nodiscard]] Status MergeFlags(const flags::FlagSet& set, const Binding& binding);
// The same for a map of values (the agents' `copy`): flag name -> typed value.
[[nodiscard]] Status MergeValues(const std::vector<std::pair<std::string, flags::Value>>& values,
                                 const Binding& binding);

}  // namespace zavo::settings
