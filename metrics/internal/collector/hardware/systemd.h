// The "systemd" collector (disabled by default): the service manager's version, a summary of unit states,
// and for the units selected by an include and an exclude pattern their states, types, socket connection
// counts, timer trigger times and, when switched on, start times, task counts and restart counts; and
// whether the system is running.
//
// Each gather opens its own bus connection; its up to five tasks share it under the connection's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/hardware/dbus.h"

namespace re2 {
class RE2;
}

namespace zavo::collector {

struct SystemdOptions {
  std::string unitInclude = ".+";
  std::string unitExclude = ".+\\.(automount|device|mount|scope|slice)";
  bool unitIncludeSet = false;  // given explicitly
  bool unitExcludeSet = false;
  std::string unitWhitelist;  // deprecated alias of unitInclude
  std::string unitBlacklist;  // deprecated alias of unitExclude
  bool enableTaskMetrics = false;
  bool enableRestartsMetrics = false;
  bool enableStartTimeMetrics = false;
  // Opens the gather's connection (the system bus, or systemd's private socket).
  std::function<Result<std::shared_ptr<Bus>>()> connect;
};

struct SystemdUnit {
  std::string name, description, loadState, activeState, subState, followed, path;
  uint32_t jobId = 0;
  std::string jobType, jobPath;
};

// "/org/freedesktop/systemd1/unit/" + the name escaped by the bus-path rule.
[[nodiscard]] std::string SystemdUnitPath(std::string_view name);

class systemdCollector final : public Collector {
 public:
  systemdCollector(SystemdOptions options, std::unique_ptr<re2::RE2> include,
                   std::unique_ptr<re2::RE2> exclude, LoggerPtr logger);
  ~systemdCollector() override;
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  void collectUnitStatusMetrics(Bus& bus, prom::MetricChannel& ch, const std::vector<SystemdUnit>& units);
  void collectUnitStartTimeMetrics(Bus& bus, prom::MetricChannel& ch, const std::vector<SystemdUnit>& units);
  void collectUnitTasksMetrics(Bus& bus, prom::MetricChannel& ch, const std::vector<SystemdUnit>& units);
  void collectTimers(Bus& bus, prom::MetricChannel& ch, const std::vector<SystemdUnit>& units);
  void collectSockets(Bus& bus, prom::MetricChannel& ch, const std::vector<SystemdUnit>& units);
  Status collectSystemState(Bus& bus, prom::MetricChannel& ch);

  const SystemdOptions options_;
  const prom::DescPtr unitDesc_, unitStartTimeDesc_, unitTasksCurrentDesc_, unitTasksMaxDesc_,
      systemRunningDesc_, summaryDesc_, nRestartsDesc_, timerLastTriggerDesc_, socketAcceptedConnectionsDesc_,
      socketCurrentConnectionsDesc_, socketRefusedConnectionsDesc_, systemdVersionDesc_;
  const std::unique_ptr<re2::RE2> systemdUnitIncludePattern_;
  const std::unique_ptr<re2::RE2> systemdUnitExcludePattern_;
  const LoggerPtr logger_;
};

[[nodiscard]] Result<std::shared_ptr<Collector>> NewSystemdCollectorWith(const CollectorEnv& env,
                                                                         SystemdOptions options);

}  // namespace zavo::collector
