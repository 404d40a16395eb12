// A metrics registry: collectors are registered (optionally with constant labels added to all their
// samples) and gathered into metric families ready for the text exposition.
//
// Gathering rules:
// - samples are merged into families by metric name;
// - a family has one help text and one type: a sample whose help or type differs from the family's first
//   sample is dropped and reported as a gather error;
// - two samples with the same name and the same labels are a duplicate: the second is dropped and reported;
// - the label-name sets of the samples of one family may differ;
// - families are sorted by name, samples within a family by their labels (name, then value, pair by pair).
// The families that were gathered are returned together with the error, so a caller can still push them.
//
// Registry is thread-safe: Register and Gather may run from any thread, and gathers may overlap.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/prom/model.h"

namespace zavo::prom {

// One sample as gathered: labels sorted by name (constant and variable labels merged).
struct Sample {
  Sample() = default;
  Sample(Labels labels_in, double value_in, DistributionPtr distribution_in = nullptr)
      : labels(std::move(labels_in)), value(value_in), distribution(std::move(distribution_in)) {}
  Labels labels;
  double value = 0;
  DistributionPtr distribution;  // summaries and histograms
};

struct MetricFamily {
  std::string name;
  std::string help;
  ValueType type = ValueType::kUntyped;
  std::vector<Sample> samples;
};

struct GatherResult {
  std::vector<MetricFamily> families;
  // Every problem found, joined into one error (each on its own line); absent when there was none.
  std::optional<Error> error;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  [[nodiscard]] virtual Status Register(std::shared_ptr<Collector> collector) = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  [[nodiscard]] virtual GatherResult Gather() = 0;
};

class Registry final : public Registerer, public Gatherer {
 public:
  Registry();
  ~Registry() override;

  // Registers a collector. Fails when one of its announced descriptors is invalid or collides with the
  // constant labels, or when a constant label name or value is invalid (a value that is not valid UTF-8).
  Status Register(std::shared_ptr<Collector> collector) override;
  // Registers with constant labels that every sample of the collector carries.
  [[nodiscard]] Status Register(std::shared_ptr<Collector> collector, Labels const_labels);

  GatherResult Gather() override;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    Labels const_labels;  // sorted by name
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// A registerer that adds constant labels to everything registered through it.
class WrappingRegisterer final : public Registerer {
 public:
  // `registry` must outlive this object.
  WrappingRegisterer(Labels const_labels, Registry& registry)
      : const_labels_(std::move(const_labels)), registry_(registry) {}
  Status Register(std::shared_ptr<Collector> collector) override {
    return registry_.Register(std::move(collector), const_labels_);
  }

 private:
  const Labels const_labels_;
  Registry& registry_;
};

}  // namespace zavo::prom
