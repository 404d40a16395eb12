// The vmstat collector: the virtual-memory event counters of proc "vmstat" whose names match the
// setting collector.vmstat.fields, as untyped metrics.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/framework/desc_cache.h"
#include "platform/base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace zavo::collector {

namespace sysstats {

// The lines of "vmstat" read before the first malformed one, in file order, and the error that stopped
// the reading (absent when every line was read). A caller reports the lines before the error and then
// the error, so one bad line does not hide the counters before it.
struct VmstatLines {
  std::vector<std::pair<std::string_view, double>> lines;  // names view the parsed text
  std::optional<Error> error;
};

// Longest line the reader accepts, newline excluded; a longer one stops the reading with an error.
inline constexpr size_t kVmstatMaxLine = 65535;

// Parses the text of "vmstat": each line is a name and a number. Blank lines are skipped; a lone name
// or a second field that is not a number stops the reading with an error.
[[nodiscard]] VmstatLines ParseVmstat(std::string_view text);

}  // namespace sysstats

// Sends one untyped node_vmstat_<field> per line of "vmstat" whose field name the pattern of
// collector.vmstat.fields finds. The compiled pattern is shared read-only; what the pattern said of each
// field name, and the descriptor of a selected one, are kept from the first gather that saw the name, so
// later gathers run no pattern and build no descriptor (the kernel's field names are a fixed set).
class vmStatCollector final : public Collector {
 public:
  vmStatCollector(std::shared_ptr<FileSystem> fs, std::shared_ptr<const re2::RE2> fieldPattern,
                  LoggerPtr logger)
      : fs_(std::move(fs)), fieldPattern_(std::move(fieldPattern)), logger_(std::move(logger)) {}
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  // The descriptor of a selected field name, null for a name the pattern does not select.
  prom::DescPtr Lookup(std::string_view name);

  // The field names of the last gather in file order with the descriptor of each (null: not sent): a
  // gather that reads the same names in the same order looks none of them up.
  struct Plan {
    std::vector<std::string> names;
    std::vector<prom::DescPtr> descs;
  };
  [[nodiscard]] std::shared_ptr<const Plan> PlanFor(const sysstats::VmstatLines& parsed);

  const std::shared_ptr<FileSystem> fs_;
  const std::shared_ptr<const re2::RE2> fieldPattern_;
  const LoggerPtr logger_;
  DescCache fields_;
  std::mutex planMu_;
  std::shared_ptr<const Plan> plan_;  // guarded by planMu_
};

// Compiles collector.vmstat.fields; fails only when the pattern does not compile.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewvmStatCollector(const CollectorEnv& env);
// The same with an explicit pattern.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewvmStatCollectorWithPattern(const CollectorEnv& env,
                                                                               const std::string& pattern);

}  // namespace zavo::collector
