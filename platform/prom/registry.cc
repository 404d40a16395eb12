#include "platform/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// The shard that this thread last sent into, and the channel it belongs to. Initial-exec: the library is
// loaded with the program, so the note is one load away rather than a call.
struct LastShard {
  uint64_t channel = 0;
  void* shard = nullptr;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local LastShard last_shard;

std::atomic<uint64_t> channels_made{0};

bool SameContent(const Desc& a, const Desc& b);

// One sample of the last gather, in the order collected, and its place in that gather's result.
struct ReplayStep {
  DescPtr desc;
  const LabelLayout* layout;
  uint32_t family;
  uint32_t index;
  ValueType type;
  bool distribution;
};

// The samples of one registration in a gather that sends the series of the last one again: each sample is
// checked against its step as it is sent, and its value written straight into the last result's family.
struct ReplayLane {
  const ReplayStep* begin = nullptr;
  const ReplayStep* next = nullptr;  // the step of the next sample
  const ReplayStep* end = nullptr;
  std::vector<MetricFamily>* held = nullptr;  // null: no replay

  // Whether `m` is the sample of the next step (then its value is written).
  bool Take(const Metric& m) {
    if (next == end) return false;
    const ReplayStep& step = *next;
    if (m.type != step.type || (m.distribution != nullptr) != step.distribution) return false;
    // A descriptor made anew for every gather says what the one before said.
    if (m.desc != step.desc && (m.desc == nullptr || !SameContent(*m.desc, *step.desc))) return false;
    Sample& out = (*held)[step.family].samples[step.index];
    if (out.layout.get() != step.layout || !(out.values == m.label_values)) return false;
    out.value = m.value;
    if (step.distribution) out.distribution = m.distribution;
    ++next;
    return true;
  }
  // The same for the sample MustNewConstMetric(desc, type, value, label_values) would make.
  template <typename Values>
  bool TakeConst(const DescPtr& desc, ValueType type, double value, const Values& label_values) {
    if (next == end) return false;
    const ReplayStep& step = *next;
    if (type != step.type || step.distribution) return false;
    if (desc != step.desc && (desc == nullptr || !SameContent(*desc, *step.desc))) return false;
    Sample& out = (*held)[step.family].samples[step.index];
    // The values kept were repaired; the same bytes need no repair.
    if (out.layout.get() != step.layout || !SameValues(out.values, label_values)) return false;
    out.value = value;
    ++next;
    return true;
  }
  static bool SameValues(const LabelValues& kept, const LabelValues& sent) { return kept == sent; }
  static bool SameValues(const LabelValues& kept, std::initializer_list<std::string_view> sent) {
    if (kept.size() != sent.size()) return false;
    size_t i = 0;
    for (const std::string_view v : sent) {
      if (kept[i++] != v) return false;
    }
    return true;
  }
  // The samples taken so far, made again, for a gather that cannot be a replay after all.
  void RemakeInto(std::vector<Metric>& out) const {
    for (const ReplayStep* step = begin; step != next; ++step) {
      const Sample& in = (*held)[step->family].samples[step->index];
      out.push_back(Metric{step->desc, step->type, in.value, in.values, in.distribution});
    }
  }
};

// Where the collector of one registration sends during a gather. Every thread that sends has a shard of its
// own, which it finds through last_shard, so senders share no lock and no cache line per sample. A shard
// keeps its thread's order, and the shards are read in the order they were opened (a thread that sent into
// another channel in between opens a new one), so a collector that sends from one thread is read in the
// order it sent. With a replay lane, the first shard's samples go into the lane for as long as they are
// those of the last gather, and only the rest are kept.
class ShardedMetricChannel final : public MetricChannel {
 public:
  // `sizes`: what the shards held in the gather before, in the order opened, which most shards hold again.
  explicit ShardedMetricChannel(const std::vector<size_t>& sizes, ReplayLane lane = {})
      : id_(channels_made.fetch_add(1, std::memory_order_relaxed) + 1), sizes_(sizes), lane_(lane) {}

