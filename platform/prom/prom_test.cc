#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "platform/prom/build_info.h"
#include "platform/prom/fixed_collector.h"
#include "platform/prom/gauge_vec.h"
#include "platform/prom/model.h"
#include "platform/prom/promtool_check.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"
#include "testing/matchers.h"

namespace zavo::prom {
namespace {

using ::testing::HasSubstr;

using zavo::testing::FixedCollector;

Metric M(const DescPtr& d, ValueType t, double v, std::vector<std::string> labels = {}) {
  return MustNewConstMetric(d, t, v, std::move(labels));
}

// Sends what `now` holds at each collect; by_value: what has no distribution by SendConst, by_list: with
// its label values written out when there are at most two.
class Scripted final : public Collector {
 public:
  void Describe(DescChannel&) override {}
  void Collect(MetricChannel& ch) override {
    for (const auto& m : now) {
      const LabelValues& v = m.label_values;
      if (by_list && m.distribution == nullptr && v.size() <= 2) {
        if (v.empty()) {
          ch.SendConst(m.desc, m.type, m.value);
        } else if (v.size() == 1) {
          ch.SendConst(m.desc, m.type, m.value, {v[0]});
        } else {
          ch.SendConst(m.desc, m.type, m.value, {v[0], v[1]});
        }
      } else if ((by_value || by_list) && m.distribution == nullptr) {
        ch.SendConst(m.desc, m.type, m.value, v);
      } else {
        ch.Send(Metric(m));
      }
    }
  }
  std::vector<Metric> now;
  bool by_value = false;
  bool by_list = false;
};

TEST(PromText, ValuesUseShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {12.34, "12.34"},
      {100000, "100000"},
      {1048576, "1.048576e+06"},
      {2.4e9, "2.4e+09"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  auto d = NewDesc("v", "h", {});
  for (const auto& c : cases) {
    MetricFamily f{"v", "h", ValueType::kGauge, {Sample{{}, c.value}}};
    EXPECT_EQ(FormatText({f}), std::string("# HELP v h\n# TYPE v gauge\nv ") + c.text + "\n") << c.text;
  }
}

TEST(PromText, EscapesHelpAndLabelValues) {
  MetricFamily f{"x_total",
                 "a \\ b\nc \"q\"",
                 ValueType::kCounter,
                 {Sample{{{"a", "back\\slash"}, {"b", "quo\"te"}, {"c", "line\nfeed"}}, 1}}};
  EXPECT_EQ(FormatText({f}),
            "# HELP x_total a \\\\ b\\nc \"q\"\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"back\\\\slash\",b=\"quo\\\"te\",c=\"line\\nfeed\"} 1\n");
}

TEST(PromModel, LabelCountMismatchIsAnErrorNotACrash) {
  auto d = NewDesc("m", "h", {"a", "b"});
  EXPECT_THAT(NewConstMetric(d, ValueType::kGauge, 1, {"x"}),
              HasError("inconsistent label cardinality: expected 2 label values but got 1 in metric \"m\""));
  EXPECT_THROW((void)MustNewConstMetric(d, ValueType::kGauge, 1, {}), CardinalityError);
}

TEST(PromModel, InvalidUtf8LabelValuesAreRepaired) {
  auto d = NewDesc("m", "h", {"dev"});
  auto m = NewConstMetric(d, ValueType::kGauge, 1,
                          {std::string("a\xff\xfe"
                                       "b")});
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->label_values[0],
            "a\xEF\xBF\xBD"
            "b");
}

// Label values live in one block, inside the object or on the heap by their size; every way of making,
// copying, moving and repairing them must give back the same values.
TEST(PromModel, LabelValuesKeepEveryValueWhereverTheyAreStored) {
  const std::string long_value(200, 'x');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", "", ""},
      {"0", "user"},
      {"eth0", long_value},
      {long_value, "", long_value},
      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"},
  };
  for (const auto& want : cases) {
    const std::string what = ::testing::PrintToString(want);
    LabelValues made(want);
    ASSERT_EQ(made.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(made[i], want[i]) << what;
    EXPECT_TRUE(made == want) << what;

    LabelValues copy(made);
    LabelValues moved(std::move(made));
    EXPECT_TRUE(moved == want) << what;
    EXPECT_TRUE(copy == moved) << what;
    LabelValues assigned{"something", "else"};
    assigned = copy;
    EXPECT_TRUE(assigned == want) << what;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned == want) << what;
    copy = LabelValues{};
    EXPECT_TRUE(copy.empty()) << what;
    EXPECT_TRUE(assigned == want) << what;  // the copy's storage was its own
  }
}

TEST(PromModel, LabelValuesAreRepairedOneByOne) {
  struct Case {
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {{"plain", "ascii"}, {"plain", "ascii"}},
      {{"gr\xC3\xBC\xC3\x9F"}, {"gr\xC3\xBC\xC3\x9F"}},
      {{std::string(60, 'x') + "\xff"}, {std::string(60, 'x') + "\xEF\xBF\xBD"}},
      // Each half of a character alone is no character, though the two side by side would be one.
      {{"a\xC3",
        "\xA9"
        "b"},
       {"a\xEF\xBF\xBD",
        "\xEF\xBF\xBD"
        "b"}},
  };
  for (const auto& c : cases) {
    LabelValues v(c.in);
    v.RepairUtf8();
    EXPECT_TRUE(v == c.out) << ::testing::PrintToString(c.in);
  }
}

// Values remember that they were repaired, so that a gather does not repair them again; values put in
// their place afterwards must not inherit that, whether the sample reaches the gather or not.
TEST(PromModel, ValuesPutInPlaceOfRepairedOnesAreRepairedAgain) {
  LabelValues v{"ok"};
  v.RepairUtf8();
  v = LabelValues{std::string("x\xff")};
  v.RepairUtf8();
  EXPECT_TRUE(v == std::vector<std::string>{"x\xEF\xBF\xBD"});

  auto d = NewDesc("m", "h", {"k"});
  Metric replaced = M(d, ValueType::kGauge, 1, {"ok"});
  replaced.label_values = LabelValues{std::string("y\xfe")};
  Metric moved = M(d, ValueType::kGauge, 2, {"fine"});
  LabelValues bad{std::string("z\xc3")};
  moved.label_values = std::move(bad);
  Registry reg;
  ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(std::vector<Metric>{replaced, moved})), IsOk());
  auto r = reg.Gather();
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_EQ(FormatText(r.families),
            "# HELP m h\n# TYPE m gauge\n"
            "m{k=\"y\xEF\xBF\xBD\"} 1\n"
            "m{k=\"z\xEF\xBF\xBD\"} 2\n");
}

