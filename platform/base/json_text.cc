#include "platform/base/json_text.h"

#include <algorithm>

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
