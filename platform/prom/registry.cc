#include "platform/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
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

}  // namespace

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
  entries_.push_back(
      {std::move(collector), std::move(const_labels), std::make_shared<std::atomic<size_t>>(0)});
  return kOk;
}

Sample::Sample(const Labels& labels_in, double value_in, DistributionPtr distribution_in)
    : value(value_in), distribution(std::move(distribution_in)) {
  if (labels_in.empty()) return;
  auto layout = std::make_shared<LabelLayout>();
  layout->slots.reserve(labels_in.size());
  for (const auto& l : labels_in) layout->slots.push_back({l.name, l.value, LabelLayout::kConstant});
  this->layout = std::move(layout);
}

MetricFamily MetricFamily::Owning(std::string name, std::string help, ValueType type,
                                  std::vector<Sample> samples) {
  auto text = std::make_shared<const std::pair<std::string, std::string>>(std::move(name), std::move(help));
  MetricFamily f{text->first, text->second, type, std::move(samples)};
  f.owner = std::move(text);
  return f;
}

Labels Sample::labels() const {
  Labels out;
  out.reserve(label_count());
  for (size_t i = 0; i < label_count(); ++i) out.push_back({label_name(i), std::string(label_value(i))});
  return out;
}

namespace {

// What gathers learned of one descriptor of one registered collector, on its first sample: whether its
// samples are refused, where the labels of each go and which family they join. Kept across gathers; the
// part below `gen` is the current gather's and counts only while `gen` is that gather's number.
struct DescPlan {
  DescPtr source;                        // the first descriptor the plan was made for
  const std::string* refusal = nullptr;  // the descriptor's own error
  std::string wrap_refusal;              // a registration label the descriptor already has
  // Constant and variable labels merged and sorted by name, constant values filled in; shared by every
  // sample of the plan. Null when the samples have no label.
  LabelLayoutPtr layout;
  // The variable values in the order of the layout: what tells two samples of this plan apart.
  std::vector<size_t> compare_order;
  size_t slot = kNoSlot;  // the family of the descriptor's name
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