  void Send(Metric&& metric) override {
    const LastShard last = last_shard;
    Shard* shard = last.channel == id_ ? static_cast<Shard*>(last.shard) : Open();
    if (shard->replaying) {
      if (lane_.Take(metric)) return;
      StopReplay(*shard);
    }
    shard->metrics.push_back(std::move(metric));
  }
  void SendConst(const DescPtr& desc, ValueType type, double value,
                 const LabelValues& label_values) override {
    const LastShard last = last_shard;
    Shard* shard = last.channel == id_ ? static_cast<Shard*>(last.shard) : Open();
    if (shard->replaying) {
      if (lane_.TakeConst(desc, type, value, label_values)) return;
      StopReplay(*shard);
    }
    shard->metrics.push_back(MustNewConstMetric(desc, type, value, label_values));
  }
  void SendConst(const DescPtr& desc, ValueType type, double value,
                 std::initializer_list<std::string_view> label_values) override {
    const LastShard last = last_shard;
    Shard* shard = last.channel == id_ ? static_cast<Shard*>(last.shard) : Open();
    if (shard->replaying) {
      if (lane_.TakeConst(desc, type, value, label_values)) return;
      StopReplay(*shard);
    }
    shard->metrics.push_back(MustNewConstMetric(desc, type, value, LabelValues(label_values)));
  }
  using MetricChannel::SendConst;

  // Whether every sample went into the lane, and they were all the last gather's; called once the
  // collector has returned.
  [[nodiscard]] bool Replayed() const {
    return lane_.held != nullptr && !stopped_ && shards_.size() <= 1 && lane_.next == lane_.end;
  }
  // Keeps what went into the lane as samples, for a gather that is no replay; called once the collector
  // has returned.
  void Materialize() {
    if (!shards_.empty() && shards_.front()->replaying) StopReplay(*shards_.front());
  }

  // What was sent, shard by shard; called once the collector has returned (and Materialize).
  template <typename F>
  void ForEach(F&& take) {
    for (const auto& shard : shards_) {
      for (Metric& m : shard->metrics) take(m);
    }
  }
  // What each shard holds, for the next gather's channel; called once the collector has returned.
  void SizesInto(std::vector<size_t>& sizes) const {
    sizes.clear();
    for (const auto& shard : shards_) sizes.push_back(shard->metrics.size());
  }

 private:
  struct alignas(64) Shard {
    std::vector<Metric> metrics;
    bool replaying = false;  // what is sent goes into the lane first
  };
  static constexpr size_t kNewShard = 64;  // room for a shard that the gather before did not have

  Shard* Open() {
    auto made = std::make_unique<Shard>();
    Shard* shard = made.get();
    size_t room = kNewShard;
    {
      std::lock_guard lock(mu_);
      if (shards_.size() < sizes_.size()) room = std::max(room, sizes_[shards_.size()] * 9 / 8);
      // Only the first shard replays; a second one makes the gather no replay.
      shard->replaying = shards_.empty() && lane_.held != nullptr;
      shards_.push_back(std::move(made));
    }
    if (!shard->replaying) shard->metrics.reserve(room);
    last_shard = {id_, shard};
    return shard;
  }
  // Only ever for the first shard, by its thread or once the collector has returned.
  void StopReplay(Shard& shard) {
    shard.replaying = false;
    stopped_ = true;
    shard.metrics.reserve(std::max(kNewShard, sizes_.empty() ? 0 : sizes_.front() * 9 / 8));
    lane_.RemakeInto(shard.metrics);
  }