TEST(PromModel, InvalidDescriptorsCarryAnError) {
  EXPECT_FALSE(NewDesc("ok_name:x", "h", {"a"})->error().has_value());
  EXPECT_TRUE(NewDesc("0bad", "h", {})->error().has_value());
  EXPECT_TRUE(NewDesc("m", "h", {"__reserved"})->error().has_value());
  EXPECT_TRUE(NewDesc("m", "h", {"a", "a"})->error().has_value());
  EXPECT_TRUE(NewDesc("m", "h", {"a"}, {{"a", "x"}})->error().has_value());
}

TEST(PromRegistry, MergesSortsAndAddsConstantLabels) {
  auto b = NewDesc("b_metric", "B.", {"x"});
  auto a = NewDesc("a_metric", "A.", {});
  Registry reg;
  ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(std::vector<Metric>{
                               M(b, ValueType::kGauge, 2, {"z"}), M(a, ValueType::kCounter, 1)}),
                           {{"host", "h1"}}),
              IsOk());
  ASSERT_THAT(
      reg.Register(std::make_shared<FixedCollector>(std::vector<Metric>{M(b, ValueType::kGauge, 3, {"y"})})),
      IsOk());
  auto r = reg.Gather();
  EXPECT_FALSE(r.error.has_value());
  ASSERT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.families[0].name, "a_metric");
  EXPECT_EQ(FormatText(r.families),
            "# HELP a_metric A.\n# TYPE a_metric counter\na_metric{host=\"h1\"} 1\n"
            "# HELP b_metric B.\n# TYPE b_metric gauge\n"
            "b_metric{host=\"h1\",x=\"z\"} 2\n"  // label sets may differ within a family
            "b_metric{x=\"y\"} 3\n");
}

// A gathered family views its name and help in its descriptor: the result must keep them readable after
// the registry, the collector and every other holder of the descriptor are gone.
TEST(PromRegistry, GatheredFamiliesOutliveTheirRegistryAndDescriptors) {
  GatherResult r;
  {
    auto d = NewDesc(std::string("made_") + "at_run_time", std::string("Help ") + "made at run time.", {"k"});
    Registry reg;
    ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(
                    std::vector<Metric>{M(d, ValueType::kGauge, 1, {std::string(40, 'v')})})),
                IsOk());
    r = reg.Gather();
  }
  const std::vector<MetricFamily> copied = r.families;
  r = GatherResult{};
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(FormatText(copied),
            "# HELP made_at_run_time Help made at run time.\n"
            "# TYPE made_at_run_time gauge\n"
            "made_at_run_time{k=\"" +
                std::string(40, 'v') + "\"} 1\n");
}

