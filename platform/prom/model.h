// The metrics data model: descriptors, constant samples and the collector interface a registry gathers.
//
// A Desc names one metric (full name, help text, variable label names in order, constant labels). A Metric
// is one constant sample of a Desc: a value, one label value per variable label, and a value type (counter,
// gauge, untyped, summary or histogram). A summary or histogram sample carries its distribution (count,
// sum, and its quantiles or cumulative buckets) instead of a single value. Descs are immutable and shared
// by pointer; Metrics are plain values that collectors make on every gather and send into a MetricChannel.
//
// Label values that are not valid UTF-8 are repaired when a Metric is made (each maximal run of bad bytes
// becomes one U+FFFD), so nothing read from the system can make the making of a sample fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace zavo::prom {

enum class ValueType { kCounter, kGauge, kUntyped, kSummary, kHistogram };

// "counter", "gauge", "untyped", "summary", "histogram": the words of the "# TYPE" line.
[[nodiscard]] std::string_view TypeWord(ValueType type);

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
  friend auto operator<=>(const LabelPair&, const LabelPair&) = default;
};
using Labels = std::vector<LabelPair>;

// Joins the non-empty parts with "_": BuildFQName("node", "cpu", "online") is "node_cpu_online",
// BuildFQName("node", "", "x") is "node_x".
[[nodiscard]] std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// True for names matching [a-zA-Z_:][a-zA-Z0-9_:]*.
[[nodiscard]] bool IsValidMetricName(std::string_view name);
// True for names matching [a-zA-Z_][a-zA-Z0-9_]* that do not start with "__".
[[nodiscard]] bool IsValidLabelName(std::string_view name);

// One metric's description. Immutable after construction; share it freely between threads.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels, Labels const_labels);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& help() const { return help_; }
  [[nodiscard]] const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Sorted by name.
  [[nodiscard]] const Labels& const_labels() const { return const_labels_; }
  // Set when the name, a label name or a constant label value is invalid, or label names repeat; a
  // registry refuses such a Desc and a gather reports every sample made from it as an error.
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  Labels const_labels_;
  std::optional<Error> error_;
};
using DescPtr = std::shared_ptr<const Desc>;

[[nodiscard]] DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                              Labels const_labels = {});

// What a summary or histogram sample holds.
struct Distribution {
  double count = 0;  // number of observations
  double sum = 0;    // sum of the observations
  // Summary: (quantile, value); histogram: (upper bound, cumulative count). Sorted by the first member.
  std::vector<std::pair<double, double>> points;
  friend bool operator==(const Distribution&, const Distribution&) = default;
};
using DistributionPtr = std::shared_ptr<const Distribution>;

// The label values of one sample, in the order of its descriptor's variable labels. They are kept back to
// back in one block, inside the object while they are short (as most are), so a sample's values cost no
// allocation of their own and move as one copy. Made from a braced list of anything a string_view is made
// from, or from a vector of strings, so `{device, "user"}` reads as it would for a vector. A plain value:
// copies are independent, and it is safe to read from many threads while nobody changes it.
class LabelValues {
 public:
  LabelValues() = default;
  LabelValues(std::initializer_list<std::string_view> values) { Assign(values.begin(), values.size()); }
  LabelValues(const std::vector<std::string>& values) { Assign(values.data(), values.size()); }
  LabelValues(const LabelValues& other) { CopyFrom(other); }
  LabelValues(LabelValues&& other) noexcept { StealFrom(other); }
  LabelValues& operator=(const LabelValues& other);
  LabelValues& operator=(LabelValues&& other) noexcept {
    if (this != &other) {
      delete[] heap_;
      heap_ = nullptr;
      StealFrom(other);
    }
    return *this;
  }
  ~LabelValues() { delete[] heap_; }

