/*
 * Walks the text line by line and collects name and number pairs, stopping at the first line it
 * cannot read and returning the pairs gathered so far together with the error.
 */
#include "metrics/internal/collector/vmstat.h"

#include "metrics/internal/collector/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {

VmstatLines ParseVmstat(std::string_view text) {
  VmstatLines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Without a final newline, end is the text size, so start moves past it and the loop ends.
    start = end + 1;
    if (line.size() > kVmstatMaxLine) {
      out.error = Error("reading vmstat: line too long");
      return out;
    }
    const auto fields = Fields(line);
    if (fields.empty()) continue;
    // Fields after the second are ignored.
    if (fields.size() < 2) {
      out.error = Error("malformed vmstat line " + Quote(line) + ": missing value");
      return out;
    }
    const auto v = ParseFloatField(fields[1]);
    if (!v) {
      out.error = v.error();
      return out;
    }
    out.lines.emplace_back(std::string(fields[0]), *v);
  }
  return out;
}

}  // namespace sysstats
}  // namespace zavo::collector
