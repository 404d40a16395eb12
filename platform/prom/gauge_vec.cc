/*
 * Keeps the current value of each label combination in a map and turns the map into gauge samples
 * on Collect. Set and Add compare the number of label values with the descriptor before they touch
 * children_, because operator[] would create a child for whatever key it is given. The descriptor
 * is const and is read without mu_.
 */
#include "platform/prom/gauge_vec.h"

#include <fmt/format.h>

#include "platform/base/text.h"

namespace zavo::prom {

GaugeVec::GaugeVec(std::string fq_name, std::string help, std::vector<std::string> label_names)
    : desc_(NewDesc(std::move(fq_name), std::move(help), std::move(label_names))) {}

Status GaugeVec::Set(const std::vector<std::string>& label_values, double value) {
  if (label_values.size() != desc_->variable_labels().size()) {
    return Fail(
        fmt::format("inconsistent label cardinality: expected {} label values but got {} in metric {}",
                    desc_->variable_labels().size(), label_values.size(), Quote(desc_->name())));
  }
  std::lock_guard lock(mu_);
  children_[label_values] = value;
  return kOk;
}

Status GaugeVec::Add(const std::vector<std::string>& label_values, double delta) {
  if (label_values.size() != desc_->variable_labels().size()) {
    return Fail(
        fmt::format("inconsistent label cardinality: expected {} label values but got {} in metric {}",
                    desc_->variable_labels().size(), label_values.size(), Quote(desc_->name())));
  }
  std::lock_guard lock(mu_);
  children_[label_values] += delta;
  return kOk;
}

void GaugeVec::Describe(DescChannel& ch) { ch.Send(desc_); }

void GaugeVec::Collect(MetricChannel& ch) {
  // Samples are built under the lock but sent after its release, so a slow receiver does not hold
  // up Set or Add.
  std::vector<Metric> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(children_.size());
    for (const auto& [labels, value] : children_) {
      if (auto m = NewConstMetric(desc_, ValueType::kGauge, value, labels)) out.push_back(std::move(*m));
    }
  }
  for (auto& m : out) ch.Send(std::move(m));
}

}  // namespace zavo::prom
