/*
 * Gives collectors their shared plumbing: registration, readers for the proc and sys roots,
 * descriptors under the common prefix, constant samples, and name filtering. Most functions
 * forward to the registry, the reader or the channel after filling in the shared part. The name
 * filter works in two stages: newDeviceFilter compiles the patterns once, and ignored then only
 * matches against them without changing the filter.
 */
#include "metrics/internal/collector/framework/collector.h"

#include <re2/re2.h>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/registry.h"

namespace zavo::collector {

// A wrapped error has a cause, so the first test turns it away before its identity is asked.
bool IsNoDataError(const Error& err) { return err.cause() == nullptr && err.Is(ErrCollectorNoData); }

void registerCollector(const std::string& name, bool isDefaultEnabled, Factory factory) {
  CollectorRegistry::Default().Register(name, isDefaultEnabled, std::move(factory));
}

Result<RootReader> OpenProcFS(const CollectorEnv& env) { return OpenRootReader(env.fs, ProcRoot(), true); }
Result<RootReader> OpenSysFS(const CollectorEnv& env) { return OpenRootReader(env.fs, SysRoot(), false); }

prom::DescPtr NewNodeDesc(std::string_view subsystem, std::string_view name, std::string help,
                          std::vector<std::string> labels) {
  return prom::NewDesc(prom::BuildFQName(kNamespace, subsystem, name), std::move(help), std::move(labels));
}

namespace internal {
// Value and value type change places on the way to the channel, here and in the overload below.
void SendConst(prom::MetricChannel& ch, const prom::DescPtr& desc, double value, prom::ValueType valueType,
               const prom::LabelValues& labelValues) {
  ch.SendConst(desc, valueType, value, labelValues);
}
void SendConst(prom::MetricChannel& ch, const prom::DescPtr& desc, double value, prom::ValueType valueType,
               std::initializer_list<std::string_view> labelValues) {
  ch.SendConst(desc, valueType, value, labelValues);
}
}  // namespace internal

struct deviceFilter::Patterns {
  std::unique_ptr<RE2> ignore;
  std::unique_ptr<RE2> accept;
};

// These members are defaulted here, after Patterns is complete, because unique_ptr needs the full
// type to delete it.
deviceFilter::deviceFilter() = default;
deviceFilter::~deviceFilter() = default;
deviceFilter::deviceFilter(deviceFilter&&) noexcept = default;
deviceFilter& deviceFilter::operator=(deviceFilter&&) noexcept = default;

// The exclude pattern is asked first and wins. With exclude "^lo" and include "^e", "lo" is
// ignored by the first test, "wlan0" by the second, and "eth0" is kept. A filter that was
// default-constructed or moved from has no patterns and ignores nothing.
bool deviceFilter::ignored(std::string_view name) const {
  if (!patterns_) return false;
  if (patterns_->ignore && RE2::PartialMatch(name, *patterns_->ignore)) return true;
  if (patterns_->accept && !RE2::PartialMatch(name, *patterns_->accept)) return true;
  return false;
}

namespace {
Result<std::unique_ptr<RE2>> Compile(std::string_view text) {
  RE2::Options opts;
  // A bad pattern is reported through the returned error, so RE2's own logging of it is turned
  // off.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, opts);
  if (!re->ok()) {
    return Fail("error parsing regexp: " + re->error());
  }
  return re;
}
}  // namespace

Result<deviceFilter> newDeviceFilter(std::string_view ignoredPattern, std::string_view acceptPattern) {
  deviceFilter f;
  f.patterns_ = std::make_unique<deviceFilter::Patterns>();
  if (!ignoredPattern.empty()) {
    auto re = Compile(ignoredPattern);
    if (!re) return Fail(re.error());
    f.patterns_->ignore = std::move(*re);
  }
  if (!acceptPattern.empty()) {
    auto re = Compile(acceptPattern);
    if (!re) return Fail(re.error());
    f.patterns_->accept = std::move(*re);
  }
  return f;
}

std::string SanitizeMetricName(std::string_view text) {
  // Compiled on first use and never deleted, so it stays valid during process exit. Underscores
  // are swallowed only beside a replaced character: "a_-_b" becomes "a_b", while "a__b" stays as
  // it is.
  static const RE2* const re = new RE2("_*[^0-9A-Za-z_]+_*");
  std::string out(text);
  RE2::GlobalReplace(&out, *re, "_");
  return out;
}

}  // namespace zavo::collector
