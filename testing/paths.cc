/*
 * Builds paths from directories fixed at compile time, letting an environment variable redirect
 * the shipped programs alone.
 */
#include "testing/paths.h"

#include <cstdlib>
#include <string_view>

namespace zavo::testing {

namespace {

bool Shipped(std::string_view program) {
  for (const std::string& shipped : ShippedPrograms()) {
    if (shipped == program) return true;
  }
  return false;
}

}  // namespace

// ZAVO_SHIPPED_PROGRAMS: the programs a device runs, separated by spaces.
std::vector<std::string> ShippedPrograms() {
  std::vector<std::string> programs;
  std::string_view list = ZAVO_SHIPPED_PROGRAMS;
  while (!list.empty()) {
    const auto end = list.find(' ');
    // At the last name end is npos, so substr takes the rest: "a b" gives "a", then "b". Two
    // spaces in a row would give an empty name.
    programs.emplace_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return programs;
}

std::string SourcePath(const std::string& relative) { return std::string(ZAVO_SOURCE_DIR) + "/" + relative; }

std::string BinPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* other = std::getenv("ZAVO_TEST_PROGRAM_DIR");
  // An empty variable counts as unset, and programs outside the shipped list ignore it.
  if (other != nullptr && *other != '\0' && Shipped(program)) return std::string(other) + "/" + program;
  return std::string(ZAVO_BIN_DIR) + "/" + program;
}

}  // namespace zavo::testing
