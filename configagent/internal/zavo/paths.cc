#include "configagent/internal/zavo/paths.h"

#include <cstdlib>

namespace zavo::configagent {

std::string Paths::Temp() const {
  if (!temp_dir.empty()) return temp_dir;
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

}  // namespace zavo::configagent
