/*
 * Reads pressure text line by line into the "some" and "full" slots of one PressureStats.
 * ParsePressure cuts out the lines and picks the slot from the first field, then ParsePressureLine
 * checks and converts the rest. A slot whose line does not appear stays empty, while one malformed
 * line of either kind fails the whole parse.
 */
#include "metrics/internal/collector/pressure.h"

#include <array>
#include <string>

#include "metrics/internal/collector/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {
namespace {

Result<PressureLine> ParsePressureLine(std::string_view line, const std::vector<std::string_view>& fields) {
  const auto bad = [&](std::string_view why) {
    return Fail("malformed pressure line " + Quote(line) + ": " + std::string(why));
  };
  // The first field is the name that chose the slot, hence five fields for four values; further
  // ones are ignored.
  if (fields.size() < 5) return bad("want avg10, avg60, avg300 and total");
  static constexpr std::array<std::string_view, 4> kKeys{"avg10=", "avg60=", "avg300=", "total="};
  std::array<std::string_view, 4> values;
  for (size_t i = 0; i < kKeys.size(); ++i) {
    // Keys are matched by position, so the same fields in another order are refused; "avg10=0.12"
    // leaves "0.12" as the value.
    if (!fields[i + 1].starts_with(kKeys[i])) return bad(std::string("want ") + std::string(kKeys[i]));
    values[i] = fields[i + 1].substr(kKeys[i].size());
  }
  PressureLine out;
  double* avgs[] = {&out.avg10, &out.avg60, &out.avg300};
  for (size_t i = 0; i < 3; ++i) {
    const auto v = ParseFloatField(values[i]);
    if (!v) return Fail(v.error().Wrap("malformed pressure line " + Quote(line)));
    *avgs[i] = *v;
  }
  const auto total = ParseUintField(values[3]);
  if (!total) return Fail(total.error().Wrap("malformed pressure line " + Quote(line)));
  out.total = *total;
  return out;
}

}  // namespace

Result<PressureStats> ParsePressure(std::string_view text) {
  PressureStats stats;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto fields = Fields(line);
    if (fields.empty()) continue;
    // Stays null for any other first field, and such a line is skipped unchecked.
    std::optional<PressureLine>* slot = nullptr;
    if (fields[0] == "some") slot = &stats.some;
    if (fields[0] == "full") slot = &stats.full;
    if (slot == nullptr) continue;
    auto parsed = ParsePressureLine(line, fields);
    if (!parsed) return Fail(parsed.error());
    *slot = *parsed;
  }
  return stats;
}

}  // namespace sysstats
}  // namespace zavo::collector
