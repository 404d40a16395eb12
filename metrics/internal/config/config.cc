/*
 * Builds the settings record by giving the shared agent parser two hooks: one binds the rows to a
 * local record that already holds the defaults, the other checks that record after the parse. What
 * neither the file nor the flags set therefore keeps its built-in value.
 */
#include "metrics/internal/config/config.h"

#include "agent/program.h"

namespace zavo::metrics::config {

Status MetricsConfig::Validate() const {
  if (auto s = broker.Validate(); !s) return s;
  return log.Validate();
}

MetricsConfig DefaultMetricsConfig() {
  MetricsConfig c;
  c.log.LogFile = std::string(kMetricsProgram.default_log_file);
  c.request = BuiltInRequest();
  return c;
}

void Declare(settings::Binding& binding, MetricsConfig& config) {
  agent::DeclareBroker(binding, config.broker);
  // The JSON readers keep this pointer, so config must outlive their use. They decode into a
  // temporary first, and a value that fails leaves the field unchanged.
  Request* request = &config.request;
  binding.Duration("Frequency", &request->Frequency)
      .Flag(std::string(kFrequencyUsage))
      .Json([request](const nlohmann::json& v) -> Status {
        auto d = DecodeDuration(v);
        if (!d) return Fail(d.error());
        request->Frequency = *d;
        return kOk;
      });
  binding.Custom("Filter", "[]metrics.Filter", [request](const nlohmann::json& v) -> Status {
    auto f = DecodeFilters(v);
    if (!f) return Fail(f.error());
    request->Filter = std::move(*f);
    return kOk;
  });
  agent::DeclareLog(binding, config.log);
}

Result<MetricsConfig> Parse(flags::FlagSet& set, const std::vector<std::string>& args,
                            std::string_view version) {
  MetricsConfig config = DefaultMetricsConfig();
  agent::RecordHooks hooks{
      [&](settings::Binding& b) { Declare(b, config); },
      [&] { return config.Validate(); },
  };
  if (auto s = agent::ParseWith(set, args, version, kMetricsProgram, hooks); !s) return Fail(s.error());
  return config;
}

}  // namespace zavo::metrics::config
