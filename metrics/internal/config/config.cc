#include "metrics/internal/config/config.h"

#include <chrono>
#include <variant>

#include "agent/program.h"

namespace zavo::metrics::config {

Status MetricsConfig::Validate() const {
  if (auto s = broker.Validate(); !s) return s;
  return log.Validate();
}

MetricsConfig DefaultMetricsConfig() {
  MetricsConfig c;
  c.log.LogFile = std::string(agent::kZavoMetricsProgram.default_log_file);
  c.request = BuiltInRequest();
  return c;
}

void Add(flags::FlagSet& set, const MetricsConfig& defaults) {
  agent::AddBrokerFlags(set, defaults.broker);
  set.Duration("frequency", defaults.request.Frequency, std::string(kFrequencyUsage));
  agent::AddLogFlags(set, defaults.log);
}

void Declare(settings::Binding& binding, MetricsConfig& config) {
  agent::DeclareBroker(binding, config.broker);
  Request* request = &config.request;
  binding.Custom(
      "Frequency", "Duration",
      [request](const nlohmann::json& v) -> Status {
        auto d = DecodeDuration(v);
        if (!d) return Fail(d.error());
        request->Frequency = *d;
        return kOk;
      },
      [request](const flags::Value& v) -> Status {
        const auto* d = std::get_if<std::chrono::nanoseconds>(&v);
        if (d == nullptr) return Fail("Frequency: a duration is required");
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

Result<MetricsConfig> Parse(flags::FlagSet& set, const std::vector<std::string>& args, std::string_view version) {
  MetricsConfig config = DefaultMetricsConfig();
  const MetricsConfig defaults = config;
  agent::RecordHooks hooks{
      [&](flags::FlagSet& s) { Add(s, defaults); },
      [&](settings::Binding& b) { Declare(b, config); },
      [&] { return config.Validate(); },
  };
  if (auto s = agent::ParseWith(set, args, version, agent::kZavoMetricsProgram, hooks); !s) return Fail(s.error());
  return config;
}

}  // namespace zavo::metrics::config
