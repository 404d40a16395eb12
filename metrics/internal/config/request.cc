/*
 * Turns JSON into a metrics request, completes requests with defaults and prints filter lists.
 * DecodeRequest hands each known key to DecodeDuration or DecodeFilters, and the settings rows
 * call those two directly. The first bad value ends the decoding with an error, so no half-filled
 * request is returned. Decoding adds no defaults; that is left to Normalize, which has to run
 * afterwards.
 */
#include "metrics/internal/config/request.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/base/json_kind.h"
#include "platform/base/text.h"

namespace zavo::metrics {
namespace {

// The replace handler puts a substitute character where a text holds invalid UTF-8; without it
// dump would throw while an error message is being built.
std::string ValueText(const nlohmann::json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return "map[" + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "]";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Request BuiltInRequest() {
  Request r;
  r.Frequency = std::chrono::seconds(30);
  r.Filter = {Filter{{"memory.", "cpu.utilization", "cpu.load", "io."}, "SYSTEM"}};
  return r;
}

Result<Duration> DecodeDuration(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    auto d = ParseDuration(text);
    if (!d) return Fail(fmt::format("time: invalid duration {}", Quote(text)));
    return *d;
  }
  if (value.is_number()) {
    // 1.9 becomes 1 and -0.5 becomes 0. The limit below keeps the later multiplication in range:
    // 9.2e9 s is 9.2e18 ns, just under the 64-bit maximum of about 9.22e18.
    const double secs = std::trunc(value.get<double>());
    // Beyond about 292 years the count of nanoseconds would wrap around.
    if (!std::isfinite(secs) || std::fabs(secs) > 9.2e9) {
      return Fail(fmt::format("invalid duration: {}", ValueText(value)));
    }
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<int64_t>(secs)));
  }
  return Fail(fmt::format("invalid duration: {}", ValueText(value)));
}

nlohmann::json EncodeDuration(Duration d) { return FormatDuration(d); }

Result<std::vector<Filter>> DecodeFilters(const nlohmann::json& value) {
  std::vector<Filter> out;
  if (value.is_null()) return out;
  if (!value.is_array()) {
    return Fail(
        fmt::format("json: cannot unmarshal {} into Go struct field Request.Filter of type []metrics.Filter",
                    JsonKindName(value)));
  }
  for (const auto& item : value) {
    Filter f;
    // A null in the list still counts as an entry, one with no IDs and no originator.
    if (item.is_null()) {
      out.push_back(f);
      continue;
    }
    if (!item.is_object()) {
      return Fail(
          fmt::format("json: cannot unmarshal {} into Go struct field Request.Filter of type metrics.Filter",
                      JsonKindName(item)));
    }
    for (const auto& [key, v] : item.items()) {
      if (EqualFold(key, "id")) {
        // A null leaves the field as it is, so it neither fails nor clears an earlier value.
        if (v.is_null()) continue;
        if (!v.is_array()) {
          return Fail(
              fmt::format("json: cannot unmarshal {} into Go struct field Filter.Filter.id of type []string",
                          JsonKindName(v)));
        }
        // Two spellings of the key can occur in one object. The later one replaces the list
        // instead of adding to it: {"ID":["a"],"id":["b"]} gives only b, as the keys are visited
        // in byte order.
        f.ID.clear();
        for (const auto& id : v) {
          if (!id.is_string()) {
            return Fail(
                fmt::format("json: cannot unmarshal {} into Go struct field Filter.Filter.id of type string",
                            JsonKindName(id)));
          }
          f.ID.push_back(id.get<std::string>());
        }
      } else if (EqualFold(key, "originator")) {
        if (v.is_null()) continue;
        if (!v.is_string()) {
          return Fail(fmt::format(
              "json: cannot unmarshal {} into Go struct field Filter.Filter.originator of type string",
              JsonKindName(v)));
        }
        f.Originator = v.get<std::string>();
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<Request> DecodeRequest(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Fail(
        fmt::format("json: cannot unmarshal {} into Go value of type metrics.Request", JsonKindName(value)));
  }
  // Without a "Frequency" key the value stays 0, which Normalize treats as a stop.
  Request r;
  for (const auto& [key, v] : value.items()) {
    if (EqualFold(key, "Frequency")) {
      auto d = DecodeDuration(v);
      if (!d) return std::unexpected(d.error());
      r.Frequency = *d;
    } else if (EqualFold(key, "Filter")) {
      auto f = DecodeFilters(v);
      if (!f) return std::unexpected(f.error());
      r.Filter = std::move(*f);
    }
  }
  return r;
}

// Running it a second time changes nothing. The default filter already carries its originator, so
// it can be added after the loop.
void Normalize(Request& request) {
  if (request.Frequency <= Duration(0)) {
    request.Filter.clear();
    return;
  }
  for (Filter& f : request.Filter)
    if (f.Originator.empty()) f.Originator = "SYSTEM";
  if (request.Filter.empty()) request.Filter = {Filter{{"cpu.utilization", "memory.utilization"}, "SYSTEM"}};
}

// An empty originator still leaves its space: IDs a and b for SYSTEM followed by c without
// originator print as "[{[a b] SYSTEM} {[c] }]".
std::string FormatFilters(const std::vector<Filter>& filters) {
  std::string out = "[";
  for (size_t i = 0; i < filters.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{[";
    for (size_t j = 0; j < filters[i].ID.size(); ++j) out += (j > 0 ? " " : "") + filters[i].ID[j];
    out += "] " + filters[i].Originator + "}";
  }
  return out + "]";
}

}  // namespace zavo::metrics
