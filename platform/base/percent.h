// Percent-decoding of URL parts (a path segment, a user name or password): "%40" -> "@".
#pragma once

#include <string>
#include <string_view>

namespace zavo {

// Each "%" followed by two hex digits becomes that byte; every other byte (a lone "%" too) stays.
[[nodiscard]] std::string PercentDecode(std::string_view s);

}  // namespace zavo
