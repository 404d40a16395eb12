// The schedstat collector: per-CPU scheduler statistics of proc "schedstat" (time running, time
// waiting, timeslices). A kernel built without scheduler statistics reports no data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

struct SchedstatCPU {
  std::string cpu;  // the CPU number as text ("0", not "cpu0")
  uint64_t running_nanoseconds = 0;
  uint64_t waiting_nanoseconds = 0;
  uint64_t timeslices = 0;
};

// Parses the text of "schedstat": every line holding "cpu<N>" followed by nine numbers, each separated
// by one blank, gives one record in file order (running time is the seventh number, waiting time the
// eighth, timeslices the ninth); other lines (version, timestamp, domain lines) are skipped. A number too
// large for 64 bits refuses the text.
[[nodiscard]] Result<std::vector<SchedstatCPU>> ParseSchedstat(std::string_view text);

}  // namespace sysstats

}  // namespace zavo::collector
