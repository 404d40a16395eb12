#include "platform/prom/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/base/text.h"

namespace zavo::prom {

std::string_view TypeWord(ValueType type) {
  switch (type) {
    case ValueType::kCounter:
      return "counter";
    case ValueType::kGauge:
      return "gauge";
    case ValueType::kUntyped:
      return "untyped";
    case ValueType::kSummary:
      return "summary";
    case ValueType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

namespace {
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
           Labels const_labels)
    : name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      const_labels_(std::move(const_labels)) {
  std::sort(const_labels_.begin(), const_labels_.end());
  if (!IsValidMetricName(name_)) {
    error_ = Error(fmt::format("{} is not a valid metric name", Quote(name_)));
    return;
  }
  std::set<std::string_view> seen;
  for (const auto& l : const_labels_) {
    if (!IsValidLabelName(l.name)) {
      error_ = Error(fmt::format("{} is not a valid label name for metric {}", Quote(l.name), Quote(name_)));
      return;
    }
    if (!IsValidUtf8(l.value)) {
      error_ = Error(fmt::format("label value {} is not valid UTF-8", Quote(l.value)));
      return;
    }
    if (!seen.insert(l.name).second) {
      error_ = Error(
          fmt::format("duplicate label names in constant and variable labels for metric {}", Quote(name_)));
      return;
    }
  }
  for (const auto& l : variable_labels_) {
    if (!IsValidLabelName(l)) {
      error_ = Error(fmt::format("{} is not a valid label name for metric {}", Quote(l), Quote(name_)));
      return;
    }
    if (!seen.insert(l).second) {
      error_ = Error(
          fmt::format("duplicate label names in constant and variable labels for metric {}", Quote(name_)));
      return;
    }
  }
}

DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                Labels const_labels) {
  return std::make_shared<const Desc>(std::move(fq_name), std::move(help), std::move(variable_labels),
                                      std::move(const_labels));
}

namespace {
std::string CardinalityText(const Desc& desc, size_t got) {
  return fmt::format("inconsistent label cardinality: expected {} label values but got {} in metric {}",
                     desc.variable_labels().size(), got, Quote(desc.name()));
}
}  // namespace

Result<Metric> NewConstMetric(DescPtr desc, ValueType type, double value,
                              std::vector<std::string> label_values) {
  if (desc == nullptr) return Fail("no descriptor for a constant metric");
  if (label_values.size() != desc->variable_labels().size()) {
    return Fail(CardinalityText(*desc, label_values.size()));
  }
  for (auto& v : label_values) {
    if (!IsValidUtf8(v)) v = RepairUtf8(v);
  }
  Metric m;
  m.desc = std::move(desc);
  m.type = type;
  m.value = value;
  m.label_values = std::move(label_values);
  return m;
}

Metric MustNewConstMetric(DescPtr desc, ValueType type, double value, std::vector<std::string> label_values) {
  auto m = NewConstMetric(std::move(desc), type, value, std::move(label_values));
  if (!m) throw CardinalityError(m.error().message());
  return std::move(*m);
}

Metric MustNewConstDistribution(DescPtr desc, ValueType type, Distribution distribution,
                                std::vector<std::string> label_values) {
  Metric m = MustNewConstMetric(std::move(desc), type, distribution.sum, std::move(label_values));
  std::sort(distribution.points.begin(), distribution.points.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  m.distribution = std::make_shared<const Distribution>(std::move(distribution));
  return m;
}

}  // namespace zavo::prom