TEST(PromRegistry, InconsistentAndDuplicateSamplesAreGatherErrors) {
  auto d = NewDesc("m", "Help one.", {"k"});
  auto otherHelp = NewDesc("m", "Help two.", {"k"});
  struct Case {
    const char* what;
    std::vector<Metric> metrics;
    const char* error_part;
    size_t kept;
  };
  const Case cases[] = {
      {"help", {M(d, ValueType::kGauge, 1, {"a"}), M(otherHelp, ValueType::kGauge, 2, {"b"})}, "has help", 1},
      {"type",
       {M(d, ValueType::kGauge, 1, {"a"}), M(d, ValueType::kCounter, 2, {"b"})},
       "is of type counter",
       1},
      {"duplicate",
       {M(d, ValueType::kGauge, 1, {"a"}), M(d, ValueType::kGauge, 2, {"a"})},
       "collected before",
       1},
  };
  for (const auto& c : cases) {
    Registry reg;
    ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(c.metrics)), IsOk());
    auto r = reg.Gather();
    ASSERT_TRUE(r.error.has_value()) << c.what;
    EXPECT_THAT(r.error->message(), HasSubstr(c.error_part)) << c.what;
    ASSERT_EQ(r.families.size(), 1u) << c.what;
    EXPECT_EQ(r.families[0].samples.size(), c.kept) << c.what;
    EXPECT_EQ(r.families[0].samples[0].value, 1) << c.what;
  }
}

// One gather where every rule meets another: families fed by several descriptors and collectors, label sets
// that differ within a family, constant labels of descriptor and registration, and each kind of refused
// sample. The errors come in the order the samples were collected.
TEST(PromRegistry, GatherKeepsTextAndErrorOrderAcrossDescriptorsAndCollectors) {
  auto ab = NewDesc("m", "M.", {"b", "a"}, {{"c", "1"}});
  auto abAgain = NewDesc("m", "M.", {"b", "a"}, {{"c", "1"}});  // the same description made twice
  auto z = NewDesc("m", "M.", {"z"});
  auto otherHelp = NewDesc("m", "Other.", {"z"});
  auto plain = NewDesc("a_first", "First.", {"dev"});
  auto bad = NewDesc("bad name", "h", {});
  auto host = NewDesc("n", "N.", {"host"});
  Metric wrongCount{z, ValueType::kGauge, 9, {"p", "q"}, nullptr};
  Metric badUtf8{plain, ValueType::kGauge, 4, {std::string("x\xff")}, nullptr};
  Registry reg;
  ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(std::vector<Metric>{
                  M(ab, ValueType::kGauge, 1, {"y", "x"}),
                  M(z, ValueType::kGauge, 2, {"w"}),
                  M(plain, ValueType::kGauge, 3, {"eth1"}),
                  M(ab, ValueType::kGauge, 5, {"a", "x"}),
                  M(abAgain, ValueType::kGauge, 6, {"y", "x"}),
                  M(otherHelp, ValueType::kGauge, 7, {"v"}),
                  M(z, ValueType::kCounter, 8, {"u"}),
                  wrongCount,
                  M(bad, ValueType::kGauge, 10),
                  M(plain, ValueType::kGauge, 11, {"eth0"}),
                  badUtf8,
                  M(plain, ValueType::kGauge, 12, {"eth0"}),
              })),
              IsOk());
  ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(std::vector<Metric>{
                               M(z, ValueType::kGauge, 13, {"w"}),
                               M(host, ValueType::kGauge, 14, {"h0"}),
                               M(plain, ValueType::kGauge, 15, {"eth0"}),
                           }),
                           {{"host", "h1"}}),
              IsOk());
  auto r = reg.Gather();
  EXPECT_EQ(FormatText(r.families),
            "# HELP a_first First.\n# TYPE a_first gauge\n"
            "a_first{dev=\"eth0\"} 11\n"
            "a_first{dev=\"eth0\",host=\"h1\"} 15\n"
            "a_first{dev=\"eth1\"} 3\n"
            "a_first{dev=\"x\xEF\xBF\xBD\"} 4\n"
            "# HELP m M.\n# TYPE m gauge\n"
            "m{a=\"x\",b=\"a\",c=\"1\"} 5\n"
            "m{a=\"x\",b=\"y\",c=\"1\"} 1\n"
            "m{host=\"h1\",z=\"w\"} 13\n"
            "m{z=\"w\"} 2\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(
      r.error->message(),
      "7 error(s) occurred:\n"
      "* collected metric m {a=\"x\",b=\"y\",c=\"1\"} was collected before with the same name and label "
      "values\n"
      "* collected metric m {z=\"v\"} has help \"Other.\" but should have \"M.\"\n"
      "* collected metric m {z=\"u\"} is of type counter but should be gauge\n"
      "* inconsistent label cardinality: expected 1 label values but got 2 in metric \"m\"\n"
      "* \"bad name\" is not a valid metric name\n"
      "* collected metric a_first {dev=\"eth0\"} was collected before with the same name and label values\n"
      "* attempted wrapping with already existing label name \"host\" in metric \"n\"");
}

