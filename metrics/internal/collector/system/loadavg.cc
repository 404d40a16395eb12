/*
 * Reads the load averages and sends them as three gauges. Position ties the steps together: field
 * i of the file becomes element i of the array and goes out through metric_[i].
 */
#include "metrics/internal/collector/system/loadavg.h"

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {

Result<std::array<double, 3>> parseLoad(std::string_view text, const std::string& path) {
  // "0.20 0.18 0.12 1/80 11206" gives 0.20, 0.18 and 0.12; the later fields are never parsed, so
  // their form does not matter.
  const auto parts = Fields(text);
  if (parts.size() < 3) return Fail("unexpected content in " + path);
  std::array<double, 3> loads{};
  for (size_t i = 0; i < loads.size(); ++i) {
    const auto v = sysstats::ParseFloatField(parts[i]);
    if (!v) return Fail(v.error().Wrap("could not parse load '" + std::string(parts[i]) + "'"));
    loads[i] = *v;
  }
  return loads;
}

// The order here must stay 1, 5, 15 minutes, as in the file; swapping two entries would send
// values under the wrong names without any error.
loadavgCollector::loadavgCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger)
    : fs_(std::move(fs)),
      metric_{{{prom::NewDesc("node_load1", "1m load average.", {}), prom::ValueType::kGauge},
               {prom::NewDesc("node_load5", "5m load average.", {}), prom::ValueType::kGauge},
               {prom::NewDesc("node_load15", "15m load average.", {}), prom::ValueType::kGauge}}},
      logger_(std::move(logger)) {}

Result<std::array<double, 3>> loadavgCollector::getLoad() const {
  const std::string path = procFilePath("loadavg");
  auto text = fs_->ReadFile(path);
  if (!text) return Fail(text.error());
  return parseLoad(*text, path);
}

Status loadavgCollector::Update(prom::MetricChannel& ch) {
  // All three values are parsed before the first is sent, so a bad field leaves the channel
  // untouched.
  auto loads = getLoad();
  if (!loads) return Fail(loads.error().Wrap("couldn't get load"));
  for (size_t i = 0; i < loads->size(); ++i) {
    // Asking first spares the formatting of the numbers when debug logging is off.
    if (logger_->Enabled(log::Level::kDebug))
      logger_->Log(log::Level::kDebug, "return load",
                   {{"index", std::to_string(i)}, {"load", FormatDouble((*loads)[i])}});
    metric_[i].send(ch, (*loads)[i]);
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewLoadavgCollector(const CollectorEnv& env) {
  return std::make_shared<loadavgCollector>(env.fs, env.logger);
}

namespace {
const CollectorRegistration kLoadavgRegistration{"loadavg", true, NewLoadavgCollector};
}  // namespace

}  // namespace zavo::collector