  uint64_t gen = 0;     // the gather the fields below belong to
  bool joined = false;  // whether a sample of the plan has joined its family in this gather
  bool help_matches = true;
  // The first plan of the family with the same label names (set with `joined`), so samples of the two
  // compare by values only.
  const DescPlan* names_like = nullptr;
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
  const size_t count = d.const_labels().size() + d.variable_labels().size() + wrap.size();
  if (count == 0) return plan;
  auto layout = std::make_shared<LabelLayout>();
  layout->slots.reserve(count);
  for (const auto& l : d.const_labels()) layout->slots.push_back({l.name, l.value, LabelLayout::kConstant});
  for (size_t i = 0; i < d.variable_labels().size(); ++i)
    layout->slots.push_back({d.variable_labels()[i], {}, i});
  for (const auto& l : wrap) layout->slots.push_back({l.name, l.value, LabelLayout::kConstant});
  // Label names of a valid descriptor and its registration are distinct, so the order is by name alone.
  std::sort(layout->slots.begin(), layout->slots.end(),
            [](const LabelLayout::Slot& a, const LabelLayout::Slot& b) { return a.name < b.name; });
  for (const auto& slot : layout->slots) {
    if (slot.variable != LabelLayout::kConstant) plan.compare_order.push_back(slot.variable);
  }
  plan.layout = std::move(layout);
  return plan;
}

// Descriptors made anew for every sample share one plan when they say the same.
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

bool SameNames(const DescPlan& a, const DescPlan& b) {
  const size_t n = a.layout ? a.layout->slots.size() : 0;
  if (n != (b.layout ? b.layout->slots.size() : 0)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (a.layout->slots[i].name != b.layout->slots[i].name) return false;
  }
  return true;
}

std::string LabelsText(const Sample& sample) {
  std::string out = "{";
  for (size_t i = 0; i < sample.label_count(); ++i) {
    if (i) out += ',';
    out += sample.label_name(i) + "=" + Quote(sample.label_value(i));
  }
  return out + "}";
}

// Orders by labels, name then value pair by pair.
int CompareLabels(const Sample& a, const DescPlan& pa, const Sample& b, const DescPlan& pb) {
  if (&pa == &pb) {
    for (const size_t k : pa.compare_order) {
      if (const int c = a.values[k].compare(b.values[k]); c != 0) return c;
    }
    return 0;
  }
  const size_t na = a.label_count(), nb = b.label_count();
  const bool same_names = pa.names_like == pb.names_like;
  for (size_t i = 0; i < std::min(na, nb); ++i) {
    if (!same_names) {
      if (const int c = a.label_name(i).compare(b.label_name(i)); c != 0) return c;
    }
    if (const int c = a.label_value(i).compare(b.label_value(i)); c != 0) return c;
  }
  return na < nb ? -1 : (na > nb ? 1 : 0);
}

struct FamilyWork {
  bool started = false;
  MetricFamily family;
  // For each sample, in the order collected: its plan and its place in the whole gather.
  struct Source {
    const DescPlan* plan;
    size_t seq;
  };
  std::vector<Source> sources;
  std::vector<const DescPlan*> plans;  // one per distinct set of label names
};

struct Refusal {
  size_t seq;
  std::string text;
};

// Sorts the family's samples by labels and drops each that repeats the labels of one collected before it.
void OrderFamily(FamilyWork& work, std::vector<Refusal>& refusals) {
  std::vector<Sample>& samples = work.family.samples;
  const auto compare = [&](size_t a, size_t b) {
    return CompareLabels(samples[a], *work.sources[a].plan, samples[b], *work.sources[b].plan);
  };
  // Collectors mostly send a descriptor's samples in label order already; then there is nothing to do.
  bool ordered = true;
  for (size_t i = 1; i < samples.size() && ordered; ++i) ordered = compare(i - 1, i) < 0;
  if (ordered) return;
  // Where every sample comes from one plan (the usual case), the first value that tells them apart is
  // compared as plain bytes, and the whole labels only when it is the same.
  const DescPlan* only = work.sources.front().plan;
  for (const auto& source : work.sources) {
    if (source.plan != only) {
      only = nullptr;
      break;
    }
  }
  const bool keyed = only != nullptr && !only->compare_order.empty();
  struct Key {
    std::string_view lead;
    size_t at;
  };
  std::vector<Key> order(samples.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = {keyed ? std::string_view(samples[i].values[only->compare_order.front()]) : std::string_view(),
                i};
  }
  // Samples with the same labels stay in the order collected, so the first one is kept.
  std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
    if (const int c = a.lead.compare(b.lead); c != 0) return c < 0;
    const int c = compare(a.at, b.at);
    return c != 0 ? c < 0 : a.at < b.at;
  });
  std::vector<bool> repeated(order.size());
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i - 1].lead != order[i].lead || compare(order[i - 1].at, order[i].at) != 0) continue;
    repeated[i] = true;
    refusals.push_back(
        {work.sources[order[i].at].seq,
         fmt::format("collected metric {} {} was collected before with the same name and label values",
                     work.family.name, LabelsText(samples[order[i].at]))});
  }
  std::vector<Sample> sorted;
  sorted.reserve(samples.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (!repeated[i]) sorted.push_back(std::move(samples[order[i].at]));
  }
  samples = std::move(sorted);
}

}  // namespace

