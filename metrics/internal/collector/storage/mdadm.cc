/*
 * Turns the kernel's mdstat text into gauges, one set per array, on each gather. Update reads the
 * text and hands it to ParseMDStat, which walks the lines, recognises array headings with
 * IsArrayLine, takes slot counts through ParseSlots and lets ParseProgress overwrite the state and
 * synced blocks while an operation runs. Parsing finishes before the first metric is sent, so a
 * malformed table yields an error and no partial output. The activity state string links the two
 * halves: the parser writes it and the state descriptors are matched against it.
 */
#include "metrics/internal/collector/storage/mdadm.h"

#include <fmt/format.h>

namespace zavo::collector::storage {

namespace {

// 4 MiB, the limit handed to ReadFile for the whole table.
constexpr size_t kMdstatReadLimit = 4 << 20;

bool IsArrayLine(std::string_view line, const std::vector<std::string_view>& f) {
  return !line.empty() && line[0] != ' ' && line[0] != '\t' && f.size() >= 2 && f[1] == ":" &&
         f[0] != "Personalities";
}

// "[3/2]" -> total 3, active 2.
bool ParseSlots(std::string_view tok, int64_t& total, int64_t& active) {
  // Five characters is the shortest form, as in "[3/2]". A health map such as "[UU_]" can pass
  // this test but has no slash and is turned down below. The outputs are written only after both
  // numbers parse, so a rejected token leaves them unchanged.
  if (tok.size() < 5 || tok.front() != '[' || tok.back() != ']') return false;
  tok = tok.substr(1, tok.size() - 2);
  const auto slash = tok.find('/');
  if (slash == std::string_view::npos) return false;
  auto t = ParseIntField(tok.substr(0, slash));
  auto a = ParseIntField(tok.substr(slash + 1));
  if (!t || !a) return false;
  total = *t;
  active = *a;
  return true;
}

// Reads a progress line ("[==>....]  recovery = 12.6% (1234/5678) finish=...", "resync=DELAYED").
// Returns false when the line is no progress line.
Result<bool> ParseProgress(std::string_view line, MDStat& md) {
  static constexpr std::pair<std::string_view, std::string_view> kOps[] = {
      {"recovery", "recovering"}, {"resync", "resyncing"}, {"reshape", "reshaping"}, {"check", "checking"}};
  for (const auto& [op, state] : kOps) {
    const auto at = line.find(op);
    if (at == std::string_view::npos) continue;
    const auto after = TrimSpace(line.substr(at + op.size()));
    // The name counts only when an equals sign follows it, with or without blanks, so both
    // "recovery = 12.6%" and "resync=DELAYED" match.
    if (!after.starts_with("=")) continue;
    md.activityState = std::string(state);
    const auto value = TrimSpace(after.substr(1));
    // A waiting operation prints no block counts, so nothing is taken as synced yet.
    if (value.starts_with("DELAYED") || value.starts_with("PENDING")) {
      md.blocksSynced = 0;
      return true;
    }
    // Searching from the operation name onward skips the progress bar. In "recovery = 12.6%
    // (1234/5678)" the text between the parenthesis and the slash gives 1234 synced blocks; the
    // total is not read here because the status line supplied it.
    const auto open = line.find('(', at), slash = line.find('/', open), close = line.find(')', open);
    if (open == std::string_view::npos || slash == std::string_view::npos ||
        close == std::string_view::npos || slash > close)
      return Fail(fmt::format("malformed progress line {} of {}", Quote(line), md.name));
    auto done = ParseIntField(line.substr(open + 1, slash - open - 1));
    if (!done)
      return Fail(done.error().Wrap(fmt::format("malformed progress line {} of {}", Quote(line), md.name)));
    md.blocksSynced = *done;
    return true;
  }
  return false;
}

}  // namespace

// Each heading is combined with the line after it and any progress line below that. The outer loop
// does not jump over those lines; it passes them by because they are not headings. Names and
// states are copied into strings, so the result does not depend on the text staying alive.
Result<std::vector<MDStat>> ParseMDStat(std::string_view text) {
  std::vector<std::string_view> lines;
  {
    std::string_view rest = text, line;
    while (NextLine(rest, line)) lines.push_back(line);
  }
  std::vector<MDStat> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    if (!IsArrayLine(lines[i], f)) continue;
    if (f.size() < 3)
      return Fail(fmt::format("not enough fields in mdline (expected at least 3): {}", Quote(lines[i])));
    MDStat md;
    md.name = std::string(f[0]);
    md.activityState = std::string(f[2]);
    int64_t members = 0;
    // Members look like "sda1[0]" with an optional suffix, so "sdb1[1](F)" counts as a member and
    // as failed. The scan starts after the state, where the raid level or a "(read-only)" mark may
    // stand.
    for (size_t k = 3; k < f.size(); ++k) {
      const auto tok = f[k];
      const auto bracket = tok.find('[');
      if (bracket == std::string_view::npos || bracket == 0) continue;  // raid level, "(read-only)"
      ++members;
      if (tok.ends_with("(F)")) ++md.disksFailed;
      if (tok.ends_with("(S)")) ++md.disksSpare;
    }
    // The status line: "<n> blocks ... [total/active] [UU_]".
    const bool haveStatus = i + 1 < lines.size() && !Fields(lines[i + 1]).empty() &&
                            !IsArrayLine(lines[i + 1], Fields(lines[i + 1]));
    // Only an inactive array may lack a status line. Its block counts and active disks then stay 0
    // and the total is the number of members listed.
    if (!haveStatus) {
      if (md.activityState != "inactive")
        return Fail(fmt::format("error parsing {}: missing status line", md.name));
      md.disksTotal = members;
      out.push_back(std::move(md));
      continue;
    }
    const auto s = Fields(lines[i + 1]);
    if (s.size() < 2 || s[1] != "blocks")
      return Fail(fmt::format("error parsing {}: malformed status line {}", md.name, Quote(lines[i + 1])));
    auto size = ParseIntField(s[0]);
    if (!size) return Fail(size.error().Wrap(fmt::format("error parsing {}: block count", md.name)));
    md.blocksTotal = *size;
    // An array with no operation running counts as fully synced; ParseProgress replaces this value
    // when it finds a progress line.
    md.blocksSynced = *size;
    bool slots = false;
    for (const auto tok : s)
      if (ParseSlots(tok, md.disksTotal, md.disksActive)) slots = true;
    // Levels without redundancy print no "[total/active]" token, so the counts come from the
    // member list: four members with one failed and one spare give a total of 4 and 2 active.
    if (!slots) {
      md.disksTotal = members;
      md.disksActive = md.activityState == "inactive" ? 0 : members - md.disksFailed - md.disksSpare;
    }
    // Progress of a running operation, on one of the following lines of this array.
    for (size_t j = i + 2; j < lines.size(); ++j) {
      const auto pf = Fields(lines[j]);
      // A blank line or the next heading ends this array, which keeps progress from being credited
      // to the wrong one.
      if (pf.empty() || IsArrayLine(lines[j], pf)) break;
      auto progress = ParseProgress(lines[j], md);
      if (!progress) return std::unexpected(progress.error());
      if (*progress) break;
    }
    out.push_back(std::move(md));
  }
  return out;
}

