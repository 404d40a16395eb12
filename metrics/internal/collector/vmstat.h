// The vmstat collector: the virtual-memory event counters of proc "vmstat" whose names match the
// setting collector.vmstat.fields, as untyped metrics.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

// The lines of "vmstat" read before the first malformed one, in file order, and the error that stopped
// the reading (absent when every line was read). A caller reports the lines before the error and then
// the error, so one bad line does not hide the counters before it.
struct VmstatLines {
  std::vector<std::pair<std::string, double>> lines;
  std::optional<Error> error;
};

// Longest line the reader accepts, newline excluded; a longer one stops the reading with an error.
inline constexpr size_t kVmstatMaxLine = 65535;

// Parses the text of "vmstat": each line is a name and a number. Blank lines are skipped; a lone name
// or a second field that is not a number stops the reading with an error.
[[nodiscard]] VmstatLines ParseVmstat(std::string_view text);

}  // namespace sysstats

}  // namespace zavo::collector
