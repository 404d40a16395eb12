/*
 * Reads single-number files of the kernel random pool and sends two of the values as gauges. The
 * reader passes an absent file on as an empty value, and Update decides which values it cannot do
 * without.
 */
#include "metrics/internal/collector/system/entropy.h"

#include <string>
#include <utility>

#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {

Result<KernelRandom> ReadKernelRandom(const RootReader& fs) {
  KernelRandom out;
  // Pairs each file name with the field it fills. The pointers aim into out, so out must stay in
  // place until the loop ends.
  const std::pair<const char*, std::optional<uint64_t>*> files[] = {
      {"entropy_avail", &out.entropy_available},
      {"poolsize", &out.pool_size},
      {"urandom_min_reseed_secs", &out.urandom_min_reseed_seconds},
      {"write_wakeup_threshold", &out.write_wakeup_threshold},
      {"read_wakeup_threshold", &out.read_wakeup_threshold},
  };
  for (const auto& [name, slot] : files) {
    const std::string rel = std::string("sys/kernel/random/") + name;
    auto text = fs.ReadFile(rel);
    if (!text) {
      // Not every kernel has all of these files, so absence must not cost the values that can be
      // read.
      if (text.error().kind() == ErrorKind::kNotExist) continue;
      return Fail(text.error());
    }
    auto value = ParseUintField(TrimSpace(*text));
    if (!value) return Fail(value.error().Wrap("read " + fs.Path(rel)));
    *slot = *value;
  }
  return out;
}

}  // namespace sysstats

entropyCollector::entropyCollector(RootReader fs, LoggerPtr logger)
    : fs_(std::move(fs)),
      entropyAvail_(NewNodeDesc("", "entropy_available_bits", "Bits of available entropy.")),
      entropyPoolSize_(NewNodeDesc("", "entropy_pool_size_bits", "Bits of entropy pool.")),
      logger_(std::move(logger)) {}

Status entropyCollector::Update(prom::MetricChannel& ch) {
  auto stats = sysstats::ReadKernelRandom(fs_);
  if (!stats) return Fail(stats.error().Wrap("failed to get kernel random stats"));
  // Each value is checked just before it is sent, so an absent poolsize fails the gather after the
  // entropy sample has already gone to the channel.
  if (!stats->entropy_available) return Fail("couldn't get entropy_avail");
  pushSample(ch, entropyAvail_, stats->entropy_available, prom::ValueType::kGauge);
  if (!stats->pool_size) return Fail("couldn't get entropy poolsize");
  pushSample(ch, entropyPoolSize_, stats->pool_size, prom::ValueType::kGauge);
  return kOk;
}

Result<std::shared_ptr<Collector>> NewEntropyCollector(const CollectorEnv& env) {
  return NewProcCollector<entropyCollector>(env);
}

namespace {
const CollectorRegistration kEntropyRegistration{"entropy", true, NewEntropyCollector};
}  // namespace

}  // namespace zavo::collector
