#include "metrics/internal/collector/system/meminfo.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include "metrics/internal/collector/parsers/sysstats_numbers.h"
#include "platform/base/text.h"

namespace zavo::collector {
namespace sysstats {
namespace {

struct MeminfoField {
  std::string_view line;  // name as the kernel writes it, without the colon
  std::string_view key;   // metric key
  bool count;             // true: the line's own number; false: its size in bytes
};

constexpr std::array<MeminfoField, 49> kMeminfoFields{{
    {"MemTotal", "MemTotal_bytes", false},
    {"MemFree", "MemFree_bytes", false},
    {"MemAvailable", "MemAvailable_bytes", false},
    {"Buffers", "Buffers_bytes", false},
    {"Cached", "Cached_bytes", false},
    {"SwapCached", "SwapCached_bytes", false},
    {"Active", "Active_bytes", false},
    {"Inactive", "Inactive_bytes", false},
    {"Active(anon)", "Active_anon_bytes", false},
    {"Inactive(anon)", "Inactive_anon_bytes", false},
    {"Active(file)", "Active_file_bytes", false},
    {"Inactive(file)", "Inactive_file_bytes", false},
    {"Unevictable", "Unevictable_bytes", false},
    {"Mlocked", "Mlocked_bytes", false},
    {"SwapTotal", "SwapTotal_bytes", false},
    {"SwapFree", "SwapFree_bytes", false},
    {"Dirty", "Dirty_bytes", false},
    {"Writeback", "Writeback_bytes", false},
    {"AnonPages", "AnonPages_bytes", false},
    {"Mapped", "Mapped_bytes", false},
    {"Shmem", "Shmem_bytes", false},
    {"Slab", "Slab_bytes", false},
    {"SReclaimable", "SReclaimable_bytes", false},
    {"SUnreclaim", "SUnreclaim_bytes", false},
    {"KernelStack", "KernelStack_bytes", false},
    {"PageTables", "PageTables_bytes", false},
    {"NFS_Unstable", "NFS_Unstable_bytes", false},
    {"Bounce", "Bounce_bytes", false},
    {"WritebackTmp", "WritebackTmp_bytes", false},
    {"CommitLimit", "CommitLimit_bytes", false},
    {"Committed_AS", "Committed_AS_bytes", false},
    {"VmallocTotal", "VmallocTotal_bytes", false},
    {"VmallocUsed", "VmallocUsed_bytes", false},
    {"VmallocChunk", "VmallocChunk_bytes", false},
    {"Percpu", "Percpu_bytes", false},
    {"HardwareCorrupted", "HardwareCorrupted_bytes", false},
    {"AnonHugePages", "AnonHugePages_bytes", false},
    {"ShmemHugePages", "ShmemHugePages_bytes", false},
    {"ShmemPmdMapped", "ShmemPmdMapped_bytes", false},
    {"CmaTotal", "CmaTotal_bytes", false},
    {"CmaFree", "CmaFree_bytes", false},
    {"HugePages_Total", "HugePages_Total", true},
    {"HugePages_Free", "HugePages_Free", true},
    {"HugePages_Rsvd", "HugePages_Rsvd", true},
    {"HugePages_Surp", "HugePages_Surp", true},
    {"Hugepagesize", "Hugepagesize_bytes", false},
    {"DirectMap4k", "DirectMap4k_bytes", false},
    {"DirectMap2M", "DirectMap2M_bytes", false},
    {"DirectMap1G", "DirectMap1G_bytes", false},
}};

// The table position of a line's name, or kMeminfoFields.size() for a name not sent.
size_t FieldIndex(std::string_view line) {
  static const auto* const index = [] {
    auto* m = new std::unordered_map<std::string_view, size_t>();
    for (size_t i = 0; i < kMeminfoFields.size(); ++i) m->emplace(kMeminfoFields[i].line, i);
    return m;
  }();
  const auto it = index->find(line);
  return it == index->end() ? kMeminfoFields.size() : it->second;
}

// The table positions in the order of their keys: the order of a MemInfo, and so of the samples.
const std::array<size_t, kMeminfoFields.size()>& KeyOrder() {
  static const auto order = [] {
    std::array<size_t, kMeminfoFields.size()> o{};
    for (size_t i = 0; i < o.size(); ++i) o[i] = i;
    std::sort(o.begin(), o.end(),
              [](size_t a, size_t b) { return kMeminfoFields[a].key < kMeminfoFields[b].key; });
    return o;
  }();
  return order;
}

// The value of each line of the table that the text holds, by table position (the last of a name named
// twice); errors as ParseMeminfo's.
using MeminfoValues = std::array<std::optional<double>, kMeminfoFields.size()>;

// A line as the kernel writes it, "Name:   12345 kB" or "Name:   12345": a name of bytes above the
// space, spaces, one to 19 digits, and " kB" or nothing. Any other line is read field by field.
bool PlainMeminfoLine(std::string_view line, std::string_view& name, uint64_t& number, bool& kB) {
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && static_cast<unsigned char>(line[i]) > ' ') ++i;
  if (i == 0 || i == n || line[i] != ' ') return false;
  name = line.substr(0, i);
  while (i < n && line[i] == ' ') ++i;
  const size_t start = i;
  number = 0;
  for (; i < n && line[i] >= '0' && line[i] <= '9'; ++i)
    number = number * 10 + static_cast<uint64_t>(line[i] - '0');
  if (i == start || i - start > 19) return false;
  const std::string_view unit = line.substr(i);
  kB = unit == " kB";
  return kB || unit.empty();
}

Status ParseMeminfoValues(std::string_view text, MeminfoValues& values) {
  std::string_view rest = text, line;
  std::vector<std::string_view> fields;
  while (NextLine(rest, line)) {
    std::string_view name;
    uint64_t number = 0;
    bool kB = false;
    if (!PlainMeminfoLine(line, name, number, kB)) {
      FieldsInto(line, fields);
      if (fields.empty()) continue;
      if (fields.size() < 2 || fields.size() > 3)
        return Fail("malformed meminfo line " + Quote(line) + ": want a name, a number and an optional unit");
      const auto parsed = ParseUintField(fields[1]);
      if (!parsed) return Fail(parsed.error().Wrap("malformed meminfo line " + Quote(line)));
      if (fields.size() == 3 && fields[2] != "kB")
        return Fail("malformed meminfo line " + Quote(line) + ": unsupported unit");
      name = fields[0];
      number = *parsed;
      kB = fields.size() == 3;
    }
    // Saturate rather than wrap: a size past 2^64 bytes cannot be real, and a wrapped value would be a
    // plausible-looking lie.
    const uint64_t bytes = !kB ? number : (number > UINT64_MAX / 1024 ? UINT64_MAX : number * 1024);
    if (!name.empty() && name.back() == ':') name.remove_suffix(1);
    const size_t i = FieldIndex(name);
    if (i == kMeminfoFields.size()) continue;
    values[i] = static_cast<double>(kMeminfoFields[i].count ? number : bytes);
  }
  return kOk;
}

MemInfo ToMemInfo(const MeminfoValues& values) {
  MemInfo info;
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i]) info[kMeminfoFields[i].key] = *values[i];
  return info;
}

