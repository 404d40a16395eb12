/*
 * Reports the SELinux status as gauges, taking each fact from the shared SelinuxState. Enabled has
 * to be asked first, because it finds and stores the mount that EnforceMode reads; when it answers
 * false, the mode gauges are left out.
 */
#include "metrics/internal/collector/system/selinux.h"

namespace zavo::collector {

selinuxCollector::selinuxCollector(std::shared_ptr<SelinuxState> state, LoggerPtr logger)
    : configMode_(NewNodeDesc("selinux", "config_mode", "Configured SELinux enforcement mode")),
      currentMode_(NewNodeDesc("selinux", "current_mode", "Current SELinux enforcement mode")),
      enabled_(NewNodeDesc("selinux", "enabled", "SELinux is enabled, 1 is true, 0 is false")),
      state_(std::move(state)),
      logger_(std::move(logger)) {}

Status selinuxCollector::Update(prom::MetricChannel& ch) {
  const auto gauge = [&](const prom::DescPtr& desc, double value) {
    ch.SendConst(desc, prom::ValueType::kGauge, value, {});
  };
  if (!state_->Enabled()) {
    gauge(enabled_, 0);
    return kOk;
  }
  gauge(enabled_, 1);
  const auto mode = state_->ConfigValue("SELINUX");
  // An absent value equals neither word, so an unreadable file or a missing key gives -1, as
  // "disabled" does.
  gauge(configMode_, mode == "enforcing" ? 1 : mode == "permissive" ? 0 : -1);
  // Passed through as read, without mapping it to the three values used for the configured mode.
  gauge(currentMode_, state_->EnforceMode());
  return kOk;
}

Result<std::shared_ptr<Collector>> NewSelinuxCollector(const CollectorEnv& env) {
  return std::make_shared<selinuxCollector>(std::make_shared<SelinuxState>(env.fs), env.logger);
}

namespace {
const CollectorRegistration kSelinuxRegistration{"selinux", true, NewSelinuxCollector};
}  // namespace

}  // namespace zavo::collector
