#include "metrics/internal/collector/framework/registry.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "metrics/internal/collector/framework/gather_files.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

// Every collector name of zavo-metrics with its default state. Collectors present in this build register
// their factories under these names; the others stay known so that their enable settings exist.
struct KnownName {
  const char* name;
  bool enabled;
};
constexpr KnownName kKnownNames[] = {
    {"cpu", true},
    {"cpufreq", true},
    {"meminfo", true},
    {"loadavg", true},
    {"entropy", true},
    {"filefd", true},
    {"stat", true},
    {"vmstat", true},
    {"pressure", true},
    {"schedstat", true},
    {"selinux", true},
    // storage
    {"bcache", true},
    {"btrfs", true},
    {"diskstats", true},
    {"fibrechannel", true},
    {"filesystem", true},
    {"mdadm", true},
    {"nfs", true},
    {"nfsd", true},
    {"nvme", true},
    {"tapestats", true},
    {"xfs", true},
    {"zfs", true},
    // network
    {"arp", true},
    {"bonding", true},
    {"conntrack", true},
    {"infiniband", true},
    {"ipvs", true},
    {"netclass", true},
    {"netdev", true},
    {"netstat", true},
    {"sockstat", true},
    {"softnet", true},
    {"udp_queues", true},
    // hardware, time and OS
    {"dmi", true},
    {"edac", true},
    {"hwmon", true},
    {"os", true},
    {"powersupplyclass", true},
    {"rapl", true},
    {"textfile", true},
    {"thermal_zone", true},
    {"time", true},
    {"timex", true},
    {"uname", true},
    {"watchdog", true},
    // never built in this system
    {"buddyinfo", false},
    {"cgroups", false},
    {"cpu_vulnerabilities", false},
    {"drbd", false},
    {"drm", false},
    {"ethtool", false},
    {"interrupts", false},
    {"ksmd", false},
    {"lnstat", false},
    {"logind", false},
    {"meminfo_numa", false},
    {"mountstats", false},
    {"network_route", false},
    {"ntp", false},
    {"perf", false},
    {"processes", false},
    {"qdisc", false},
    {"runit", false},
    {"slabinfo", false},
    {"softirqs", false},
    {"supervisord", false},
    {"sysctl", false},
    {"systemd", false},
    {"tcpstat", false},
    {"wifi", false},
    {"xfrm", false},
    {"zoneinfo", false},
};

std::string EnableHelp(const std::string& name, bool enabled) {
  return fmt::format("Enable the {} collector (default: {}).", name, enabled ? "enabled" : "disabled");
}

}  // namespace

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

const prom::DescPtr& collectorDurationDesc() {
  static const prom::DescPtr d =
      prom::NewDesc("node_scrape_collector_duration_seconds", "zavo_metrics: Duration of a collector scrape.",
                    {"collector"});
  return d;
}

const prom::DescPtr& collectorSuccessDesc() {
  static const prom::DescPtr d = prom::NewDesc("node_scrape_collector_success",
                                               "zavo_metrics: Whether a collector succeeded.", {"collector"});
  return d;
}

void NodeCollector::Describe(prom::DescChannel& ch) {
  ch.Send(collectorDurationDesc());
  ch.Send(collectorSuccessDesc());
}

std::shared_ptr<exec::Executor> GatherExecutor() {
  static const std::shared_ptr<exec::Executor> executor = std::make_shared<exec::Executor>(
      kGatherWidth, "gather", exec::FailureHandler{}, exec::Executor::Start::kOnDemand, kGatherIdleEnd);
  return executor;
}

NodeCollector::NodeCollector(std::map<std::string, std::shared_ptr<collector::Collector>> collectors,
                             LoggerPtr logger, std::shared_ptr<exec::Executor> executor)
    : Collectors(std::move(collectors)),
      logger_(std::move(logger)),
      executor_(executor ? executor : GatherExecutor()),
      cpus_(executor ? 0 : UsableCpus()) {
  size_t at = 0;
  for (const auto& [name, c] : Collectors) {
    if (c->MayBlock()) {
      blocking_.push_back({&name, c.get(), std::make_shared<exec::Executor>(1, "gather-" + name), at++});
    } else {
      quick_.push_back({&name, c.get(), nullptr, at++});
    }
  }
  cost_ns_ = std::make_unique<std::atomic<int64_t>[]>(quick_.size());
}

NodeCollector::~NodeCollector() = default;

