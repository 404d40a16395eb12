#include "metrics/internal/collector/parsers/sysstats_numbers.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "metrics/internal/collector/framework/paths.h"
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

// The same digits-only reading, with the same errors, as a number file's.
Result<uint64_t> internal::ParseUintFieldInFull(std::string_view text) { return ParseUintText(text); }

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
  NumberFault fault = NumberFault::kSyntax;
  if (const auto v = ParseDouble(text, &fault)) return *v;
  return std::unexpected(fault == NumberFault::kRange ? RangeError(text) : SyntaxError(text));
}

namespace {
// What PlainCounterLine makes of a byte: a space between fields, a digit, or anything else.
constexpr uint8_t kOther = 0, kSpace = 1, kDigit = 2;
constexpr std::array<uint8_t, 256> kCounterByte = [] {
  std::array<uint8_t, 256> t{};
  for (const unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[c] = kSpace;
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] = kDigit;
  return t;
}();
}  // namespace

std::optional<uint64_t> PlainCounterLine(std::string_view line, std::string_view key) {
  // The interrupt lists run to thousands of numbers: one look-up per byte.
  const auto kind = [&line](size_t i) { return kCounterByte[static_cast<unsigned char>(line[i])]; };
  const size_t n = line.size();
  size_t i = 0;
  while (i < n && kind(i) == kSpace) ++i;
  if (line.substr(i, key.size()) != key) return std::nullopt;
  i += key.size();
  if (i >= n || kind(i) != kSpace) return std::nullopt;
  while (i < n && kind(i) == kSpace) ++i;
  if (i == n) return std::nullopt;  // no counter at all
  uint64_t first = 0;
  for (const size_t start = i; i < n && kind(i) == kDigit; ++i) {
    if (i - start == 19) return std::nullopt;
    first = first * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  // The other counters are only checked: white space and runs of at most 19 digits. Eight bytes of
  // digits and single spaces, as the kernel writes the lists, are checked at once; anything else (other
  // white space, the end) byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = kOnes * 0x80;
  size_t run = 0;
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, line.data() + i, 8);
    if ((w & kHigh) != 0) break;
    // Bytes at or above c get their high bit (no byte is above 0x7f, so nothing carries); spaces are
    // the bytes that are zero once xor'ed with them.
    const auto at_least = [](uint64_t x, uint64_t c) { return (x + kOnes * (0x80 - c)) & kHigh; };
    const uint64_t digits = at_least(w, '0') & ~at_least(w, '9' + 1);
    const uint64_t spaced = w ^ (kOnes * ' ');
    const uint64_t spaces = ~(spaced + kOnes * 0x7f) & kHigh;  // exact: no byte of spaced is above 0x7f
    if ((digits | spaces) != kHigh) break;
    if (spaces == 0) {
      run += 8;
    } else {
      const auto byte_at = [](uint64_t m, bool first) {
        if constexpr (std::endian::native == std::endian::little) {
          return static_cast<size_t>(first ? std::countr_zero(m) : 63 - std::countl_zero(m)) / 8;
        } else {
          return static_cast<size_t>(first ? std::countl_zero(m) : 63 - std::countr_zero(m)) / 8;
        }
      };
      run += byte_at(spaces, true);  // the digits before the chunk's first space
      if (run > 19) return std::nullopt;
      run = 7 - byte_at(spaces, false);  // those after its last
    }
    if (run > 19) return std::nullopt;
    i += 8;
  }
  for (; i < n; ++i) {
    const uint8_t k = kind(i);
    if (k == kOther) return std::nullopt;
    run = k == kDigit ? run + 1 : 0;
    if (run > 19) return std::nullopt;
  }
  return first;
}

}  // namespace zavo::collector::sysstats
