// The metrics request: how often the metrics are pushed and which metric IDs the request names. The same
// JSON form is read from the settings file and from request messages.
//
// Duration in JSON: a text is a duration text ("45s", "1m30s"); a number is a count of seconds truncated
// towards zero (1.9 is 1 s); any other value fails with "invalid duration: <value>". Written as its
// duration text. A count of seconds beyond what a duration can hold fails too, instead of wrapping.
//
// Request keys are matched without regard to letter case ("Frequency", "Filter"; a filter has "id" and
// "originator"); unknown keys are ignored; a value of the wrong kind fails the whole request.
// Plain value types.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace zavo::metrics {

using Duration = std::chrono::nanoseconds;

struct Filter {
  std::vector<std::string> ID;
  std::string Originator;
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct Request {
  Duration Frequency{0};
  std::vector<::zavo::metrics::Filter> Filter;
  friend bool operator==(const Request&, const Request&) = default;
};

// The request of the settings when nothing else is given: every 30 s, memory., cpu.utilization, cpu.load
// and io. for SYSTEM.
[[nodiscard]] Request BuiltInRequest();

// Reads a JSON value as a Duration.
[[nodiscard]] Result<Duration> DecodeDuration(const nlohmann::json& value);
[[nodiscard]] nlohmann::json EncodeDuration(Duration d);
// Reads a filter list (a JSON list of objects; null leaves it empty).
[[nodiscard]] Result<std::vector<Filter>> DecodeFilters(const nlohmann::json& value);
// Reads a whole request from a JSON value (an object; absent keys stay zero / empty).
[[nodiscard]] Result<Request> DecodeRequest(const nlohmann::json& value);

// In place: a frequency of zero or less empties the filter list; otherwise filters without originator get
// "SYSTEM" and an empty list becomes the one filter cpu.utilization, memory.utilization for SYSTEM.
void Normalize(Request& request);

// The filter list as the log lines print it: "[{[memory. cpu.utilization] SYSTEM}]".
[[nodiscard]] std::string FormatFilters(const std::vector<Filter>& filters);

}  // namespace zavo::metrics
