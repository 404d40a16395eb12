/*
 * Turns two kinds of kernel statistics text into counters. One collector reads every file under
 * net/stat, whose header line names the columns, and derives its metric names from those columns.
 * The other looks up a fixed table of counters in net/xfrm_stat, so its set of metrics does not
 * depend on the file. Each parser rejects a whole file on the first bad line, and both collectors
 * finish parsing before they send anything.
 */
#include "metrics/internal/collector/network/netcache.h"

#include <fmt/format.h>

#include "metrics/internal/collector/framework/paths.h"
#include "platform/base/text.h"

namespace zavo::collector::network {

// The first line with any fields supplies the names, and each later row adds one value to every
// column. The rows "0a 01" and "02 03" under "entries lookups" give entries {10, 2} and lookups
// {1, 3}.
Result<std::vector<std::pair<std::string, std::vector<uint64_t>>>> parseLnstatFile(std::string_view text) {
  // A vector of pairs keeps the header's order and would keep two columns of the same name apart,
  // which a map would not.
  std::vector<std::pair<std::string, std::vector<uint64_t>>> cols;
  bool header = true;
  for (auto line : Split(text, '\n')) {
    const auto f = Fields(line);
    // Blank lines, including the empty piece after the final newline, must not count as rows,
    // because a row's position later becomes its cpu label.
    if (f.empty()) continue;
    if (header) {
      for (auto n : f) cols.emplace_back(std::string(n), std::vector<uint64_t>{});
      header = false;
      continue;
    }
    // Equal counts make the index into cols below valid and keep all columns the same length.
    if (f.size() != cols.size()) {
      return Fail(fmt::format("row has {} values for {} columns", f.size(), cols.size()));
    }
    for (size_t i = 0; i < f.size(); ++i) {
      // The values are hexadecimal without a prefix, so "10" means 16.
      auto v = ParseUint(f[i], 16);
      if (!v) return Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", Quote(f[i])));
      cols[i].second.push_back(*v);
    }
  }
  return cols;
}

// If a name occurs twice, the later line replaces the earlier value. Empty text gives an empty
// map, not an error.
Result<std::map<std::string, uint64_t>> parseXfrmStat(std::string_view text) {
  std::map<std::string, uint64_t> out;
  for (auto line : Split(text, '\n')) {
    if (TrimSpace(line).empty()) continue;
    const auto f = Fields(line);
    if (f.size() != 2) return Fail(fmt::format("couldn't parse {} line {}", "xfrm_stat", Quote(line)));
    // These values are decimal, unlike those of the net/stat files.
    auto v = ParseUint(f[1]);
    if (!v) return Fail(fmt::format("couldn't parse {} line {}", "xfrm_stat", Quote(line)));
    out[std::string(f[0])] = *v;
  }
  return out;
}

namespace {

// Opens procfs anew on each gather, so it keeps the file system itself and not an opened root.
class lnstatCollector final : public Collector {
 public:
  lnstatCollector(std::shared_ptr<FileSystem> fs, LoggerPtr logger)
      : fs_(std::move(fs)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    auto proc = OpenProcFS(CollectorEnv{logger_, fs_});
    if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
    // When nothing matches, the loops below have no work and the gather succeeds without samples.
    auto files = proc->Glob("net/stat/*");
    if (!files) return Fail(fmt::format("lnstat error: {}", files.error().message()));
    struct File {
      std::string subsystem;
      std::vector<std::pair<std::string, std::vector<uint64_t>>> cols;
    };
    // All files are parsed before the first sample is sent, so one bad file fails the gather
    // without leaving part of it in the channel.
    std::vector<File> parsed;
    for (const auto& path : **files) {
      // The matched paths are read directly through fs_, not through proc.
      auto text = fs_->ReadFile(path);
      if (!text) return Fail(fmt::format("lnstat error: {}", text.error().message()));
      auto cols = parseLnstatFile(*text);
      if (!cols) return Fail(fmt::format("lnstat error: {}", cols.error().message()));
      // The last path element becomes the subsystem label: "net/stat/arp_cache" gives "arp_cache".
      parsed.push_back({path.substr(path.rfind('/') + 1), std::move(*cols)});
    }
    for (const auto& f : parsed) {
      for (const auto& [col, rows] : f.cols) {
        // A column name that cannot form a metric name is left out, not sent with an invalid name.
        const std::string name = prom::BuildFQName("node", "lnstat", col + "_total");
        if (!prom::IsValidMetricName(name)) continue;
        // The cpu label is the row's position, counted from 0; the file itself has no such column.
        for (size_t i = 0; i < rows.size(); ++i) {
          ch.SendConst(prom::NewDesc(name, "linux network cache stats", {"subsystem", "cpu"}),
                       prom::ValueType::kCounter, static_cast<double>(rows[i]),
                       {f.subsystem, std::to_string(i)});
        }
      }
    }
    return kOk;
  }

