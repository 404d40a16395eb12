#include "metrics/internal/collector/parsers/sysstats_numbers.h"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/base/text.h"

namespace zavo::collector::sysstats {
namespace {

Error SyntaxError(std::string_view text) { return Error("parsing " + Quote(text) + ": invalid syntax"); }
Error RangeError(std::string_view text) { return Error("parsing " + Quote(text) + ": value out of range"); }

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<uint64_t> ParseUintField(std::string_view text) {
  if (!IsDigits(text)) return std::unexpected(SyntaxError(text));
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError(text));
  if (ec != std::errc() || p != text.data() + text.size()) return std::unexpected(SyntaxError(text));
  return v;
}

Result<int64_t> ParseIntField(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!IsDigits(digits)) return std::unexpected(SyntaxError(text));
  int64_t v = 0;
  std::string_view s = text;
  if (s[0] == '+') s.remove_prefix(1);
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError(text));
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected(SyntaxError(text));
  return v;
}

Result<double> ParseFloatField(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // from_chars would take a second sign after the '+' we removed; refuse it here.
  if (s.empty() || (text[0] == '+' && (s[0] == '-' || s[0] == '+')))
    return std::unexpected(SyntaxError(text));
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError(text));
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected(SyntaxError(text));
  return v;
}

std::optional<uint64_t> PlainCounterLine(std::string_view line, std::string_view key) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t i = 0;
  while (i < line.size() && space(line[i])) ++i;
  if (line.substr(i, key.size()) != key) return std::nullopt;
  i += key.size();
  if (i >= line.size() || !space(line[i])) return std::nullopt;
  std::optional<uint64_t> first;
  while (i < line.size()) {
    if (space(line[i])) {
      ++i;
      continue;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < line.size() && !space(line[i]); ++i, ++digits) {
      const char c = line[i];
      if (c < '0' || c > '9' || digits == 19) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!first) first = v;
  }
  return first;
}

}  // namespace zavo::collector::sysstats