void NodeCollector::Collect(prom::MetricChannel& ch) {
  // The blocking collectors first, each on a worker of its own; the gather waits for them at the end.
  // Every Update of this gather shares its reads of the files several collectors read; the gather waits
  // for all of them below, so `files` outlives every use.
  GatherFiles files;
  // How each collector did, by its place in name order: the scrape samples are sent once all are done, in
  // the order they are written, so the registry has nothing to sort.
  std::vector<Outcome> outcomes(Collectors.size());
  std::mutex mu;
  std::condition_variable cv;
  size_t blocking_left = blocking_.size();  // guarded by mu
  for (const Entry& e : blocking_) {
    auto done = [&](Status) {
      std::lock_guard lock(mu);
      if (--blocking_left == 0) cv.notify_all();
    };
    auto run = [&ch, &files, &outcomes, this, &e] {
      GatherFiles::Scope scope(&files);
      outcomes[e.at] = run_update(*e.name, *e.collector, ch, *logger_);
    };
    if (!e.own->Submit(run, done)) {
      run();
      done(kOk);
    }
  }
  if (!quick_.empty()) {
    // The costliest first, by what each took in the gathers before, so no long one starts last; and only
    // as many threads as the work keeps busy beside the longest collector, each with enough work to pay
    // for waking it. Until every collector has run once, the whole width.
    // The figures are read once: the gathers beside this one write them while it sorts, and a sort whose
    // comparisons change their minds runs past the ends of its list.
    std::vector<size_t> order(quick_.size());
    std::vector<int64_t> cost(quick_.size());
    int64_t total_ns = 0, longest_ns = 0;
    bool all_known = true;
    for (size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
      const int64_t ns = cost_ns_[i].load(std::memory_order_relaxed);
      cost[i] = ns;
      all_known = all_known && ns > 0;
      total_ns += ns;
      longest_ns = std::max(longest_ns, ns);
    }
    std::stable_sort(order.begin(), order.end(), [&cost](size_t a, size_t b) { return cost[a] > cost[b]; });
    size_t threads = executor_->width();
    if (all_known) {
      const int64_t share = std::max(longest_ns, kHelperShareNs);
      threads = static_cast<size_t>((total_ns + share - 1) / share);
    }
    // With one or two processors a helper only takes turns with the gathering thread (and with the
    // threads the collectors hand their own calls to), so its hand-overs are pure cost.
    if (cpus_ != 0) threads = cpus_ <= kInlineCpus ? 1 : std::min(threads, cpus_);
    // On one thread the order does not matter for the time: the name order then sends the same series
    // in the same order at every gather, which the registry takes as they were.
    if (threads <= 1) std::sort(order.begin(), order.end());
    // What every task shares, so that a task holds two words and fits a Task without an allocation.
    struct Shared {
      NodeCollector* self;
      prom::MetricChannel* ch;
      GatherFiles* files;
      std::vector<Outcome>* outcomes;
    } shared{this, &ch, &files, &outcomes};
    std::vector<exec::Task> tasks;
    tasks.reserve(quick_.size());
    for (const size_t i : order) {
      tasks.emplace_back([s = &shared, i] {
        GatherFiles::Scope scope(s->files);
        const Entry& e = s->self->quick_[i];
        Outcome& outcome = (*s->outcomes)[e.at];
        outcome = run_update(*e.name, *e.collector, *s->ch, *s->self->logger_);
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(outcome.duration));
        // Half the last gather's figure and half this one's: one slow run moves the order only so far.
        std::atomic<int64_t>& cost = s->self->cost_ns_[i];
        const int64_t before = cost.load(std::memory_order_relaxed);
        const int64_t now = std::max<int64_t>(took.count(), 1);
        cost.store(before > 0 ? (before + now) / 2 : now, std::memory_order_relaxed);
      });
    }
    executor_->RunAll(tasks, threads);
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocking_left == 0; });
  }
  size_t at = 0;
  for (const auto& [name, c] : Collectors) send_scrape_samples(name, outcomes[at++], ch);
}

void send_scrape_samples(const std::string& name, const Outcome& outcome, prom::MetricChannel& ch) {
  ch.SendConst(collectorDurationDesc(), prom::ValueType::kGauge, outcome.duration, {name});
  ch.SendConst(collectorSuccessDesc(), prom::ValueType::kGauge, outcome.success, {name});
}

