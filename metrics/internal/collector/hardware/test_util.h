// Test support for the hardware, time and OS collectors: one gather of a collector through the node
// collector and a registry, as text, checked by promtool.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "metrics/internal/collector/registry.h"
#include "platform/log/logger.h"
#include "platform/prom/promtool_check.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"

namespace zavo::collector::testing {

struct Gathered {
  prom::GatherResult result;
  std::string text;
};

// Gathers the collector once under `name` (with the scrape metrics) and formats the result.
inline Gathered GatherText(const std::string& name, std::shared_ptr<Collector> c) {
  prom::Registry reg;
  std::map<std::string, std::shared_ptr<Collector>> m{{name, std::move(c)}};
  auto st = reg.Register(std::make_shared<NodeCollector>(std::move(m), std::make_shared<log::NullLogger>()));
  EXPECT_TRUE(st.has_value());
  Gathered g;
  g.result = reg.Gather();
  g.text = prom::FormatText(g.result.families);
  return g;
}

// promtool accepts the text (lint findings allowed only where `lint_ok`).
inline void ExpectPromtoolAccepts(const std::string& text, bool lint_ok = false) {
  auto check = prom::testing::PromtoolCheck(text);
  ASSERT_TRUE(check.ran) << check.output;
  if (lint_ok) {
    EXPECT_TRUE(check.exit_code == 0 || check.exit_code == 3) << check.output << "\n" << text;
  } else {
    EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << text;
  }
}

}  // namespace zavo::collector::testing