// The descriptor of each table position.
const std::array<prom::DescPtr, kMeminfoFields.size()>& DescsByIndex() {
  static const auto* const descs = [] {
    auto* d = new std::array<prom::DescPtr, kMeminfoFields.size()>();
    const auto& byKey = MeminfoDescs();
    for (size_t i = 0; i < d->size(); ++i) (*d)[i] = byKey.find(kMeminfoFields[i].key)->second;
    return d;
  }();
  return *descs;
}

}  // namespace

const std::map<std::string, prom::DescPtr, std::less<>>& MeminfoDescs() {
  // Built once: every key a parse can produce has its descriptor ready, so a gather builds none.
  static const auto* const descs = [] {
    auto* m = new std::map<std::string, prom::DescPtr, std::less<>>();
    for (const auto& f : kMeminfoFields) {
      const std::string key(f.key);
      m->emplace(key, NewNodeDesc("memory", key, "Memory information field " + key + "."));
    }
    return m;
  }();
  return *descs;
}

Result<MemInfo> ParseMeminfo(std::string_view text) {
  MeminfoValues values;
  if (auto s = ParseMeminfoValues(text, values); !s) return std::unexpected(s.error());
  return ToMemInfo(values);
}

std::string FormatMemInfo(const MemInfo& info) {
  std::string out;
  for (const auto& [key, value] : info) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += FormatDouble(value);
  }
  return out;
}

}  // namespace sysstats
}  // namespace zavo::collector

namespace zavo::collector {
namespace {

// The kernel's memory summary is a few kilobytes; a larger file is not read further.
constexpr size_t kMeminfoReadLimit = 1048576;

Status ReadValues(const RootReader& fs, sysstats::MeminfoValues& values) {
  auto text = fs.ReadFile("meminfo", kMeminfoReadLimit);
  if (!text) return Fail("Failed to get memory info: " + text.error().message());
  auto parsed = sysstats::ParseMeminfoValues(*text, values);
  if (!parsed) return Fail("Failed to get memory info: " + parsed.error().message());
  return kOk;
}

}  // namespace

Result<sysstats::MemInfo> meminfoCollector::getMemInfo() const {
  sysstats::MeminfoValues values;
  if (auto s = ReadValues(fs_, values); !s) return std::unexpected(s.error());
  return sysstats::ToMemInfo(values);
}

Status meminfoCollector::Update(prom::MetricChannel& ch) {
  sysstats::MeminfoValues values;
  if (auto s = ReadValues(fs_, values); !s) return Fail(s.error().Wrap("couldn't get meminfo"));
  if (logger_->Enabled(log::Level::kDebug)) {
    logger_->Log(log::Level::kDebug, "Set node_mem",
                 {{"memInfo", sysstats::FormatMemInfo(sysstats::ToMemInfo(values))}});
  }
  // In the order of the keys, as a MemInfo holds them.
  const auto& descs = sysstats::DescsByIndex();
  for (const size_t i : sysstats::KeyOrder()) {
    if (values[i]) ch.SendConst(descs[i], prom::ValueType::kGauge, *values[i], {});
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewMeminfoCollector(const CollectorEnv& env) {
  return NewProcCollector<meminfoCollector>(env);
}

namespace {
const CollectorRegistration kMeminfoRegistration{"meminfo", true, NewMeminfoCollector};
}  // namespace

}  // namespace zavo::collector
