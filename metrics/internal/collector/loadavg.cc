/*
 * Turns the text of the load file into three numbers, all or nothing: too few fields or a single
 * bad number fails the whole call.
 */
#include "metrics/internal/collector/loadavg.h"

#include "metrics/internal/collector/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {

Result<std::array<double, 3>> parseLoad(std::string_view text, const std::string& path) {
  const auto parts = Fields(text);
  if (parts.size() < 3) return Fail("unexpected content in " + path);
  std::array<double, 3> loads{};
  // For "0.20 0.18 0.12 1/80 11206" only the first three fields are parsed.
  for (size_t i = 0; i < loads.size(); ++i) {
    const auto v = sysstats::ParseFloatField(parts[i]);
    if (!v) return Fail(v.error().Wrap("could not parse load '" + std::string(parts[i]) + "'"));
    loads[i] = *v;
  }
  return loads;
}

}  // namespace zavo::collector
