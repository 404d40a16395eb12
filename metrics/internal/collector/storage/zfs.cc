/*
 * Turns the text files below the ZFS kstat directory into metrics whose names are mostly built at
 * run time from file and field names. Update checks the directory, reads the module-wide files
 * through updateZfsStats, then the per-pool files through updatePoolStats. The parsers know
 * nothing about metrics: they pass each value to a callback, which sends it at once, so samples
 * sent before a malformed line stay in the channel although the gather fails. ErrZFSNotAvailable
 * marks an unreadable file, which is skipped for module files but ends the gather for pool files.
 */
#include "metrics/internal/collector/storage/zfs.h"

#include <fmt/format.h>

#include <array>

namespace zavo::collector::storage {

namespace {

constexpr std::string_view kBase = "spl/kstat/zfs";
// 16 MiB for one file. The 64 KiB line limit below is separate: the parsers apply it to text
// already in memory, before splitting a line into fields.
constexpr size_t kKstatReadLimit = 16 << 20;
constexpr size_t kLineLimit = 64 * 1024;

// The first word becomes part of the metric name, the second is the file to read: the field "hits"
// of arcstats is sent as node_zfs_arc_hits. Files are read in the order of this table, and
// changing a first word renames the metrics of that file.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kLinuxPathMap = {{
    {"zfs_abd", "abdstats"},
    {"zfs_arc", "arcstats"},
    {"zfs_dbuf", "dbufstats"},
    {"zfs_dmu_tx", "dmu_tx"},
    {"zfs_dnode", "dnodestats"},
    {"zfs_fm", "fm"},
    {"zfs_vdev_cache", "vdev_cache_stats"},
    {"zfs_vdev_mirror", "vdev_mirror_stats"},
    {"zfs_xuio", "xuio_stats"},
    {"zfs_zfetch", "zfetchstats"},
    {"zfs_zil", "zil"},
}};

// Lower case, because parsePoolStateFile lowers the file's word before comparing. Each entry is
// one more series per pool.
constexpr std::array<std::string_view, 7> kStates = {"online",  "degraded", "faulted",  "offline",
                                                     "removed", "unavail",  "suspended"};

// Keeps what follows the last dot and makes dashes legal: "kstat.zfs.misc.fm.erpt-dropped" becomes
// "erpt_dropped". Without a dot, rfind gives npos, adding 1 wraps to 0, and the whole string is
// kept.
std::string metricName(std::string_view kstat) {
  std::string s(kstat.substr(kstat.rfind('.') + 1));
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// The pool's directory: the element before the file name.
Result<std::string> PoolOf(std::string_view path) {
  const auto parts = Split(path, '/');
  if (parts.size() < 2) return Fail("zpool path did not return at least two elements");
  return std::string(parts[parts.size() - 2]);
}

// Requires exactly these three words, which lets the parsers pass over the line of numbers that
// stands above the header.
bool IsColumnHeader(const std::vector<std::string_view>& f) {
  return f.size() == 3 && f[0] == "name" && f[1] == "type" && f[2] == "data";
}

Status LineTooLong() { return Fail(fmt::format("kstat line longer than {} bytes", kLineLimit)); }

// Sends an untyped sample unless the name derived from the kernel's field is not a valid metric name.
void SendDerived(prom::MetricChannel& ch, std::string name, std::string help, prom::ValueType type,
                 double value, std::vector<std::string> labels, std::vector<std::string> values) {
  // Only this sample is dropped; the callback has no way to report failure, so the parser goes on
  // with the next field.
  if (!prom::IsValidMetricName(name)) return;
  for (const auto& l : labels)
    if (!prom::IsValidLabelName(l)) return;
  ch.SendConst(prom::NewDesc(std::move(name), std::move(help), std::move(labels)), type, value,
               std::move(values));
}

}  // namespace

// The handler runs during the scan, in file order. A file with a header and no usable rows
// succeeds without a call.
Status parseProcfsFile(std::string_view text, std::string_view fileName,
                       const std::function<void(const std::string&, double)>& handler) {
  bool header = false;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    if (line.size() > kLineLimit) return LineTooLong();
    const auto f = Fields(line);
    // Everything up to and including the header is skipped, so data rows without a header are not
    // read at all and end in the error after the loop.
    if (!header) {
      header = IsColumnHeader(f);
      continue;
    }
    // A row needs name, type and value; a shorter one such as "short 4" is passed over, not
    // treated as an error.
    if (f.size() < 3) continue;
    const std::string kstat = fmt::format("kstat.zfs.misc.{}.{}", fileName, f[0]);
    // The type column decides how the value is read: "-5" is valid under type 3 and an error under
    // type 4. Rows of other types, such as a text value under type 7, are skipped.
    if (f[1] == "3") {
      auto v = ParseIntField(f[2]);
      if (!v)
        return Fail(v.error().Wrap(
            fmt::format("could not parse expected signed integer value for {}", Quote(kstat))));
      handler(kstat, static_cast<double>(*v));
    } else if (f[1] == "4") {
      auto v = ParseUintField(f[2]);
      if (!v)
        return Fail(v.error().Wrap(
            fmt::format("could not parse expected unsigned integer value for {}", Quote(kstat))));
      // Counters above 2^53 lose their lowest digits here, since a double cannot hold every 64-bit
      // integer.
      handler(kstat, static_cast<double>(*v));
    }
  }
  if (!header) return Fail(fmt::format("did not parse a single {} metric", Quote(fileName)));
  return kOk;
}

