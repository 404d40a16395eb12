/*
 * Feeds exposition text to ParseText and checks the families that come back, the error texts for
 * refused input, and the way back through ToMetricFamilies and FormatText. Two tests work on
 * hand-written text alone, one on tables of broken lines and one on lowered limits. The round-trip
 * test starts at the other end: constant metrics go through a Registry gather and the writer,
 * promtool judges the text, and the parsed result is compared with the gathered families position
 * by position.
 */
#include "platform/prom/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/prom/fixed_collector.h"
#include "platform/prom/promtool_check.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/matchers.h"

namespace zavo::prom {
namespace {

using ::testing::HasSubstr;

using zavo::testing::FixedCollector;

TEST(PromParse, ReadsEveryFamilyKind) {
  // Besides the four declared kinds, the text holds spellings the writer does not produce: a comma
  // after the last label, leading blanks, a tab before the value, and buckets with "+Inf" first.
  // C++ escaping doubles the backslashes, so the four in the HELP line are two in the input and
  // one in the parsed help.
  const char* text =
      "# A plain comment\n"
      "\n"
      "# HELP req_total Requests, with a \\\\ and a\\nline feed.\n"
      "# TYPE req_total counter\n"
      "req_total{code=\"200\",path=\"/a \\\"b\\\"\\n\"} 1027 1395066363000\n"
      "req_total{code=\"400\",} 3\n"
      "  temp{zone=\"a\"}\t-Inf\n"
      "# TYPE rpc summary\n"
      "rpc{quantile=\"0.5\",svc=\"x\"} 4\n"
      "rpc{svc=\"x\",quantile=\"0.99\"} 9\n"
      "rpc_sum{svc=\"x\"} 100\n"
      "rpc_count{svc=\"x\"} 20\n"
      "# TYPE lat histogram\n"
      "lat_bucket{le=\"+Inf\"} 7\n"
      "lat_bucket{le=\"0.5\"} 2\n"
      "lat_sum 3.5\n"
      "lat_count 7\n"
      "rpc_count_other NaN\n";
  auto r = ParseText(text);
  ASSERT_THAT(r, IsOk());
  // Stops the test here on a wrong count, as the indexing below would otherwise read past the end.
  // The five are req_total, temp, rpc, lat and rpc_count_other, in order of first appearance.
  ASSERT_EQ(r->size(), 5u);
  const ParsedFamily& req = (*r)[0];
  EXPECT_EQ(req.name, "req_total");
  EXPECT_EQ(req.help, "Requests, with a \\ and a\nline feed.");
  EXPECT_EQ(req.type, ValueType::kCounter);
  ASSERT_EQ(req.metrics.size(), 2u);
  EXPECT_EQ(req.metrics[0].labels, (Labels{{"code", "200"}, {"path", "/a \"b\"\n"}}));
  EXPECT_EQ(req.metrics[0].value, 1027);
  EXPECT_EQ(req.metrics[0].timestamp_ms, 1395066363000);
  EXPECT_FALSE(req.metrics[1].timestamp_ms.has_value());

  const ParsedFamily& temp = (*r)[1];
  EXPECT_EQ(temp.type, ValueType::kUntyped);
  EXPECT_FALSE(temp.help.has_value());
  EXPECT_TRUE(std::isinf(temp.metrics[0].value) && temp.metrics[0].value < 0);

  const ParsedFamily& rpc = (*r)[2];
  EXPECT_EQ(rpc.type, ValueType::kSummary);
  // Four lines fold into one metric: quantile is taken out of the labels wherever it stands,
  // before svc or after it, and svc="x" is what remains on all of them.
  ASSERT_EQ(rpc.metrics.size(), 1u);
  EXPECT_EQ(rpc.metrics[0].labels, (Labels{{"svc", "x"}}));
  // Reads as count, sum, points: rpc_count gives 20, rpc_sum gives 100.
  EXPECT_EQ(rpc.metrics[0].distribution, (Distribution{20, 100, {{0.5, 4}, {0.99, 9}}}));

  const ParsedFamily& lat = (*r)[3];
  EXPECT_EQ(lat.type, ValueType::kHistogram);
  ASSERT_EQ(lat.metrics.size(), 1u);
  // The +Inf bucket comes first in the text but last here, because points are sorted by bound and
  // not kept in file order.
  EXPECT_EQ(lat.metrics[0].distribution,
            (Distribution{7, 3.5, {{0.5, 2}, {std::numeric_limits<double>::infinity(), 7}}}));
  // The name begins with "rpc_count", yet the summary rpc must not take the sample: only the exact
  // suffixes belong to it.
  EXPECT_EQ((*r)[4].name, "rpc_count_other");
}

TEST(PromParse, RejectsMalformedInputNamingTheLine) {
  struct Case {
    const char* text;
    // A substring of the expected message, so the wording around it may change without touching
    // the table.
    const char* error_part;
  };
  const Case cases[] = {
      {"m 1\n0bad 2\n", "line 2: invalid metric name"},
      {"m{a=\"1\",a=\"2\"} 1\n", "duplicate label name \"a\""},
      {"m{a=\"1\" 1\n", "expected ',' or '}'"},
      {"m{a=\"1} 1\n", "unterminated value"},
      {"m{a=1} 1\n", "expected '\"'"},
      {"m{a=\"\\t\"} 1\n", "invalid escape sequence"},
      {"m{0a=\"x\"} 1\n", "invalid label name"},
      {"m abc\n", "expected float as value"},
      // What Go's ParseFloat refuses: a second sign, a signed NaN.
      {"m +-5\n", "expected float as value, got \"+-5\""},
      {"m +nan\n", "expected float as value, got \"+nan\""},
      {"m -nan\n", "expected float as value, got \"-nan\""},
      {"# TYPE h histogram\nh_bucket{le=\"+-1\"} 1\n", "label \"le\" of \"h_bucket\" is not a number"},
      {"# TYPE s summary\ns{quantile=\"-nan\"} 1\n", "label \"quantile\" of \"s\" is not a number"},
      {"m 1 +-5\n", "expected integer as timestamp"},
      {"m\n", "expected a value"},
      {"m 1 12.5\n", "expected integer as timestamp"},
      {"m 1 2 3\n", "unexpected text after the timestamp"},
      {"# HELP m a\n# HELP m b\n", "second HELP line"},
      {"# HELP m a\\x\n", "invalid escape sequence"},
      {"# TYPE m gauge\n# TYPE m counter\n", "second TYPE line"},
      {"m 1\n# TYPE m gauge\n", "TYPE line for metric name \"m\" after its samples"},
      {"# TYPE m meter\n", "unknown metric type"},
      {"# TYPE s summary\ns 1\n", "lacks the label \"quantile\""},
      {"# TYPE s summary\ns{quantile=\"x\"} 1\n", "is not a number"},
      {"# TYPE s summary\ns_sum{quantile=\"1\"} 1\n", "is not allowed"},
      {"# TYPE h histogram\nh_bucket 1\n", "lacks the label \"le\""},
      {"# TYPE h histogram\nh 1\n", "without _bucket"},
      {"m{a=\"1\"} 1\nm{a=\"1\"} 2\n", "duplicate sample"},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"1.0\"} 1\n", "duplicate sample"},
      {"# TYPE m\n", "unknown metric type"},
      {"# HELP\n", "invalid metric name in comment"},
      {"# TYPE s summary\n# TYPE s_sum gauge\n", "clashes with the summary \"s\""},
      {"s_count 1\n# TYPE s summary\n", "clashes with the summary \"s\""},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ParseText(c.text), HasErrorContaining(c.error_part)) << c.text;
  }
}

