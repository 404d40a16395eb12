/*
 * Turns the one line of file-nr into two gauges. Parsing yields text by name; Update converts it
 * to numbers and makes the metric names from the map keys.
 */
#include "metrics/internal/collector/system/filefd.h"

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {

Result<std::map<std::string, std::string>> parseFileFDStatsText(std::string_view text,
                                                                const std::string& path) {
  // "9344\t0\t1620000\n" gives allocated 9344 and maximum 1620000; the middle part is skipped and
  // parts after the third are ignored. With blanks in place of tabs there is just one part, which
  // fails the size check.
  const auto parts = Split(TrimSpace(text), '\t');
  if (parts.size() < 3) return Fail("unexpected number of file stats in " + Quote(path));
  return std::map<std::string, std::string>{{"allocated", std::string(parts[0])},
                                            {"maximum", std::string(parts[2])}};
}

Result<std::map<std::string, std::string>> parseFileFDStats(FileSystem& fs, const std::string& path) {
  auto text = fs.ReadFile(path);
  if (!text) return Fail(text.error());
  return parseFileFDStatsText(*text, path);
}

Status fileFDStatCollector::Update(prom::MetricChannel& ch) {
  auto stats = parseFileFDStats(*fs_, procFilePath("sys/fs/file-nr"));
  if (!stats) return Fail(stats.error().Wrap("couldn't get file-nr"));
  for (const auto& [key, text] : *stats) {
    // The map runs in key order, so allocated is sent before maximum is parsed. Values above 2^53
    // are rounded to the nearest double.
    const auto value = sysstats::ParseFloatField(text);
    if (!value) return Fail(value.error().Wrap("invalid value " + text + " in file-nr"));
    auto desc = NewNodeDesc("filefd", key, "File descriptor statistics: " + key + ".");
    ch.SendConst(std::move(desc), prom::ValueType::kGauge, *value, {});
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewFileFDStatCollector(const CollectorEnv& env) {
  return std::make_shared<fileFDStatCollector>(env.fs, env.logger);
}

namespace {
const CollectorRegistration kFilefdRegistration{"filefd", true, NewFileFDStatCollector};
}  // namespace

}  // namespace zavo::collector