  const uint64_t id_;  // unique among the channels of the process
  const std::vector<size_t>& sizes_;
  ReplayLane lane_;
  bool stopped_ = false;  // the first shard stopped replaying
  std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;  // guarded by mu_ while the collector runs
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
  auto entries =
      entries_ ? std::make_shared<std::vector<Entry>>(*entries_) : std::make_shared<std::vector<Entry>>();
  entries->push_back({std::move(collector), std::move(const_labels)});
  entries_ = std::move(entries);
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
  // The same without a share in it, for the gathered samples, which their family's owner keeps it for.
  LabelLayoutPtr unowned;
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
  plan.unowned = LabelLayoutPtr(LabelLayoutPtr(), layout.get());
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

// The sign of a.compare(b). Label values are mostly a few bytes long: those are compared here, in line,
// where a call to compare them would cost more than the comparing.
inline int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 16) return a.compare(b);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Orders two samples of one plan, whose labels differ in their variable values only.
inline int CompareValues(const Sample& a, const Sample& b, const DescPlan& plan) {
  for (const size_t k : plan.compare_order) {
    if (const int c = CompareText(a.values[k], b.values[k]); c != 0) return c;
  }
  return 0;
}

// Orders by labels, name then value pair by pair.
int CompareLabels(const Sample& a, const DescPlan& pa, const Sample& b, const DescPlan& pb) {
  if (&pa == &pb) return CompareValues(a, b, pa);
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
    const DescPtr* desc;  // the sample's own descriptor (in its channel, alive while the gather lasts)
  };
  std::vector<Source> sources;
  std::vector<const DescPlan*> plans;  // one per distinct set of label names
  // What ordering a family that came out of order works with, kept for the next gather's.
  struct Key {
    std::string_view lead;
    size_t at;
    bool repeated;
  };
  std::vector<Key> order;
  std::vector<Sample> sorted;
  // Set when the samples were sorted: then the one collected at order[i].at is the family's i-th (no
  // sample was repeated); else the samples stay in the order collected.
  bool reordered = false;
};

struct Refusal {
  size_t seq;
  std::string text;
};