// Samples of one descriptor sent out of order, several with the same first label: they sort by every
// label, and a repeat is dropped wherever it comes.
TEST(PromRegistry, SamplesOfOneDescriptorSortByEveryLabel) {
  auto d = NewDesc("node_cpu_seconds_total", "Seconds.", {"mode", "cpu"});
  Registry reg;
  ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(std::vector<Metric>{
                               M(d, ValueType::kCounter, 1, {"user", "1"}),
                               M(d, ValueType::kCounter, 2, {"system", "0"}),
                               M(d, ValueType::kCounter, 3, {"idle", "0"}),
                               M(d, ValueType::kCounter, 4, {"user", "10"}),
                               M(d, ValueType::kCounter, 5, {"user", "1"}),
                               M(d, ValueType::kCounter, 6, {"idle", "2"}),
                           }),
                           {{"host", "h"}}),
              IsOk());
  auto r = reg.Gather();
  EXPECT_EQ(FormatText(r.families),
            "# HELP node_cpu_seconds_total Seconds.\n# TYPE node_cpu_seconds_total counter\n"
            "node_cpu_seconds_total{cpu=\"0\",host=\"h\",mode=\"idle\"} 3\n"
            "node_cpu_seconds_total{cpu=\"0\",host=\"h\",mode=\"system\"} 2\n"
            "node_cpu_seconds_total{cpu=\"1\",host=\"h\",mode=\"user\"} 1\n"
            "node_cpu_seconds_total{cpu=\"10\",host=\"h\",mode=\"user\"} 4\n"
            "node_cpu_seconds_total{cpu=\"2\",host=\"h\",mode=\"idle\"} 6\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(
      r.error->message(),
      "1 error(s) occurred:\n* collected metric node_cpu_seconds_total {cpu=\"1\",host=\"h\",mode=\"user\"} "
      "was collected before with the same name and label values");
}

// What one gather learns of the descriptors it meets is kept for the next; a registry gathered again and
// again, while its collectors change what they send, gives each time what a fresh registry gives for the
// same samples: families that come and go, descriptors made anew every gather, a family whose help or
// type changes between gathers, refused samples.
TEST(PromRegistry, GatherAgainGivesWhatAFreshRegistryGives) {
  auto kept = NewDesc("m", "M.", {"b", "a"}, {{"c", "1"}});
  auto z = NewDesc("m", "M.", {"z"});
  auto other = NewDesc("m", "Other.", {"z"});
  auto dev = NewDesc("node_dev", "Dev.", {"device"});
  auto bad = NewDesc("bad name", "h", {});
  auto host = NewDesc("n", "N.", {"host"});
  auto fresh = [](const char* name, const char* help) { return NewDesc(name, help, {"k"}); };
  const std::vector<std::vector<Metric>> rounds = {
      {M(kept, ValueType::kGauge, 1, {"y", "x"}), M(z, ValueType::kGauge, 2, {"w"}),
       M(dev, ValueType::kGauge, 3, {"eth1"}), M(dev, ValueType::kGauge, 4, {"eth0"}),
       M(fresh("f", "F."), ValueType::kCounter, 5, {"a"}), M(host, ValueType::kGauge, 6, {"h"})},
      // the same again, with the descriptors of f made anew
      {M(kept, ValueType::kGauge, 1, {"y", "x"}), M(z, ValueType::kGauge, 2, {"w"}),
       M(dev, ValueType::kGauge, 3, {"eth1"}), M(dev, ValueType::kGauge, 4, {"eth0"}),
       M(fresh("f", "F."), ValueType::kCounter, 5, {"a"}),
       M(fresh("f", "F."), ValueType::kCounter, 6, {"b"})},
      // m now starts with the other help, then with another type; dev is gone; a bad descriptor
      {M(other, ValueType::kGauge, 7, {"v"}), M(kept, ValueType::kGauge, 8, {"y", "x"}),
       M(z, ValueType::kCounter, 9, {"u"}), M(bad, ValueType::kGauge, 10),
       M(fresh("f", "Changed."), ValueType::kGauge, 11, {"a"})},
      {M(z, ValueType::kCounter, 12, {"u"}), M(kept, ValueType::kGauge, 13, {"a", "x"}),
       M(kept, ValueType::kGauge, 14, {"a", "x"}), M(dev, ValueType::kGauge, 15, {"eth0"}),
       Metric{dev, ValueType::kGauge, 16, {std::string("e\xfft")}, nullptr},
       Metric{dev, ValueType::kGauge, 16, {"eth3", "extra"}, nullptr}},
      {},
      {M(dev, ValueType::kGauge, 17, {"eth2"}), M(dev, ValueType::kGauge, 18, {"eth1"}),
       M(fresh("g", "G."), ValueType::kGauge, 19, {"x"}), M(fresh("a", "A."), ValueType::kGauge, 20, {"x"})},
  };
  auto scripted = std::make_shared<Scripted>();
  auto second = std::make_shared<Scripted>();
  Registry reg;
  ASSERT_THAT(reg.Register(scripted), IsOk());
  ASSERT_THAT(reg.Register(second, {{"host", "h1"}}), IsOk());
  for (size_t round = 0; round < rounds.size() * 2; ++round) {
    scripted->now = rounds[round % rounds.size()];
    second->now = rounds[(round + 1) % rounds.size()];
    Registry once;
    ASSERT_THAT(once.Register(std::make_shared<FixedCollector>(scripted->now)), IsOk());
    ASSERT_THAT(once.Register(std::make_shared<FixedCollector>(second->now), {{"host", "h1"}}), IsOk());
    auto want = once.Gather();
    auto got = reg.Gather();
    EXPECT_EQ(FormatText(got.families), FormatText(want.families)) << "round " << round;
    EXPECT_EQ(got.error.has_value(), want.error.has_value()) << "round " << round;
    if (got.error && want.error) {
      EXPECT_EQ(got.error->message(), want.error->message()) << "round " << round;
    }
  }
}

