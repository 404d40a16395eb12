#include "metrics/internal/collector/system/vmstat.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "metrics/internal/collector/framework/paths.h"
#include "metrics/internal/collector/framework/settings.h"
#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {
namespace {

// The kernel's own form of the line at `at`, "name 12345\n": a name of bytes above the space, one space,
// one to 19 digits and the line's end. Its value is what the general reading below makes of it
// (ParseFloatField of the digits); any other line is read that way. On success `at` moves past the line.
bool PlainLine(std::string_view text, size_t& at, std::string_view& name, double& value) {
  const size_t n = text.size();
  size_t i = at;
  const auto inName = [&text](size_t k) { return static_cast<unsigned char>(text[k]) > ' '; };
  while (i < n && inName(i)) ++i;
  if (i == at || i == n || text[i] != ' ') return false;
  const size_t space = i++;
  uint64_t v = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9' && i - space <= 19; ++i)
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  if (i == space + 1 || (i < n && text[i] != '\n') || i - at > kVmstatMaxLine) return false;
  name = text.substr(at, space - at);
  value = static_cast<double>(v);
  at = i + 1;
  return true;
}

}  // namespace

VmstatLines ParseVmstat(std::string_view text) {
  VmstatLines out;
  std::vector<std::string_view> fields;
  size_t lines = 1;
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p)
    ++lines;
  out.lines.reserve(lines);
  // Line by line as NextLine splits the text: a last line needs no line end.
  size_t at = 0;
  while (at < text.size()) {
    std::string_view name;
    double value = 0;
    if (PlainLine(text, at, name, value)) {
      out.lines.emplace_back(name, value);
      continue;
    }
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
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
    ch.SendConst(desc, prom::ValueType::kUntyped, parsed.lines[i].second, {});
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
const CollectorRegistration kVmstatRegistration{"vmstat", true, NewvmStatCollector};
}  // namespace

}  // namespace zavo::collector
