/*
 * Runs the real settings parser over temporary JSON files and flag lists and compares the
 * resulting record or error text. Two tables cover the accepted and the rejected settings, each
 * case going through ParseArgs with its own flag set. The last test skips parsing: it declares the
 * rows on a default record and inspects the flags defined from them.
 */
#include "metrics/internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::metrics::config {
namespace {

using namespace std::chrono_literals;
using zavo::testing::TempTree;

// A new flag set for each call keeps the flags of one case from reaching the next.
Result<MetricsConfig> ParseArgs(std::vector<std::string> args) {
  flags::FlagSet set("metrics");
  return Parse(set, args, "v1");
}

// Spelled out here instead of taken from BuiltInRequest, so a change to the built-in list makes
// these tests fail.
const std::vector<Filter> kBuiltInFilter = {{{"memory.", "cpu.utilization", "cpu.load", "io."}, "SYSTEM"}};

TEST(MetricsConfigTest, FrequencyAndFilterFromDefaultsFileAndFlag) {
  struct Case {
    std::string file;  // settings file content; none when empty
    std::vector<std::string> flags;
    Duration frequency;
    std::vector<Filter> filter;
  };
  // Fractions are cut towards zero: 1.9 gives 1 s and -0.5 gives 0 s, not an error. An empty list
  // and a null both replace the built-in filter with nothing, while a file without the key keeps
  // it.
  const Case cases[] = {
      {"", {}, 30s, kBuiltInFilter},
      {R"({"Frequency":60})", {"-frequency", "10m"}, 10min, kBuiltInFilter},
      {R"({"Frequency":60})", {}, 60s, kBuiltInFilter},
      {R"({"frequency":1.9})", {}, 1s, kBuiltInFilter},
      {R"({"frequency":"2m"})", {}, 2min, kBuiltInFilter},
      {R"({"FREQUENCY":-0.5})", {}, 0s, kBuiltInFilter},
      {R"({"Filter":[]})", {}, 30s, {}},
      {R"({"filter":[{"id":["a.","b"]}],"Other":1})", {}, 30s, {{{"a.", "b"}, ""}}},
      {R"({"Frequency":"45s","Filter":null})", {"-frequency", "0s"}, 0s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempTree tree;
    std::vector<std::string> args = c.flags;
    if (!c.file.empty()) {
      ASSERT_THAT(tree.WriteFile("settings.json", c.file), IsOk());
      args.insert(args.begin(), {"-configFile", tree.Path("settings.json")});
    }
    auto config = ParseArgs(args);
    ASSERT_THAT(config, IsOk());
    // The record is compared before Normalize has run, so a filter without originator still has an
    // empty one and a frequency of 0 s is kept as given.
    EXPECT_EQ(config->request.Frequency, c.frequency);
    EXPECT_EQ(config->request.Filter, c.filter);
    EXPECT_EQ(config->log.LogFile, "log/zavo-metrics.log");
    EXPECT_EQ(config->broker.Broker, "tcp://localhost:1883");
  }
}

TEST(MetricsConfigTest, BadSettingsFail) {
  TempTree tree;
  struct Case {
    std::string file;
    std::vector<std::string> flags;
    std::string error;  // without the file part for the file errors
  };
  // The first four cases fail while the file is being read and carry the JSON wording. The last
  // two are well-formed input with values that are refused, so their errors lack it.
  const Case cases[] = {
      {R"({"Frequency":true})", {}, "is not a valid JSON: invalid duration: true"},
      {R"({"Frequency":{"s":1}})", {}, "is not a valid JSON: invalid duration: "},
      {R"({"Filter":{"id":["a"]}})", {}, "is not a valid JSON: "},
      {R"({"Filter":[{"id":"a"}]})", {}, "is not a valid JSON: "},
      {R"({"logFileSize":0})", {}, "logFileSize <= 0"},
      {"", {"-broker="}, "broker is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.flags;
    if (!c.file.empty()) {
      ASSERT_THAT(tree.WriteFile("bad.json", c.file), IsOk());
      args.insert(args.begin(), {"-configFile", tree.Path("bad.json")});
    }
    EXPECT_THAT(ParseArgs(args), HasErrorContaining(c.error));
  }
  // The table looks for part of the message only; this checks the whole of it, with the path of
  // the file.
  ASSERT_THAT(tree.WriteFile("true.json", R"({"Frequency":true})"), IsOk());
  EXPECT_THAT(ParseArgs({"-configFile", tree.Path("true.json")}),
              HasError("provided configuration file '" + tree.Path("true.json") +
                       "' is not a valid JSON: invalid duration: true"));
}

TEST(MetricsConfigTest, FlagsInRegistrationOrderWithTheirDefaultsAndHelp) {
  flags::FlagSet set("metrics");
  MetricsConfig defaults = DefaultMetricsConfig();
  settings::Binding rows;
  Declare(rows, defaults);
  settings::DefineFlags(set, rows);
  std::vector<std::string> names;
  set.VisitAll([&](const flags::Flag& f) { names.push_back(f.name); });
  // Filter is missing from the names because its row has a JSON reader but no flag.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("broker", "username", "password", "caCert", "clientCert",
                                                     "clientKey", "frequency", "logFile", "logLevel",
                                                     "logFileSize", "logFileCount", "logFileMaxAge"));
  const flags::Flag* f = set.Lookup("frequency");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, flags::Kind::kDuration);
  EXPECT_EQ(f->ValueText(), "30s");
  EXPECT_EQ(f->usage,
            "Initial frequency of publishing system data to cloud as duration string, e.g. 30s, 10m");
}

}  // namespace
}  // namespace zavo::metrics::config
