/*
 * Extracts per-CPU records from scheduler statistics text, with one regular expression both
 * selecting the lines and cutting out their numbers.
 */
#include "metrics/internal/collector/schedstat.h"

#include <re2/re2.h>

#include "metrics/internal/collector/sysstats_numbers.h"

namespace zavo::collector {
namespace sysstats {

Result<std::vector<SchedstatCPU>> ParseSchedstat(std::string_view text) {
  static const RE2 kLine(
      "cpu([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)");
  std::vector<SchedstatCPU> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    re2::StringPiece cpu, n[9];
    if (!RE2::PartialMatch(line, kLine, &cpu, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8]))
      continue;
    SchedstatCPU rec;
    rec.cpu = std::string(cpu.data(), cpu.size());
    uint64_t* targets[] = {&rec.running_nanoseconds, &rec.waiting_nanoseconds, &rec.timeslices};
    for (int i = 0; i < 3; ++i) {
      // The last three of the nine numbers are used: "cpu0 1 2 3 4 5 6 700 80 9" gives 700
      // running, 80 waiting and 9 timeslices. The first six are matched as digits but not
      // converted, so their size does not matter.
      const auto v = ParseUintField(std::string_view(n[6 + i].data(), n[6 + i].size()));
      if (!v) return Fail(v.error().Wrap("couldn't parse schedstat line"));
      *targets[i] = *v;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace sysstats
}  // namespace zavo::collector
