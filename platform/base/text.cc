#include "platform/base/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zavo {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t ValidSeqLen(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

}  // namespace

namespace {

// The number of ASCII bytes at the front of [p, p + n), eight at a time while they last.
size_t AsciiPrefix(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// The end of the valid UTF-8 run that starts at s[i].
size_t ValidRunEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    i += AsciiPrefix(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    const size_t n = ValidSeqLen(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

bool IsAscii(std::string_view s) { return AsciiPrefix(s.data(), s.size()) == s.size(); }

bool IsValidUtf8(std::string_view s) { return ValidRunEnd(s, 0) == s.size(); }

std::string RepairUtf8(std::string_view s) {
  size_t i = ValidRunEnd(s, 0);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, i));
  while (i < s.size()) {
    // A maximal run of bytes that start no valid sequence becomes one U+FFFD.
    out += "\xEF\xBF\xBD";
    do {
      ++i;
    } while (i < s.size() && ValidSeqLen(s, i) == 0);
    const size_t end = ValidRunEnd(s, i);
    out.append(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  SplitInto(s, sep, out);
  return out;
}

void SplitInto(std::string_view s, char sep, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool NextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const size_t nl = rest.find('\n');
  line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return true;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  FieldsInto(s, out);
  return out;
}

namespace {
constexpr size_t kUsualFields = 32;  // a line of /proc/stat or /proc/net/*stat has up to about 20
// The end of the field that starts at p: the first space byte at or after p, or end. Eight bytes are
// tested at a time for one below 0x21 (every space byte is); the first such byte is then tested.
const char* FieldEnd(const char* p, const char* const end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Flags every byte below 0x21; a flag above the first one may be false (a borrow), so only the
    // first is taken.
    const uint64_t low = (w - kOnes * 0x21) & ~w & (kOnes * 0x80);
    if (low == 0) {
      p += 8;
      continue;
    }
    p += (std::endian::native == std::endian::little ? std::countr_zero(low) : std::countl_zero(low)) / 8;
    if (IsAsciiSpace(*p)) return p;
    ++p;  // a control byte that is no space
  }
  while (p < end && !IsAsciiSpace(*p)) ++p;
  return p;
}
}  // namespace

void FieldsInto(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  // A vector new to the parse that calls here grows once to a line's usual width, not field by field.
  if (out.capacity() == 0) out.reserve(kUsualFields);
  // The collectors split every line of the kernel's tables here.
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    while (p < end && IsAsciiSpace(*p)) ++p;
    if (p == end) return;
    const char* const start = p;
    p = FieldEnd(p + 1, end);
    out.emplace_back(start, static_cast<size_t>(p - start));
  }
}

std::string Excerpt(std::string_view s, size_t max) { return ExcerptOfHead(s, s.size(), max); }

std::string ExcerptOfHead(std::string_view head, size_t size, size_t max) {
  if (size <= max) return RepairUtf8(head.substr(0, size));
  size_t cut = std::min(max, head.size() - 1);
  // Step back over continuation bytes so the cut does not split a character.
  while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
  return RepairUtf8(head.substr(0, cut)) + "... (" + std::to_string(size) + " bytes)";
}

std::string RedactedUrl(std::string_view address) {
  const size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  const size_t auth_start = scheme_end + 3;
  // The authority ends where the path, query or fragment starts; a password holding one of these
  // characters unescaped is no valid address in the first place.
  const size_t auth_end = std::min(address.find_first_of("/?#", auth_start), address.size());
  const std::string_view authority = address.substr(auth_start, auth_end - auth_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(address);
  return std::string(address.substr(0, auth_start)) + "xxxxx" + std::string(address.substr(auth_start + at));
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = ValidSeqLen(s, i);
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (n == 1 && c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed (Go's fmtFrac/fmtInt).
std::string FracString(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with a fraction.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracString(u, 3) + "\xC2\xB5s";
    } else {
      out = FracString(u, 6) + "ms";
    }
  } else {
    const uint64_t secs_total = u / 1000000000ULL;
    const uint64_t frac_ns = u % 1000000000ULL;
    std::string secs = FracString(secs_total % 60 * 1000000000ULL + frac_ns, 9) + "s";
    const uint64_t mins_total = secs_total / 60;
    if (mins_total == 0) {
      out = secs;
    } else {
      const uint64_t hours = mins_total / 60;
      out = std::to_string(mins_total % 60) + "m" + secs;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // Go's time.ParseDuration, on unsigned 64-bit accumulators with an overflow check.
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) return std::nullopt;
    const bool had_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        had_frac = true;
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    if (!had_whole && !had_frac) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::nullopt;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else
      return std::nullopt;
    if (whole > (1ULL << 63) / mult) return std::nullopt;
    uint64_t v = whole * mult;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > (1ULL << 63)) return std::nullopt;
    }
    total += v;
    if (total > (1ULL << 63)) return std::nullopt;
  }
  (void)orig;
  if (neg) {
    return std::chrono::nanoseconds(total == (1ULL << 63) ? std::numeric_limits<int64_t>::min()
                                                          : -static_cast<int64_t>(total));
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<int64_t> ParseInt(std::string_view s, int base) {
  int64_t v = 0;
  // from_chars takes a '-' of its own: a second sign after the '+' is not a number.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint(std::string_view s, int base) {
  uint64_t v = 0;
  if (s.empty() || s[0] == '-') return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the decimal number (digits with at most one point, then an optional exponent) that starts
// s, with the end of its digits in mantissa_end; npos unless it takes all of s.
size_t DecimalEnd(std::string_view s, size_t& mantissa_end) {
  size_t i = 0;
  bool digits = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) digits = true;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && IsDigit(s[i]); ++i) digits = true;
  }
  if (!digits) return std::string_view::npos;
  mantissa_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size() || !IsDigit(s[i])) return std::string_view::npos;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size() ? i : std::string_view::npos;
}

// For a decimal number (DecimalEnd) beyond the range of a double: whether it is too small rather than
// too large, from the power of ten of its first non-zero digit and its exponent.
bool BelowRange(std::string_view s, size_t mantissa_end) {
  const size_t point = std::min(s.find('.'), mantissa_end);
  const size_t first = s.find_first_of("123456789");
  const int64_t place = first < point ? static_cast<int64_t>(point - first) - 1
                                      : static_cast<int64_t>(point) - static_cast<int64_t>(first);
  int64_t exponent = 0;
  if (mantissa_end < s.size()) {
    size_t i = mantissa_end + 1;
    const bool negative = s[i] == '-';
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  return place + exponent < 0;
}

}  // namespace

std::optional<double> ParseDouble(std::string_view s, NumberFault* fault) {
  const auto failed = [fault](NumberFault why) -> std::optional<double> {
    if (fault != nullptr) *fault = why;
    return std::nullopt;
  };
  bool signed_text = false, negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    signed_text = true;
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Most numbers the collectors read are plain counters: up to 19 digits fit an unsigned 64-bit integer
  // exactly, and converting that rounds to the nearest double just as reading the digits as a double does.
  if (!s.empty() && s.size() <= 19) {
    uint64_t n = 0;
    bool digits = true;
    for (const char c : s) {
      if (!IsDigit(c)) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) return negative ? -static_cast<double>(n) : static_cast<double>(n);
  }
  if (EqualFold(s, "inf") || EqualFold(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (EqualFold(s, "nan")) {
    if (signed_text) return failed(NumberFault::kSyntax);
    return std::numeric_limits<double>::quiet_NaN();
  }
  // The standard conversion also takes a sign of its own and "nan(...)": only plain decimals reach it.
  size_t mantissa_end = 0;
  if (DecimalEnd(s, mantissa_end) == std::string_view::npos) return failed(NumberFault::kSyntax);
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (!BelowRange(s, mantissa_end)) return failed(NumberFault::kRange);
    v = 0;
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return failed(NumberFault::kSyntax);
  }
  return negative ? -v : v;
}

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, p);
}

}  // namespace zavo