// Reads a table: one row of column names, then rows of unsigned numbers matched to the names by
// position. A text without the column row succeeds with no calls, unlike in the other two table
// parsers.
Status parsePoolProcfsFile(
    std::string_view text, std::string_view path,
    const std::function<void(const std::string&, const std::string&, double)>& handler) {
  std::vector<std::string_view> header;
  // The pool's name comes from the path, ".../pool1/io" giving "pool1". It is resolved before any
  // text is read, so an unusable path fails even for an empty file.
  auto pool = PoolOf(path);
  if (!pool) return std::unexpected(pool.error());
  const std::string file(path.substr(path.rfind('/') + 1));
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    if (line.size() > kLineLimit) return LineTooLong();
    const auto f = Fields(line);
    // An empty header doubles as the sign that the column row has not been found yet. Its elements
    // are views into text, which stays alive for the whole call.
    if (header.empty()) {
      if (f.size() >= 12 && f[0] == "nread") header = f;
      continue;
    }
    // Driven by the column names, not by the row: values beyond the last column are ignored, and a
    // row "1 2 3" hands over nread, nwritten and reads before it fails at writes.
    for (size_t i = 0; i < header.size(); ++i) {
      const std::string kstat = fmt::format("kstat.zfs.misc.{}.{}", file, header[i]);
      if (i >= f.size())
        return Fail(fmt::format("could not parse expected integer value for {}", Quote(kstat)));
      auto v = ParseUintField(f[i]);
      if (!v)
        return Fail(
            v.error().Wrap(fmt::format("could not parse expected integer value for {}", Quote(kstat))));
      handler(*pool, kstat, static_cast<double>(*v));
    }
  }
  return kOk;
}

// The rows are not independent: the dataset_name row sets the pool and dataset that go with the
// counters after it, so it has to come before them.
Status parsePoolObjsetFile(
    std::string_view text, std::string_view path,
    const std::function<void(const std::string&, const std::string&, const std::string&, double)>& handler) {
  bool header = false;
  std::string pool, dataset;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    if (line.size() > kLineLimit) return LineTooLong();
    const auto f = Fields(line);
    if (!header) {
      header = IsColumnHeader(f);
      continue;
    }
    if (f.size() <= 2) continue;
    // Tested before the type column, so the name row is recognised whatever its type is.
    if (f[0] == "dataset_name") {
      auto p = PoolOf(path);
      if (!p) return std::unexpected(p.error());
      pool = *p;
      // The name is everything after the type field, blanks inside it included.
      const size_t typeEnd = static_cast<size_t>(f[1].data() - line.data()) + f[1].size();
      // The third field alone would cut "pool1/my data" to "pool1/my". The offset is computed from
      // the type field's own position, which works because the fields are views into this line;
      // searching for the text instead could match inside the word dataset_name.
      dataset = std::string(TrimSpace(line.substr(typeEnd)));
    } else if (f[1] == "4") {
      const std::string kstat = fmt::format("kstat.zfs.misc.objset.{}", f[0]);
      auto v = ParseUintField(f[2]);
      if (!v) return Fail(fmt::format("could not parse expected integer value for {}", Quote(kstat)));
      handler(pool, dataset, kstat, static_cast<double>(*v));
    }
  }
  if (!header) return Fail(fmt::format("did not parse a single {} {} metric", pool, dataset));
  return kOk;
}

// Sends one value per known state, at most one of them 1: "ONLINE" gives online 1 and the six
// others 0. A word outside the list gives seven zeros, which is how such a pool still shows up.
Status parsePoolStateFile(std::string_view text, std::string_view path,
                          const std::function<void(const std::string&, std::string_view, double)>& handler) {
  std::string_view rest = text, first;
  // The result is not needed: for an empty text first stays empty, matches no state and yields
  // seven zeros.
  NextLine(rest, first);
  const std::string state = ToLower(first);
  auto pool = PoolOf(path);
  if (!pool) return std::unexpected(pool.error());
  for (const auto s : kStates) handler(*pool, s, state == s ? 1 : 0);
  return kOk;
}

// Replaces whatever the read error was with the bare ErrZFSNotAvailable, since Update skips a file
// by recognising exactly that value. The path survives only in the debug log.
Result<std::string> zfsCollector::openProcFile(const std::string& rel) const {
  auto text = proc_.ReadFile(rel, kKstatReadLimit);
  if (!text) {
    Debug(*logger_, "Cannot open file for reading", {{"path", proc_.Path(rel)}});
    return Fail(ErrZFSNotAvailable);
  }
  return text;
}

