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

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/json_text.h"

namespace zavo::ditto {

using Json = nlohmann::ordered_json;

// Deeper nesting is refused when decoding, so that neither parsing nor encoding can exhaust the stack.
inline constexpr int kMaxJsonDepth = kMaxJsonTextDepth;

// What decoding one text may build beyond kMaxJsonDepth, for a reader whose texts are small by their
// nature: a text of 1 MB can hold 500,000 values, and its value then takes 8 (numbers) to 24 (empty
// texts, lists or objects) times its size.
struct JsonLimits {
  // The values a text may hold at most (MeasureJsonText: the text's own, each element and each member);
  // a text with more fails with "json: more than <max_values> values", counted before anything of it is
  // built. 0: no bound.
  size_t max_values = 0;
};

// The JSON text of a value. Fails only for NaN and infinities, which JSON cannot carry.
[[nodiscard]] Result<std::string> EncodeJson(const nlohmann::ordered_json& value);
[[nodiscard]] Result<std::string> EncodeJson(const nlohmann::json& value);

// A form of the text for peers that read it otherwise than we keep it.
struct JsonForm {
  // Object members in the byte order of their names (as a json holds them), not in insertion order.
  bool sorted_members = false;
  // Every number written as ECMAScript prints the double it is closest to: integers above 2^53 come out
  // rounded, and negative zero is 0 (the default form writes it as -0, as Go's encoder does).
  bool numbers_as_doubles = false;
};
// The JSON text of the value in that form: the same text as EncodeJson of a copy of the value that was
// changed so, without making the copy.
[[nodiscard]] Result<std::string> EncodeJson(const nlohmann::ordered_json& value, const JsonForm& form);
[[nodiscard]] Result<std::string> EncodeJson(const nlohmann::json& value, const JsonForm& form);
// The same, appended to `out` (which holds a partial text after a failure): a large value is then
// written once, not copied into a text around it.
[[nodiscard]] Status AppendJson(std::string& out, const nlohmann::ordered_json& value);
[[nodiscard]] Status AppendJson(std::string& out, const nlohmann::ordered_json& value, const JsonForm& form);
[[nodiscard]] Status AppendJson(std::string& out, const nlohmann::json& value, const JsonForm& form);
// A text as a JSON string, quotes included, appended to `out` (invalid UTF-8 repaired, as in a value).
void AppendJsonString(std::string& out, std::string_view text);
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
// inside texts is repaired first, each maximal run of bad bytes becoming one U+FFFD. A text past the
// limits fails before it is repaired or parsed.
[[nodiscard]] Result<nlohmann::ordered_json> DecodeJson(std::string_view text, const JsonLimits& limits = {});
// The same, taking the text over: a long text inside the value may then keep the bytes of `text`
// (resolved where they stand) instead of a copy of its own.
[[nodiscard]] Result<nlohmann::ordered_json> DecodeJsonTaking(std::string&& text,
                                                              const JsonLimits& limits = {});

// Members of a JSON object read by ReadTextMembersInPlace.
struct TextMembers {
  // Per key asked for as a text: its text; nullopt when the member is absent or null.
  std::vector<std::optional<std::string>> texts;
  // Per key asked for as a list of texts: its texts, views into the object's text; empty when the
  // member is absent or null.
  std::vector<std::vector<std::string_view>> lists;
};
// Reads the members named in `texts` and `lists` of the JSON object that `text` is, the texts of the
// lists where they stand: their escapes are resolved inside `text`, which then holds them, so a list of
// many texts costs neither a copy nor an allocation per text. The views are valid while `text` is
// neither changed nor moved.
//
// Only for an object as DecodeJson would decode it whose `texts` members are texts or null and whose
// `lists` members are lists of texts or null, none of them named twice (the other members may hold
// anything); for any other text (other kinds, invalid UTF-8, what only the library's parser takes)
// nullopt, and `text` is left as it was: DecodeJson then tells what it holds.
[[nodiscard]] std::optional<TextMembers> ReadTextMembersInPlace(std::string& text,
                                                                std::span<const std::string_view> texts,
                                                                std::span<const std::string_view> lists);

}  // namespace zavo::ditto
