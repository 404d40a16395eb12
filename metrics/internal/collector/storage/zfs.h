// The zfs collector: every 64-bit integer of the ZFS module's statistics files under proc
// "spl/kstat/zfs" as an untyped sample named after its file and field, and per pool its I/O counters, the
// counters of each dataset and a state gauge. Metric names follow whatever fields the installed module
// publishes. Keeps no state between gathers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/internal/collector/storage/kit.h"

namespace zavo::collector::storage {

// The collector's "not available" value (a missing file), told apart from parse failures by identity.
inline const ErrorSentinel ErrZFSNotAvailable{"ZFS / ZFS statistics are not available"};

// One module-wide kstat file (after its "name type data" header): handler(kstat name, value) for each
// signed (type 3) or unsigned (type 4) integer field.
[[nodiscard]] Status parseProcfsFile(std::string_view text, std::string_view fileName,
                                     const std::function<void(const std::string&, double)>& handler);
// A pool's io file: handler(pool, kstat name, value) for each header field.
[[nodiscard]] Status parsePoolProcfsFile(
    std::string_view text, std::string_view path,
    const std::function<void(const std::string&, const std::string&, double)>& handler);
// A pool's objset file: handler(pool, dataset, kstat name, value) for each unsigned field.
[[nodiscard]] Status parsePoolObjsetFile(
    std::string_view text, std::string_view path,
    const std::function<void(const std::string&, const std::string&, const std::string&, double)>& handler);
// A pool's state file: handler(pool, state, 0 or 1) for each of the seven states.
[[nodiscard]] Status parsePoolStateFile(
    std::string_view text, std::string_view path,
    const std::function<void(const std::string&, std::string_view, double)>& handler);

class zfsCollector final : public Collector {
 public:
  zfsCollector(RootReader proc, LoggerPtr logger) : proc_(std::move(proc)), logger_(std::move(logger)) {}
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  [[nodiscard]] Result<std::string> openProcFile(const std::string& rel) const;
  [[nodiscard]] Status updateZfsStats(std::string_view subsystem, std::string_view file,
                                      prom::MetricChannel& ch) const;
  [[nodiscard]] Status updatePoolStats(prom::MetricChannel& ch) const;

  const RootReader proc_;
  const LoggerPtr logger_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewZFSCollector(const CollectorEnv& env);

}  // namespace zavo::collector::storage