// Collectors registered after gathers, one after another: each gather after gives what a fresh registry of
// the same collectors gives (what the registry learnt of the earlier ones stays where it was).
TEST(PromRegistry, CollectorsRegisteredBetweenGathersAreGatheredWithTheOthers) {
  auto d = NewDesc("m", "M.", {"k"});
  Registry reg;
  Registry once;
  for (int i = 0; i < 6; ++i) {
    const std::vector<Metric> sent = {M(d, ValueType::kGauge, i, {"a"}),
                                      M(d, ValueType::kGauge, 2 * i, {"b"})};
    const Labels host = {{"host", "h" + std::to_string(i)}};
    ASSERT_THAT(reg.Register(std::make_shared<FixedCollector>(sent), host), IsOk());
    ASSERT_THAT(once.Register(std::make_shared<FixedCollector>(sent), host), IsOk());
    const std::string want = FormatText(once.Gather().families);
    for (int round = 0; round < 2; ++round) EXPECT_EQ(FormatText(reg.Gather().families), want) << i;
  }
}

// A registry whose results are given back, gathered while its collectors send the same series again with
// other values, and then series that differ in one thing each: every gather gives what a fresh registry
// gives for the same samples, and a result the caller kept is never written again.
TEST(PromRegistry, GatherAgainAfterGivingBackGivesWhatAFreshRegistryGives) {
  auto cpu = NewDesc("node_cpu_seconds_total", "Seconds.", {"cpu", "mode"});
  auto load = NewDesc("node_load1", "Load.", {});
  auto dev = NewDesc("node_dev", "Dev.", {"device"}, {{"c", "1"}});
  auto lat = NewDesc("node_latency_seconds", "Latency.", {"op"});
  auto dist = [&](double count, std::vector<std::pair<double, double>> points) {
    return MustNewConstDistribution(lat, ValueType::kSummary,
                                    Distribution{count, count / 2, std::move(points)}, {"read"});
  };
  auto base = [&](double v) {
    return std::vector<Metric>{
        M(cpu, ValueType::kCounter, v, {"0", "idle"}), M(cpu, ValueType::kCounter, v + 1, {"0", "user"}),
        M(cpu, ValueType::kCounter, v + 2, {"1", "idle"}),
        // out of label order, so the family is sorted
        M(dev, ValueType::kGauge, v + 3, {"sdb"}), M(dev, ValueType::kGauge, v + 4, {"sda"}),
        M(load, ValueType::kGauge, v + 5), dist(v, {{0.5, v}, {0.9, v + 1}})};
  };
  struct Case {
    const char* what;
    std::vector<Metric> sent;
  };
  std::vector<Case> cases;
  cases.push_back({"first", base(10)});
  cases.push_back({"other values", base(20)});
  cases.push_back({"other values again", base(30)});
  {
    auto c = base(40);
    c[4] = M(dev, ValueType::kGauge, 1, {"sdc"});
    cases.push_back({"a label value changed", c});
  }
  cases.push_back({"as before", base(50)});
  {
    auto c = base(60);
    std::swap(c[0], c[1]);
    cases.push_back({"two samples swapped", c});
  }
  cases.push_back({"as before", base(70)});
  {
    auto c = base(80);
    c[5] = M(load, ValueType::kCounter, 3);
    cases.push_back({"a type changed", c});
  }
  {
    auto c = base(90);
    c[6] = M(lat, ValueType::kGauge, 4, {"read"});
    cases.push_back({"a summary became a gauge", c});
  }
  cases.push_back({"as before", base(100)});
  {
    auto c = base(110);
    c.push_back(M(dev, ValueType::kGauge, 2, {"sdd"}));
    cases.push_back({"a sample more", c});
  }
  {
    auto c = base(120);
    c.pop_back();
    cases.push_back({"a sample fewer", c});
  }
  {
    auto c = base(130);
    c[5] = M(NewDesc("node_load1", "Load.", {}), ValueType::kGauge, 5);
    cases.push_back({"a descriptor made anew", c});
  }
  {
    auto c = base(140);
    c.push_back(M(dev, ValueType::kGauge, 9, {"sda"}));
    cases.push_back({"a repeated sample", c});
  }
  cases.push_back({"as before", base(150)});
  cases.push_back({"as before", base(160)});
  {
    auto c = base(170);
    c[3] = Metric{dev, ValueType::kGauge, 7, {std::string("sd\xff")}, nullptr};
    cases.push_back({"a label value to repair", c});
  }
  {
    auto c = base(180);
    c[3] = Metric{dev, ValueType::kGauge, 8, {std::string("sd\xff")}, nullptr};
    cases.push_back({"the same value to repair", c});
  }
  cases.push_back({"as at first", base(190)});

  // A second registration sends what the first sent a round before, so one of the two changes while the
  // other sends what it sent before, and the other way round. The two send by SendConst, with label values
  // written out and as LabelValues.
  auto scripted = std::make_shared<Scripted>();
  auto second = std::make_shared<Scripted>();
  scripted->by_list = true;
  second->by_value = true;
  Registry reg;
  ASSERT_THAT(reg.Register(scripted, {{"host", "h1"}}), IsOk());
  ASSERT_THAT(reg.Register(second, {{"host", "h2"}}), IsOk());
  std::vector<std::pair<std::string, GatherResult>> kept;  // results the caller did not give back
  for (size_t round = 0; round < cases.size() * 2; ++round) {
    const Case& c = cases[round % cases.size()];
    scripted->now = c.sent;
    second->now = cases[(round + cases.size() - 1) % cases.size()].sent;
    Registry once;
    ASSERT_THAT(once.Register(std::make_shared<FixedCollector>(c.sent), {{"host", "h1"}}), IsOk());
    ASSERT_THAT(once.Register(std::make_shared<FixedCollector>(second->now), {{"host", "h2"}}), IsOk());
    const GatherResult want = once.Gather();
    GatherResult got = reg.Gather();
    EXPECT_EQ(FormatText(got.families), FormatText(want.families)) << c.what << ", round " << round;
    EXPECT_EQ(got.error.has_value(), want.error.has_value()) << c.what << ", round " << round;
    if (got.error && want.error) {
      EXPECT_EQ(got.error->message(), want.error->message()) << c.what;
    }
    if (round % 7 == 3) {
      kept.emplace_back(FormatText(got.families), std::move(got));
    } else {
      reg.GiveBack(std::move(got));
    }
  }
  for (const auto& [text, result] : kept) EXPECT_EQ(FormatText(result.families), text);

  // A registration made since the result given back.
  auto third = std::make_shared<Scripted>();
  third->now = base(200);
  ASSERT_THAT(reg.Register(third, {{"host", "h3"}}), IsOk());
  Registry once;
  ASSERT_THAT(once.Register(std::make_shared<FixedCollector>(scripted->now), {{"host", "h1"}}), IsOk());
  ASSERT_THAT(once.Register(std::make_shared<FixedCollector>(second->now), {{"host", "h2"}}), IsOk());
  ASSERT_THAT(once.Register(std::make_shared<FixedCollector>(third->now), {{"host", "h3"}}), IsOk());
  const std::string want = FormatText(once.Gather().families);
  for (int round = 0; round < 2; ++round) {
    GatherResult got = reg.Gather();
    EXPECT_EQ(FormatText(got.families), want) << round;
    reg.GiveBack(std::move(got));
  }
}

