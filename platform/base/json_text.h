// JSON text read whole by the JSON library's parser.
//
// The library's parser takes a NUL byte where a token may begin for the end of its input (the end of a
// C string), so `{"a":1}\0{"b":2}` would read as {"a":1}, and whatever follows the NUL would go unread.
// The peers' decoder refuses such a text, as it refuses any byte but white space after the value; these
// functions do the same: a NUL after the value fails as the library fails for any other byte there, with
// its parse error naming the NUL's line and column. Everything else is the library's parse of the text.
// Thread-safe (no shared state).
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace zavo {

// The part of the text the library's parser reads at most: up to its first NUL byte. A check made on the
// text before the parser sees it (its nesting depth) looks at this part only.
[[nodiscard]] inline std::string_view JsonTextRead(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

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

}  // namespace zavo
