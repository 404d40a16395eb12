// The filefd collector: allocated and maximum file handles of proc "sys/fs/file-nr".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/internal/collector/framework/collector.h"
#include "platform/base/error.h"

namespace zavo::collector {

// Splits the text of file-nr (read from `path`, which the error text names) at single tab
// characters: "allocated" is the first part, "maximum" the third. The kernel separates the fields by
// exactly one tab; text separated otherwise is refused rather than guessed at.
[[nodiscard]] Result<std::map<std::string, std::string>> parseFileFDStatsText(std::string_view text,
                                                                              const std::string& path);
// Reads the file at `path` and parses it as above; a read error is returned unchanged.
[[nodiscard]] Result<std::map<std::string, std::string>> parseFileFDStats(FileSystem& fs,
                                                                          const std::string& path);

// Sends node_filefd_allocated and node_filefd_maximum. Keeps no state between gathers.
class fileFDStatCollector final : public Collector {
 public:
  fileFDStatCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger)
      : fs_(std::move(fs)), logger_(std::move(logger)) {}
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const std::shared_ptr<FileSystem> fs_;
  const LoggerPtr logger_;
};

// Never fails.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewFileFDStatCollector(const CollectorEnv& env);

}  // namespace zavo::collector
