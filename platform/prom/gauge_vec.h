// A gauge vector: one gauge metric with variable labels whose children are set by label values and kept
// until the process ends. Thread-safe: Set and Collect may run at the same time from any threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/prom/model.h"

namespace zavo::prom {

class GaugeVec final : public Collector {
 public:
  GaugeVec(std::string fq_name, std::string help, std::vector<std::string> label_names);

  // Sets the child for the label values; fails when their number differs from the label names'.
  [[nodiscard]] Status Set(const std::vector<std::string>& label_values, double value);
  // Adds to the child (0 when it did not exist).
  [[nodiscard]] Status Add(const std::vector<std::string>& label_values, double delta);

  [[nodiscard]] const DescPtr& desc() const { return desc_; }
  void Describe(DescChannel& ch) override;
  void Collect(MetricChannel& ch) override;

 private:
  const DescPtr desc_;
  std::mutex mu_;
  std::map<std::vector<std::string>, double> children_;  // guarded by mu_
};

}  // namespace zavo::prom