// Each input trips one limit only. The 65 line feeds are all empty lines, so just the total is too
// large; the second text is 32 bytes in total, below 64, but its second line has 23 bytes against
// 16.
TEST(PromParse, BoundsInputAndLineLength) {
  ParseLimits limits;
  limits.max_bytes = 64;
  limits.max_line_bytes = 16;
  EXPECT_THAT(ParseText(std::string(65, '\n'), limits), HasErrorContaining("exceeds the limit of 64 bytes"));
  EXPECT_THAT(ParseText("short 1\nmetric_with_long_name 1\n", limits),
              HasErrorContaining("line 2: line of 23 bytes exceeds the limit of 16"));
  EXPECT_THAT(ParseText("short 1\nshort2 2", limits), IsOk());  // last line without a line feed
}

// A carriage return before a line feed ends the line. None stays at the end of a help text, where the
// writer could not write it so that it reads back; one inside stays.
TEST(PromParse, CarriageReturnsEndingALineStayOutOfTheText) {
  const std::string text =
      "# HELP a Plain.\r\n"
      "# HELP b Twice.\r\r\r\n"
      "# HELP c In\rside.\r\n"
      "a 1\r\n"
      "b 2\r\n"
      "c 3\r\n";
  auto r = ParseText(text);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].help, "Plain.");
  EXPECT_EQ((*r)[1].help, "Twice.");
  EXPECT_EQ((*r)[2].help, "In\rside.");
  EXPECT_EQ((*r)[0].metrics.at(0).value, 1);

  // Every family has a sample, so the writer writes all three help texts.
  const std::string written = FormatText(ToMetricFamilies(*r));
  // The second writing is compared with the first and not with the input, whose carriage returns
  // before line feeds are gone after reading.
  auto again = ParseText(written);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(FormatText(ToMetricFamilies(*again)), written);
}

