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
// What a gather learns of each descriptor (where its labels go, which family it joins) is kept for the next
// gather and made again only for descriptors it has not met; a gather that overlaps another works it out
// afresh for itself. A caller that gathers again and again may give each result back once it is done with
// it (GiveBack), and the next gather builds its families in that storage. When the collectors then send the
// very series of the gather given back (the same descriptors, types and label values, in the same order),
// as a host's collectors mostly do, the next gather only writes the new values into those families.
//
// The samples of one collector's Collect are taken in the order each thread sent them: a collector that
// sends from one thread is read in its own order (which decides which of two equal samples is kept, and the
// order of the errors); the samples of different threads are not ordered among each other.
//
// Registry is thread-safe: Register and Gather may run from any thread, and gathers may overlap.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/prom/model.h"

namespace zavo::prom {

// Where the labels of samples go: every label name in the order it is written, each with its value when
// the label is the same for every sample of the layout (a constant label), or else the place of its value
// in a sample's own values. A gather makes one layout per descriptor and registration, and all samples of
// that descriptor share it, so a sample holds only the values its collector gave it. Immutable; share it.
struct LabelLayout {
  static constexpr size_t kConstant = static_cast<size_t>(-1);
  struct Slot {
    std::string name;
    std::string value;            // a constant label's value
    size_t variable = kConstant;  // otherwise: the index of the value in Sample::values
  };
  std::vector<Slot> slots;
};
using LabelLayoutPtr = std::shared_ptr<const LabelLayout>;

// One sample as gathered: labels sorted by name (constant and variable labels merged). A gathered sample
// does not own its layout: its family's owner keeps it, so use a gathered sample with its family (or a
// copy of the family).
struct Sample {
  Sample() = default;
  // A sample whose labels are all its own, written in the order given.
  Sample(const Labels& labels_in, double value_in, DistributionPtr distribution_in = nullptr);
  Sample(LabelLayoutPtr layout_in, const LabelValues& values_in, double value_in,
         DistributionPtr distribution_in = nullptr)
      : layout(std::move(layout_in)),
        values(values_in),
        value(value_in),
        distribution(std::move(distribution_in)) {}
  Sample(LabelLayoutPtr layout_in, LabelValues&& values_in, double value_in,
         DistributionPtr distribution_in = nullptr)
      : layout(std::move(layout_in)),
        values(std::move(values_in)),
        value(value_in),
        distribution(std::move(distribution_in)) {}

  [[nodiscard]] size_t label_count() const { return layout ? layout->slots.size() : 0; }
  [[nodiscard]] const std::string& label_name(size_t i) const { return layout->slots[i].name; }
  [[nodiscard]] std::string_view label_value(size_t i) const {
    const LabelLayout::Slot& slot = layout->slots[i];
    return slot.variable == LabelLayout::kConstant ? std::string_view(slot.value) : values[slot.variable];
  }
  // The labels as name and value pairs, in order (a copy).
  [[nodiscard]] Labels labels() const;

  LabelLayoutPtr layout;  // null: no labels; a gathered sample holds no share in it (see above)
  LabelValues values;     // the values of the layout's variable slots
  double value = 0;
  DistributionPtr distribution;  // summaries and histograms
};

// One family as gathered. Its name and help view text that `owner` keeps alive: a gathered family holds
// the descriptors and label layouts of the registry's gathers (shared by every family gathered), so a
// gather copies neither; a family made by hand either names text that outlives it (literals) or is made
// by Owning.
struct MetricFamily {
  std::string_view name;
  std::string_view help;
  ValueType type = ValueType::kUntyped;
  std::vector<Sample> samples;
  std::shared_ptr<const void> owner = nullptr;

  // A family that keeps its own copy of the name and the help.
  [[nodiscard]] static MetricFamily Owning(std::string name, std::string help, ValueType type,
                                           std::vector<Sample> samples = {});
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
  // Takes back a result of Gather that the caller has finished with, as it was gathered: its families'
  // storage serves the next gather, which then allocates none of its own for them. A result dropped instead
  // is simply freed; one given back while another gather runs is freed too. What is kept is at most one
  // gather's families.
  void GiveBack(GatherResult&& result);

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    Labels const_labels;  // sorted by name
  };
  struct GatherCache;  // what gathers keep of the descriptors they met (registry.cc)
  std::mutex mu_;
  // Guarded by mu_; replaced, never changed, when a collector registers, so a gather takes it as it is.
  std::shared_ptr<const std::vector<Entry>> entries_;
  // Used by one gather at a time: the one that finds it free.
  const std::unique_ptr<GatherCache> cache_;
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
