/*
 * Takes paths apart, reads short attribute texts and turns integer texts into numbers. Both
 * integer parsers go through ParseMagnitude, which settles sign, base and digits on an unsigned
 * 64-bit magnitude; each then applies its own range and words its errors through Message. Nothing
 * here keeps state between calls.
 */
#include "metrics/internal/collector/hardware/sysfs_attr.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/base/text.h"

namespace zavo::collector {

// The result is a view into the argument and must not outlive it. The path "/" keeps its one slash
// in the loop and gives an empty name.
std::string_view BaseNameOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view DirNameOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

Result<std::string> ReadSysAttr(FileSystem& fs, const std::string& path) {
  auto text = fs.ReadFile(path, kSysAttrBytes);
  if (!text) return Fail(text.error());
  return std::string(TrimSpace(*text));
}

namespace {

// Magnitude and sign of an integer text with a base prefix; nullopt on bad syntax, errc on overflow.
struct Parsed {
  bool negative = false;
  uint64_t magnitude = 0;
  bool syntax_ok = false;
  bool range_ok = true;
};

// Reports through the two flags: syntax_ok for the form of the text, range_ok for the fit into 64
// bits. "010" gives 8, "08" is bad syntax because 8 is no octal digit, and a lone "0" stays
// decimal.
Parsed ParseMagnitude(std::string_view s, bool allow_sign) {
  Parsed p;
  std::string_view body = s;
  if (allow_sign && !body.empty() && (body.front() == '+' || body.front() == '-')) {
    p.negative = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() >= 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8;
    body.remove_prefix(2);
  } else if (body.size() >= 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body.remove_prefix(2);
  } else if (body.size() >= 2 && body[0] == '0') {
    base = 8;
    body.remove_prefix(1);
  }
  // Catches a bare prefix such as "0x", a second sign as in "0x-5", and a sign the caller didn't
  // allow.
  if (body.empty() || body.front() == '+' || body.front() == '-') return p;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), p.magnitude, base);
  // On overflow from_chars still consumes the digits, so trailing junk counts as bad syntax even
  // after a number that is too large.
  if (end != body.data() + body.size()) return p;
  p.syntax_ok = ec == std::errc() || ec == std::errc::result_out_of_range;
  p.range_ok = ec == std::errc();
  return p;
}

std::string Message(std::string_view fn, std::string_view s, bool syntax) {
  return fmt::format("strconv.{}: parsing {}: {}", fn, Quote(s),
                     syntax ? "invalid syntax" : "value out of range");
}

}  // namespace

Result<int64_t> ParseIntAnyBase(std::string_view s) {
  Parsed p = ParseMagnitude(s, true);
  if (!p.syntax_ok) return Fail(Message("ParseInt", s, true));
  // Negative numbers reach one further: 2^63 against 2^63 - 1.
  const uint64_t limit = p.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!p.range_ok || p.magnitude > limit) return Fail(Message("ParseInt", s, false));
  // The magnitude 2^63 has no positive int64_t counterpart to negate, so the minimum is returned
  // directly.
  if (p.negative)
    return p.magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                              : -static_cast<int64_t>(p.magnitude);
  return static_cast<int64_t>(p.magnitude);
}

Result<uint64_t> ParseUintAnyBase(std::string_view s) {
  Parsed p = ParseMagnitude(s, false);
  if (!p.syntax_ok) return Fail(Message("ParseUint", s, true));
  if (!p.range_ok) return Fail(Message("ParseUint", s, false));
  return p.magnitude;
}

}  // namespace zavo::collector
