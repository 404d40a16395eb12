// JSON text read whole by the JSON library's parser.
//
// The library's parser takes a NUL byte where a token may begin for the end of its input (the end of a
// C string), so `{"a":1}\0{"b":2}` would read as {"a":1}, and whatever follows the NUL would go unread.
// The peers' decoder refuses such a text, as it refuses any byte but white space after the value; these
// functions do the same: a NUL after the value fails as the library fails for any other byte there, with
// its parse error naming the NUL's line and column. Everything else is the library's parse of the text.
//
// A text can also be measured before it is parsed (MeasureJsonText): how deep it nests and how many
// values it holds, from its bytes alone, so that a reader can refuse a text that would build more than it
// takes (a value too deep to walk recursively, or a DOM many times the size of its text) before anything
// of it is built. Thread-safe (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zavo {

// The part of the text the library's parser reads at most: up to its first NUL byte. A check made on the
// text before the parser sees it (its nesting depth) looks at this part only.
[[nodiscard]] inline std::string_view JsonTextRead(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

// The nesting of lists and objects the suite's readers of outside JSON text take: deeper values are
// refused, so that neither a recursive walk over a value (copy, comparison, writing) nor a parser can
// exhaust the stack.
inline constexpr int kMaxJsonTextDepth = 512;

// What a JSON text would build, as a scan of its bytes counts it.
struct JsonTextSize {
  // The deepest nesting of lists and objects ("[[1]]" is 2, a text with neither 0).
  int depth = 0;
  // The values it holds: the text's own, and each element of its lists and each member of its objects,
  // as the parser builds one node for each ("[1,[2]]" holds 4: the list, 1, [2] and 2).
  size_t values = 0;
};
// Counts the text's nesting and values outside its texts (brackets and commas inside a JSON string do
// not count), up to its first NUL (JsonTextRead: what the parser reads). The scan checks no syntax: a
// text that is no JSON gets a size too, which its parse then makes moot. It stops as soon as the depth
// passes max_depth or the values pass max_values: the size then says where (max_depth + 1, or
// max_values + 1). One pass over the bytes; allocates nothing.
[[nodiscard]] JsonTextSize MeasureJsonText(std::string_view text, int max_depth, size_t max_values);

namespace internal {
// Throws the library's parse error for the NUL byte at `at`, which follows a value read whole.
[[noreturn]] void ThrowNulAfterJsonValue(std::string_view text, size_t at);
}  // namespace internal

// J::parse(text), with a NUL after the value refused (nlohmann::json::parse_error).
template <class J = nlohmann::json>
[[nodiscard]] J ParseJsonText(std::string_view text) {
  J value = J::parse(text.begin(), text.end());
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    internal::ThrowNulAfterJsonValue(text, nul);
  return value;
}

// J::parse(text, nullptr, false): a discarded value for a text that does not parse, a NUL after the value
// included.
template <class J = nlohmann::json>
[[nodiscard]] J ParseJsonTextOrDiscarded(std::string_view text) {
  J value = J::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_discarded() && text.find('\0') != std::string_view::npos) return J(J::value_t::discarded);
  return value;
}

// The same, and discarded as well when the text nests deeper than max_depth (measured before it is
// parsed): for a value that is walked recursively once read.
template <class J = nlohmann::json>
[[nodiscard]] J ParseJsonTextOrDiscarded(std::string_view text, int max_depth) {
  if (MeasureJsonText(text, max_depth, SIZE_MAX).depth > max_depth) return J(J::value_t::discarded);
  return ParseJsonTextOrDiscarded<J>(text);
}

}  // namespace zavo
