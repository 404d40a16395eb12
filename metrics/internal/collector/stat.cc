/*
 * Reduces kernel statistics text to a few single counters and the interrupt total. ParseStat
 * treats each line by its first field: single counters are stored, lists are checked number by
 * number, and other lines are skipped. The first missing or unreadable value fails the whole
 * parse, with its line quoted in the error.
 */
#include "metrics/internal/collector/stat.h"

#include <string>

#include "metrics/internal/collector/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {
namespace {

Error LineError(std::string_view line, const Error& cause) {
  return cause.Wrap("couldn't parse stat line " + Quote(line));
}

}  // namespace

Result<KernelStat> ParseStat(std::string_view text) {
  KernelStat stat;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto fields = Fields(line);
    if (fields.empty()) continue;
    const std::string_view name = fields[0];

    // Lines that carry a list of counters: every number is checked.
    const bool list = name.starts_with("cpu") || name == "intr" || name == "softirq";
    uint64_t* single = nullptr;
    if (name == "ctxt") single = &stat.context_switches;
    if (name == "btime") single = &stat.boot_time;
    if (name == "processes") single = &stat.processes;
    if (name == "procs_running") single = &stat.procs_running;
    if (name == "procs_blocked") single = &stat.procs_blocked;
    if (!list && single == nullptr) continue;

    if (fields.size() < 2) return Fail("couldn't parse stat line " + Quote(line) + ": missing value");
    // Only the first value is read for these names, so anything after it goes unchecked.
    if (single != nullptr) {
      const auto v = ParseUintField(fields[1]);
      if (!v) return Fail(LineError(line, v.error()));
      *single = *v;
      continue;
    }
    for (size_t i = 1; i < fields.size(); ++i) {
      const auto v = ParseUintField(fields[i]);
      if (!v) return Fail(LineError(line, v.error()));
      // The first number of the list is the total: "intr 500 20 30" stores 500, while 20 and 30
      // are only checked.
      if (name == "intr" && i == 1) stat.intr_total = *v;
    }
  }
  return stat;
}

}  // namespace sysstats
}  // namespace zavo::collector
