// Test support for the hardware, time and OS collectors: one gather of an already built collector through
// the kit's node collector and registry, and the kit's promtool check.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "metrics/internal/collector/testing/collector_test.h"

namespace zavo::collector::testing {

struct Gathered {
  bool ok = false;
  std::string text;   // the exposition, with the scrape samples
  std::string error;  // the gather's error
};

inline Gathered GatherText(const std::string& name, std::shared_ptr<Collector> c) {
  CollectorUnderTest t([c](const CollectorEnv&) -> Result<std::shared_ptr<Collector>> { return c; }, nullptr);
  auto text = t.GatherText(name);
  if (!text) return {false, "", text.error().message()};
  return {true, *text, ""};
}

// promtool accepts the text; with `lint_ok` its lint findings are allowed too (names the collectors must
// keep, such as a counter without "_total").
inline void ExpectPromtoolAccepts(const std::string& text, bool lint_ok = false) {
  if (lint_ok) {
    EXPECT_TRUE(PromtoolAccepts(text, {""}));
  } else {
    EXPECT_TRUE(PromtoolAccepts(text));
  }
}

}  // namespace zavo::collector::testing