// A collector that sends from two threads in turn, gathered again and again with its results given back:
// the samples of both threads arrive, in the order sent, whatever the second thread sends.
TEST(PromRegistry, SamplesOfASecondThreadArriveInGathersAfterOnesGivenBack) {
  auto d = NewDesc("m", "M.", {"k"});
  class TwoThreads final : public Collector {
   public:
    explicit TwoThreads(DescPtr d) : d_(std::move(d)) {}
    void Describe(DescChannel&) override {}
    void Collect(MetricChannel& ch) override {
      ch.Send(M(d_, ValueType::kGauge, value, {"a"}));
      std::thread([&] {
        for (const auto& k : second) ch.Send(M(d_, ValueType::kGauge, value + 1, {k}));
      }).join();
      ch.Send(M(d_, ValueType::kGauge, value + 2, {"c"}));
    }
    double value = 0;
    std::vector<std::string> second;

   private:
    const DescPtr d_;
  };
  auto two = std::make_shared<TwoThreads>(d);
  Registry reg;
  ASSERT_THAT(reg.Register(two), IsOk());
  const std::vector<std::vector<std::string>> seconds = {{}, {}, {"b"}, {"b"}, {}, {"d", "b"}, {"d", "b"}};
  auto num = [](double v) { return std::to_string(static_cast<long>(v)); };
  for (size_t round = 0; round < seconds.size(); ++round) {
    two->value = static_cast<double>(10 * round);
    two->second = seconds[round];
    std::string want = "# HELP m M.\n# TYPE m gauge\nm{k=\"a\"} " + num(two->value) + "\n";
    if (!seconds[round].empty()) want += "m{k=\"b\"} " + num(two->value + 1) + "\n";
    want += "m{k=\"c\"} " + num(two->value + 2) + "\n";
    if (seconds[round].size() > 1) want += "m{k=\"d\"} " + num(two->value + 1) + "\n";
    auto r = reg.Gather();
    EXPECT_FALSE(r.error.has_value()) << round;
    EXPECT_EQ(FormatText(r.families), want) << round;
    reg.GiveBack(std::move(r));
  }
}