// Joins one file's parser to the channel. The full kstat name, such as
// kstat.zfs.misc.arcstats.hits, becomes the help text, and its last part the end of the metric
// name.
Status zfsCollector::updateZfsStats(std::string_view subsystem, std::string_view file,
                                    prom::MetricChannel& ch) const {
  auto text = openProcFile(fmt::format("{}/{}", kBase, file));
  // Passed on without wrapping; Update would no longer recognise the value as a file to skip if a
  // cause were attached.
  if (!text) return std::unexpected(text.error());
  return parseProcfsFile(*text, file, [&](const std::string& kstat, double v) {
    SendDerived(ch, fmt::format("node_{}_{}", subsystem, metricName(kstat)), kstat, prom::ValueType::kUntyped,
                v, {}, {});
  });
}

// Three passes in a fixed order: io, objset, state. The first failure returns, so a bad io file
// also keeps the datasets and states of all pools from being sent.
Status zfsCollector::updatePoolStats(prom::MetricChannel& ch) const {
  // Parses every pool file matching the pattern; the number of files, or the first failure.
  auto each = [&](std::string_view pattern, auto&& parse) -> Result<size_t> {
    auto files = proc_.Glob(fmt::format("{}/{}", kBase, pattern));
    if (!files) return std::unexpected(files.error());
    // The paths come from Glob with the proc root already in them, so they go straight to the file
    // system and not through proc_.ReadFile, which takes relative ones.
    for (const auto& path : **files) {
      auto text = proc_.fs().ReadFile(path, kKstatReadLimit);
      if (!text) {
        Debug(*logger_, "Cannot open file for reading", {{"path", path}});
        return Fail(ErrZFSNotAvailable);
      }
      if (auto st = parse(*text, path); !st) return std::unexpected(st.error());
    }
    return (*files)->size();
  };
  auto ios = each("*/io", [&](std::string_view text, const std::string& path) {
    return parsePoolProcfsFile(text, path, [&](const std::string& pool, const std::string& kstat, double v) {
      SendDerived(ch, "node_zfs_zpool_" + metricName(kstat),
                  "kstat.zfs.misc.io." + kstat.substr(kstat.rfind('.') + 1), prom::ValueType::kUntyped, v,
                  {"zpool"}, {pool});
    });
  });
  if (!ios) return std::unexpected(ios.error());
  // A pool can have several objset files with the same fields, so the dataset label is needed to
  // keep their series distinct.
  auto objsets = each("*/objset-*", [&](std::string_view text, const std::string& path) {
    return parsePoolObjsetFile(
        text, path,
        [&](const std::string& pool, const std::string& dataset, const std::string& kstat, double v) {
          SendDerived(ch, "node_zfs_zpool_dataset_" + metricName(kstat), kstat, prom::ValueType::kUntyped, v,
                      {"zpool", "dataset"}, {pool, dataset});
        });
  });
  if (!objsets) return std::unexpected(objsets.error());
  // The name is fixed, so one descriptor serves all pools and states, in contrast to the derived
  // names, which need one for each sample.
  const auto stateDesc = Gauge("zfs_zpool", "state", "kstat.zfs.misc.state", {"zpool", "state"});
  auto states = each("*/state", [&](std::string_view text, const std::string& path) {
    return parsePoolStateFile(text, path, [&](const std::string& pool, std::string_view state, double v) {
      Send(ch, stateDesc, v, {pool, std::string(state)});
    });
  });
  if (!states) return std::unexpected(states.error());
  // A missing state file is only logged; a system without pools is a valid one.
  if (*states == 0) Debug(*logger_, "No pool state files found");
  return kOk;
}

Status zfsCollector::Update(prom::MetricChannel& ch) {
  // Tells an absent module from absent single files: without this check every file of the table
  // would be skipped and the gather would succeed with nothing, instead of reporting no data.
  auto base = proc_.fs().Stat(proc_.Path(kBase));
  if (!base || !base->is_dir) {
    Debug(*logger_, "Cannot open file for reading", {{"path", proc_.Path(kBase)}});
    Debug(*logger_, std::string(ErrZFSNotAvailable.text()));
    return Fail(ErrCollectorNoData);
  }
  for (const auto& [subsystem, file] : kLinuxPathMap) {
    auto st = updateZfsStats(subsystem, file, ch);
    // Both tests are needed to single out the bare value from openProcFile. A parse error in a
    // file that does exist fails them and ends the gather below.
    if (!st && st.error().Is(ErrZFSNotAvailable) && st.error().cause() == nullptr) {
      Debug(*logger_, st.error().message());
      continue;
    }
    if (!st) return st;
  }
  return updatePoolStats(ch);
}

// Does not check for the ZFS directory; Update does so each time, so a module loaded later is
// picked up by the next gather.
Result<std::shared_ptr<Collector>> NewZFSCollector(const CollectorEnv& env) {
  return std::make_shared<zfsCollector>(RootReader(env.fs, ProcRoot()), env.logger);
}

namespace {
// Registers the collector during static initialization; the value itself carries no information.
const bool kZfsRegistered = (registerCollector("zfs", true, NewZFSCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
