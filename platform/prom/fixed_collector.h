// For tests: a collector that sends a fixed list of samples and describes a fixed list of descriptions.
#pragma once

#include <utility>
#include <vector>

#include "platform/prom/model.h"

namespace zavo::testing {

class FixedCollector final : public prom::Collector {
 public:
  explicit FixedCollector(std::vector<prom::Metric> metrics, std::vector<prom::DescPtr> described = {})
      : metrics_(std::move(metrics)), described_(std::move(described)) {}
  void Describe(prom::DescChannel& ch) override {
    for (const auto& d : described_) ch.Send(d);
  }
  void Collect(prom::MetricChannel& ch) override {
    for (const auto& m : metrics_) ch.Send(prom::Metric(m));
  }

 private:
  std::vector<prom::Metric> metrics_;
  std::vector<prom::DescPtr> described_;
};

}  // namespace zavo::testing