// Collectors send from several threads at once: every sample arrives, and each thread's samples keep the
// order it sent them in, so of two equal samples of one thread the first is kept.
TEST(PromRegistry, SamplesSentFromManyThreadsAllArriveInEachThreadsOrder) {
  constexpr int kThreads = 4, kPerThread = 300;
  class Threaded final : public Collector {
   public:
    void Describe(DescChannel&) override {}
    void Collect(MetricChannel& ch) override {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ch, t, this] {
          const std::string thread = std::to_string(t);
          for (int i = 0; i < kPerThread; ++i) {
            ch.Send(M(desc_, ValueType::kGauge, i, {thread, std::to_string(i)}));
          }
          // The same labels again: the first of the thread's two is the one kept.
          ch.Send(M(desc_, ValueType::kGauge, 1, {thread, "again"}));
          ch.Send(M(desc_, ValueType::kGauge, 2, {thread, "again"}));
        });
      }
      for (auto& th : threads) th.join();
    }
    const DescPtr desc_ = NewDesc("m", "M.", {"thread", "i"});
  };
  Registry reg;
  ASSERT_THAT(reg.Register(std::make_shared<Threaded>()), IsOk());
  for (int round = 0; round < 3; ++round) {
    auto r = reg.Gather();
    ASSERT_TRUE(r.error.has_value()) << round;
    EXPECT_EQ(std::count(r.error->message().begin(), r.error->message().end(), '\n'), kThreads) << round;
    ASSERT_EQ(r.families.size(), 1u) << round;
    ASSERT_EQ(r.families[0].samples.size(), size_t{kThreads * (kPerThread + 1)}) << round;
    int again = 0;
    for (const Sample& s : r.families[0].samples) {
      if (s.label_value(0) != "again") continue;  // labels in name order: i, thread
      ++again;
      EXPECT_EQ(s.value, 1) << round << " thread " << s.label_value(1);
    }
    EXPECT_EQ(again, kThreads) << round;
    reg.GiveBack(std::move(r));
  }
}

// A thread that sends into another registry's gather in the middle of a collect (a collector gathering a
// registry of its own) goes on sending into its own gather afterwards, in order.
TEST(PromRegistry, ASenderThatGathersAnotherRegistryMeanwhileKeepsItsOrder) {
  class Nested final : public Collector {
   public:
    explicit Nested(Registry& inner) : inner_(inner) {}
    void Describe(DescChannel&) override {}
    void Collect(MetricChannel& ch) override {
      ch.Send(M(desc_, ValueType::kGauge, 1, {"a"}));
      inner_families = FormatText(inner_.Gather().families);
      ch.Send(M(desc_, ValueType::kGauge, 2, {"a"}));
      ch.Send(M(desc_, ValueType::kGauge, 3, {"b"}));
    }
    std::string inner_families;

   private:
    Registry& inner_;
    const DescPtr desc_ = NewDesc("outer", "Outer.", {"k"});
  };
  auto innerDesc = NewDesc("inner", "Inner.", {});
  Registry inner;
  ASSERT_THAT(inner.Register(std::make_shared<FixedCollector>(std::vector<Metric>{
                  M(innerDesc, ValueType::kGauge, 7), M(innerDesc, ValueType::kGauge, 8)})),
              IsOk());
  auto nested = std::make_shared<Nested>(inner);
  Registry outer;
  ASSERT_THAT(outer.Register(nested), IsOk());
  auto r = outer.Gather();
  EXPECT_EQ(FormatText(r.families),
            "# HELP outer Outer.\n# TYPE outer gauge\nouter{k=\"a\"} 1\nouter{k=\"b\"} 3\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->message(), HasSubstr("collected metric outer {k=\"a\"} was collected before"));
  EXPECT_EQ(nested->inner_families, "# HELP inner Inner.\n# TYPE inner gauge\ninner 7\n");
}

// Results given back serve the next gathers' storage; what the caller kept of a result before giving it
// back, and results of gathers before the registry forgot what it had learnt, stay readable.
TEST(PromRegistry, ResultsGivenBackAndResultsKeptStayApart) {
  auto dev = NewDesc("node_dev", "Dev.", {"device"}, {{"c", "1"}});
  std::vector<Metric> many;  // descriptors made anew, so many that the next gather forgets them all
  for (int i = 0; i < 200; ++i) {
    many.push_back(M(NewDesc("fresh_" + std::to_string(i), "Fresh.", {"k"}), ValueType::kGauge, i, {"v"}));
  }
  many.push_back(M(dev, ValueType::kGauge, 1, {"eth0"}));
  auto scripted = std::make_shared<Scripted>();
  Registry reg;
  ASSERT_THAT(reg.Register(scripted, {{"host", "h1"}}), IsOk());
  Registry other;
  ASSERT_THAT(other.Register(
                  std::make_shared<FixedCollector>(std::vector<Metric>{M(dev, ValueType::kGauge, 9, {"x"})})),
              IsOk());

  scripted->now = many;
  GatherResult first = reg.Gather();
  const std::string first_text = FormatText(first.families);
  const std::vector<MetricFamily> copied = first.families;
  scripted->now = {M(dev, ValueType::kGauge, 2, {"eth1"}), M(dev, ValueType::kGauge, 3, {"eth0"})};
  GatherResult second = reg.Gather();  // forgets the fresh descriptors and the plans made for them
  reg.GiveBack(std::move(second));
  reg.GiveBack(other.Gather());  // a result of another registry is only storage too
  for (int round = 0; round < 3; ++round) {
    auto r = reg.Gather();
    EXPECT_EQ(FormatText(r.families),
              "# HELP node_dev Dev.\n# TYPE node_dev gauge\n"
              "node_dev{c=\"1\",device=\"eth0\",host=\"h1\"} 3\n"
              "node_dev{c=\"1\",device=\"eth1\",host=\"h1\"} 2\n")
        << round;
    reg.GiveBack(std::move(r));
  }
  EXPECT_EQ(FormatText(first.families), first_text);
  EXPECT_EQ(FormatText(copied), first_text);
  EXPECT_THAT(first_text, HasSubstr("fresh_99{host=\"h1\",k=\"v\"} 99\n"));
}

