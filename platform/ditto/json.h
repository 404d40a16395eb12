// JSON text as the suite puts it on the wire.
//
// Every program of the suite meets peers that were written against a Go encoder, so our JSON text
// follows that encoder byte for byte: no blanks, integers exact, doubles in their shortest form that
// reads back to the same value (exponent form below 1e-6 and from 1e21 upwards), "<", ">" and "&"
// inside texts as \u003c, \u003e and \u0026, U+2028/U+2029 escaped, and invalid UTF-8 repaired.
// Object members keep the order of the value: an ordered_json keeps insertion order, a json sorts
// its keys.
//
// Decoding never throws: syntax errors, invalid UTF-8 that cannot be repaired and nesting deeper than
// kMaxJsonDepth become an Error. All functions are thread-safe (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace zavo::ditto {

using Json = nlohmann::ordered_json;

// Deeper nesting is refused when decoding, so that neither parsing nor encoding can exhaust the stack.
inline constexpr int kMaxJsonDepth = 512;

// The JSON text of a value. Fails only for NaN and infinities, which JSON cannot carry.
[[nodiscard]] Result<std::string> EncodeJson(const nlohmann::ordered_json& value);
[[nodiscard]] Result<std::string> EncodeJson(const nlohmann::json& value);

// A form of the text for peers that read it otherwise than we keep it.
struct JsonForm {
  // Object members in the byte order of their names (as a json holds them), not in insertion order.
  bool sorted_members = false;
  // Every number written as the double it is closest to, so integers above 2^53 come out rounded.
  bool numbers_as_doubles = false;
};
// The JSON text of the value in that form: the same text as EncodeJson of a copy of the value that was
// changed so, without making the copy.
[[nodiscard]] Result<std::string> EncodeJson(const nlohmann::ordered_json& value, const JsonForm& form);
// The same, appended to `out` (which holds a partial text after a failure): a large value is then
// written once, not copied into a text around it.
[[nodiscard]] Status AppendJson(std::string& out, const nlohmann::ordered_json& value);
// About the length of the value's JSON text, for reserving room before AppendJson: exact when no text
// needs an escape, a little over for most numbers. Costs a walk over the value's nodes.
[[nodiscard]] size_t EncodedSizeHint(const nlohmann::ordered_json& value);

// The start of a value's JSON text and the length of the whole text: what a log line's excerpt of a
// large value needs, at the cost of a pass over the value and without writing the rest of the text.
struct JsonHead {
  std::string head;  // the first bytes of EncodeJson's text, `max` of them (all when it is shorter)
  size_t size = 0;   // the length of the whole text
};
// Fails as EncodeJson does.
[[nodiscard]] Result<JsonHead> EncodeJsonHead(const nlohmann::ordered_json& value, size_t max);

// Decodes one JSON value (surrounding white space allowed, nothing else after it). Invalid UTF-8
// inside texts is repaired first, each maximal run of bad bytes becoming one U+FFFD.
[[nodiscard]] Result<nlohmann::ordered_json> DecodeJson(std::string_view text);

}  // namespace zavo::ditto