  [[nodiscard]] size_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] std::string_view operator[](size_t i) const {
    const char* d = data();
    uint32_t begin = 0, end = 0;
    if (i > 0) std::memcpy(&begin, d + (i - 1) * sizeof(uint32_t), sizeof begin);
    std::memcpy(&end, d + i * sizeof(uint32_t), sizeof end);
    return {d + count_ * sizeof(uint32_t) + begin, end - begin};
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const LabelValues* values, size_t at) : values_(values), at_(at) {}
    std::string_view operator*() const { return (*values_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    const LabelValues* values_ = nullptr;
    size_t at_ = 0;
  };
  using value_type = std::string_view;
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, count_}; }

  // Repairs every value that is not valid UTF-8 (each maximal run of bad bytes becomes one U+FFFD). Values
  // remember that they were repaired, through copies and moves, so a second repair costs nothing.
  void RepairUtf8() {
    if ((state_ & kRepaired) == 0) Repair();
  }

  friend bool operator==(const LabelValues& a, const LabelValues& b) {
    if (a.count_ != b.count_ || a.used() != b.used()) return false;
    // Mostly a few words: compared here rather than by a call.
    const char* x = a.data();
    const char* y = b.data();
    size_t n = a.used();
    for (; n >= 8; n -= 8, x += 8, y += 8) {
      uint64_t u, v;
      std::memcpy(&u, x, 8);
      std::memcpy(&v, y, 8);
      if (u != v) return false;
    }
    for (; n > 0; --n) {
      if (*x++ != *y++) return false;
    }
    return true;
  }
  friend bool operator==(const LabelValues& a, const std::vector<std::string>& b);

 private:
  // The block: the end offset of each value (uint32_t each, unaligned), then the values' bytes.
  static constexpr size_t kInline = 48;
  static constexpr size_t kShortValue = 16;  // copied byte by byte by Assign
  [[nodiscard]] const char* data() const { return heap_ != nullptr ? heap_ : inline_; }
  template <typename T>
  void Assign(const T* values, size_t n);
  // Copies and moves are made inline: every sample of a gather is moved several times on its way.
  void CopyFrom(const LabelValues& other) {
    count_ = other.count_;
    state_ = other.state_;
    if (other.heap_ == nullptr) {
      // The whole inline block, a fixed size: a few moves rather than a call.
      std::memcpy(inline_, other.inline_, kInline);
      return;
    }
    CopyHeap(other);
  }
  void CopyHeap(const LabelValues& other);
  void StealFrom(LabelValues& other) noexcept {
    count_ = other.count_;
    state_ = other.state_;
    if (other.heap_ != nullptr) {
      heap_ = other.heap_;
    } else {
      std::memcpy(inline_, other.inline_, kInline);
    }
    other.heap_ = nullptr;
    other.count_ = 0;
    other.state_ = kRepaired;  // no values
  }
  void Repair();
  [[nodiscard]] uint32_t used() const { return state_ >> 1; }

  char* heap_ = nullptr;  // owned; null while the block fits inline_
  uint32_t count_ = 0;
  // The bytes of the block in use, shifted left by one, and kRepaired when every value is known to be
  // valid UTF-8 (so are none): one word, which a move or a copy takes whole.
  static constexpr uint32_t kRepaired = 1;
  uint32_t state_ = kRepaired;
  char inline_[kInline];
};

// One constant sample.
struct Metric {
  DescPtr desc;
  ValueType type = ValueType::kUntyped;
  double value = 0;
  LabelValues label_values;      // in the order of desc->variable_labels(), valid UTF-8
  DistributionPtr distribution;  // set for summaries and histograms only
};

// Makes a sample; fails when the number of label values differs from the number of variable labels
// ("inconsistent label cardinality: expected 2 label values but got 1 in ...").
[[nodiscard]] Result<Metric> NewConstMetric(DescPtr desc, ValueType type, double value,
                                            LabelValues label_values);

// A wrong label count is a programming error in the collector that asked; it surfaces as this exception,
// which the gathering code turns into a failure of that collector instead of ending the process.
class CardinalityError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};
// NewConstMetric for callers whose label count is fixed by their code; throws CardinalityError on a mismatch.
[[nodiscard]] Metric MustNewConstMetric(DescPtr desc, ValueType type, double value, LabelValues label_values);

// A summary or histogram sample (type kSummary or kHistogram); the points are sorted here. Throws
// CardinalityError on a wrong label count, as MustNewConstMetric does.
[[nodiscard]] Metric MustNewConstDistribution(DescPtr desc, ValueType type, Distribution distribution,
                                              LabelValues label_values);

// Where collectors send their samples during a gather. Implementations are safe to call from many threads
// at once (every collector of a gather sends at the same time).
class MetricChannel {
 public:
  virtual ~MetricChannel() = default;
  virtual void Send(Metric&& metric) = 0;
  // Sends MustNewConstMetric(desc, type, value, label_values), and throws as that does. A channel that
  // has the very sample already (a gather's registry, from the gather before) may take only its value.
  virtual void SendConst(const DescPtr& desc, ValueType type, double value, const LabelValues& label_values) {
    Send(MustNewConstMetric(desc, type, value, label_values));
  }
  // The same for values written out, as `{device, "user"}`: compared as they are, made into LabelValues
  // only when a sample is made.
  virtual void SendConst(const DescPtr& desc, ValueType type, double value,
                         std::initializer_list<std::string_view> label_values) {
    Send(MustNewConstMetric(desc, type, value, LabelValues(label_values)));
  }
  void SendConst(const DescPtr& desc, ValueType type, double value) { SendConst(desc, type, value, {}); }
};

// Where collectors announce their descriptors.
class DescChannel {
 public:
  virtual ~DescChannel() = default;
  virtual void Send(DescPtr desc) = 0;
};

// What a registry gathers. Collect may run several times at once (overlapping gathers).
class Collector {
 public:
  virtual ~Collector() = default;
  // Announces the descriptors whose samples Collect sends. A collector may send samples of descriptors it
  // did not announce (the node collector does); the registry still keeps each family consistent.
  virtual void Describe(DescChannel& ch) = 0;
  virtual void Collect(MetricChannel& ch) = 0;
};

}  // namespace zavo::prom
