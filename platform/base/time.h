// Times as text, in the layouts the suite's peers read: RFC 3339 and the Go default form of a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in local time with up to nine fraction digits, trailing zeros dropped, "Z" for UTC
// ("2026-12-15T08:01:02.5+01:00").
[[nodiscard]] std::string FormatRFC3339Nano(TimePoint t);
// The same with whole seconds ("2026-12-15T08:01:02+01:00").
[[nodiscard]] std::string FormatRFC3339(TimePoint t);
// Date, time with fraction, offset and zone abbreviation in local time ("2026-12-15 08:01:02.5 +0100 CET").
[[nodiscard]] std::string FormatTimeText(TimePoint t);
// An RFC 3339 date-time with seconds, an optional fraction and a zone ("Z" or "+hh:mm"); nullopt when the
// text is anything else, or a time the clock cannot hold (before 1678 or after 2261).
[[nodiscard]] std::optional<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace zavo