// The five state descriptors share one metric name and differ in the fixed state label. The key of
// each pair must equal an activityState string from the parser, while the label may differ:
// "resyncing" is published as "resync" and "checking" as "check".
mdadmCollector::mdadmCollector(CollectorEnv env, LoggerPtr logger)
    : env_(std::move(env)),
      logger_(std::move(logger)),
      disksRequired_(Gauge("md", "disks_required", "Total number of disks of device.", {"device"})),
      disks_(Gauge("md", "disks", "Number of active/failed/spare disks of device.", {"device", "state"})),
      blocks_(Gauge("md", "blocks", "Total number of blocks on device.", {"device"})),
      blocksSynced_(Gauge("md", "blocks_synced", "Number of blocks synced on device.", {"device"})),
      states_{{
          {"active",
           {prom::NewDesc("node_md_state", "Indicates the state of md-device.", {"device"},
                          {{"state", "active"}}),
            prom::ValueType::kGauge}},
          {"inactive",
           {prom::NewDesc("node_md_state", "Indicates the state of md-device.", {"device"},
                          {{"state", "inactive"}}),
            prom::ValueType::kGauge}},
          {"recovering",
           {prom::NewDesc("node_md_state", "Indicates the state of md-device.", {"device"},
                          {{"state", "recovering"}}),
            prom::ValueType::kGauge}},
          {"resyncing",
           {prom::NewDesc("node_md_state", "Indicates the state of md-device.", {"device"},
                          {{"state", "resync"}}),
            prom::ValueType::kGauge}},
          {"checking",
           {prom::NewDesc("node_md_state", "Indicates the state of md-device.", {"device"},
                          {{"state", "check"}}),
            prom::ValueType::kGauge}},
      }} {}

Status mdadmCollector::Update(prom::MetricChannel& ch) {
  auto proc = OpenProcFS(env_);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  auto text = proc->ReadFile("mdstat", kMdstatReadLimit);
  // A missing table is reported as no data, and has to be told apart before the general error
  // return below.
  if (!text && text.error().kind() == ErrorKind::kNotExist) {
    Debug(*logger_, "Not collecting mdstat, file does not exist", {{"file", proc->root()}});
    return Fail(ErrCollectorNoData);
  }
  if (!text) return Fail(text.error().Wrap("error parsing mdstatus"));
  auto arrays = ParseMDStat(*text);
  if (!arrays) return Fail(arrays.error().Wrap("error parsing mdstatus"));
  for (const auto& md : *arrays) {
    Debug(*logger_, "collecting metrics for device", {{"device", md.name}});
    Send(ch, disksRequired_, static_cast<double>(md.disksTotal), {md.name});
    Send(ch, disks_, static_cast<double>(md.disksActive), {md.name, "active"});
    Send(ch, disks_, static_cast<double>(md.disksFailed), {md.name, "failed"});
    Send(ch, disks_, static_cast<double>(md.disksSpare), {md.name, "spare"});
    // Sends a sample for each known state, 1 for the current one and 0 for the others, so a state
    // that has ended drops to 0.
    for (const auto& [state, desc] : states_) Send(ch, desc, md.activityState == state ? 1 : 0, {md.name});
    Send(ch, blocks_, static_cast<double>(md.blocksTotal), {md.name});
    Send(ch, blocksSynced_, static_cast<double>(md.blocksSynced), {md.name});
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewMdadmCollector(const CollectorEnv& env) {
  return std::make_shared<mdadmCollector>(env, env.logger);
}

namespace {
// The comma expression performs the registration while this constant is initialized and then gives
// it a value.
const bool kMdadmRegistered = (registerCollector("mdadm", true, NewMdadmCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
