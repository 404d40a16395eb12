#include "platform/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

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

// What a gather learned of one descriptor of one registered collector, on its first sample: whether its
// samples are refused, and where the labels of each go. Every later sample of the descriptor reuses it.
struct DescPlan {
  DescPtr source;                        // the first descriptor the plan was made for
  const std::string* refusal = nullptr;  // the descriptor's own error
  std::string wrap_refusal;              // a registration label the descriptor already has
  // Constant and variable labels merged and sorted by name, constant values filled in.
  Labels layout;
  std::vector<size_t> variable_at;  // where each variable label's value goes in layout
  size_t family = kNoFamily;        // set by the first sample that joins a family
  bool help_matches = true;
  // The first plan of the family with the same label names (set with `family`), so samples of the two
  // compare by values only.
  const DescPlan* names_like = nullptr;
  static constexpr size_t kNoFamily = static_cast<size_t>(-1);
};

DescPlan MakePlan(const DescPtr& source, const Labels& wrap) {
  const Desc& d = *source;
  DescPlan plan;
  plan.source = source;
  if (d.error()) {
    plan.refusal = &d.error()->message();
    return plan;
  }
  for (const auto& l : wrap) {
    if (DescHasLabel(d, l.name)) {
      plan.wrap_refusal = fmt::format("attempted wrapping with already existing label name {} in metric {}",
                                      Quote(l.name), Quote(d.name()));
      return plan;
    }
  }
  plan.layout = d.const_labels();
  for (const auto& name : d.variable_labels()) plan.layout.push_back({name, {}});
  plan.layout.insert(plan.layout.end(), wrap.begin(), wrap.end());
  // Label names of a valid descriptor and its registration are distinct, so the order is by name alone.
  std::vector<size_t> order(plan.layout.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return plan.layout[a].name < plan.layout[b].name; });
  Labels sorted;
  sorted.reserve(order.size());
  std::vector<size_t> at(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    sorted.push_back(std::move(plan.layout[order[i]]));
    at[order[i]] = i;
  }
  const size_t first_variable = d.const_labels().size();
  plan.variable_at.assign(
      at.begin() + static_cast<std::ptrdiff_t>(first_variable),
      at.begin() + static_cast<std::ptrdiff_t>(first_variable + d.variable_labels().size()));
  plan.layout = std::move(sorted);
  return plan;
}

// Descriptors made anew for every sample (as the text-file collector makes them) share one plan when they
// say the same.
size_t ContentHash(const Desc& d) {
  std::hash<std::string_view> h;
  size_t seed = h(d.name());
  auto mix = [&seed](size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(h(d.help()));
  for (const auto& l : d.variable_labels()) mix(h(l));
  for (const auto& l : d.const_labels()) {
    mix(h(l.name));
    mix(h(l.value));
  }
  return seed;
}

bool SameContent(const Desc& a, const Desc& b) {
  return a.name() == b.name() && a.help() == b.help() && a.variable_labels() == b.variable_labels() &&
         a.const_labels() == b.const_labels();
}

bool SameNames(const Labels& a, const Labels& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const LabelPair& x, const LabelPair& y) { return x.name == y.name; });
}

// A sample kept so far, with the order in which it was collected.
struct Pending {
  Sample sample;
  const DescPlan* plan;
  size_t seq;
};

// Orders by labels; samples with the same labels by the order they were collected in.
int CompareLabels(const Pending& a, const Pending& b) {
  if (a.plan->names_like == b.plan->names_like) {
    const Labels& x = a.sample.labels;
    const Labels& y = b.sample.labels;
    for (size_t i = 0; i < x.size(); ++i) {
      if (const int c = x[i].value.compare(y[i].value); c != 0) return c;
    }
    return 0;
  }
  const auto c = a.sample.labels <=> b.sample.labels;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct FamilyWork {
  MetricFamily family;
  std::vector<Pending> pending;
  std::vector<const DescPlan*> plans;  // one per distinct set of label names
};

struct Refusal {
  size_t seq;
  std::string text;
};

}  // namespace

