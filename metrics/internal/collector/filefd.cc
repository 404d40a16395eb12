/*
 * Takes the allocated and maximum handle counts out of the file-nr text, as strings that are not
 * checked to be numbers.
 */
#include "metrics/internal/collector/filefd.h"

#include "platform/base/text.h"

namespace zavo::collector {

Result<std::map<std::string, std::string>> parseFileFDStatsText(std::string_view text,
                                                               const std::string& path) {
  // Trimming first keeps the final newline out of the third part: "1024\t0\t65536\n" gives 1024
  // and 65536.
  const auto parts = Split(TrimSpace(text), '\t');
  if (parts.size() < 3) return Fail("unexpected number of file stats in " + Quote(path));
  return std::map<std::string, std::string>{{"allocated", std::string(parts[0])},
                                            {"maximum", std::string(parts[2])}};
}

}  // namespace zavo::collector