TEST(PromRegistry, RegistrationChecksConstantLabels) {
  Registry reg;
  auto c =
      std::make_shared<FixedCollector>(std::vector<Metric>{}, std::vector<DescPtr>{NewDesc("m", "h", {"k"})});
  EXPECT_THAT(reg.Register(c, {{"host", std::string("bad\xff")}}), HasErrorContaining("not valid UTF-8"));
  EXPECT_THAT(reg.Register(c, {{"k", "x"}}), HasErrorContaining("already existing label name"));
  EXPECT_THAT(reg.Register(c, {{"0x", "x"}}), HasErrorContaining("not a valid label name"));
  EXPECT_THAT(reg.Register(std::make_shared<FixedCollector>(
                  std::vector<Metric>{}, std::vector<DescPtr>{NewDesc("bad name", "h", {})})),
              HasErrorContaining("not a valid metric name"));
  WrappingRegisterer wrapped({{"instance", "10.0.0.1"}}, reg);
  EXPECT_THAT(wrapped.Register(c), IsOk());
}

TEST(PromRegistry, GaugeVecAndBuildInfo) {
  auto vec = std::make_shared<GaugeVec>("zavo_metrics_custom_key_value", "Custom key-value pairs",
                                        std::vector<std::string>{"key"});
  ASSERT_THAT(vec->Set({"test_key"}, 12.34), IsOk());
  ASSERT_THAT(vec->Set({"test_key"}, 12.34), IsOk());
  EXPECT_THAT(vec->Set({}, 1), HasErrorContaining("inconsistent label cardinality"));
  BuildInfo info;
  info.toolchain = "gcc12.2.0";
  Registry reg;
  ASSERT_THAT(reg.Register(NewBuildInfoCollector("zavo_metrics", info)), IsOk());
  ASSERT_THAT(reg.Register(vec), IsOk());
  auto r = reg.Gather();
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(FormatText(r.families),
            "# HELP zavo_metrics_build_info A metric with a constant '1' value labeled by version, revision, "
            "branch, goversion from which zavo_metrics was built, and the goos and goarch for the build.\n"
            "# TYPE zavo_metrics_build_info gauge\n"
            "zavo_metrics_build_info{branch=\"\",goarch=\"amd64\",goos=\"linux\",goversion=\"gcc12.2.0\","
            "revision=\"unknown\",tags=\"unknown\",version=\"\"} 1\n"
            "# HELP zavo_metrics_custom_key_value Custom key-value pairs\n"
            "# TYPE zavo_metrics_custom_key_value gauge\n"
            "zavo_metrics_custom_key_value{key=\"test_key\"} 12.34\n");
}

TEST(PromText, HostileTextsPassPromtool) {
  auto d = NewDesc("node_hostile_info", "Back\\slash, \"quotes\" and a\nline feed.", {"device", "mount"});
  auto counter = NewDesc("node_hostile_total", "Counter.", {});
  Registry reg;
  ASSERT_THAT(
      reg.Register(
          std::make_shared<FixedCollector>(std::vector<Metric>{
              M(d, ValueType::kGauge, 1, {"c:\\dir\\", "say \"hi\"\nbye"}),
              M(d, ValueType::kGauge, std::numeric_limits<double>::quiet_NaN(), {"\xff\xfe", "ok\xc3"}),
              M(d, ValueType::kGauge, -std::numeric_limits<double>::infinity(), {"", "\n"}),
              M(counter, ValueType::kCounter, std::numeric_limits<double>::infinity()),
          }),
          {{"hostname", "h\"o\\st"}}),
      IsOk());
  auto r = reg.Gather();
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  const std::string text = FormatText(r.families);
  auto check = testing::PromtoolCheck(text);
  ASSERT_TRUE(check.ran) << check.output;
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << text;
}

}  // namespace
}  // namespace zavo::prom
