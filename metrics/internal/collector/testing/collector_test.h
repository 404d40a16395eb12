// Test helpers for collectors: build one on a fixture tree, run its Update, gather it as the text exposition
// and check that text with promtool.
//
//   FixtureTree tree({{"proc/loadavg", "0.50 1.00 1.50 1/200 300\n"}});
//   CollectorUnderTest c(NewLoadavgCollector, tree.fs());
//   ASSERT_THAT(c.built(), IsOk());
//   auto run = c.Update();                          // run.status, run.metrics
//   EXPECT_EQ(run.Value("node_load1"), 0.5);
//   auto text = c.GatherText("loadavg");            // with the scrape samples, as the agent pushes it
//   EXPECT_TRUE(PromtoolAccepts(*text));
//
// Error paths: wrap the tree in a FaultyFileSystem (fixture.h) and hand that to the collector instead.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/testing/channel.h"
#include "metrics/internal/collector/testing/fixture.h"
#include "platform/log/logger.h"
#include "platform/prom/model.h"

namespace zavo::collector::testing {

// What one Update returned and sent.
struct UpdateRun {
  Status status;
  std::vector<prom::Metric> metrics;

  // Samples of the metric name.
  [[nodiscard]] std::vector<prom::Metric> Named(std::string_view name) const;
  // The value of the one sample with the name and exactly these label values; nullopt when absent.
  [[nodiscard]] std::optional<double> Value(std::string_view name,
                                            const std::vector<std::string>& labels = {}) const;
  // True when the Update returned exactly ErrCollectorNoData.
  [[nodiscard]] bool NoData() const { return !status && IsNoDataError(status.error()); }
  // Everything the Update returned and sent, in order, one line each: the status ("ok" or the error's
  // text), then each sample's name, help, type, label values and value. Two runs that a peer cannot
  // tell apart have the same transcript.
  [[nodiscard]] std::string Transcript() const;
};

// A collector built by its factory on a file system, with a logger that keeps every line (debug and up).
class CollectorUnderTest {
 public:
  CollectorUnderTest(const Factory& factory, std::shared_ptr<FileSystem> fs);

  // The factory's outcome.
  [[nodiscard]] const Result<std::shared_ptr<Collector>>& built() const { return built_; }
  // One Update; fails with "collector not built: <factory error>" when the factory failed.
  [[nodiscard]] UpdateRun Update();
  // One gather through a node collector holding just this collector under `name`: the text exposition
  // with the scrape samples, or the gather's error.
  [[nodiscard]] Result<std::string> GatherText(const std::string& name);

  [[nodiscard]] log::MemoryLogger& log() const { return *log_; }
  // The lines logged at the level, each as "message key=value key=value".
  [[nodiscard]] std::vector<std::string> LogLines(log::Level level) const;

 private:
  const std::shared_ptr<log::MemoryLogger> log_;
  Result<std::shared_ptr<Collector>> built_;
};

// Runs promtool on an exposition: success when it exits 0, or exits 3 (lint findings only) with every
// finding containing one of `allowed_lints`. Fails when promtool cannot run, or on anything else with what
// promtool printed.
[[nodiscard]] ::testing::AssertionResult PromtoolAccepts(
    const std::string& text, std::initializer_list<std::string_view> allowed_lints = {});

}  // namespace zavo::collector::testing
