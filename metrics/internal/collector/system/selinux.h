// The selinux collector: whether SELinux is enabled, and its configured and current enforcement modes.
#pragma once

#include <memory>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/system/selinux_state.h"

namespace zavo::collector {

// Sends node_selinux_enabled, and when SELinux is enabled node_selinux_config_mode and
// node_selinux_current_mode (1 enforcing, 0 permissive, -1 anything else or unreadable). Never fails.
class selinuxCollector final : public Collector {
 public:
  selinuxCollector(std::shared_ptr<SelinuxState> state, LoggerPtr logger);
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const prom::DescPtr configMode_, currentMode_, enabled_;
  const std::shared_ptr<SelinuxState> state_;
  const LoggerPtr logger_;
};

// Never fails. The collector is built once per process, so its state reader remembers the enabled state
// for the life of the process.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewSelinuxCollector(const CollectorEnv& env);

}  // namespace zavo::collector
