/*
 * Publishes build facts as a gauge whose labels carry the information while its value stays 1.
 * CurrentBuildInfo fills a BuildInfo from preprocessor macros, and NewBuildInfoCollector copies
 * its fields into a collector, so later changes to the struct do not reach the metric.
 */
#include "platform/prom/build_info.h"

#include <fmt/format.h>

namespace zavo::prom {

namespace {

class BuildInfoCollector final : public Collector {
 public:
  BuildInfoCollector(DescPtr desc, std::vector<std::string> values)
      : desc_(std::move(desc)), values_(std::move(values)) {}
  void Describe(DescChannel& ch) override { ch.Send(desc_); }
  void Collect(MetricChannel& ch) override {
    if (auto m = NewConstMetric(desc_, ValueType::kGauge, 1, values_)) ch.Send(std::move(*m));
  }

 private:
  const DescPtr desc_;
  const std::vector<std::string> values_;
};

}  // namespace

BuildInfo CurrentBuildInfo() {
  BuildInfo info;
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it is tested first; otherwise a Clang build would report
  // itself as gcc.
  info.toolchain = fmt::format("clang{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  info.toolchain = fmt::format("gcc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
#if defined(ZAVO_BUILD_REVISION)
  info.revision = ZAVO_BUILD_REVISION;
#endif
#if defined(ZAVO_BUILD_TAGS)
  info.tags = ZAVO_BUILD_TAGS;
#endif
#if defined(__aarch64__)
  info.arch = "arm64";
#elif defined(__x86_64__)
  info.arch = "amd64";
#endif
  return info;
}

std::shared_ptr<Collector> NewBuildInfoCollector(const std::string& program, const BuildInfo& info) {
  auto desc = NewDesc(
      program + "_build_info",
      fmt::format(
          "A metric with a constant '1' value labeled by version, revision, branch, goversion from which "
          "{} was built, and the goos and goarch for the build.",
          program),
      {"version", "revision", "branch", "goversion", "goos", "goarch", "tags"});
  // Values meet their labels by position, so this order must follow the list above: toolchain goes
  // under goversion, os under goos and arch under goarch.
  return std::make_shared<BuildInfoCollector>(
      std::move(desc), std::vector<std::string>{info.version, info.revision, info.branch, info.toolchain,
                                                info.os, info.arch, info.tags});
}

}  // namespace zavo::prom
