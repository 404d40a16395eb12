#include "testing/paths.h"

namespace zavo::testing {

std::string SourcePath(const std::string& relative) { return std::string(ZAVO_SOURCE_DIR) + "/" + relative; }

std::string BinPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return std::string(ZAVO_BIN_DIR) + "/" + program;
}

}  // namespace zavo::testing
