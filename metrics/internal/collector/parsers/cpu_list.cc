/*
 * Turns a comma-separated list of CPU numbers and ranges into a flat vector, with ParseCPUNumber
 * reading single numbers and both ends of a range. The result keeps the order of the text and any
 * duplicates, and the first bad item fails the whole list.
 */
#include "metrics/internal/collector/parsers/cpu_list.h"

#include <fmt/format.h>

#include "platform/base/text.h"

namespace zavo::collector {

namespace {
Result<uint16_t> ParseCPUNumber(std::string_view s) {
  if (s.empty()) return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps v at 65535 or less before the next multiplication, so v * 10
    // + 9 cannot wrap 32 bits.
    if (v > 0xffff) {
      // Keep scanning for a syntax error, which takes precedence over the range.
      for (char d : s) {
        if (d < '0' || d > '9') return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
      }
      return Fail(fmt::format("parsing {}: value out of range", Quote(s)));
    }
  }
  return static_cast<uint16_t>(v);
}
}  // namespace

Result<std::vector<uint16_t>> ParseCPUList(std::string_view text) {
  std::vector<uint16_t> out;
  for (auto item : Split(text, ',')) {
    if (item.empty()) continue;
    auto bounds = Split(item, '-');
    if (bounds.size() > 2) return Fail(fmt::format("invalid cpu range: {}", item));
    if (bounds.size() == 2) {
      auto lo = ParseCPUNumber(bounds[0]);
      if (!lo) return Fail(lo.error().Wrap("invalid cpu start range"));
      auto hi = ParseCPUNumber(bounds[1]);
      if (!hi) return Fail(hi.error().Wrap("invalid cpu end range"));
      // The counter is wider than the results: with an end of 65535, a 16-bit one would wrap to 0
      // and loop forever.
      for (uint32_t c = *lo; c <= *hi; ++c) out.push_back(static_cast<uint16_t>(c));
      continue;
    }
    auto v = ParseCPUNumber(item);
    if (!v) return Fail(v.error());
    out.push_back(*v);
  }
  return out;
}

}  // namespace zavo::collector
