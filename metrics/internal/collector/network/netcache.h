// The network cache and IPsec statistics collectors: "lnstat" (every column of every per-CPU file in
// /proc/net/stat) and "xfrm" (the IPsec transformation error counters of /proc/net/xfrm_stat).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"

namespace zavo::collector::network {

// column name -> values by row. A row with more or fewer values than the header has names, or a value that
// is not hexadecimal, fails the file.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::vector<uint64_t>>>> parseLnstatFile(
    std::string_view text);
// counter name -> value; a line without exactly two fields or a value that is not decimal fails the file.
[[nodiscard]] Result<std::map<std::string, uint64_t>> parseXfrmStat(std::string_view text);

[[nodiscard]] Result<std::shared_ptr<Collector>> NewLnstatCollector(const CollectorEnv& env);
[[nodiscard]] Result<std::shared_ptr<Collector>> NewXfrmCollector(const CollectorEnv& env);

}  // namespace zavo::collector::network