 private:
  const std::shared_ptr<FileSystem> fs_;
  const LoggerPtr logger_;
};

// Ties a metric name and its help text to the counter name that the kernel writes in xfrm_stat.
struct XfrmCounter {
  const char* metric;
  const char* help;
  const char* kernel;
};
// The order here is the order in which samples are sent, and XfrmDescs builds its list in step
// with it. A new counter needs only a new row.
constexpr XfrmCounter kXfrm[] = {
    {"in_error_packets_total", "All errors not matched by other", "XfrmInError"},
    {"in_buffer_error_packets_total", "No buffer is left", "XfrmInBufferError"},
    {"in_hdr_error_packets_total", "Header error", "XfrmInHdrError"},
    {"in_no_states_packets_total",
     "No state is found i.e. Either inbound SPI, address, or IPsec protocol at SA is wrong",
     "XfrmInNoStates"},
    {"in_state_proto_error_packets_total", "Transformation protocol specific error e.g. SA key is wrong",
     "XfrmInStateProtoError"},
    {"in_state_mode_error_packets_total", "Transformation mode specific error", "XfrmInStateModeError"},
    {"in_state_seq_error_packets_total", "Sequence error i.e. Sequence number is out of window",
     "XfrmInStateSeqError"},
    {"in_state_expired_packets_total", "State is expired", "XfrmInStateExpired"},
    {"in_state_mismatch_packets_total", "State has mismatch option e.g. UDP encapsulation type is mismatch",
     "XfrmInStateMismatch"},
    {"in_state_invalid_packets_total", "State is invalid", "XfrmInStateInvalid"},
    {"in_tmpl_mismatch_packets_total",
     "No matching template for states e.g. Inbound SAs are correct but SP rule is wrong",
     "XfrmInTmplMismatch"},
    {"in_no_pols_packets_total",
     "No policy is found for states e.g. Inbound SAs are correct but no SP is found", "XfrmInNoPols"},
    {"in_pol_block_packets_total", "Policy discards", "XfrmInPolBlock"},
    {"in_pol_error_packets_total", "Policy error", "XfrmInPolError"},
    {"out_error_packets_total", "All errors which is not matched others", "XfrmOutError"},
    {"out_bundle_gen_error_packets_total", "Bundle generation error", "XfrmOutBundleGenError"},
    {"out_bundle_check_error_packets_total", "Bundle check error", "XfrmOutBundleCheckError"},
    {"out_no_states_packets_total", "No state is found", "XfrmOutNoStates"},
    {"out_state_proto_error_packets_total", "Transformation protocol specific error",
     "XfrmOutStateProtoError"},
    {"out_state_mode_error_packets_total", "Transformation mode specific error", "XfrmOutStateModeError"},
    {"out_state_seq_error_packets_total", "Sequence error i.e. Sequence number overflow",
     "XfrmOutStateSeqError"},
    {"out_state_expired_packets_total", "State is expired", "XfrmOutStateExpired"},
    {"out_pol_block_packets_total", "Policy discards", "XfrmOutPolBlock"},
    {"out_pol_dead_packets_total", "Policy is dead", "XfrmOutPolDead"},
    {"out_pol_error_packets_total", "Policy error", "XfrmOutPolError"},
    {"fwd_hdr_error_packets_total", "Forward routing of a packet is not allowed", "XfrmFwdHdrError"},
    {"out_state_invalid_packets_total", "State is invalid, perhaps expired", "XfrmOutStateInvalid"},
    {"acquire_error_packets_total", "State hasn\u2019t been fully acquired before use", "XfrmAcquireError"},
};

// Built once, on the first call, with entry i describing kXfrm[i]. Update relies on the two having
// the same length and order.
const std::vector<prom::DescPtr>& XfrmDescs() {
  static const std::vector<prom::DescPtr> descs = [] {
    std::vector<prom::DescPtr> v;
    for (const auto& c : kXfrm) v.push_back(NewNodeDesc("xfrm", c.metric, c.help));
    return v;
  }();
  return descs;
}
// The comma expression calls XfrmDescs during static initialization, so the descriptors are made
// then and not on the first gather.
const bool kXfrmDescsMade = (XfrmDescs(), true);

class xfrmCollector final : public Collector {
 public:
  xfrmCollector(RootReader fs, LoggerPtr logger) : fs_(std::move(fs)), logger_(std::move(logger)) {}

  Status Update(prom::MetricChannel& ch) override {
    auto text = fs_.ReadFile("net/xfrm_stat");
    // The read error is passed on without wrapping, so the caller sees it as it came from the file
    // system.
    if (!text) return Fail(text.error());
    auto stats = parseXfrmStat(*text);
    if (!stats) return Fail(stats.error());
    const auto& descs = XfrmDescs();
    for (size_t i = 0; i < std::size(kXfrm); ++i) {
      // The loop follows the table, not the file: a counter that the kernel does not list is sent
      // as 0, and a name in the file that the table lacks is ignored. The set of series is thus
      // the same on every successful gather.
      auto it = stats->find(kXfrm[i].kernel);
      const double v = it == stats->end() ? 0 : static_cast<double>(it->second);
      ch.SendConst(descs[i], prom::ValueType::kCounter, v, {});
    }
    return kOk;
  }

 private:
  const RootReader fs_;
  const LoggerPtr logger_;
};

}  // namespace

// Building this collector does no file access, so a procfs that can't be opened is reported by
// Update.
Result<std::shared_ptr<Collector>> NewLnstatCollector(const CollectorEnv& env) {
  return std::make_shared<lnstatCollector>(env.fs, env.logger);
}

// Here procfs is opened once, at build time, and the collector keeps the opened root for all its
// gathers.
Result<std::shared_ptr<Collector>> NewXfrmCollector(const CollectorEnv& env) {
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open procfs"));
  return std::make_shared<xfrmCollector>(std::move(*proc), env.logger);
}

namespace {
const CollectorRegistration kLnstat{"lnstat", false, NewLnstatCollector};
// The trailing underscore keeps this name apart from the kXfrm table in the same unnamed
// namespace.
const CollectorRegistration kXfrm_{"xfrm", false, NewXfrmCollector};
}  // namespace

}  // namespace zavo::collector::network
