/*
 * Runs one collector on its own and turns the outcome into values a test can compare. The factory
 * is called once, in the constructor, and both ways of running the collector use that same
 * instance, so state it caches carries over between runs. One way calls Update directly and keeps
 * its status and samples; the other goes through a registry and yields exposition text, which can
 * then be checked with promtool.
 */
#include "metrics/internal/collector/testing/collector_test.h"

#include <map>

#include "metrics/internal/collector/framework/registry.h"
#include "platform/base/text.h"
#include "platform/prom/promtool_check.h"
#include "platform/prom/registry.h"
#include "platform/prom/text.h"

namespace zavo::collector::testing {

std::vector<prom::Metric> UpdateRun::Named(std::string_view name) const {
  std::vector<prom::Metric> out;
  for (const auto& m : metrics)
    if (m.desc->name() == name) out.push_back(m);
  return out;
}

std::optional<double> UpdateRun::Value(std::string_view name, const std::vector<std::string>& labels) const {
  // Label values compare by position, so {"a", "b"} does not match {"b", "a"}; among duplicates
  // the first one sent wins.
  for (const auto& m : metrics)
    if (m.desc->name() == name && m.label_values == labels) return m.value;
  return std::nullopt;
}

std::string UpdateRun::Transcript() const {
  std::string out = status ? "ok" : "error: " + status.error().message();
  for (const auto& m : metrics) {
    out +=
        "\n" + m.desc->name() + " " + Quote(m.desc->help()) + " " + std::to_string(static_cast<int>(m.type));
    // Quoting keeps label boundaries visible: one value "a b" and two values "a" "b" would
    // otherwise read the same.
    for (std::string_view v : m.label_values) out += " " + Quote(v);
    out += " " + FormatDouble(m.value);
  }
  return out;
}

// log_ is declared before built_ and so is initialised first; the factory call depends on that
// order.
CollectorUnderTest::CollectorUnderTest(const Factory& factory, std::shared_ptr<FileSystem> fs)
    : log_(std::make_shared<log::MemoryLogger>(log::Level::kDebug)),
      built_(factory(CollectorEnv{log_, std::move(fs)})) {}

UpdateRun CollectorUnderTest::Update() {
  if (!built_) return {Fail(built_.error().Wrap("collector not built")), {}};
  RecordingChannel ch;
  Status st = (*built_)->Update(ch);
  // Samples sent before a failure are kept next to the failed status.
  return {std::move(st), ch.metrics()};
}

Result<std::string> CollectorUnderTest::GatherText(const std::string& name) {
  if (!built_) return Fail(built_.error().Wrap("collector not built"));
  // A fresh registry for each call lets the same collector be registered again by the next one.
  prom::Registry registry;
  auto node = std::make_shared<NodeCollector>(
      std::map<std::string, std::shared_ptr<Collector>>{{name, *built_}}, log_);
  if (auto st = registry.Register(node); !st) return Fail(st.error());
  auto gathered = registry.Gather();
  if (gathered.error) return Fail(*gathered.error);
  return prom::FormatText(gathered.families);
}

std::vector<std::string> CollectorUnderTest::LogLines(log::Level level) const {
  std::vector<std::string> out;
  for (const auto& e : log_->entries()) {
    if (e.level != level) continue;
    std::string line = e.message;
    for (const auto& f : e.fields) line += " " + f.key + "=" + f.value;
    out.push_back(std::move(line));
  }
  return out;
}

::testing::AssertionResult PromtoolAccepts(const std::string& text,
                                           std::initializer_list<std::string_view> allowed_lints) {
  const auto check = prom::testing::PromtoolCheck(text);
  if (!check.ran) return ::testing::AssertionFailure() << "promtool did not run: " << check.output;
  if (check.exit_code == 0) return ::testing::AssertionSuccess();
  if (check.exit_code != 3) {
    return ::testing::AssertionFailure()
           << "promtool exited " << check.exit_code << ": " << check.output << "\n"
           << text;
  }
  for (std::string_view line : Split(check.output, '\n')) {
    if (TrimSpace(line).empty()) continue;
    bool allowed = false;
    // Matching is by substring, and one line without a match fails the whole check.
    for (auto a : allowed_lints) allowed = allowed || line.find(a) != std::string_view::npos;
    if (!allowed) return ::testing::AssertionFailure() << "promtool: " << line << "\n" << text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zavo::collector::testing
