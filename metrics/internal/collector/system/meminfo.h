// The meminfo collector: one gauge per known line of the kernel's memory summary (proc "meminfo"),
// sizes in bytes, huge-page counts as counts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/internal/collector/framework/collector.h"
#include "platform/base/error.h"

namespace zavo::collector {

namespace sysstats {

// The memory map of one gather: metric key (for example "MemTotal_bytes", "HugePages_Free") to value.
// Keys are views of the parser's own table of names, which lives as long as the program.
using MemInfo = std::map<std::string_view, double>;

// Parses the text of "meminfo". Every line holds a name with a colon, an unsigned number and
// optionally the unit kB. Lines of known names add their key; unknown names are skipped. The whole
// text is refused when any line, known or not, has a number that is not an unsigned integer, a unit
// other than kB, more than three fields or a lone name.
[[nodiscard]] Result<MemInfo> ParseMeminfo(std::string_view text);

// The descriptor node_memory_<key> of every key ParseMeminfo can produce, built on first use.
[[nodiscard]] const std::map<std::string, prom::DescPtr, std::less<>>& MeminfoDescs();

// "key1=value1 key2=value2 ..." in key order, for the debug line of a gather.
[[nodiscard]] std::string FormatMemInfo(const MemInfo& info);

}  // namespace sysstats

// Reads "meminfo" below path.procfs on every Update and sends one gauge node_memory_<key> per known line.
// Keeps no state between gathers; Update may run on several threads at once.
class meminfoCollector final : public Collector {
 public:
  meminfoCollector(RootReader fs, LoggerPtr logger) : fs_(std::move(fs)), logger_(std::move(logger)) {}
  [[nodiscard]] Result<sysstats::MemInfo> getMemInfo() const;
  [[nodiscard]] Status Update(prom::MetricChannel& ch) override;

 private:
  const RootReader fs_;
  const LoggerPtr logger_;
};

// Fails with "failed to open procfs: <cause>" when the proc root cannot be opened.
[[nodiscard]] Result<std::shared_ptr<Collector>> NewMeminfoCollector(const CollectorEnv& env);

}  // namespace zavo::collector
