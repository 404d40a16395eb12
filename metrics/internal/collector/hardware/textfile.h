// The "textfile" collector: metrics that other programs on the device write into "*.prom" files in the
// text exposition format, with each file's modification time and an error flag.
//
// Each gather reads the configured directories afresh (each entry may be a file-name pattern). A file
// that cannot be opened or parsed, a file with client-side timestamps, a family whose help text or type
// disagrees with the same name read earlier, and a family whose descriptor is invalid (a reserved label
// name) are logged and set node_textfile_scrape_error to 1; everything else still arrives. Files are
// opened without blocking and read only when they are regular files of at most kMaxTextFileBytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

inline constexpr size_t kMaxTextFileBytes = 16u << 20;

struct TextFileOptions {
  std::vector<std::string> paths;  // collector.textfile.directory
  std::optional<double> mtime;     // replaces every file's modification time (tests)
};

class textFileCollector final : public Collector {
 public:
  textFileCollector(TextFileOptions options, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const TextFileOptions options_;
  const LoggerPtr logger_;
  const prom::DescPtr mtimeDesc_;
  const prom::DescPtr errorDesc_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewTextFileCollector(const CollectorEnv& env);

}  // namespace zavo::collector
