// Value templates of telemetry mappings: rewrite the value of a local Ditto message into the JSON text
// the cloud expects, and the JSON text form that telemetry records carry.
//
// A template is a JSON object whose text members may refer to the message's value ("$result.code"),
// stand for the current time ("timestamp()") or for a counter that rises with every use ("++name").
// Counters live in a CounterTable shared by all mappings for the life of the process.
//
// Thread-safe: the template and the translations are read-only; the counter table has its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connector/routing/message/config/mapper_config.h"
#include "platform/base/error.h"

namespace zavo::connector::message {

// Named signed 64-bit counters; a new counter starts at 0.
class CounterTable {
 public:
  // Adds 1 to the counter and returns the new count, as one step.
  int64_t Increment(const std::string& name);
  [[nodiscard]] int64_t Value(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> incrementors_;  // guarded by mu_
};

// A decoded JSON value as the cloud side sees it: every number a double-precision value (so integers
// above 2^53 are rounded), object members in lexicographic key order.
[[nodiscard]] nlohmann::json AsWireValue(const nlohmann::ordered_json& value);
[[nodiscard]] nlohmann::json AsWireValue(const nlohmann::json& value);

// The JSON text of a value: members in key order, no blanks, shortest doubles in the ECMAScript form,
// "<", ">", "&" escaped.
[[nodiscard]] Result<std::string> WireText(const nlohmann::json& value);
// The same as WireText(AsWireValue(value)), written without making the copy.
[[nodiscard]] Result<std::string> WireText(const nlohmann::ordered_json& value);

// Rewrites the value text by the template. nullopt means skip: a reference came out as "_" and the
// message stays on the device. Fails with "cannot deserialize Ditto value '<text>': <cause>" when the
// text is no JSON object (the text null counts as an empty object); the text appears there as an
// excerpt (Excerpt), as it may be megabytes.
[[nodiscard]] Result<std::optional<std::string>> ConvertDittoValue(std::string_view valueText,
                                                                   const nlohmann::json& valueMapping,
                                                                   const FieldMappings& fieldMappings,
                                                                   CounterTable& counters,
                                                                   const std::function<int64_t()>& nowMillis);
// The same for a value already decoded (nullptr: absent, as the text null), which is read, not decoded
// again or copied: the text is written straight from it, and the value set to null once the text holds
// what the template took from it; valueText gives its text, asked for only when an error needs it.
[[nodiscard]] Result<std::optional<std::string>> ConvertDittoValue(
    nlohmann::ordered_json* value, const std::function<std::string()>& valueText,
    const nlohmann::json& valueMapping, const FieldMappings& fieldMappings, CounterTable& counters,
    const std::function<int64_t()>& nowMillis);

}  // namespace zavo::connector::message
