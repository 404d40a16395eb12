/*
 * Reads every Fibre Channel host under the sysfs class directory and sends one information sample
 * per host plus a counter for each statistic it has. ReadFibreChannelClass gathers all hosts first
 * and Update sends only afterwards, so a read or parse error leaves the channel untouched. The two
 * halves are tied together by position: a host's texts and counters are arrays indexed like the
 * constant tables below, and so are the counter descriptors. Reordering a table therefore affects
 * the code that uses its indexes.
 */
#include "metrics/internal/collector/storage/fibrechannel.h"

#include <fmt/format.h>

#include "metrics/internal/collector/storage/sysfs_class.h"

namespace zavo::collector::storage {

namespace {

// The order is relied on elsewhere: the reader strips a prefix from entries 3 to 6, and Update
// picks the information labels by index. Moving an entry means changing both.
constexpr std::array<std::string_view, 11> kTexts = {
    "speed",       "port_state",   "port_type",     "node_name",         "port_id",         "port_name",
    "fabric_name", "dev_loss_tmo", "symbolic_name", "supported_classes", "supported_speeds"};

// Ties a file in the host's statistics directory to the name and help text of its metric.
struct CounterRow {
  std::string_view file, metric, help;
};
constexpr std::array<CounterRow, kFCCounters> kCounters = {{
    {"dumped_frames", "dumped_frames_total", "Number of dumped frames"},
    {"error_frames", "error_frames_total", "Number of errors in frames"},
    {"invalid_crc_count", "invalid_crc_total", "Invalid Cyclic Redundancy Check count"},
    {"rx_frames", "rx_frames_total", "Number of frames received"},
    {"rx_words", "rx_words_total", "Number of words received by host port"},
    {"tx_frames", "tx_frames_total", "Number of frames transmitted by host port"},
    {"tx_words", "tx_words_total", "Number of words transmitted by host port"},
    {"seconds_since_last_reset", "seconds_since_last_reset_total",
     "Number of seconds since last host port reset"},
    {"invalid_tx_word_count", "invalid_tx_words_total", "Number of invalid words transmitted by host port"},
    {"link_failure_count", "link_failure_total", "Number of times the host port link has failed"},
    {"loss_of_sync_count", "loss_of_sync_total",
     "Number of failures on either bit or transmission word boundaries"},
    {"loss_of_signal_count", "loss_of_signal_total", "Number of times signal has been lost"},
    {"nos_count", "nos_total", "Number Not_Operational Primitive Sequence received by host port"},
    {"fcp_packet_aborts", "fcp_packet_aborts_total", "Number of aborted packets"},
}};

// Keeps descriptor i in step with row i of kCounters, which Update depends on when it sends a
// value.
std::array<typedDesc, kFCCounters> CounterDescs() {
  std::array<typedDesc, kFCCounters> d;
  for (size_t i = 0; i < kFCCounters; ++i)
    d[i] = Counter("fibrechannel", kCounters[i].metric, std::string(kCounters[i].help), {"fc_host"});
  return d;
}

}  // namespace

// Attributes that do not exist are left unset, while an unreadable attribute or a malformed known
// counter fails the read for all hosts, not just the one concerned.
Result<std::vector<FibreChannelHost>> ReadFibreChannelClass(const RootReader& sys) {
  const std::string classDir = sys.Path("class/fc_host");
  auto hosts = sys.fs().ReadDir(classDir);
  // Passed on unwrapped, so that Update can still tell a missing class directory from other
  // errors.
  if (!hosts) return std::unexpected(hosts.error());
  std::vector<FibreChannelHost> out;
  for (const auto& name : *hosts) {
    FibreChannelHost h;
    h.name = name;
    const std::string dir = classDir + "/" + name;
    for (size_t i = 0; i < kTexts.size(); ++i) {
      const std::string path = dir + "/" + std::string(kTexts[i]);
      auto t = ReadSysfsText(sys.fs(), path);
      if (!t) {
        if (t.error().kind() == ErrorKind::kNotExist) continue;
        return std::unexpected(ReadFileError(path, t.error()));
      }
      // The world-wide names and the port ID come with a "0x" in front.
      if ((i >= 3 && i <= 6) && t->size() >= 3) t->erase(0, 2);
      h.texts[i] = std::move(*t);
    }
    const std::string statsDir = dir + "/statistics";
    auto files = sys.fs().ReadDir(statsDir);
    // The statistics directory is not optional: a host whose directory cannot be listed fails the
    // whole read.
    if (!files) return std::unexpected(files.error());
    for (const auto& f : *files) {
      // A control file for clearing the counters, not a counter itself, so it is never read.
      if (f == "reset_statistics") continue;
      const std::string path = statsDir + "/" + f;
      auto info = sys.fs().Stat(path);
      if (!info || !info->is_regular) continue;
      auto t = ReadSysfsText(sys.fs(), path);
      if (!t) {
        const auto kind = t.error().kind();
        // These kinds mean that the driver does not offer this statistic. The counter stays unset
        // and no sample is sent for it, while other errors, such as an I/O error, end the read.
        if (kind == ErrorKind::kNotExist || kind == ErrorKind::kUnsupported || kind == ErrorKind::kInvalid)
          continue;
        return std::unexpected(ReadFileError(path, t.error()));
      }
      for (size_t i = 0; i < kFCCounters; ++i) {
        // Files with no row in the table are dropped here, but only after being read, so a hard
        // read error on one of them still fails the gather.
        if (kCounters[i].file != f) continue;
        auto v = ParseUintAutoBase(*t);
        if (!v) return std::unexpected(v.error().Wrap(fmt::format("failed to parse {}", Quote(path))));
        h.counters[i] = *v;
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

// The label order of the information metric must match the values listed in Update. It differs
// from the order of kTexts: dev_loss_tmo comes last.
fibrechannelCollector::fibrechannelCollector(RootReader sys, LoggerPtr logger)
    : fs_(std::move(sys)),
      logger_(std::move(logger)),
      metricDescs_(CounterDescs()),
      infoDesc_(Gauge("fibrechannel", "info",
                      "Non-numeric data from /sys/class/fc_host/<host>, value is always 1.",
                      {"fc_host", "speed", "port_state", "port_type", "port_id", "port_name", "fabric_name",
                       "symbolic_name", "supported_classes", "supported_speeds", "dev_loss_tmo"})) {}

// A host without a class directory gives the no-data error; any other failure is reported with its
// cause.
Status fibrechannelCollector::Update(prom::MetricChannel& ch) {
  auto hosts = ReadFibreChannelClass(fs_);
  if (!hosts) {
    if (IsMissingItself(hosts.error())) {
      Debug(*logger_, "fibrechannel statistics not found, skipping");
      return Fail(ErrCollectorNoData);
    }
    return Fail("error obtaining FibreChannel class info: " + hosts.error().message());
  }
  for (const auto& h : *hosts) {
    // An attribute that the host lacks becomes an empty label, so the information sample is still
    // sent.
    auto t = [&](size_t i) { return h.texts[i].value_or(""); };
    // Index 3, node_name, is read but has no label, and index 7, dev_loss_tmo, moves to the end to
    // match the descriptor.
    Send(ch, infoDesc_, 1, {h.name, t(0), t(1), t(2), t(4), t(5), t(6), t(8), t(9), t(10), t(7)});
    for (size_t i = 0; i < kFCCounters; ++i) {
      const auto& v = h.counters[i];
      if (!v || *v == UINT64_MAX) continue;  // absent, or the driver's "not supported"
      pushMetric(ch, metricDescs_[i].desc, kCounters[i].file, *v, prom::ValueType::kCounter, {h.name});
    }
  }
  return kOk;
}

// Sysfs is opened when the collector is built, so a failure there shows up here, while a missing
// class directory is noticed only by Update.
Result<std::shared_ptr<Collector>> NewFibreChannelCollector(const CollectorEnv& env) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<fibrechannelCollector>(std::move(*sys), env.logger);
}

namespace {
// Runs during static initialization; the true argument enables the collector by default.
const bool kFibreChannelRegistered =
    (registerCollector("fibrechannel", true, NewFibreChannelCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
