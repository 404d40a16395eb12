// An installed dependency as the SoftwareUpdatable feature lists it in its status.
#pragma once

#include <string>

namespace zavo::software {

struct DependencyDescription {
  std::string Group;
  std::string Name;
  std::string Version;
  std::string Type;  // left out of the JSON when empty
  friend bool operator==(const DependencyDescription&, const DependencyDescription&) = default;
};

}  // namespace zavo::software