// Sorts the family's samples by labels and drops each that repeats the labels of one collected before it.
void OrderFamily(FamilyWork& work, std::vector<Refusal>& refusals) {
  std::vector<Sample>& samples = work.family.samples;
  work.reordered = false;
  if (samples.size() < 2) return;
  const auto compare = [&](size_t a, size_t b) {
    return CompareLabels(samples[a], *work.sources[a].plan, samples[b], *work.sources[b].plan);
  };
  // Collectors mostly send a descriptor's samples in label order already; then there is nothing to do.
  bool ordered = true;
  for (size_t i = 1; i < samples.size() && ordered; ++i) {
    const DescPlan* plan = work.sources[i - 1].plan;
    ordered = (plan == work.sources[i].plan ? CompareValues(samples[i - 1], samples[i], *plan)
                                            : compare(i - 1, i)) < 0;
  }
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
  using Key = FamilyWork::Key;
  std::vector<Key>& order = work.order;
  order.resize(samples.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = {keyed ? std::string_view(samples[i].values[only->compare_order.front()]) : std::string_view(),
                i, false};
  }
  // Samples with the same labels stay in the order collected, so the first one is kept.
  std::sort(order.begin(), order.end(), [&](const Key& a, const Key& b) {
    if (const int c = a.lead.compare(b.lead); c != 0) return c < 0;
    const int c = compare(a.at, b.at);
    return c != 0 ? c < 0 : a.at < b.at;
  });
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i - 1].lead != order[i].lead || compare(order[i - 1].at, order[i].at) != 0) continue;
    order[i].repeated = true;
    refusals.push_back(
        {work.sources[order[i].at].seq,
         fmt::format("collected metric {} {} was collected before with the same name and label values",
                     work.family.name, LabelsText(samples[order[i].at]))});
  }
  std::vector<Sample>& sorted = work.sorted;
  sorted.clear();
  sorted.reserve(samples.size());
  for (const Key& key : order) {
    if (!key.repeated) sorted.push_back(std::move(samples[key.at]));
  }
  // The samples collected, moved from, serve the next family of this slot that comes out of order.
  samples.swap(sorted);
  sorted.clear();
  work.reordered = true;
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
    // by_address again, for the look-up of every sample: open addressing in a power-of-two table at most
    // half full (a forgotten descriptor leaves a marker until the table is made anew), so a look-up costs
    // neither a division nor a walk through nodes.
    struct Indexed {
      const Desc* desc = nullptr;  // null: free; kForgotten: a descriptor was here
      Met* met = nullptr;
    };
    static inline const Desc* const kForgotten = reinterpret_cast<const Desc*>(alignof(Desc));
    std::vector<Indexed> index;
    size_t index_used = 0;  // entries that are not free
    unsigned index_bits = 0;

    [[nodiscard]] size_t HomeOf(const Desc* d) const {
      return static_cast<size_t>((reinterpret_cast<uintptr_t>(d) * 0x9e3779b97f4a7c15ULL) >>
                                 (64 - index_bits));
    }
    [[nodiscard]] Indexed* Slot(const Desc* d) {
      if (index.empty()) return nullptr;
      const size_t mask = index.size() - 1;
      for (size_t i = HomeOf(d);; i = (i + 1) & mask) {
        if (index[i].desc == d) return &index[i];
        if (index[i].desc == nullptr) return nullptr;
      }
    }
    [[nodiscard]] Met* Find(const Desc* d) {
      const Indexed* at = Slot(d);
      return at != nullptr ? at->met : nullptr;
    }
    // `d` is new to by_address, which holds it already.
    void Index(const Desc* d, Met* met) {
      if (2 * (index_used + 1) > index.size()) {
        Reindex();
        return;
      }
      Place(d, met);
    }
    void Forget(const Desc* d) {
      if (Indexed* at = Slot(d)) *at = {kForgotten, nullptr};
    }
    // Makes the index anew from by_address.
    void Reindex() {
      index_bits = 6;
      while ((size_t{1} << index_bits) < 3 * by_address.size()) ++index_bits;
      index.assign(size_t{1} << index_bits, Indexed{});
      index_used = 0;
      for (auto& [d, met] : by_address) Place(d, &met);
    }
    void Place(const Desc* d, Met* met) {
      const size_t mask = index.size() - 1;
      size_t i = HomeOf(d);
      while (index[i].desc != nullptr) i = (i + 1) & mask;
      index[i] = {d, met};
      ++index_used;
    }
    std::vector<size_t> shard_sizes;  // what the channel's shards held in the last gather
    size_t met_now = 0;               // the descriptors of by_address that the current gather met
  };
  // By the place of the registration. A deque: growing it for a collector registered since leaves every
  // EntryPlans where it is, as its index points into its own by_address.
  std::deque<EntryPlans> entries;
  // What the current gather used of the plans and of the slots (each counted once).
  size_t used_plans = 0, used_slots = 0;
  // What gathered families lean on without a share of their own: the descriptors whose name and help they
  // view and the label layouts of their samples, of every plan made. A family's owner holds it. Only ever
  // added to, so the results of earlier gathers stay valid; made anew when the plans are cleared.
  struct Keep {
    std::vector<DescPtr> descs;
    std::vector<LabelLayoutPtr> layouts;
  };
  std::shared_ptr<Keep> keep = std::make_shared<Keep>();
  // One slot per family name met; the plans say which slot their samples join.
  struct Slot {
    std::string name;
    size_t last_samples = 0;  // what the family held in the last gather that had it
  };
  std::deque<Slot> slots;
  std::unordered_map<std::string_view, size_t> slot_by_name;  // keys view the slots' names
  std::vector<size_t> by_name;                                // the slots in name order
  bool by_name_stale = false;
  // What a gather builds each family with, by slot: kept so that the next gather reuses its buffers.
  std::vector<FamilyWork> work;
  // The slot of each family of the last result, and the storage of a result given back.
  std::vector<size_t> result_slots;
  std::vector<MetricFamily> spare_families;

  // What the last gather made, for a gather whose collectors send the same series again: the same
  // descriptors, types and label values in the same order, only other values. Such a gather writes the
  // values into the families of the last result, given back as they were, and is done: every check and
  // the order of the samples are as they were. Ready only after a gather without a refusal.
  struct Replay {
    bool ready = false;
    std::vector<ReplayStep> steps;  // every sample, in the order collected
    // Where the steps of each registration start, and where the last one's end.
    std::vector<size_t> entry_begin;
    // Each family of the result, to know it when it comes back.
    struct Family {
      std::string_view name;  // the very text the family viewed (the same place, not only the same text)
      std::string_view help;
      ValueType type;
      size_t samples;
    };
    std::vector<Family> families;
  } replay;
  // The last result, given back unchanged while the replay is ready; empty otherwise.
  std::vector<MetricFamily> held;

  // Whether `families` are the last result's families, as the replay record has them.
  [[nodiscard]] bool IsLastResult(const std::vector<MetricFamily>& families) const {
    if (!replay.ready || families.size() != replay.families.size()) return false;
    for (size_t i = 0; i < families.size(); ++i) {
      const MetricFamily& f = families[i];
      const Replay::Family& r = replay.families[i];
      const auto same_place = [](std::string_view a, std::string_view b) {
        return a.data() == b.data() && a.size() == b.size();
      };
      if (!same_place(f.name, r.name) || !same_place(f.help, r.help) || f.type != r.type ||
          f.samples.size() != r.samples || f.owner != keep) {
        return false;
      }
    }
    return true;
  }

  // The plan of a descriptor that `kept` does not hold yet: one of the same content, or a new one.
  [[gnu::noinline]] DescPlan* Meet(EntryPlans& kept, const DescPtr& desc, const Labels& wrap) {
    EntryPlans::Met& met = kept.by_address[desc.get()];
    kept.Index(desc.get(), &met);
    met.gen = gen;
    ++kept.met_now;
    met.desc = desc;
    const size_t hash = ContentHash(*desc);
    for (auto [it, end] = kept.by_content.equal_range(hash); it != end; ++it) {
      if (SameContent(*it->second->source, *desc)) return met.plan = it->second;
    }
    DescPlan* made = &kept.plans.emplace_back(MakePlan(desc, wrap));
    if (made->refusal == nullptr && made->wrap_refusal.empty()) {
      made->slot = SlotOf(desc->name());
      keep->descs.push_back(desc);
      if (made->layout) keep->layouts.push_back(made->layout);
    }
    kept.by_content.emplace(hash, made);
    return met.plan = made;
  }

  size_t SlotOf(const std::string& name) {
    if (auto it = slot_by_name.find(name); it != slot_by_name.end()) return it->second;
    slots.push_back({name});
    slot_by_name.emplace(slots.back().name, slots.size() - 1);
    by_name_stale = true;
    return slots.size() - 1;
  }

  // The replay lane of registration `e`, while a result is held; none if registrations came since.
  ReplayLane LaneOf(size_t e, size_t registrations) {
    if (held.empty() || registrations + 1 != replay.entry_begin.size()) return {};
    const ReplayStep* steps = replay.steps.data();
    return {steps + replay.entry_begin[e], steps + replay.entry_begin[e], steps + replay.entry_begin[e + 1],
            &held};
  }

  // Notes where each sample of a gather without refusals went in its result, for the gathers after.
  void Record(const std::vector<MetricFamily>& result, size_t samples, std::vector<size_t>& entry_begin) {
    replay.entry_begin.swap(entry_begin);
    replay.steps.resize(samples);
    replay.families.clear();
    replay.families.reserve(result.size());
    size_t placed = 0;
    for (size_t r = 0; r < result.size(); ++r) {
      const MetricFamily& family = result[r];
      const FamilyWork& made = work[result_slots[r]];
      replay.families.push_back({family.name, family.help, family.type, family.samples.size()});
      if (made.sources.size() != family.samples.size()) return;
      for (size_t i = 0; i < family.samples.size(); ++i) {
        const FamilyWork::Source& source = made.sources[made.reordered ? made.order[i].at : i];
        if (source.seq >= samples) return;
        const Sample& sample = family.samples[i];
        replay.steps[source.seq] = {
            *source.desc, sample.layout.get(),           static_cast<uint32_t>(r), static_cast<uint32_t>(i),
            family.type,  sample.distribution != nullptr};
        ++placed;
      }
    }
    replay.ready = placed == samples;
  }

  void Clear() {
    replay.ready = false;
    entries.clear();
    keep = std::make_shared<Keep>();
    slots.clear();
    slot_by_name.clear();
    by_name.clear();
    by_name_stale = false;
    work.clear();
    result_slots.clear();
  }

  // After a gather: forgets the descriptors it did not meet, and everything once most of what is kept
  // was not used, so collectors that change their descriptors do not grow the cache without bound.
  void Prune() {
    size_t plans = 0;
    for (auto& e : entries) {
      // Mostly every descriptor kept was met again, and there is nothing to forget.
      if (e.met_now != e.by_address.size()) {
        std::erase_if(e.by_address, [this, &e](const auto& kv) {
          if (kv.second.gen == gen) return false;
          e.Forget(kv.first);
          return true;
        });
      }
      plans += e.plans.size();
    }
    if (plans > 2 * used_plans + 64 || slots.size() > 2 * used_slots + 64) Clear();
  }

  // Keeps the samples' storage of families given back, each for the slot of its name.
  void TakeBack(std::vector<MetricFamily>& families) {
    for (size_t i = 0; i < families.size(); ++i) {
      MetricFamily& f = families[i];
      // The family of the last result in that place views the very name the slot's family was made with.
      size_t slot = i < result_slots.size() ? result_slots[i] : work.size();
      if (slot >= work.size() || work[slot].family.name.data() != f.name.data()) {
        const auto it = slot_by_name.find(f.name);
        if (it == slot_by_name.end()) continue;
        slot = it->second;
      }
      if (slot >= work.size()) continue;
      // The share in the keep goes back too, so the next gather's family takes it without a count.
      if (work[slot].family.owner == nullptr && f.owner == keep) work[slot].family.owner = std::move(f.owner);
      std::vector<Sample>& kept = work[slot].family.samples;
      if (!kept.empty() || kept.capacity() >= f.samples.capacity()) continue;
      f.samples.clear();
      kept = std::move(f.samples);
    }
    families.clear();
    if (families.capacity() > spare_families.capacity()) spare_families = std::move(families);
  }
};