Outcome run_update(const std::string& name, Collector& c, prom::MetricChannel& ch, log::Logger& logger) {
  const auto begin = std::chrono::steady_clock::now();
  Status status;
  try {
    status = c.Update(ch);
  } catch (const std::exception& e) {
    status = Fail(fmt::format("collector {} panicked: {}", name, e.what()));
  } catch (...) {
    status = Fail(fmt::format("collector {} panicked", name));
  }
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  double success = 0;
  if (!status) {
    const Error& err = status.error();
    if (IsNoDataError(err)) {
      if (logger.Enabled(log::Level::kDebug)) {
        logger.Log(log::Level::kDebug, "collector returned no data",
                   {{"name", name}, {"duration_seconds", FormatDouble(duration)}, {"err", err.message()}});
      }
    } else if (logger.Enabled(log::Level::kError)) {
      logger.Log(log::Level::kError, "collector failed",
                 {{"name", name}, {"duration_seconds", FormatDouble(duration)}, {"err", err.message()}});
    }
  } else {
    success = 1;
    if (logger.Enabled(log::Level::kDebug)) {
      logger.Log(log::Level::kDebug, "collector succeeded",
                 {{"name", name}, {"duration_seconds", FormatDouble(duration)}});
    }
  }
  return {duration, success};
}

CollectorRegistry::CollectorRegistry(Settings& settings, bool with_known_names) : settings_(settings) {
  if (with_known_names) {
    for (const auto& k : kKnownNames) Register(k.name, k.enabled, nullptr);
  }
}

CollectorRegistry& CollectorRegistry::Default() {
  static CollectorRegistry* const registry = new CollectorRegistry(Settings::Default(), true);
  return *registry;
}

void CollectorRegistry::Register(const std::string& name, bool isDefaultEnabled, Factory factory) {
  auto it = registrations_.find(name);
  if (it != registrations_.end()) {
    if (it->second.factory || !factory) throw std::logic_error("collector " + name + " registered twice");
    if (it->second.enabled_by_default != isDefaultEnabled) {
      throw std::logic_error("collector " + name + " registered with another default state");
    }
    it->second.factory = std::move(factory);
    return;
  }
  Registration r;
  r.enabled_by_default = isDefaultEnabled;
  r.state = &settings_.AddBool("collector." + name, isDefaultEnabled ? "true" : "false",
                               EnableHelp(name, isDefaultEnabled));
  r.factory = std::move(factory);
  registrations_.emplace(name, std::move(r));
}

Result<std::shared_ptr<NodeCollector>> CollectorRegistry::NewNodeCollector(
    LoggerPtr logger, std::shared_ptr<FileSystem> fs, std::shared_ptr<exec::Executor> executor) {
  std::map<std::string, std::shared_ptr<Collector>> result;
  std::lock_guard lock(cache_mu_);
  for (const auto& [name, reg] : registrations_) {
    if (!*reg.state || !reg.factory) continue;
    if (auto it = built_.find(name); it != built_.end()) {
      result.emplace(name, it->second);
      continue;
    }
    CollectorEnv env{std::make_shared<log::FieldsLogger>(logger, log::Fields{{"collector", name}}), fs};
    Result<std::shared_ptr<Collector>> c = [&]() -> Result<std::shared_ptr<Collector>> {
      try {
        return reg.factory(env);
      } catch (const std::exception& e) {
        return Fail(fmt::format("collector {} panicked while being built: {}", name, e.what()));
      }
    }();
    if (!c) return Fail(c.error());
    if (*c == nullptr) return Fail(fmt::format("collector {} was built as nothing", name));
    built_.emplace(name, *c);
    result.emplace(name, std::move(*c));
  }
  return std::make_shared<NodeCollector>(std::move(result), std::move(logger), std::move(executor));
}

std::unique_ptr<CollectorRegistry> CollectorRegistry::CloneRegistrations(Settings& settings) const {
  auto copy = std::make_unique<CollectorRegistry>(settings, false);
  for (const auto& [name, reg] : registrations_) copy->Register(name, reg.enabled_by_default, reg.factory);
  return copy;
}

std::vector<KnownCollector> CollectorRegistry::Known() const {
  std::vector<KnownCollector> out;
  for (const auto& [name, reg] : registrations_) {
    out.push_back({name, reg.enabled_by_default, static_cast<bool>(reg.factory)});
  }
  return out;
}

Result<std::shared_ptr<NodeCollector>> NewNodeCollector(LoggerPtr logger) {
  return CollectorRegistry::Default().NewNodeCollector(std::move(logger), RealFileSystem());
}

}  // namespace zavo::collector
