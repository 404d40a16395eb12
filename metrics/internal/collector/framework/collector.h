// The collector interface and the helpers every collector of zavo-metrics builds on.
//
// A collector reads one kernel source and sends constant samples into the gather channel on every gather.
// A new collector: one source file in its family's folder (system/, storage/, network/, hardware/), which
// the build picks up by itself (collector.cmake). It defines the collector class, its factory (often
// NewProcCollector<T> or NewSysCollector<T>) and a CollectorRegistration constant; its test builds it on a
// fixture tree with testing/collector_test.h.
//
// Collectors are built once per process by the node collector (registry.h) and shared by every later and
// every overlapping gather: Update may run on several threads at once, so a collector that keeps state
// between gathers guards it with its own lock.
//
// Metric names are "node_" + the collector's subsystem word + "_" + the metric's own name (an empty part is
// left out). Label values are repaired to valid UTF-8 when a sample is made.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "metrics/internal/collector/framework/fs.h"
#include "metrics/internal/collector/framework/logger.h"
#include "platform/base/error.h"
#include "platform/prom/model.h"

namespace zavo::collector {

inline constexpr std::string_view kNamespace = "node";
// Shorthands for the value types the collectors send.
inline constexpr prom::ValueType kGauge = prom::ValueType::kGauge;
inline constexpr prom::ValueType kCounter = prom::ValueType::kCounter;

class Collector {
 public:
  virtual ~Collector() = default;
  // Sends zero or more samples and returns success, exactly ErrCollectorNoData (the source is absent on
  // this machine), or another error. Samples sent before a failure stay in the gather. An exception that
  // escapes counts as a failure of this collector.
  [[nodiscard]] virtual Status Update(prom::MetricChannel& ch) = 0;
  // True for a collector whose Update can block for long (statfs of mounts that may be network or stale,
  // network or bus round trips, programs it runs): the node collector gives it a worker of its own, so the
  // quick collectors never wait behind it. Collectors that only read /proc and /sys files keep false.
  [[nodiscard]] virtual bool MayBlock() const { return false; }
};

// The one "no data" value. Return it unwrapped: Fail(ErrCollectorNoData).
inline const ErrorSentinel ErrCollectorNoData{"collector returned no data"};
// True only for the value itself: the same text made anew, or the value wrapped, is a failure.
[[nodiscard]] bool IsNoDataError(const Error& err);

// What a factory is given: the logger that carries collector=<name>, and the file-reading seam.
struct CollectorEnv {
  LoggerPtr logger;
  std::shared_ptr<FileSystem> fs;
};
using Factory = std::function<Result<std::shared_ptr<Collector>>(const CollectorEnv& env)>;

// Files a collector under its name in the process-wide registry and creates its enable setting
// "collector.<name>" with the given default. Called during start-up, once per name, typically from a
// namespace-scope initializer in the collector's own file:
//   const bool kRegistered = (registerCollector("cpu", true, NewCPUCollector), true);
void registerCollector(const std::string& name, bool isDefaultEnabled, Factory factory);

// The same as a namespace-scope constant, which is how a collector file registers itself:
//   namespace { const CollectorRegistration kRegistration{"loadavg", true, NewLoadavgCollector}; }
// The collector library is linked whole, so the constant is never dropped.
class CollectorRegistration {
 public:
  CollectorRegistration(const std::string& name, bool isDefaultEnabled, Factory factory) {
    registerCollector(name, isDefaultEnabled, std::move(factory));
  }
};

// Opens the /proc reader at path.procfs ("/proc"), checking the root as RootReader describes.
[[nodiscard]] Result<RootReader> OpenProcFS(const CollectorEnv& env);
// Opens the /sys reader at path.sysfs ("/sys").
[[nodiscard]] Result<RootReader> OpenSysFS(const CollectorEnv& env);

// The factory of a collector built from the /proc reader and its logger, T(RootReader, LoggerPtr).
// Fails with "failed to open procfs: <reader's error>".
template <typename T>
[[nodiscard]] Result<std::shared_ptr<Collector>> NewProcCollector(const CollectorEnv& env) {
  auto fs = OpenProcFS(env);
  if (!fs) return Fail(fs.error().Wrap("failed to open procfs"));
  return std::make_shared<T>(std::move(*fs), env.logger);
}
// The same with the /sys reader: "failed to open sysfs: <reader's error>".
template <typename T>
[[nodiscard]] Result<std::shared_ptr<Collector>> NewSysCollector(const CollectorEnv& env) {
  auto fs = OpenSysFS(env);
  if (!fs) return Fail(fs.error().Wrap("failed to open sysfs"));
  return std::make_shared<T>(std::move(*fs), env.logger);
}

// A descriptor with its value type; one per metric a collector sends, built once.
struct typedDesc {
  prom::DescPtr desc;
  prom::ValueType valueType = prom::ValueType::kUntyped;

