/*
 * Publishes an info metric of value 1 for each NVMe controller, with the identity in its labels.
 * Update has ReadNVMeClass gather the controllers from sysfs and sends once that has succeeded, so
 * a failed read leaves no partial output. NewNVMeCollector supplies the sysfs root and is
 * registered during static initialisation.
 */
#include "metrics/internal/collector/storage/nvme.h"

#include <fmt/format.h>

#include "metrics/internal/collector/storage/sysfs_class.h"

namespace zavo::collector::storage {

Result<std::vector<NVMeController>> ReadNVMeClass(const RootReader& sys) {
  const std::string classDir = sys.Path("class/nvme");
  // An empty directory gives a successful gather without metrics, while a missing one is an error
  // that Update turns into no-data.
  auto names = sys.fs().ReadDir(classDir);
  if (!names)
    return Fail(names.error().Wrap(fmt::format("failed to list NVMe devices at {}", Quote(classDir))));
  std::vector<NVMeController> out;
  for (const auto& name : *names) {
    NVMeController c;
    c.name = name;
    // The pointers aim into this iteration's c, so it may be moved into out only after the loop
    // has filled it.
    for (auto [file, field] : {std::pair{"firmware_rev", &c.firmwareRevision},
                               {"model", &c.model},
                               {"serial", &c.serial},
                               {"state", &c.state},
                               {"cntlid", &c.controllerID}}) {
      const std::string path = classDir + "/" + name + "/" + file;
      auto t = ReadSysfsText(sys.fs(), path);
      if (!t) return std::unexpected(ReadFileError(path, t.error()));
      *field = std::move(*t);
    }
    out.push_back(std::move(c));
  }
  return out;
}

nvmeCollector::nvmeCollector(RootReader sys, LoggerPtr logger)
    : fs_(std::move(sys)),
      logger_(std::move(logger)),
      infoDesc_(Gauge("nvme", "info", "Non-numeric data from /sys/class/nvme/<device>, value is always 1.",
                      {"device", "firmware_revision", "model", "serial", "state"})) {}

Status nvmeCollector::Update(prom::MetricChannel& ch) {
  auto ctrls = ReadNVMeClass(fs_);
  if (!ctrls) {
    if (ctrls.error().kind() == ErrorKind::kNotExist) {
      Debug(*logger_, "nvme statistics not found, skipping");
      return Fail(ErrCollectorNoData);
    }
    return Fail(ctrls.error().Wrap("error obtaining NVMe class info"));
  }
  // The values must follow the label order given to infoDesc_.
  for (const auto& c : *ctrls)
    Send(ch, infoDesc_, 1, {c.name, c.firmwareRevision, c.model, c.serial, c.state});
  return kOk;
}

Result<std::shared_ptr<Collector>> NewNVMeCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<nvmeCollector>(std::move(*sys), env.logger);
}

namespace {
const bool kNVMeRegistered = (registerCollector("nvme", true, NewNVMeCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