struct Registry::GatherCache {
  std::mutex mu;     // held by the gather that uses the cache
  uint64_t gen = 0;  // the number of the gather in progress or last done
  // The plans of one registered collector: by the address of a descriptor met in the last gather (the
  // descriptor held, so the address names it alone), and by content for descriptors made anew.
  struct EntryPlans {
    struct Met {
      DescPtr desc;
      DescPlan* plan;
      uint64_t gen;  // the last gather that met the descriptor
    };
    std::unordered_map<const Desc*, Met> by_address;
    std::unordered_multimap<size_t, DescPlan*> by_content;  // by ContentHash
    std::deque<DescPlan> plans;                             // addresses stay put
  };
  std::vector<EntryPlans> entries;  // by the place of the registration
  // One slot per family name met; the plans say which slot their samples join.
  struct Slot {
    std::string name;
    size_t last_samples = 0;  // what the family held in the last gather that had it
    uint64_t gen = 0;         // that gather
  };
  std::deque<Slot> slots;
  std::unordered_map<std::string_view, size_t> slot_by_name;  // keys view the slots' names
  std::vector<size_t> by_name;                                // the slots in name order
  bool by_name_stale = false;
  // What a gather builds each family with, by slot: kept so that the next gather reuses its buffers.
  std::vector<FamilyWork> work;

  size_t SlotOf(const std::string& name) {
    if (auto it = slot_by_name.find(name); it != slot_by_name.end()) return it->second;
    slots.push_back({name});
    slot_by_name.emplace(slots.back().name, slots.size() - 1);
    by_name_stale = true;
    return slots.size() - 1;
  }

  void Clear() {
    entries.clear();
    slots.clear();
    slot_by_name.clear();
    by_name.clear();
    by_name_stale = false;
    work.clear();
  }

  // After a gather: forgets the descriptors it did not meet, and everything once most of what is kept
  // was not used, so collectors that change their descriptors do not grow the cache without bound.
  void Prune() {
    size_t plans = 0, used_plans = 0, used_slots = 0;
    for (auto& e : entries) {
      std::erase_if(e.by_address, [this](const auto& kv) { return kv.second.gen != gen; });
      plans += e.plans.size();
      for (const auto& p : e.plans) used_plans += p.gen == gen ? 1 : 0;
    }
    for (const auto& s : slots) used_slots += s.gen == gen ? 1 : 0;
    if (plans > 2 * used_plans + 64 || slots.size() > 2 * used_slots + 64) Clear();
  }
};

Registry::Registry() : cache_(std::make_unique<GatherCache>()) {}
Registry::~Registry() = default;