  // A sample of this descriptor. A label count that differs from the descriptor's is a programming error
  // (prom::CardinalityError), which fails the collector's Update.
  [[nodiscard]] prom::Metric mustNewConstMetric(double value, prom::LabelValues labelValues = {}) const {
    return prom::MustNewConstMetric(desc, valueType, value, std::move(labelValues));
  }
  // Sends that sample (ch.SendConst), which a gather's channel may take without making it.
  void send(prom::MetricChannel& ch, double value, const prom::LabelValues& labelValues) const {
    ch.SendConst(desc, valueType, value, labelValues);
  }
  void send(prom::MetricChannel& ch, double value,
            std::initializer_list<std::string_view> labelValues = {}) const {
    ch.SendConst(desc, valueType, value, labelValues);
  }
};

// A descriptor named node_<subsystem>_<name> without constant labels.
[[nodiscard]] prom::DescPtr NewNodeDesc(std::string_view subsystem, std::string_view name, std::string help,
                                        std::vector<std::string> labels = {});

// Sends one sample whose value is an unsigned 8/16/32/64-bit or a signed 64-bit integer, or a pointer to
// one of these; a null pointer, or a value of any other type, sends nothing. `fieldName` names the source
// field for the caller's reading only.
template <typename T>
void pushMetric(prom::MetricChannel& ch, const prom::DescPtr& desc, std::string_view fieldName,
                const T& value, prom::ValueType valueType, const prom::LabelValues& labelValues = {});

// Sends one sample of an integer value: an unsigned 8/16/32/64-bit or a signed 64-bit integer, a pointer
// to one (null sends nothing) or an optional one (empty sends nothing). Any other type does not compile,
// where pushMetric would send nothing without a word; convert explicitly at the call.
template <typename T>
void pushSample(prom::MetricChannel& ch, const prom::DescPtr& desc, const T& value, prom::ValueType valueType,
                const prom::LabelValues& labelValues = {});
// The same with the label values as written at the call ({name}, {device, port}): no list is made of them.
template <typename T>
void pushSample(prom::MetricChannel& ch, const prom::DescPtr& desc, const T& value, prom::ValueType valueType,
                std::initializer_list<std::string_view> labelValues);

// Matches names against an exclude and an include pattern (RE2 syntax, unanchored search).
class deviceFilter {
 public:
  deviceFilter();
  ~deviceFilter();
  deviceFilter(deviceFilter&&) noexcept;
  deviceFilter& operator=(deviceFilter&&) noexcept;

  // True when the exclude pattern is present and matches, or the include pattern is present and does not
  // match; false otherwise.
  [[nodiscard]] bool ignored(std::string_view name) const;

 private:
  friend Result<deviceFilter> newDeviceFilter(std::string_view, std::string_view);
  struct Patterns;
  std::unique_ptr<Patterns> patterns_;
};
// An empty text leaves its pattern absent. A text that does not compile gives the compile error, which the
// factory that asked returns.
[[nodiscard]] Result<deviceFilter> newDeviceFilter(std::string_view ignoredPattern,
                                                   std::string_view acceptPattern);

// Replaces every match of "_*[^0-9A-Za-z_]+_*" by one "_" ("package-0" -> "package_0").
[[nodiscard]] std::string SanitizeMetricName(std::string_view text);

// ---- implementation of pushMetric ----
namespace internal {
template <typename T>
concept PushableInt = std::same_as<T, uint8_t> || std::same_as<T, uint16_t> || std::same_as<T, uint32_t> ||
                      std::same_as<T, uint64_t> || std::same_as<T, int64_t>;
void SendConst(prom::MetricChannel& ch, const prom::DescPtr& desc, double value, prom::ValueType valueType,
               const prom::LabelValues& labelValues);
void SendConst(prom::MetricChannel& ch, const prom::DescPtr& desc, double value, prom::ValueType valueType,
               std::initializer_list<std::string_view> labelValues);
template <typename T>
struct SampleSource {
  static constexpr bool kAccepted = PushableInt<T>;
};
template <typename T>
struct SampleSource<T*> {
  static constexpr bool kAccepted = PushableInt<std::remove_cv_t<T>>;
};
template <typename T>
struct SampleSource<std::optional<T>> {
  static constexpr bool kAccepted = PushableInt<T>;
};
}  // namespace internal

namespace internal {
template <typename T, typename Labels>
void PushSample(prom::MetricChannel& ch, const prom::DescPtr& desc, const T& value, prom::ValueType valueType,
                const Labels& labelValues) {
  using V = std::remove_cv_t<T>;
  static_assert(SampleSource<V>::kAccepted,
                "pushSample takes uint8_t, uint16_t, uint32_t, uint64_t or int64_t, or a pointer or an "
                "optional of one; convert other values explicitly");
  if constexpr (std::is_pointer_v<V>) {
    if (value != nullptr) SendConst(ch, desc, static_cast<double>(*value), valueType, labelValues);
  } else if constexpr (PushableInt<V>) {
    SendConst(ch, desc, static_cast<double>(value), valueType, labelValues);
  } else {
    if (value.has_value()) SendConst(ch, desc, static_cast<double>(*value), valueType, labelValues);
  }
}
}  // namespace internal

template <typename T>
void pushSample(prom::MetricChannel& ch, const prom::DescPtr& desc, const T& value, prom::ValueType valueType,
                const prom::LabelValues& labelValues) {
  internal::PushSample(ch, desc, value, valueType, labelValues);
}
template <typename T>
void pushSample(prom::MetricChannel& ch, const prom::DescPtr& desc, const T& value, prom::ValueType valueType,
                std::initializer_list<std::string_view> labelValues) {
  internal::PushSample(ch, desc, value, valueType, labelValues);
}

template <typename T>
void pushMetric(prom::MetricChannel& ch, const prom::DescPtr& desc, std::string_view /*fieldName*/,
                const T& value, prom::ValueType valueType, const prom::LabelValues& labelValues) {
  using V = std::remove_cv_t<T>;
  if constexpr (internal::PushableInt<V>) {
    internal::SendConst(ch, desc, static_cast<double>(value), valueType, labelValues);
  } else if constexpr (std::is_pointer_v<V>) {
    using P = std::remove_cv_t<std::remove_pointer_t<V>>;
    if constexpr (internal::PushableInt<P>) {
      if (value != nullptr) {
        internal::SendConst(ch, desc, static_cast<double>(*value), valueType, labelValues);
      }
    }
  }
}

}  // namespace zavo::collector
