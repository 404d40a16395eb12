/*
 * Builds and checks the descriptors and samples that collectors send. A Desc validates itself in
 * its constructor and keeps the first problem in error_ instead of throwing. The sample makers
 * check the descriptor pointer and the number of label values; NewConstMetric returns a refusal,
 * while the Must variants throw it. Label values live in one block of end offsets followed by
 * text, and Make has them repaired to valid UTF-8 before a sample is handed out.
 */
#include "platform/prom/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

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

// Empty parts leave no stray underscore: "app", "" and "up" give "app_up". An empty name gives an
// empty result whatever the other parts are, which IsValidMetricName then rejects.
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
// The underscore counts as a letter here, and the plain ranges do not depend on the locale as
// std::isalpha does.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit may stand anywhere but first: "a1" passes and "1a" does not. The colon is allowed
    // here but not in label names.
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  // Prometheus reserves label names with two leading underscores for internal use.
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
  // Sorted before the checks, so which of several bad labels is reported does not depend on the
  // caller's order.
  std::sort(const_labels_.begin(), const_labels_.end());
  if (!IsValidMetricName(name_)) {
    error_ = Error(fmt::format("{} is not a valid metric name", Quote(name_)));
    return;
  }
  // Holds views into the label names, so neither loop may move or change them. One set serves both
  // loops, which also catches a variable label that repeats a constant one.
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

// Lays out n end offsets of four bytes each, then the texts back to back without separators. For
// "idle" and "eth0" that is 8 + 8 = 16 bytes with ends 4 and 8, so each value starts where the one
// before it ended. The object must not own a heap block yet, since heap_ is overwritten without a
// delete.
template <typename T>
void LabelValues::Assign(const T* values, size_t n) {
  size_t bytes = n * sizeof(uint32_t);
  for (size_t i = 0; i < n; ++i) bytes += std::string_view(values[i]).size();
  // The size is stored shifted left by one, so it has to fit in 31 bits.
  if (bytes > std::numeric_limits<int32_t>::max()) throw std::length_error("label values too long");
  char* d = inline_;
  if (bytes > kInline) d = heap_ = new char[bytes];
  count_ = static_cast<uint32_t>(n);
  state_ = static_cast<uint32_t>(bytes) << 1;
  uint32_t end = 0;
  char* text = d + n * sizeof(uint32_t);
  // Values are nearly always ASCII, valid UTF-8 as they are: known here, they need no repair later. Most
  // are a few bytes long ("0", "idle", "eth0"), copied and looked at in one pass without a call.
  unsigned char seen = 0;
  bool looked = true;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view v(values[i]);
    char* to = text + end;
    if (v.size() <= kShortValue) {
      for (size_t k = 0; k < v.size(); ++k) {
        to[k] = v[k];
        seen |= static_cast<unsigned char>(v[k]);
      }
    } else {
      std::memcpy(to, v.data(), v.size());
      looked = false;
    }
    end += static_cast<uint32_t>(v.size());
    // Copied by memcpy because writing through a uint32_t pointer into a char array would break
    // the aliasing rules.
    std::memcpy(d + i * sizeof(uint32_t), &end, sizeof end);
  }
  // The high bit of seen shows a non-ASCII byte in a short value and makes the scan needless.
  // looked is false once a long value was copied unexamined, and only then is the text scanned.
  if ((seen & 0x80) == 0 && (looked || IsAscii({text, end}))) state_ |= kRepaired;
}
// The template's body is in this file, so the element types used elsewhere must be instantiated
// here or they would fail to link.
template void LabelValues::Assign<std::string_view>(const std::string_view*, size_t);
template void LabelValues::Assign<std::string>(const std::string*, size_t);

void LabelValues::CopyHeap(const LabelValues& other) {
  // used() is this object's own size, so it must already match other's.
  heap_ = new char[used()];
  std::memcpy(heap_, other.heap_, used());
}

LabelValues& LabelValues::operator=(const LabelValues& other) {
  if (this != &other) {
    // The copy is complete before this object changes, so a failed allocation leaves the old
    // values in place.
    LabelValues copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void LabelValues::Repair() {
  // Values are nearly always ASCII, which is valid whatever the boundaries; only else is each one looked at.
  const size_t offsets = count_ * sizeof(uint32_t);
  bool valid = IsAscii({data() + offsets, used() - offsets});
  if (!valid) {
    valid = true;
    // Checked one by one because a character split across two values looks valid in the joined
    // text: the bytes C3 and A9 form one character together, but neither is valid alone.
    for (const std::string_view v : *this) valid = valid && IsValidUtf8(v);
  }
  if (!valid) {
    // Owned strings are needed, since the views point into the block that the assignment replaces.
    std::vector<std::string> repaired;
    repaired.reserve(count_);
    for (const std::string_view v : *this) repaired.push_back(zavo::RepairUtf8(v));
    *this = LabelValues(repaired);
  }
  // Needed after a repair too, because Assign sets the flag for ASCII text only.
  state_ |= kRepaired;
}

bool operator==(const LabelValues& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

namespace {
std::string CardinalityText(const Desc& desc, size_t got) {
  return fmt::format("inconsistent label cardinality: expected {} label values but got {} in metric {}",
                     desc.variable_labels().size(), got, Quote(desc.name()));
}

bool Acceptable(const DescPtr& desc, const LabelValues& label_values) {
  // The null test must come first, as the size test dereferences desc.
  return desc != nullptr && label_values.size() == desc->variable_labels().size();
}

// Why no sample can be made of arguments that are not Acceptable.
std::string Refusal(const DescPtr& desc, size_t label_count) {
  if (desc == nullptr) return "no descriptor for a constant metric";
  return CardinalityText(*desc, label_count);
}

// A sample of arguments that are Acceptable, made in place: its values move once.
Metric Make(DescPtr&& desc, ValueType type, double value, LabelValues&& label_values) {
  Metric m{std::move(desc), type, value, std::move(label_values), nullptr};
  m.label_values.RepairUtf8();
  return m;
}
}  // namespace

Result<Metric> NewConstMetric(DescPtr desc, ValueType type, double value, LabelValues label_values) {
  if (!Acceptable(desc, label_values)) return Fail(Refusal(desc, label_values.size()));
  return Make(std::move(desc), type, value, std::move(label_values));
}

// Made directly, not through NewConstMetric's result: every sample of a gather comes this way.
Metric MustNewConstMetric(DescPtr desc, ValueType type, double value, LabelValues label_values) {
  if (!Acceptable(desc, label_values)) throw CardinalityError(Refusal(desc, label_values.size()));
  return Make(std::move(desc), type, value, std::move(label_values));
}

Metric MustNewConstDistribution(DescPtr desc, ValueType type, Distribution distribution,
                                LabelValues label_values) {
  // The sum becomes the sample's plain value, and it is read before the distribution is moved away
  // below.
  Metric m = MustNewConstMetric(std::move(desc), type, distribution.sum, std::move(label_values));
  // Points given as 0.9 and 0.5 come out as 0.5 and 0.9. This has to happen before the
  // distribution becomes const, after which copies of the sample share it.
  std::sort(distribution.points.begin(), distribution.points.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  m.distribution = std::make_shared<const Distribution>(std::move(distribution));
  return m;
}

}  // namespace zavo::prom