GatherResult Registry::Gather() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  // The kept cache when no other gather has it, else one of this gather's own.
  std::unique_lock cache_lock(cache_->mu, std::try_to_lock);
  std::unique_ptr<GatherCache> own;
  if (!cache_lock.owns_lock()) own = std::make_unique<GatherCache>();
  GatherCache& cache = own ? *own : *cache_;
  const uint64_t gen = ++cache.gen;
  if (cache.entries.size() < entries.size()) cache.entries.resize(entries.size());

  std::vector<Refusal> refusals;
  std::vector<FamilyWork>& families = cache.work;  // by slot
  families.resize(cache.slots.size());
  for (FamilyWork& work : families) {
    work.started = false;
    work.family.samples.clear();
    work.family.owner.reset();
    work.sources.clear();
    work.plans.clear();
  }
  size_t seq = 0;

  for (size_t e = 0; e < entries.size(); ++e) {
    const Entry& entry = entries[e];
    GatherCache::EntryPlans& kept = cache.entries[e];
    VectorMetricChannel ch;
    // As many as the collector sent last time: the samples are not moved again while it sends.
    ch.metrics.reserve(entry.sent->load(std::memory_order_relaxed));
    entry.collector->Collect(ch);
    entry.sent->store(ch.metrics.size(), std::memory_order_relaxed);
    auto plan_for = [&](const DescPtr& desc) -> DescPlan* {
      auto [at, fresh] = kept.by_address.try_emplace(desc.get());
      GatherCache::EntryPlans::Met& met = at->second;
      met.gen = gen;
      if (!fresh) return met.plan;
      met.desc = desc;
      const size_t hash = ContentHash(*desc);
      for (auto [it, end] = kept.by_content.equal_range(hash); it != end; ++it) {
        if (SameContent(*it->second->source, *desc)) return met.plan = it->second;
      }
      DescPlan* made = &kept.plans.emplace_back(MakePlan(desc, entry.const_labels));
      if (made->refusal == nullptr && made->wrap_refusal.empty()) made->slot = cache.SlotOf(desc->name());
      kept.by_content.emplace(hash, made);
      return met.plan = made;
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
        last_desc = &d;
        last_plan = plan_for(m.desc);
        if (last_plan->gen != gen) {
          last_plan->gen = gen;
          last_plan->joined = false;
          last_plan->help_matches = true;
          last_plan->names_like = nullptr;
        }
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
      m.label_values.RepairUtf8();

      if (plan.slot >= families.size()) families.resize(cache.slots.size());
      FamilyWork& work = families[plan.slot];
      if (!plan.joined) {
        plan.joined = true;
        if (!work.started) {
          work.started = true;
          GatherCache::Slot& slot = cache.slots[plan.slot];
          slot.gen = gen;
          // The descriptor outlives the family, so the family only views its name and help.
          work.family.name = d.name();
          work.family.help = d.help();
          work.family.owner = m.desc;
          work.family.type = m.type;
          work.family.samples.reserve(slot.last_samples);
          work.sources.reserve(slot.last_samples);
        }
        plan.help_matches = work.family.help == d.help();
        for (const DescPlan* other : work.plans) {
          if (SameNames(*other, plan)) {
            plan.names_like = other;
            break;
          }
        }
        if (plan.names_like == nullptr) {
          plan.names_like = &plan;
          work.plans.push_back(&plan);
        }
      }
      if (!plan.help_matches || work.family.type != m.type) {
        const Sample refused(plan.layout, std::move(m.label_values), m.value);
        if (!plan.help_matches) {
          refusals.push_back(
              {at, fmt::format("collected metric {} {} has help {} but should have {}", d.name(),
                               LabelsText(refused), Quote(d.help()), Quote(work.family.help))});
        } else {
          refusals.push_back(
              {at, fmt::format("collected metric {} {} is of type {} but should be {}", d.name(),
                               LabelsText(refused), TypeWord(m.type), TypeWord(work.family.type))});
        }
        continue;
      }
      work.family.samples.emplace_back(plan.layout, std::move(m.label_values), m.value,
                                       std::move(m.distribution));
      work.sources.push_back({&plan, at});
    }
  }

  for (FamilyWork& work : families) {
    if (work.started) OrderFamily(work, refusals);
  }

  // The slots are kept in name order, so each family moves once.
  if (cache.by_name_stale) {
    cache.by_name.resize(cache.slots.size());
    for (size_t i = 0; i < cache.by_name.size(); ++i) cache.by_name[i] = i;
    std::sort(cache.by_name.begin(), cache.by_name.end(),
              [&cache](size_t a, size_t b) { return cache.slots[a].name < cache.slots[b].name; });
    cache.by_name_stale = false;
  }
  GatherResult result;
  size_t gathered = 0;
  for (const FamilyWork& work : families) gathered += work.family.samples.empty() ? 0 : 1;
  result.families.reserve(gathered);
  for (const size_t slot : cache.by_name) {
    if (slot >= families.size()) continue;
    FamilyWork& work = families[slot];
    if (!work.started) continue;
    cache.slots[slot].last_samples = work.family.samples.size();
    if (!work.family.samples.empty()) result.families.push_back(std::move(work.family));
  }
  if (!refusals.empty()) {
    std::stable_sort(refusals.begin(), refusals.end(),
                     [](const Refusal& a, const Refusal& b) { return a.seq < b.seq; });
    std::string text = fmt::format("{} error(s) occurred:", refusals.size());
    for (const auto& r : refusals) text += "\n* " + r.text;
    result.error = Error(std::move(text));
  }
  if (!own) cache.Prune();
  return result;
}

}  // namespace zavo::prom
