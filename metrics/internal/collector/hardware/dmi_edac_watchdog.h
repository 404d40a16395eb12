// The "dmi", "edac" and "watchdog" collectors: the firmware's identity strings (read once, when the
// collector is built), the memory controllers' correctable and uncorrectable error counts, and the state of
// each hardware watchdog.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector {

// label -> text of the DMI attributes present under <sysfs>/class/dmi/id. A file unreadable for lack of
// permission is absent; another read failure fails with "failed to read file %q: %w", a directory that
// cannot be listed with "failed to read directory %q: %w".
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ReadDMI(FileSystem& fs,
                                                                               const std::string& sysfs);

class dmiCollector final : public Collector {
 public:
  explicit dmiCollector(std::vector<std::pair<std::string, std::string>> attributes);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const prom::DescPtr infoDesc_;
  const std::vector<std::string> values_;
};
[[nodiscard]] Result<std::shared_ptr<Collector>> NewDMICollector(const CollectorEnv& env);

class edacCollector final : public Collector {
 public:
  edacCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const std::shared_ptr<FileSystem> fs_;
  const LoggerPtr logger_;
  const prom::DescPtr ceCount_, ueCount_, csRowCECount_, csRowUECount_;
};

struct WatchdogDevice {
  std::string name;
  std::optional<int64_t> bootstatus, fw_version, nowayout, timeleft, timeout, pretimeout, access_cs0;
  std::optional<std::string> options, identity, state, status, pretimeout_governor;
};
// The devices of <sysfs>/class/watchdog.
[[nodiscard]] Result<std::vector<WatchdogDevice>> ReadWatchdogClass(FileSystem& fs, const std::string& sysfs);

class watchdogCollector final : public Collector {
 public:
  watchdogCollector(RootReader sysfs, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader sysfs_;
  const LoggerPtr logger_;
};

}  // namespace zavo::collector
