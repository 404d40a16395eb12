#include "metrics/internal/collector/system/vmstat.h"

#include <re2/re2.h>

#include <algorithm>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {

VmstatLines ParseVmstat(std::string_view text) {
  VmstatLines out;
  std::string_view rest = text, line;
  std::vector<std::string_view> fields;
  out.lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  while (NextLine(rest, line)) {
    if (line.size() > kVmstatMaxLine) {
      out.error = Error("reading vmstat: line too long");
      return out;
    }
    FieldsInto(line, fields);
    if (fields.empty()) continue;
    if (fields.size() < 2) {
      out.error = Error("malformed vmstat line " + Quote(line) + ": missing value");
      return out;
    }
    const auto v = ParseFloatField(fields[1]);
    if (!v) {
      out.error = v.error();
      return out;
    }
    out.lines.emplace_back(fields[0], *v);
  }
  return out;
}

}  // namespace sysstats
}  // namespace zavo::collector

namespace zavo::collector {

Status vmStatCollector::Update(prom::MetricChannel& ch) {
  auto text = fs_->ReadFile(procFilePath("vmstat"));
  if (!text) return Fail(text.error());
  // Every line is parsed before its name is tested, so a malformed line fails the gather even where the
  // pattern would not select it: the file as a whole is then not what this collector understands.
  const auto parsed = sysstats::ParseVmstat(*text);
  const std::shared_ptr<const Plan> plan = PlanFor(parsed);
  for (size_t i = 0; i < parsed.lines.size(); ++i) {
    const prom::DescPtr& desc = plan->descs[i];
    if (desc == nullptr) continue;
    ch.Send(prom::MustNewConstMetric(desc, prom::ValueType::kUntyped, parsed.lines[i].second, {}));
  }
  if (parsed.error) return Fail(*parsed.error);
  return kOk;
}

std::shared_ptr<const vmStatCollector::Plan> vmStatCollector::PlanFor(const sysstats::VmstatLines& parsed) {
  const auto& lines = parsed.lines;
  {
    std::lock_guard lock(planMu_);
    if (plan_ != nullptr && plan_->names.size() == lines.size() &&
        std::equal(lines.begin(), lines.end(), plan_->names.begin(),
                   [](const auto& line, const std::string& name) { return line.first == name; })) {
      return plan_;
    }
  }
  auto plan = std::make_shared<Plan>();
  plan->names.reserve(lines.size());
  plan->descs.reserve(lines.size());
  for (const auto& [name, value] : lines) {
    plan->names.emplace_back(name);
    plan->descs.push_back(Lookup(name));
  }
  std::lock_guard lock(planMu_);
  plan_ = plan;
  return plan;
}

prom::DescPtr vmStatCollector::Lookup(std::string_view name) {
  return fields_.Get(name, [&]() -> prom::DescPtr {
    if (!RE2::PartialMatch(name, *fieldPattern_)) return nullptr;
    return NewNodeDesc("vmstat", name, "/proc/vmstat information field " + std::string(name) + ".");
  });
}

Result<std::shared_ptr<Collector>> NewvmStatCollectorWithPattern(const CollectorEnv& env,
                                                                 const std::string& pattern) {
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return Fail("error parsing regexp " + Quote(pattern) + ": " + re->error());
  return std::make_shared<vmStatCollector>(env.fs, std::move(re), env.logger);
}

Result<std::shared_ptr<Collector>> NewvmStatCollector(const CollectorEnv& env) {
  return NewvmStatCollectorWithPattern(env, Settings::Default().Text("collector.vmstat.fields"));
}

namespace {
const CollectorRegistration kRegistration{"vmstat", true, NewvmStatCollector};
}  // namespace

}  // namespace zavo::collector
