// Test helper: runs `promtool check metrics` on an exposition text.
#pragma once

#include <string>

#include "platform/process/runner.h"

namespace zavo::prom::testing {

struct PromtoolResult {
  bool ran = false;    // promtool could be started
  int exit_code = 0;   // 0 clean, 1 the text does not parse, 3 it parses but has lint findings
  std::string output;  // what promtool printed
};

inline PromtoolResult PromtoolCheck(const std::string& text) {
  process::RealRunner runner;
  process::Command cmd;
  cmd.argv = {"/usr/bin/promtool", "check", "metrics"};
  cmd.stdin_text = text;
  cmd.timeout = std::chrono::seconds(60);
  PromtoolResult r;
  auto out = runner.Run(cmd);
  if (!out) {
    r.output = out.error().message();
    return r;
  }
  r.ran = true;
  r.exit_code = out->exit_code;
  r.output = out->out + out->err;
  return r;
}

}  // namespace zavo::prom::testing
