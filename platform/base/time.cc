/*
 * Converts between clock time points and text. The formatters share one breakdown of a time point
 * into local calendar fields plus leftover nanoseconds, and differ in layout and in how they write
 * the zone. The parser goes the other way without the local zone: it reads fixed columns, then the
 * optional fraction and the zone, and does the arithmetic in whole seconds before it returns to
 * clock ticks.
 */
#include "platform/base/time.h"

#include <ctime>

#include <fmt/format.h>

namespace zavo {
namespace {

struct LocalTime {
  struct tm tm{};
  int64_t frac = 0;  // nanoseconds
};

LocalTime Local(TimePoint t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
  // second keeps frac within 0 to 999999999: -0.5 s becomes second -1 plus 500000000 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalTime s;
  const time_t tt = static_cast<time_t>(secs);
  ::localtime_r(&tt, &s.tm);
  s.frac = frac;
  return s;
}

std::string Fraction(int64_t frac) {
  if (frac == 0) return "";
  // Padding to nine digits keeps the leading zeros that give the digits their place: 250000000
  // yields ".25", 1 yields ".000000001".
  std::string digits = fmt::format("{:09}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Format(TimePoint t, bool fraction) {
  const LocalTime s = Local(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  if (fraction) out += Fraction(s.frac);
  const long off = s.tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is written separately, so the division works on the magnitude: -12600 gives "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

// Checks the bounds before reading, so callers may pass a position past the end. On failure out
// may be unset or hold a partial number.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(TimePoint t) { return Format(t, true); }
std::string FormatRFC3339(TimePoint t) { return Format(t, false); }

std::string FormatTimeText(TimePoint t) {
  const LocalTime s = Local(t);
  const long off = s.tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {}", s.tm.tm_year + 1900,
                     s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, Fraction(s.frac),
                     off < 0 ? '-' : '+', a / 3600, a % 3600 / 60,
                     s.tm.tm_zone != nullptr ? s.tm.tm_zone : "");
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must come before the indexed reads; 20 is 19 fixed characters plus at least a
  // "Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are dropped, not rounded, but still counted, so the scaling below
      // adds nothing for them; ".5" is scaled to 500000000.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Local time minus its offset is UTC: 17:04:05+02:00 gives 15:04:05. Whole seconds can hold any
  // four-digit year, so the range test sees an unwrapped value.
  const sys_seconds t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  // A time the clock cannot hold (before 1678 or after 2261 with nanosecond ticks) would wrap round
  // into another century: refuse it instead.
  if (t <= time_point_cast<seconds>(TimePoint::min()) || t >= time_point_cast<seconds>(TimePoint::max())) {
    return std::nullopt;
  }
  // The bounds exclude the last whole second too, so adding the fraction cannot overflow.
  return time_point_cast<system_clock::duration>(t) + nanoseconds(frac);
}

}  // namespace zavo
