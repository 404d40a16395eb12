/*
 * Turns the kernel's DRBD status text into samples in a single pass over its whitespace-separated
 * words. A word that is a number followed by a colon names the current device, and the key:value
 * words after it are labelled with that device until the next one, so the order of words matters
 * and line breaks do not. Two lookup tables filled in the constructor decide how a key is sent,
 * and the connection state is handled apart from them. Samples go out as words are read, so those
 * sent before a failure stay in the channel. The device name is local to a gather, and the members
 * never change after construction.
 */
#include "metrics/internal/collector/storage/drbd.h"

#include <fmt/format.h>

namespace zavo::collector::storage {

namespace {

constexpr size_t kDrbdReadLimit = 16 << 20;
constexpr size_t kWordLimit = 64 * 1024;

// Describes a value labelled by device alone. The multiplier is applied to the parsed number
// before it is sent, which lets a KiB figure be published in bytes: "ns:10" with 1024 gives 10240.
drbdNumericalMetric Numerical(std::string_view name, const char* help, prom::ValueType type,
                              double multiplier) {
  return {{NewNodeDesc("drbd", name, help, {"device"}), type}, multiplier};
}
// Describes a state with a local and a remote side, sent as 1 or 0. valueOK is the one spelling
// that counts as 1, compared exactly and with case.
drbdStringPairMetric StringPair(std::string_view name, const char* help, std::string valueOK) {
  return {Gauge("drbd", name, help, {"device", "node"}), std::move(valueOK)};
}

}  // namespace

// The map keys are the words of the status file as the kernel prints them. To support another
// numeric or paired field, add it here; Update needs no change.
drbdCollector::drbdCollector(RootReader proc, LoggerPtr logger)
    : proc_(std::move(proc)),
      logger_(std::move(logger)),
      numerical_{
          {"ns", Numerical("network_sent_bytes_total", "Total number of bytes sent via the network.",
                           kCounter, 1024)},
          {"nr", Numerical("network_received_bytes_total", "Total number of bytes received via the network.",
                           kCounter, 1)},
          {"dw", Numerical("disk_written_bytes_total", "Net data written on local hard disk; in bytes.",
                           kCounter, 1024)},
          {"dr", Numerical("disk_read_bytes_total", "Net data read from local hard disk; in bytes.", kCounter,
                           1024)},
          {"al", Numerical("activitylog_writes_total",
                           "Number of updates of the activity log area of the meta data.", kCounter, 1)},
          {"bm", Numerical("bitmap_writes_total", "Number of updates of the bitmap area of the meta data.",
                           kCounter, 1)},
          {"lo",
           Numerical("local_pending", "Number of open requests to the local I/O sub-system.", kGauge, 1)},
          {"pe",
           Numerical(
               "remote_pending",
               "Number of requests sent to the peer, but that have not yet been answered by the latter.",
               kGauge, 1)},
          {"ua",
           Numerical("remote_unacknowledged",
                     "Number of requests received by the peer via the network connection, but that have not "
                     "yet been answered.",
                     kGauge, 1)},
          {"ap", Numerical("application_pending",
                           "Number of block I/O requests forwarded to DRBD, but not yet answered by DRBD.",
                           kGauge, 1)},
          {"ep", Numerical("epochs", "Number of Epochs currently on the fly.", kGauge, 1)},
          {"oos",
           Numerical("out_of_sync_bytes", "Amount of data known to be out of sync; in bytes.", kGauge, 1024)},
      },
      stringPair_{
          {"ro", StringPair("node_role_is_primary", "Whether the role of the node is in the primary state.",
                            "Primary")},
          {"ds",
           StringPair("disk_state_is_up_to_date", "Whether the disk of the node is up to date.", "UpToDate")},
      },
      connected_(Gauge("drbd", "connected", "Whether DRBD is connected to the peer.", {"device"})) {}

// Example: in " 0: cs:Connected ro:Primary/Secondary", "0:" sets the device to "drbd0", "cs" sends
// connected 1, and "ro" sends 1 for the local node and 0 for the remote one.
Status drbdCollector::Update(prom::MetricChannel& ch) {
  auto text = proc_.ReadFile("drbd", kDrbdReadLimit);
  // A missing file means that there is nothing to report, so it becomes the no-data error. Any
  // other read error is passed on as a real failure below.
  if (!text && text.error().kind() == ErrorKind::kNotExist) {
    Debug(*logger_, "stats file does not exist, skipping",
          {{"file", proc_.Path("drbd")}, {"err", text.error().message()}});
    return Fail(ErrCollectorNoData);
  }
  if (!text) return std::unexpected(text.error());
  // Words such as "al:3" that come before the first device line are still sent, under this name.
  std::string device = "unknown";
  for (const auto word : Fields(*text)) {
    if (word.size() > kWordLimit)
      return Fail(fmt::format("drbd status word longer than {} bytes", kWordLimit));
    const auto kv = Split(word, ':');
    // Exactly one colon is required. "C" has none and "(api:1/proto:86-101)" has two; both are
    // logged and skipped without failing the gather.
    if (kv.size() != 2) {
      Debug(*logger_, "skipping invalid key:value pair", {{"field", std::string(word)}});
      continue;
    }
    const auto key = kv[0], value = kv[1];
    // Both conditions are needed: "version:" also has an empty value, but its key is not a number,
    // so it must not rename the device.
    if (value.empty() && ParseUintField(key)) {
      device = fmt::format("drbd{}", key);
      continue;
    }
    if (auto it = numerical_.find(key); it != numerical_.end()) {
      auto v = ParseFloatField(value);
      // A known key with an unreadable number ends the gather with an error, unlike an unknown
      // key, which is only logged.
      if (!v) return std::unexpected(v.error());
      Send(ch, it->second.desc, *v * it->second.multiplier, {device});
      continue;
    }
    if (auto it = stringPair_.find(key); it != stringPair_.end()) {
      const auto parts = Split(value, '/');
      // Without a "/" the single part is the local side, so "ro:Secondary" sends local 0 alone.
      Send(ch, it->second.desc, parts[0] == it->second.valueOK ? 1 : 0, {device, "local"});
      // A value without "/" names no peer: nothing is said about the remote side.
      if (parts.size() > 1)
        Send(ch, it->second.desc, parts[1] == it->second.valueOK ? 1 : 0, {device, "remote"});
      continue;
    }
    if (key == "cs") {
      // Any state other than "Connected" counts as 0, for example "StandAlone".
      Send(ch, connected_, value == "Connected" ? 1 : 0, {device});
      continue;
    }
    // Fields that neither table knows, such as "wo:f", end here, so an extra field in the status
    // text does not break the collector.
    Debug(*logger_, "unhandled key-value pair", {{"key", std::string(key)}, {"value", std::string(value)}});
  }
  return kOk;
}

// Touches no file: a system without DRBD still gets a collector, and the missing file shows up at
// the first Update.
Result<std::shared_ptr<Collector>> newDRBDCollector(const CollectorEnv& env) {
  return std::make_shared<drbdCollector>(RootReader(env.fs, ProcRoot()), env.logger);
}

namespace {
// Registration happens while static objects are initialized. The comma expression gives the call a
// value to initialize the constant with, and the false argument leaves the collector disabled by
// default.
const bool kDrbdRegistered = (registerCollector("drbd", false, newDRBDCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
