// The build-information gauge: "<program>_build_info", constant value 1, labelled with what the build
// recorded about itself. It follows the label names and help sentence that dashboards built for the common
// Prometheus client libraries expect.
#pragma once

#include <memory>
#include <string>

#include "platform/prom/model.h"

namespace zavo::prom {

struct BuildInfo {
  std::string version;
  std::string revision = "unknown";
  std::string branch;
  std::string toolchain;  // the compiler's version text
  std::string os = "linux";
  std::string arch = "amd64";
  std::string tags = "unknown";
};

// The build information of this binary: compiler version from the compiler, the rest at their defaults
// unless the build defined ZAVO_BUILD_REVISION / ZAVO_BUILD_TAGS.
[[nodiscard]] BuildInfo CurrentBuildInfo();

// A collector that always sends the one gauge sample.
[[nodiscard]] std::shared_ptr<Collector> NewBuildInfoCollector(const std::string& program,
                                                               const BuildInfo& info);

}  // namespace zavo::prom
