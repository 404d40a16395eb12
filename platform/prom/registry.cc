#include "platform/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "platform/base/text.h"

namespace zavo::prom {

namespace {

class VectorDescChannel final : public DescChannel {
 public:
  void Send(DescPtr desc) override {
    std::lock_guard lock(mu_);
    descs.push_back(std::move(desc));
  }
  std::mutex mu_;
  std::vector<DescPtr> descs;
};

class VectorMetricChannel final : public MetricChannel {
 public:
  void Send(Metric metric) override {
    std::lock_guard lock(mu_);
    metrics.push_back(std::move(metric));
  }
  std::mutex mu_;
  std::vector<Metric> metrics;
};

Status CheckConstLabels(const Labels& labels) {
  std::set<std::string_view> seen;
  for (const auto& l : labels) {
    if (!IsValidLabelName(l.name)) return Fail(fmt::format("{} is not a valid label name", Quote(l.name)));
    if (!IsValidUtf8(l.value)) {
      return Fail(
          fmt::format("label value {} for label {} is not valid UTF-8", Quote(l.value), Quote(l.name)));
    }
    if (!seen.insert(l.name).second) return Fail(fmt::format("duplicate label name {}", Quote(l.name)));
  }
  return kOk;
}

// Every label name of a descriptor, constant and variable.
bool DescHasLabel(const Desc& desc, std::string_view name) {
  for (const auto& l : desc.const_labels())
    if (l.name == name) return true;
  for (const auto& l : desc.variable_labels())
    if (l == name) return true;
  return false;
}

std::string LabelsText(const Labels& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].name + "=" + Quote(labels[i].value);
  }
  return out + "}";
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

Status Registry::Register(std::shared_ptr<Collector> collector) { return Register(std::move(collector), {}); }

Status Registry::Register(std::shared_ptr<Collector> collector, Labels const_labels) {
  if (collector == nullptr) return Fail("cannot register a null collector");
  std::sort(const_labels.begin(), const_labels.end());
  if (auto s = CheckConstLabels(const_labels); !s) return s;
  VectorDescChannel ch;
  collector->Describe(ch);
  for (const auto& d : ch.descs) {
    if (d == nullptr) return Fail("collector described a null descriptor");
    if (d->error()) return Fail(*d->error());
    for (const auto& l : const_labels) {
      if (DescHasLabel(*d, l.name)) {
        return Fail(fmt::format("attempted wrapping with already existing label name {} in metric {}",
                                Quote(l.name), Quote(d->name())));
      }
    }
  }
  std::lock_guard lock(mu_);
  entries_.push_back({std::move(collector), std::move(const_labels)});
  return kOk;
}

namespace {
size_t SampleHash(const std::string& name, const Labels& labels) {
  std::hash<std::string_view> h;
  size_t seed = h(name);
  auto mix = [&seed](size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  for (const auto& l : labels) {
    mix(h(l.name));
    mix(h(l.value));
  }
  return seed;
}
}  // namespace

GatherResult Registry::Gather() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  std::vector<std::string> errors;
  std::map<std::string, MetricFamily> families;
  // Hashes of the name and labels of every sample kept; only a repeated hash costs a look at the family's
  // samples, so the check copies no name or label.
  std::unordered_set<size_t> seen;

  for (const auto& entry : entries) {
    VectorMetricChannel ch;
    entry.collector->Collect(ch);
    for (auto& m : ch.metrics) {
      if (m.desc == nullptr) {
        errors.push_back("collected a metric without a descriptor");
        continue;
      }
      const Desc& d = *m.desc;
      if (d.error()) {
        errors.push_back(d.error()->message());
        continue;
      }
      if (m.label_values.size() != d.variable_labels().size()) {
        errors.push_back(
            fmt::format("inconsistent label cardinality: expected {} label values but got {} in metric {}",
                        d.variable_labels().size(), m.label_values.size(), Quote(d.name())));
        continue;
      }
      Sample sample;
      sample.value = m.value;
      sample.distribution = std::move(m.distribution);
      sample.labels = d.const_labels();
      bool bad = false;
      for (size_t i = 0; i < d.variable_labels().size(); ++i) {
        std::string value = std::move(m.label_values[i]);
        if (!IsValidUtf8(value)) value = RepairUtf8(value);
        sample.labels.push_back({d.variable_labels()[i], std::move(value)});
      }
      for (const auto& l : entry.const_labels) {
        if (DescHasLabel(d, l.name)) {
          errors.push_back(fmt::format("attempted wrapping with already existing label name {} in metric {}",
                                       Quote(l.name), Quote(d.name())));
          bad = true;
          break;
        }
        sample.labels.push_back(l);
      }
      if (bad) continue;
      std::sort(sample.labels.begin(), sample.labels.end());

      auto [it, inserted] = families.try_emplace(d.name());
      MetricFamily& fam = it->second;
      if (inserted) {
        fam.name = d.name();
        fam.help = d.help();
        fam.type = m.type;
      } else if (fam.help != d.help()) {
        errors.push_back(fmt::format("collected metric {} {} has help {} but should have {}", d.name(),
                                     LabelsText(sample.labels), Quote(d.help()), Quote(fam.help)));
        continue;
      } else if (fam.type != m.type) {
        errors.push_back(fmt::format("collected metric {} {} is of type {} but should be {}", d.name(),
                                     LabelsText(sample.labels), TypeWord(m.type), TypeWord(fam.type)));
        continue;
      }
      if (!seen.insert(SampleHash(d.name(), sample.labels)).second &&
          std::any_of(fam.samples.begin(), fam.samples.end(),
                      [&](const Sample& kept) { return kept.labels == sample.labels; })) {
        errors.push_back(
            fmt::format("collected metric {} {} was collected before with the same name and label values",
                        d.name(), LabelsText(sample.labels)));
        continue;
      }
      fam.samples.push_back(std::move(sample));
    }
  }

  GatherResult result;
  result.families.reserve(families.size());
  for (auto& [name, fam] : families) {
    if (fam.samples.empty()) continue;
    std::sort(fam.samples.begin(), fam.samples.end(),
              [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
    result.families.push_back(std::move(fam));
  }
  if (!errors.empty()) {
    std::string text = fmt::format("{} error(s) occurred:", errors.size());
    for (const auto& e : errors) text += "\n* " + e;
    result.error = Error(std::move(text));
  }
  return result;
}

}  // namespace zavo::prom
