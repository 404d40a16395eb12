/*
 * Reports, for each bonding master, how many slaves it has and how many of them are up. A gather
 * walks three levels of files: the list of masters, the slaves of each master, then the link
 * status of each slave. The counts are complete before Update sends the first gauge, so a failed
 * read yields an error and no partial metrics. The kind of the read error decides whether that
 * means "no data" or a failure.
 */
#include "metrics/internal/collector/network/bonding.h"

#include <map>
#include <string>
#include <utility>

#include "metrics/internal/collector/framework/paths.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

namespace {

// master -> {configured, active}.
Result<std::map<std::string, std::pair<int, int>>> readBondingStats(FileSystem& fs,
                                                                    const std::string& classDir) {
  auto masters = fs.ReadFile(JoinPaths({classDir, "bonding_masters"}));
  if (!masters) return Fail(masters.error());
  std::map<std::string, std::pair<int, int>> out;
  for (auto m : Fields(*masters)) {
    const std::string master(m);
    auto slaves = fs.ReadFile(JoinPaths({classDir, master, "bonding/slaves"}));
    if (!slaves) return Fail(slaves.error());
    std::pair<int, int> counts{0, 0};
    for (auto s : Fields(*slaves)) {
      const std::string slave(s);
      // The slave's directory is looked for under lower_ first and under slave_ second. Only a
      // missing file leads to the second try; another error, such as denied permission, is
      // returned as it is.
      auto status = fs.ReadFile(JoinPaths({classDir, master, "lower_" + slave, "bonding_slave/mii_status"}));
      if (!status && status.error().kind() == ErrorKind::kNotExist) {
        status = fs.ReadFile(JoinPaths({classDir, master, "slave_" + slave, "bonding_slave/mii_status"}));
      }
      if (!status) return Fail(status.error());
      ++counts.first;
      // The file ends in a newline, so it is trimmed before the comparison. A status other than up
      // still counts as configured: eth0 up and eth1 down give {2, 1}.
      if (TrimSpace(*status) == "up") ++counts.second;
    }
    // A master with an empty slaves file is stored as {0, 0} and so still gets both gauges.
    out[master] = counts;
  }
  return out;
}

class bondingCollector final : public Collector {
 public:
  bondingCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger)
      : fs_(std::move(fs)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    const std::string classDir = sysFilePath("class/net");
    auto stats = readBondingStats(*fs_, classDir);
    if (!stats) {
      // The kind can come from a read at any of the three levels, so one master without its slaves
      // file turns the whole gather into "no data".
      if (stats.error().kind() == ErrorKind::kNotExist) {
        logger_->Log(log::Level::kDebug, "Not collecting bonding, file does not exist", {{"file", classDir}});
        return Fail(ErrCollectorNoData);
      }
      return Fail(stats.error());
    }
    for (const auto& [master, counts] : *stats) {
      slaves_.send(ch, counts.first, {master});
      active_.send(ch, counts.second, {master});
    }
    return kOk;
  }

 private:
  const std::shared_ptr<FileSystem> fs_;
  const typedDesc slaves_{
      NewNodeDesc("bonding", "slaves", "Number of configured slaves per bonding interface.", {"master"}),
      prom::ValueType::kGauge};
  const typedDesc active_{
      NewNodeDesc("bonding", "active", "Number of active slaves per bonding interface.", {"master"}),
      prom::ValueType::kGauge};
  const LoggerPtr logger_;
};

}  // namespace

Result<std::shared_ptr<Collector>> NewBondingCollector(const CollectorEnv& env) {
  return std::make_shared<bondingCollector>(env.fs, env.logger);
}

namespace {
const CollectorRegistration kBondingRegistration{"bonding", true, NewBondingCollector};
}  // namespace

}  // namespace zavo::collector::network
