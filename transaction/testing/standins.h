// Stand-ins for the programs the remote operations run (shutdown, morva-ota-reset, sys-diagnostic,
// aide_report), written into a temporary bin directory. Tests run them through the confined runner,
// which executes nothing outside that directory, or put the directory alone on PATH of a zavo-transaction
// process: a real shutdown would stop the machine.
#pragma once

#include <string>

#include "testing/temp_tree.h"

namespace zavo::transaction::testing {

struct StandinScripts {
  // Shell bodies (after "#!/bin/sh"); each stand-in also appends "<name> <args>" to calls.log.
  std::string shutdown = "exit 0";
  std::string reset = "exit 0";
  std::string diagnostic = "printf 'diag-out'";
  std::string integrity = "printf 'aide-out'";
};

// Writes the four stand-ins into tree/bin; returns the bin directory.
[[nodiscard]] inline std::string WriteStandins(zavo::testing::TempTree& tree, const StandinScripts& s = {}) {
  const std::string log = tree.Path("calls.log");
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string text =
        "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"" + name + " $*\" >> '" + log + "'\n" + body + "\n";
    (void)tree.WriteFile("bin/" + name, text, 0755);
  };
  script("shutdown", s.shutdown);
  script("morva-ota-reset", s.reset);
  script("sys-diagnostic", s.diagnostic);
  script("aide_report", s.integrity);
  return tree.Path("bin");
}

}  // namespace zavo::transaction::testing