Registry::Registry() : cache_(std::make_unique<GatherCache>()) {}
Registry::~Registry() = default;

void Registry::GiveBack(GatherResult&& result) {
  std::unique_lock cache_lock(cache_->mu, std::try_to_lock);
  if (cache_lock.owns_lock()) {
    if (!result.error && cache_->held.empty() && cache_->IsLastResult(result.families)) {
      cache_->held = std::move(result.families);
    } else {
      cache_->TakeBack(result.families);
    }
  }
  result = GatherResult{};
}

GatherResult Registry::Gather() {
  std::shared_ptr<const std::vector<Entry>> registered;
  {
    std::lock_guard lock(mu_);
    registered = entries_;
  }
  static const std::vector<Entry> kNone;
  const std::vector<Entry>& entries = registered ? *registered : kNone;
  // The kept cache when no other gather has it, else one of this gather's own.
  std::unique_lock cache_lock(cache_->mu, std::try_to_lock);
  std::unique_ptr<GatherCache> own;
  if (!cache_lock.owns_lock()) own = std::make_unique<GatherCache>();
  GatherCache& cache = own ? *own : *cache_;
  if (cache.entries.size() < entries.size()) cache.entries.resize(entries.size());
  // Every registration's samples first: a gather that sends the series of the last one again only writes
  // their values into its result.
  std::deque<ShardedMetricChannel> channels;
  bool replayed = !cache.held.empty();
  for (size_t e = 0; e < entries.size(); ++e) {
    ShardedMetricChannel& ch =
        channels.emplace_back(cache.entries[e].shard_sizes, cache.LaneOf(e, entries.size()));
    entries[e].collector->Collect(ch);
    replayed = replayed && ch.Replayed();
  }
  if (replayed) {
    GatherResult result;
    result.families = std::move(cache.held);
    cache.held.clear();
    return result;
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    channels[e].Materialize();
    channels[e].SizesInto(cache.entries[e].shard_sizes);
  }
  if (!cache.held.empty()) {
    cache.TakeBack(cache.held);
    cache.held.clear();
  }
  cache.replay.ready = false;
  std::vector<size_t> entry_begin;
  entry_begin.reserve(entries.size() + 1);

  const uint64_t gen = ++cache.gen;
  for (GatherCache::EntryPlans& kept : cache.entries) kept.met_now = 0;
  cache.used_plans = cache.used_slots = 0;

  std::vector<Refusal> refusals;
  std::vector<FamilyWork>& families = cache.work;  // by slot
  families.resize(cache.slots.size());
  for (FamilyWork& work : families) {
    work.started = false;
    work.family.samples.clear();
    work.sources.clear();
    work.plans.clear();
  }
  size_t seq = 0;

  for (size_t e = 0; e < entries.size(); ++e) {
    const Entry& entry = entries[e];
    GatherCache::EntryPlans& kept = cache.entries[e];
    ShardedMetricChannel& ch = channels[e];
    entry_begin.push_back(seq);
    auto plan_for = [&](const DescPtr& desc) -> DescPlan* {
      if (GatherCache::EntryPlans::Met* met = kept.Find(desc.get())) {
        if (met->gen != gen) {
          met->gen = gen;
          ++kept.met_now;
        }
        return met->plan;
      }
      return cache.Meet(kept, desc, entry.const_labels);
    };
    const Desc* last_desc = nullptr;
    DescPlan* last_plan = nullptr;
    ch.ForEach([&](Metric& m) {
      const size_t at = seq++;
      if (m.desc == nullptr) {
        refusals.push_back({at, "collected a metric without a descriptor"});
        return;
      }
      const Desc& d = *m.desc;
      if (&d != last_desc) {
        last_desc = &d;
        last_plan = plan_for(m.desc);
        if (last_plan->gen != gen) {
          last_plan->gen = gen;
          ++cache.used_plans;
          last_plan->joined = false;
          last_plan->help_matches = true;
          last_plan->names_like = nullptr;
        }
      }
      DescPlan& plan = *last_plan;
      if (plan.refusal != nullptr) {
        refusals.push_back({at, *plan.refusal});
        return;
      }
      if (m.label_values.size() != d.variable_labels().size()) {
        refusals.push_back(
            {at,
             fmt::format("inconsistent label cardinality: expected {} label values but got {} in metric {}",
                         d.variable_labels().size(), m.label_values.size(), Quote(d.name()))});
        return;
      }
      if (!plan.wrap_refusal.empty()) {
        refusals.push_back({at, plan.wrap_refusal});
        return;
      }
      // Nothing to do for values made by NewConstMetric, which repaired them already.
      m.label_values.RepairUtf8();

      if (plan.slot >= families.size()) families.resize(cache.slots.size());
      FamilyWork& work = families[plan.slot];
      if (!plan.joined) {
        plan.joined = true;
        if (!work.started) {
          work.started = true;
          GatherCache::Slot& slot = cache.slots[plan.slot];
          ++cache.used_slots;
          // The keep holds the plan's descriptor for as long as the family lives, so the family only views
          // its name and help.
          work.family.name = plan.source->name();
          work.family.help = plan.source->help();
          if (work.family.owner != cache.keep) work.family.owner = cache.keep;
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
        return;
      }
      work.family.samples.emplace_back(plan.unowned, std::move(m.label_values), m.value,
                                       std::move(m.distribution));
      work.sources.push_back({&plan, at, &m.desc});
    });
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
  result.families = std::move(cache.spare_families);
  size_t gathered = 0;
  for (const FamilyWork& work : families) gathered += work.family.samples.empty() ? 0 : 1;
  result.families.reserve(gathered);
  cache.result_slots.clear();
  cache.result_slots.reserve(gathered);
  for (const size_t slot : cache.by_name) {
    if (slot >= families.size()) continue;
    FamilyWork& work = families[slot];
    if (!work.started) continue;
    cache.slots[slot].last_samples = work.family.samples.size();
    if (work.family.samples.empty()) continue;
    result.families.push_back(std::move(work.family));
    cache.result_slots.push_back(slot);
  }
  if (!refusals.empty()) {
    std::stable_sort(refusals.begin(), refusals.end(),
                     [](const Refusal& a, const Refusal& b) { return a.seq < b.seq; });
    std::string text = fmt::format("{} error(s) occurred:", refusals.size());
    for (const auto& r : refusals) text += "\n* " + r.text;
    result.error = Error(std::move(text));
  }
  if (!own) {
    if (refusals.empty()) {
      entry_begin.push_back(seq);
      cache.Record(result.families, seq, entry_begin);
    }
    cache.Prune();
  }
  return result;
}

}  // namespace zavo::prom
