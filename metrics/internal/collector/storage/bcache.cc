/*
 * Reads bcache's statistics from sysfs and sends them as metrics. Update calls ReadBcacheStats,
 * which fills one record per cache set, then flattens each record into a list of metric rows and
 * sends the rows one by one. Plain files pass through ReadValue and "key: value" files through
 * ReadKeyed; both turn a missing file into "leave the field alone", so the zero defaults of the
 * record structs matter. The priority statistics flag has to steer both the reading and the
 * sending. A static initializer declares the setting and registers the collector before any gather
 * can run.
 */
#include "metrics/internal/collector/storage/bcache.h"

#include <fmt/format.h>

#include <cmath>

namespace zavo::collector::storage {

namespace {

constexpr size_t kBcacheSmallFile = 64 * 1024;

// Parses an optional minus sign, a whole part, an optional fraction and an optional suffix, in
// that order from the outside in. For "1.5k" the suffix gives 1024, the whole part 1 and the
// fraction 5 / 10.24 = 0.48828125, so the result is 1.48828125 * 1024 = 1524. The sign is held
// apart and applied at the end, so it covers the fraction as well. The result is a double, and the
// two public wrappers check its range before they convert it.
Result<double> Dehumanize(std::string_view text) {
  std::string_view s = TrimSpace(text);
  bool negative = false;
  if (s.starts_with('-')) {
    negative = true;
    s.remove_prefix(1);
  }
  double mult = 1;
  static constexpr std::string_view kSuffixes = "kMGTPEZY";
  if (!s.empty()) {
    // The position in the list gives the power: k is at 0 and yields 2^10, M at 1 yields 2^20.
    // Only the last character is looked up, and the match is case-sensitive, so the order and the
    // case of the list must stay as they are.
    if (auto pos = kSuffixes.find(s.back()); pos != std::string_view::npos) {
      mult = std::ldexp(1.0, 10 * static_cast<int>(pos + 1));
      s.remove_suffix(1);
    }
  }
  std::string_view whole = s, frac;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    // A fraction is accepted only together with a suffix, so "1.5" is an error while "1.5k" is
    // not. The comparison with 1 is exact because mult is either the literal 1 or a power of two
    // from 1024 up.
    if (mult == 1) return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  auto w = ParseUintField(whole);
  if (!w) return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
  double value = static_cast<double>(*w);
  // An empty fraction adds nothing, so "1.k" reads as 1024.
  if (!frac.empty()) {
    auto f = ParseUintField(frac);
    if (!f) return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
    value += static_cast<double>(*f) / 10.24;
  }
  value *= mult;
  if (mult == 1 && !negative) return static_cast<double>(*w);  // exact below 2^53 and beyond
  return negative ? -value : value;
}

}  // namespace

Result<uint64_t> dehumanizeUnsigned(std::string_view text) {
  // Text made of digits alone skips the double entirely, because a double holds integers exactly
  // only up to 2^53. Large byte counts therefore keep their last digits. Only text with a sign, a
  // suffix or other characters goes on to Dehumanize.
  const auto t = TrimSpace(text);
  if (!t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos) {
    auto v = ParseUintField(t);
    if (!v) return std::unexpected(v.error());
    return *v;
  }
  auto v = Dehumanize(t);
  if (!v) return std::unexpected(v.error());
  // The upper bound is 2^64, written as a double because the largest uint64_t has no exact double.
  // Converting an out-of-range double to an integer is undefined behaviour, so this test must come
  // before the cast. The cast then drops any fraction.
  if (*v < 0 || *v >= 18446744073709551616.0)
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  return static_cast<uint64_t>(*v);
}

Result<int64_t> dehumanizeSigned(std::string_view text) {
  auto v = Dehumanize(text);
  if (!v) return std::unexpected(v.error());
  // The bounds are not symmetric: -2^63 is a valid int64_t and passes, while 2^63 is one too many
  // and fails. Both are powers of two, so the comparison is exact.
  if (*v < -9223372036854775808.0 || *v >= 9223372036854775808.0)
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  return static_cast<int64_t>(*v);
}

namespace {

// A file's text; a missing file gives nullopt, any other failure an error naming the path.
Result<std::optional<std::string>> ReadOptional(const RootReader& sys, const std::string& path) {
  auto text = sys.fs().ReadFile(path, kBcacheSmallFile);
  if (!text) {
    // Only "does not exist" becomes an empty optional, which lets the callers tell an absent file
    // from an empty one.
    if (text.error().kind() == ErrorKind::kNotExist) return std::optional<std::string>();
    return Fail(fmt::format("failed to read: {}", path));
  }
  return std::optional<std::string>(std::move(*text));
}

// Writes to out only after a successful parse. When the file is missing it returns kOk and leaves
// out as it was, so the caller has to pass a field that already holds its default.
Status ReadValue(const RootReader& sys, const std::string& path, uint64_t& out) {
  auto text = ReadOptional(sys, path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return kOk;
  auto v = dehumanizeUnsigned(**text);
  if (!v) return Fail(v.error().Wrap(fmt::format("failed to read: {}", path)));
  out = *v;
  return kOk;
}

// The value after "<key>:" in a "key: value" file, for the lines of `keys`.
template <typename Fn>
Status ReadKeyed(const RootReader& sys, const std::string& path, Fn&& onLine) {
  // For a line such as "rate: 1.1M/sec", onLine gets the key "rate" and the value "1.1M/sec". Only
  // the first word after the colon is passed on, and lines with no colon or no value are skipped.
  // Choosing the keys is left to onLine; the first error it returns ends the reading and gets the
  // path added.
  auto text = ReadOptional(sys, path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return kOk;
  std::string_view rest = **text, line;
  while (NextLine(rest, line)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto f = Fields(line.substr(colon + 1));
    if (f.empty()) continue;
    auto st = onLine(TrimSpace(line.substr(0, colon)), f[0]);
    if (!st) return Fail(st.error().Wrap(fmt::format("failed to read: {}", path)));
  }
  return kOk;
}

// Returns the text unchanged when the suffix is absent, so callers can apply it to values that may
// or may not carry a unit. The result is a view into the caller's text.
std::string_view StripSuffix(std::string_view v, std::string_view suffix) {
  if (v.ends_with(suffix)) v.remove_suffix(suffix.size());
  return v;
}

}  // namespace

// The whole result is built before anything is returned, so one unreadable or malformed file in
// one cache set discards the sets already read.
Result<std::vector<BcacheStats>> ReadBcacheStats(const RootReader& sys, bool priorityStats) {
  // The pattern needs a hyphen in the name, which cache set UUIDs have; entries of fs/bcache
  // without one are not taken for cache sets.
  auto sets = sys.Glob("fs/bcache/*-*");
  if (!sets) return std::unexpected(sets.error());
  std::vector<BcacheStats> out;
  for (const auto& dir : **sets) {
    BcacheStats s;
    s.name = dir.substr(dir.rfind('/') + 1);
    // Pairs each file, relative to the set's directory, with the field it fills. The pointers aim
    // into the local s, so the table must be used before s is moved into the result. A new
    // statistic needs a row here and a row in Update.
    const std::pair<const char*, uint64_t*> setFiles[] = {
        {"average_key_size", &s.averageKeySize},
        {"btree_cache_size", &s.btreeCacheSize},
        {"cache_available_percent", &s.cacheAvailablePercent},
        {"congested", &s.congested},
        {"root_usage_percent", &s.rootUsagePercent},
        {"tree_depth", &s.treeDepth},
        {"internal/active_journal_entries", &s.activeJournalEntries},
        {"internal/btree_nodes", &s.btreeNodes},
        {"internal/btree_read_average_duration_us", &s.btreeReadAverageDurationNanoSeconds},
        {"internal/cache_read_races", &s.cacheReadRaces},
    };
    for (const auto& [file, field] : setFiles)
      if (auto st = ReadValue(sys, dir + "/" + file, *field); !st) return std::unexpected(st.error());

    // Unlike a missing statistics file, a directory that cannot be listed is an error.
    auto entries = sys.fs().ReadDir(dir);
    if (!entries) return Fail(fmt::format("failed to read: {}", dir));
    for (const auto& e : *entries) {
      const std::string sub = dir + "/" + e;
      // The prefix must be followed by at least one digit and nothing else: "bdev0" and "bdev12"
      // match, "bdev" and "bdev0x" do not. The length test is needed because the digit search
      // finds nothing wrong in an empty remainder.
      if (e.starts_with("bdev") && e.size() > 4 &&
          e.find_first_not_of("0123456789", 4) == std::string::npos) {
        BcacheBackingStats b;
        b.name = e;
        const std::pair<const char*, uint64_t*> files[] = {
            {"dirty_data", &b.dirtyData},
            {"stats_total/bypassed", &b.bypassed},
            {"stats_total/cache_bypass_hits", &b.cacheBypassHits},
            {"stats_total/cache_bypass_misses", &b.cacheBypassMisses},
            {"stats_total/cache_hits", &b.cacheHits},
            {"stats_total/cache_miss_collisions", &b.cacheMissCollisions},
            {"stats_total/cache_misses", &b.cacheMisses},
            {"stats_total/cache_readaheads", &b.cacheReadaheads},
        };
        for (const auto& [file, field] : files)
          if (auto st = ReadValue(sys, sub + "/" + file, *field); !st) return std::unexpected(st.error());
        // This file carries several values in one text, so it goes through ReadKeyed instead of
        // the table above. Keys that the callback does not name are ignored.
        auto st = ReadKeyed(
            sys, sub + "/writeback_rate_debug", [&](std::string_view key, std::string_view v) -> Status {
              // Removes the rate unit before parsing, since the number parsers would reject it.
              // "1.1M/sec" becomes "1.1M", which reads as (1 + 1 / 10.24) * 1048576 = 1150976.
              v = StripSuffix(v, "/sec");
              // The rate and the target are unsigned, so a negative value here is an error. The
              // controller terms below can go below zero and use the signed parser.
              if (key == "rate" || key == "target") {
                auto u = dehumanizeUnsigned(v);
                if (!u) return std::unexpected(u.error());
                (key == "rate" ? b.writebackRate : b.writebackTarget) = *u;
              } else if (key == "proportional" || key == "integral" || key == "change") {
                auto i = dehumanizeSigned(v);
                if (!i) return std::unexpected(i.error());
                (key == "proportional" ? b.proportional : key == "integral" ? b.integral : b.change) = *i;
              }
              return kOk;
            });
        if (!st) return std::unexpected(st.error());
        s.bdevs.push_back(std::move(b));
      } else if (e.starts_with("cache") && e.size() > 5 &&
                 e.find_first_not_of("0123456789", 5) == std::string::npos) {
        BcacheCacheStats c;
        c.name = e;
        const std::pair<const char*, uint64_t*> files[] = {
            {"io_errors", &c.ioErrors}, {"metadata_written", &c.metadataWritten}, {"written", &c.written}};
        for (const auto& [file, field] : files)
          if (auto st = ReadValue(sys, sub + "/" + file, *field); !st) return std::unexpected(st.error());
        // Without the flag the file is not even opened, which is what spares the cost of producing
        // it. The two priority fields then stay 0, and Update must not send them.
        if (priorityStats) {
          auto st = ReadKeyed(sys, sub + "/priority_stats",
                              [&](std::string_view key, std::string_view v) -> Status {
                                if (key != "Unused" && key != "Metadata") return kOk;
                                // These values are percentages such as "99%", read as plain whole
                                // numbers with no size suffix.
                                auto u = ParseUintField(StripSuffix(v, "%"));
                                if (!u) return std::unexpected(u.error());
                                (key == "Unused" ? c.priorityUnused : c.priorityMetadata) = *u;
                                return kOk;
                              });
          if (!st) return std::unexpected(st.error());
        }
        s.caches.push_back(std::move(c));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// One sample waiting to be sent. The name, description and label name are views and have to
// outlive the row, which holds here because they come from string literals. The label value is an
// owned string, since it is a device name taken from the statistics.
struct bcacheMetric {
  std::string_view name;
  std::string_view desc;
  double value;
  prom::ValueType metricType;
  std::string_view extraLabel;  // empty, "backing_device" or "cache_device"
  std::string extraLabelValue;
};

// Builds the rows for one backing device from its stats_total counters. Each row carries the
// device name as its extra label, so rows of several devices can share one metric name.
std::vector<bcacheMetric> bcachePeriodStatsToMetric(const BcacheBackingStats& b) {
  std::vector<bcacheMetric> m = {
      {"bypassed_bytes_total", "Amount of IO (both reads and writes) that has bypassed the cache.",
       static_cast<double>(b.bypassed), kCounter, "backing_device", b.name},
      {"cache_hits_total", "Hits counted per individual IO as bcache sees them.",
       static_cast<double>(b.cacheHits), kCounter, "backing_device", b.name},
      {"cache_misses_total", "Misses counted per individual IO as bcache sees them.",
       static_cast<double>(b.cacheMisses), kCounter, "backing_device", b.name},
      {"cache_bypass_hits_total", "Hits for IO intended to skip the cache.",
       static_cast<double>(b.cacheBypassHits), kCounter, "backing_device", b.name},
      {"cache_bypass_misses_total", "Misses for IO intended to skip the cache.",
       static_cast<double>(b.cacheBypassMisses), kCounter, "backing_device", b.name},
      {"cache_miss_collisions_total",
       "Instances where data insertion from cache miss raced with write (data already present).",
       static_cast<double>(b.cacheMissCollisions), kCounter, "backing_device", b.name},
  };
  // A missing file and a true zero both arrive here as 0, and in both cases the metric is left
  // out.
  if (b.cacheReadaheads != 0)
    m.push_back({"cache_readaheads_total", "Count of times readahead occurred.",
                 static_cast<double>(b.cacheReadaheads), kCounter, "backing_device", b.name});
  return m;
}

}  // namespace

// Reads everything before sending anything, so a failed reading leaves the channel without samples
// from this gather.
Status bcacheCollector::Update(prom::MetricChannel& ch) {
  auto stats = ReadBcacheStats(sys_, priorityStats_);
  if (!stats) return Fail(stats.error().Wrap("failed to retrieve bcache stats"));
  for (const auto& s : *stats) {
    auto d = [](uint64_t v) { return static_cast<double>(v); };
    // The values of the cache set itself. Their extra label is empty, which the sending loop takes
    // as "uuid only".
    std::vector<bcacheMetric> all = {
        {"average_key_size_sectors", "Average data per key in the btree (sectors).", d(s.averageKeySize),
         kGauge, "", ""},
        {"btree_cache_size_bytes", "Amount of memory currently used by the btree cache.", d(s.btreeCacheSize),
         kGauge, "", ""},
        {"cache_available_percent",
         "Percentage of cache device without dirty data, usable for writeback (may contain clean cached "
         "data).",
         d(s.cacheAvailablePercent), kGauge, "", ""},
        {"congested", "Congestion.", d(s.congested), kGauge, "", ""},
        {"root_usage_percent", "Percentage of the root btree node in use (tree depth increases if too high).",
         d(s.rootUsagePercent), kGauge, "", ""},
        {"tree_depth", "Depth of the btree.", d(s.treeDepth), kGauge, "", ""},
        {"active_journal_entries", "Number of journal entries that are newer than the index.",
         d(s.activeJournalEntries), kGauge, "", ""},
        {"btree_nodes", "Total nodes in the btree.", d(s.btreeNodes), kGauge, "", ""},
        {"btree_read_average_duration_seconds", "Average btree read duration.",
         d(s.btreeReadAverageDurationNanoSeconds) * 1e-9, kGauge, "", ""},
        {"cache_read_races_total",
         "Counts instances where while data was being read from the cache, the bucket was reused and "
         "invalidated - "
         "i.e. where the pointer was stale after the read completed.",
         d(s.cacheReadRaces), kCounter, "", ""},
    };
    for (const auto& b : s.bdevs) {
      const std::vector<bcacheMetric> wb = {
          {"dirty_data_bytes", "Amount of dirty data for this backing device in the cache.", d(b.dirtyData),
           kGauge, "backing_device", b.name},
          {"dirty_target_bytes", "Current dirty data target threshold for this backing device in bytes.",
           d(b.writebackTarget), kGauge, "backing_device", b.name},
          {"writeback_rate", "Current writeback rate for this backing device in bytes.", d(b.writebackRate),
           kGauge, "backing_device", b.name},
          {"writeback_rate_proportional_term",
           "Current result of proportional controller, part of writeback rate",
           static_cast<double>(b.proportional), kGauge, "backing_device", b.name},
          {"writeback_rate_integral_term", "Current result of integral controller, part of writeback rate",
           static_cast<double>(b.integral), kGauge, "backing_device", b.name},
          {"writeback_change", "Last writeback rate change step for this backing device.",
           static_cast<double>(b.change), kGauge, "backing_device", b.name},
      };
      // The device rows join the same list, so a single loop at the end handles the labels for all
      // of them.
      all.insert(all.end(), wb.begin(), wb.end());
      auto period = bcachePeriodStatsToMetric(b);
      all.insert(all.end(), period.begin(), period.end());
    }
    for (const auto& c : s.caches) {
      all.push_back({"io_errors", "Number of errors that have occurred, decayed by io_error_halflife.",
                     d(c.ioErrors), kGauge, "cache_device", c.name});
      all.push_back({"metadata_written_bytes_total",
                     "Sum of all non data writes (btree writes and all other metadata).",
                     d(c.metadataWritten), kCounter, "cache_device", c.name});
      all.push_back({"written_bytes_total", "Sum of all data that has been written to the cache.",
                     d(c.written), kCounter, "cache_device", c.name});
      // Must test the same flag that was passed to ReadBcacheStats; otherwise fields that were not
      // read would be sent as zeros.
      if (priorityStats_) {
        all.push_back({"priority_stats_unused_percent",
                       "The percentage of the cache that doesn't contain any data.", d(c.priorityUnused),
                       kGauge, "cache_device", c.name});
        all.push_back({"priority_stats_metadata_percent", "Bcache's metadata overhead.",
                       d(c.priorityMetadata), kGauge, "cache_device", c.name});
      }
    }
    for (const auto& m : all) {
      // Label names and values are matched by position, so both vectors must grow together: the
      // uuid first, then the device label if the row has one. They are built afresh for each row
      // because both are moved into the call.
      std::vector<std::string> labels{"uuid"}, values{s.name};
      if (!m.extraLabel.empty()) {
        labels.emplace_back(m.extraLabel);
        values.push_back(m.extraLabelValue);
      }
      ch.SendConst(NewNodeDesc("bcache", m.name, std::string(m.desc), std::move(labels)), m.metricType,
                   m.value, std::move(values));
    }
  }
  return kOk;
}

// Takes the flag as an argument instead of reading the setting, so a caller can choose it
// directly. The collector keeps its own copy.
Result<std::shared_ptr<Collector>> NewBcacheCollectorWith(const CollectorEnv& env, bool priorityStats) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<bcacheCollector>(std::move(*sys), priorityStats, env.logger);
}

namespace {
// The function-local static adds the setting on the first call and reuses it afterwards, so the
// registration below and NewBcacheCollector can both call this without declaring it twice.
const bool& PriorityStatsSetting() {
  static const bool& v = Settings::Default().AddBool("collector.bcache.priorityStats", "false",
                                                     "Expose expensive priority stats.");
  return v;
}
}  // namespace

// Reads the setting when the collector is built; a later change does not reach a collector that
// already exists.
Result<std::shared_ptr<Collector>> NewBcacheCollector(const CollectorEnv& env) {
  return NewBcacheCollectorWith(env, PriorityStatsSetting());
}

namespace {
// The variable exists for the side effects of its initializer. The comma operator runs from left
// to right, so the setting is declared before the collector is registered.
const bool kBcacheRegistered =
    (PriorityStatsSetting(), registerCollector("bcache", true, NewBcacheCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
