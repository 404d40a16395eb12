// Where tests and benchmarks find the source tree and the build's programs.
//
// The two directories are compiled into one object of the harness only, so that every other test object
// is the same wherever the tree is checked out and a compiler cache serves them across checkouts.
#pragma once

#include <string>
#include <vector>

namespace zavo::testing {

// A path below the source tree's root.
[[nodiscard]] std::string SourcePath(const std::string& relative);
// A program of the build (bin/<program>); a path with a slash is taken as it is. When ZAVO_TEST_PROGRAM_DIR
// names a directory, the six programs a device runs are taken from there instead (another build's bin/,
// such as a release build's), so the same tests run against the programs as they ship; the build's own
// tools (zavo-cloud-sim) stay this build's.
[[nodiscard]] std::string BinPath(const std::string& program);
// The six programs a device runs (device/programs), in that list's order.
[[nodiscard]] std::vector<std::string> ShippedPrograms();

}  // namespace zavo::testing
