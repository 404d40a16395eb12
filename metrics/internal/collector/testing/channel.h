// Test support: a metric channel that keeps what it receives, with lookups by name and labels.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/prom/model.h"

namespace zavo::collector::testing {

class RecordingChannel final : public prom::MetricChannel {
 public:
  void Send(prom::Metric&& metric) override {
    std::lock_guard lock(mu_);
    metrics_.push_back(std::move(metric));
  }
  [[nodiscard]] std::vector<prom::Metric> metrics() const {
    std::lock_guard lock(mu_);
    return metrics_;
  }
  // Samples of the metric name, each as its label map.
  [[nodiscard]] std::vector<prom::Metric> Named(const std::string& name) const {
    std::vector<prom::Metric> out;
    for (auto& m : metrics())
      if (m.desc->name() == name) out.push_back(m);
    return out;
  }
  // The value of the one sample with the name and exactly these label values; nullopt when absent.
  [[nodiscard]] std::optional<double> Value(const std::string& name,
                                            const std::vector<std::string>& labels = {}) const {
    for (auto& m : metrics())
      if (m.desc->name() == name && m.label_values == labels) return m.value;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<prom::Metric> metrics_;
};

}  // namespace zavo::collector::testing
