#include "platform/base/json_text.h"

#include <algorithm>

namespace zavo {

JsonTextSize MeasureJsonText(std::string_view whole, int max_depth, size_t max_values) {
  const std::string_view text = JsonTextRead(whole);
  JsonTextSize size;
  int depth = 0;
  // A value begins at the first byte that is not white space at the start, after a comma and after an
  // opening bracket (unless the closing one follows: an empty list or object). A member's value, after
  // its colon, is counted with its name.
  bool value_next = true;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char c = *p++;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (value_next && c != ']' && c != '}') {
      if (++size.values > max_values) return size;
    }
    value_next = false;
    switch (c) {
      case '"':
        // To the closing quote, over escapes: brackets and commas in a text are only text.
        while (p != end && *p != '"') p += *p == '\\' && end - p >= 2 ? 2 : 1;
        if (p != end) ++p;
        break;
      case '[':
      case '{':
        if (++depth > size.depth) {
          size.depth = depth;
          if (depth > max_depth) return size;
        }
        value_next = true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case ',':
        value_next = true;
        break;
      default:
        break;
    }
  }
  return size;
}

}  // namespace zavo

namespace zavo::internal {

void ThrowNulAfterJsonValue(std::string_view text, size_t at) {
  // Where the library puts any other byte after the value: line and column (counted from one) of the byte.
  nlohmann::detail::position_t where;
  where.chars_read_total = at + 1;
  where.lines_read =
      static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(at), '\n'));
  const size_t line_feed = text.rfind('\n', at);
  where.chars_read_current_line = line_feed == std::string_view::npos ? at + 1 : at - line_feed;
  throw nlohmann::json::parse_error::create(
      101, where,
      "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input",
      nullptr);
}

}  // namespace zavo::internal
