// What the storage collectors use of the collector kit, in one place.
#pragma once

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/framework/fs.h"
#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/log/logger.h"
#include "platform/prom/model.h"

namespace zavo::collector::storage {

using log::Level;
using sysstats::ParseFloatField;
using sysstats::ParseIntField;
using sysstats::ParseUintField;

// A debug line with key/value attributes, built only when debug lines are written.
inline void Debug(log::Logger& logger, std::string_view message, const log::Fields& fields = {}) {
  if (logger.Enabled(Level::kDebug)) logger.Log(Level::kDebug, message, fields);
}

// Counter and gauge descriptors named node_<subsystem>_<name>.
inline typedDesc Counter(std::string_view subsystem, std::string_view name, std::string help,
                         std::vector<std::string> labels = {}) {
  return {NewNodeDesc(subsystem, name, std::move(help), std::move(labels)), prom::ValueType::kCounter};
}
inline typedDesc Gauge(std::string_view subsystem, std::string_view name, std::string help,
                       std::vector<std::string> labels = {}) {
  return {NewNodeDesc(subsystem, name, std::move(help), std::move(labels)), prom::ValueType::kGauge};
}

inline void Send(prom::MetricChannel& ch, const typedDesc& d, double value,
                 std::vector<std::string> labels = {}) {
  d.send(ch, value, std::move(labels));
}

}  // namespace zavo::collector::storage