GatherResult Registry::Gather() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  std::vector<Refusal> refusals;
  std::vector<FamilyWork> families;
  std::unordered_map<std::string, size_t> family_by_name;
  std::deque<DescPlan> plans;  // addresses stay put while samples point to them
  size_t seq = 0;

  for (const auto& entry : entries) {
    VectorMetricChannel ch;
    entry.collector->Collect(ch);
    // A small cache by address in front of the plans by content: the samples of this collector hold their
    // descriptors until the cache goes, so an address names one descriptor. No allocation per descriptor,
    // however many a collector makes.
    struct Cached {
      const Desc* desc = nullptr;
      DescPlan* plan = nullptr;
    };
    std::array<Cached, 64> plan_of{};
    std::unordered_multimap<size_t, DescPlan*> plan_like;  // by ContentHash
    auto plan_for = [&](const DescPtr& desc) -> DescPlan* {
      const size_t hash = ContentHash(*desc);
      for (auto [it, end] = plan_like.equal_range(hash); it != end; ++it) {
        if (SameContent(*it->second->source, *desc)) return it->second;
      }
      DescPlan* made = &plans.emplace_back(MakePlan(desc, entry.const_labels));
      plan_like.emplace(hash, made);
      return made;
    };
    const Desc* last_desc = nullptr;
    DescPlan* last_plan = nullptr;
    for (auto& m : ch.metrics) {
      const size_t at = seq++;
      if (m.desc == nullptr) {
        refusals.push_back({at, "collected a metric without a descriptor"});
        continue;
      }
      const Desc& d = *m.desc;
      if (&d != last_desc) {
        Cached& slot = plan_of[(reinterpret_cast<uintptr_t>(&d) >> 4) % plan_of.size()];
        if (slot.desc != &d) slot = {&d, plan_for(m.desc)};
        last_desc = &d;
        last_plan = slot.plan;
      }
      DescPlan& plan = *last_plan;
      if (plan.refusal != nullptr) {
        refusals.push_back({at, *plan.refusal});
        continue;
      }
      if (m.label_values.size() != d.variable_labels().size()) {
        refusals.push_back(
            {at,
             fmt::format("inconsistent label cardinality: expected {} label values but got {} in metric {}",
                         d.variable_labels().size(), m.label_values.size(), Quote(d.name()))});
        continue;
      }
      if (!plan.wrap_refusal.empty()) {
        refusals.push_back({at, plan.wrap_refusal});
        continue;
      }
      Sample sample;
      sample.value = m.value;
      sample.distribution = std::move(m.distribution);
      sample.labels = plan.layout;
      for (size_t i = 0; i < plan.variable_at.size(); ++i) {
        std::string& value = m.label_values[i];
        if (!IsValidUtf8(value)) value = RepairUtf8(value);
        sample.labels[plan.variable_at[i]].value = std::move(value);
      }

      if (plan.family == DescPlan::kNoFamily) {
        auto [it, inserted] = family_by_name.try_emplace(d.name(), families.size());
        if (inserted) {
          FamilyWork& fresh = families.emplace_back();
          fresh.family.name = d.name();
          fresh.family.help = d.help();
          fresh.family.type = m.type;
        }
        plan.family = it->second;
        FamilyWork& work = families[plan.family];
        plan.help_matches = work.family.help == d.help();
        for (const DescPlan* other : work.plans) {
          if (SameNames(other->layout, plan.layout)) {
            plan.names_like = other;
            break;
          }
        }
        if (plan.names_like == nullptr) {
          plan.names_like = &plan;
          work.plans.push_back(&plan);
        }
      }
      FamilyWork& work = families[plan.family];
      if (!plan.help_matches) {
        refusals.push_back(
            {at, fmt::format("collected metric {} {} has help {} but should have {}", d.name(),
                             LabelsText(sample.labels), Quote(d.help()), Quote(work.family.help))});
        continue;
      }
      if (work.family.type != m.type) {
        refusals.push_back(
            {at, fmt::format("collected metric {} {} is of type {} but should be {}", d.name(),
                             LabelsText(sample.labels), TypeWord(m.type), TypeWord(work.family.type))});
        continue;
      }
      work.pending.push_back({std::move(sample), &plan, at});
    }
  }

  // Sorted by labels, a sample that repeats the labels of one collected before it comes right after it.
  for (FamilyWork& work : families) {
    std::sort(work.pending.begin(), work.pending.end(), [](const Pending& a, const Pending& b) {
      const int c = CompareLabels(a, b);
      return c != 0 ? c < 0 : a.seq < b.seq;
    });
    std::vector<bool> repeated(work.pending.size());
    for (size_t i = 1; i < work.pending.size(); ++i) {
      if (CompareLabels(work.pending[i - 1], work.pending[i]) != 0) continue;
      repeated[i] = true;
      refusals.push_back(
          {work.pending[i].seq,
           fmt::format("collected metric {} {} was collected before with the same name and label values",
                       work.family.name, LabelsText(work.pending[i].sample.labels))});
    }
    work.family.samples.reserve(work.pending.size());
    for (size_t i = 0; i < work.pending.size(); ++i) {
      if (!repeated[i]) work.family.samples.push_back(std::move(work.pending[i].sample));
    }
  }

  GatherResult result;
  result.families.reserve(families.size());
  for (FamilyWork& work : families) {
    if (!work.family.samples.empty()) result.families.push_back(std::move(work.family));
  }
  std::sort(result.families.begin(), result.families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  if (!refusals.empty()) {
    std::stable_sort(refusals.begin(), refusals.end(),
                     [](const Refusal& a, const Refusal& b) { return a.seq < b.seq; });
    std::string text = fmt::format("{} error(s) occurred:", refusals.size());
    for (const auto& r : refusals) text += "\n* " + r.text;
    result.error = Error(std::move(text));
  }
  return result;
}

}  // namespace zavo::prom
