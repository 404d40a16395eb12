// Small text helpers shared by every program: UTF-8 repair, trimming, splitting, quoting and the
// duration form used in log lines ("5s", "1m30s", "250ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

// True when every byte is below 0x80.
[[nodiscard]] bool IsAscii(std::string_view s);
// True when s is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view s);
// Replaces each maximal run of bytes that are not valid UTF-8 with one U+FFFD.
[[nodiscard]] std::string RepairUtf8(std::string_view s);

// The white space of TrimSpace and Fields: space, \t, \n, \v, \f and \r.
[[nodiscard]] constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}

[[nodiscard]] std::string_view TrimSpace(std::string_view s);
[[nodiscard]] std::string ToLower(std::string_view s);
[[nodiscard]] std::string ToUpper(std::string_view s);
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// Splits at every occurrence of sep (empty pieces kept).
[[nodiscard]] std::vector<std::string_view> Split(std::string_view s, char sep);
// Split into a vector the caller keeps (cleared first), as FieldsInto below.
void SplitInto(std::string_view s, char sep, std::vector<std::string_view>& out);
// Takes the next line (without its "\n") off the front of rest; false once rest is empty. A final line
// without a newline is still a line; a text ending in "\n" has no empty last line.
//   std::string_view rest = text, line;
//   while (NextLine(rest, line)) { ... }
bool NextLine(std::string_view& rest, std::string_view& line);
// Splits at runs of white space; no empty pieces.
[[nodiscard]] std::vector<std::string_view> Fields(std::string_view s);
// Fields into a vector the caller keeps (cleared first), so a parser that splits every line of a file
// allocates once per file, not once per line.
void FieldsInto(std::string_view s, std::vector<std::string_view>& out);

// A double-quoted text with Go-style escapes (\" \\ \n \t \xNN for bytes that are not printable).
[[nodiscard]] std::string Quote(std::string_view s);

// Outside text as a log line or an error may carry it: the text itself when it has at most max bytes,
// else its first max bytes (cut at a character boundary) followed by "... (<size> bytes)"; invalid UTF-8
// is repaired either way. Payloads and identifiers from peers go through this before they are logged.
inline constexpr size_t kExcerptBytes = 256;
[[nodiscard]] std::string Excerpt(std::string_view s, size_t max = kExcerptBytes);
// The same excerpt of a text of `size` bytes that begins with `head`, which holds its first max + 1 bytes
// (all of them when it is shorter): for a text too large to be written whole only to be cut.
[[nodiscard]] std::string ExcerptOfHead(std::string_view head, size_t size, size_t max = kExcerptBytes);

// An address (broker, server or download URL) as a log line or an error may carry it: the whole user
// information of a "scheme://user:password@host..." authority becomes "xxxxx", since a user name may be the
// credential itself ("https://TOKEN@repo/", "https://TOKEN:@repo/"); host, path and query stay, and an
// address without user information comes back unchanged. Every address that is logged goes through this.
[[nodiscard]] std::string RedactedUrl(std::string_view address);

// A duration written the way the log lines show it: "0s", "250ms", "5s", "1m30s", "2h0m0s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);
// Parses "300ms", "1.5h", "2h45m", "-5s" (units ns, us, µs, ms, s, m, h); nullopt when malformed or
// when the value overflows 64-bit nanoseconds.
[[nodiscard]] std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Number parsing without exceptions, taking what Go's strconv functions take (the peers and the files we
// read were written against those); nullopt on any other text or overflow.
// ParseInt: strconv.ParseInt with a base from 2 to 36: one optional sign, then digits of the base.
[[nodiscard]] std::optional<int64_t> ParseInt(std::string_view s, int base = 10);
// ParseUint: strconv.ParseUint: digits of the base only, no sign.
[[nodiscard]] std::optional<uint64_t> ParseUint(std::string_view s, int base = 10);
// ParseDouble: strconv.ParseFloat(s, 64) on decimal text: one optional sign, digits with at most one
// point (at least one digit), an optional exponent ("e" or "E", an optional sign, digits); "Inf" and
// "Infinity" with an optional sign and "NaN" without one, in any letter case. A number too small for a
// double reads as zero of its sign; one too large fails as out of range. Go's hexadecimal mantissas and
// "_" between digits are refused, as the text exposition format refuses them and no file we read holds
// them. When it fails and `fault` is given, *fault tells why.
enum class NumberFault { kSyntax, kRange };
[[nodiscard]] std::optional<double> ParseDouble(std::string_view s, NumberFault* fault = nullptr);

// Shortest text that reads back as the same double ("1", "0.5", "1e+21", "NaN", "+Inf", "-Inf").
[[nodiscard]] std::string FormatDouble(double v);

}  // namespace zavo