// Everything the writer produces reads back as the same families.
TEST(PromParse, WriterOutputRoundTrips) {
  const double inf = std::numeric_limits<double>::infinity();
  auto g = NewDesc("g", "Gauge \\ with\nbreaks \"and quotes\".", {"a", "b"});
  auto c = NewDesc("c_total", "", {});
  auto s = NewDesc("s", "Summary.", {"op"});
  auto h = NewDesc("h_seconds", "Histogram.", {"op"});
  // Values chosen to lose something in a careless conversion: 0.1 + 0.2 needs 17 significant
  // digits, and 18446744073709551615.0 is stored as 2^64. The labels need every escape, one is
  // empty and one is not ASCII. The first summary lists 0.99 before 0.5, while the parser returns
  // points sorted.
  std::vector<Metric> metrics = {
      MustNewConstMetric(g, ValueType::kGauge, 0.1 + 0.2, {"x\\y", "q\"\n"}),
      MustNewConstMetric(g, ValueType::kGauge, -inf, {"", "\xc3\xa9"}),
      MustNewConstMetric(g, ValueType::kGauge, 1e-300, {"tiny", "z"}),
      MustNewConstMetric(c, ValueType::kCounter, 18446744073709551615.0, {}),
      MustNewConstDistribution(s, ValueType::kSummary, {3, 6.5, {{0.99, 3}, {0.5, 1.5}}}, {"read"}),
      MustNewConstDistribution(s, ValueType::kSummary, {0, 0, {}}, {"none"}),
      MustNewConstDistribution(h, ValueType::kHistogram, {10, 2.25, {{0.1, 1}, {1, 8}}}, {"read"}),
      MustNewConstDistribution(h, ValueType::kHistogram, {4, 1, {{0.5, 2}, {inf, 4}}}, {"write"}),
  };
  Registry reg;
  ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(metrics)), IsOk());
  auto gathered = reg.Gather();
  ASSERT_FALSE(gathered.error.has_value()) << gathered.error->message();
  const std::string text = FormatText(gathered.families);

  auto check = testing::PromtoolCheck(text);
  ASSERT_TRUE(check.ran) << check.output;
  // promtool exits with 3 when the text parses but its linter has remarks, which the short names
  // and the empty help of c_total invite; syntax errors still fail here.
  EXPECT_THAT(check.exit_code, ::testing::AnyOf(0, 3)) << check.output << "\n" << text;

  auto parsed = ParseText(text);
  ASSERT_THAT(parsed, IsOk());
  ASSERT_EQ(parsed->size(), gathered.families.size());
  // Pairing by index works because the parser keeps families and metrics in the order of the text,
  // which is the order of the gathered result.
  for (size_t i = 0; i < parsed->size(); ++i) {
    const MetricFamily& want = gathered.families[i];
    const ParsedFamily& got = (*parsed)[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.help.value_or("<none>"), want.help);
    EXPECT_EQ(got.type, want.type) << want.name;
    ASSERT_EQ(got.metrics.size(), want.samples.size()) << want.name;
    for (size_t j = 0; j < got.metrics.size(); ++j) {
      const Sample& ws = want.samples[j];
      const ParsedMetric& gs = got.metrics[j];
      EXPECT_EQ(gs.labels, ws.labels()) << want.name;
      if (want.type == ValueType::kSummary || want.type == ValueType::kHistogram) {
        Distribution wd = *ws.distribution;
        // For op="read" the expected points become {0.1, 1}, {1, 8}, {+Inf, 10}, the last taken
        // from the count. The op="write" histogram already ends with +Inf and stays as it is.
        if (want.type == ValueType::kHistogram &&
            (wd.points.empty() || !std::isinf(wd.points.back().first))) {
          wd.points.emplace_back(inf, wd.count);  // the writer always ends with the +Inf bucket
        }
        EXPECT_EQ(gs.distribution, wd) << want.name;
      } else {
        // Exact comparison is intended, since the written text must give back the same double. A
        // NaN sample added to the list above would fail here, as NaN is unequal to itself.
        EXPECT_EQ(gs.value, ws.value) << want.name;
      }
    }
  }
  // Writing what was read gives the same text again, also once the parsed families are gone.
  const auto again = ToMetricFamilies(*parsed);
  // Destroys the parsed strings before the text is written, so a result of ToMetricFamilies that
  // merely pointed into them would be caught.
  parsed = std::vector<ParsedFamily>{};
  EXPECT_EQ(FormatText(again), text);
}

}  // namespace
}  // namespace zavo::prom
