// Test support for the storage collectors: one Update into a recording channel, and the exposition of a
// collector as the metrics registry writes it, checked by promtool.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/internal/collector/registry.h"
#include "metrics/internal/collector/storage/kit.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "platform/log/logger.h"
#include "platform/prom/promtool_check.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/matchers.h"

namespace zavo::collector::storage::testing {

using collector::testing::FaultyFileSystem;
using collector::testing::FixtureEntry;
using collector::testing::FixtureTree;
using collector::testing::RecordingChannel;
using Entries = std::vector<FixtureEntry>;

inline CollectorEnv EnvOf(std::shared_ptr<FileSystem> fs, std::shared_ptr<log::Logger> logger = nullptr) {
  return CollectorEnv{logger ? std::move(logger) : std::make_shared<log::MemoryLogger>(), std::move(fs)};
}

// The text exposition of one gather of the collector alone (with its scrape samples). Fails the test when
// the registry reports a gather error or promtool does not accept the text.
inline std::string CheckedExposition(const std::shared_ptr<Collector>& c, const std::string& name = "x") {
  prom::Registry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<NodeCollector>(std::map<std::string, std::shared_ptr<Collector>>{{name, c}},
                                                           std::make_shared<log::NullLogger>()))
                  .has_value());
  auto r = reg.Gather();
  EXPECT_FALSE(r.error.has_value()) << r.error->message();
  std::string text = prom::FormatText(r.families);
  auto check = prom::testing::PromtoolCheck(text);
  EXPECT_TRUE(check.ran) << check.output;
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << text;
  return text;
}

// The help text and type of the samples of one name (all samples of a name share them).
inline std::string HelpOf(const RecordingChannel& ch, const std::string& name) {
  auto m = ch.Named(name);
  return m.empty() ? std::string("<absent>") : m.front().desc->help();
}
inline std::string TypeOf(const RecordingChannel& ch, const std::string& name) {
  auto m = ch.Named(name);
  return m.empty() ? std::string("<absent>") : std::string(prom::TypeWord(m.front().type));
}
inline std::vector<std::string> LabelNamesOf(const RecordingChannel& ch, const std::string& name) {
  auto m = ch.Named(name);
  return m.empty() ? std::vector<std::string>{} : m.front().desc->variable_labels();
}

}  // namespace zavo::collector::storage::testing
