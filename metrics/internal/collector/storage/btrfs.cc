/*
 * Gathers btrfs statistics from two sources and joins them per file system. ReadBtrfsStats reads
 * sysfs and is mandatory: if it fails, Update fails. getIoctlStats asks the kernel through mounted
 * file systems and is optional: its failures are only logged at debug level. Update matches the
 * two by UUID written as 32 hexadecimal digits without hyphens, and for each file system takes the
 * device metrics from the ioctl side when there is a match, or from sysfs when there is none.
 */
#include "metrics/internal/collector/storage/btrfs.h"

#include <fmt/format.h>

#include <set>

#include "metrics/internal/collector/storage/filesystem.h"

namespace zavo::collector::storage {

namespace {

constexpr size_t kBtrfsSmallFile = 64 * 1024;

Result<uint64_t> ReadUint(const RootReader& sys, const std::string& path) {
  return readUintFromFile(sys.fs(), path);
}

// Removes one final newline and nothing more, so spaces that belong to a file system label
// survive. The error is passed on unwrapped because ReadBtrfsStats tests its kind.
Result<std::string> ReadText(const RootReader& sys, const std::string& path) {
  auto t = sys.fs().ReadFile(path, kBtrfsSmallFile);
  if (!t) return std::unexpected(t.error());
  std::string_view v = *t;
  if (v.ends_with('\n')) v.remove_suffix(1);
  return std::string(v);
}

// Reads one block group type. Its layouts are the subdirectories of dir, for example "raid1", each
// with its own total and used bytes. The number of devices is needed only for the ratio of the
// parity layouts.
Result<BtrfsAllocation> ReadAllocation(const RootReader& sys, const std::string& dir, size_t devices) {
  BtrfsAllocation a;
  auto reserved = ReadUint(sys, dir + "/bytes_reserved");
  if (!reserved) return std::unexpected(reserved.error());
  a.reserved = *reserved;
  auto entries = sys.fs().ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    auto st = sys.fs().Stat(dir + "/" + e);
    // The directory also holds plain value files, which are not layouts. An entry whose Stat fails
    // is skipped as well, whereas a failed read inside a layout directory is an error.
    if (!st || !st->is_dir) continue;
    BtrfsLayoutUsage l;
    l.name = e;
    auto total = ReadUint(sys, dir + "/" + e + "/total_bytes");
    if (!total) return std::unexpected(total.error());
    auto used = ReadUint(sys, dir + "/" + e + "/used_bytes");
    if (!used) return std::unexpected(used.error());
    l.totalBytes = *total;
    l.usedBytes = *used;
    l.ratio = BtrfsAllocationRatio(e, devices);
    a.layouts.push_back(std::move(l));
  }
  return a;
}

}  // namespace

// The ratio is raw space used per byte of data. Mirrored layouts have a fixed number of copies,
// whatever the device count.
double BtrfsAllocationRatio(std::string_view layout, size_t n) {
  if (layout == "single" || layout == "raid0") return 1;
  if (layout == "dup" || layout == "raid1" || layout == "raid10") return 2;
  if (layout == "raid1c3") return 3;
  if (layout == "raid1c4") return 4;
  const double d = static_cast<double>(n);
  // One device's worth of space goes to parity, so three devices give 3 / 2 = 1.5. The count check
  // keeps the divisor above zero.
  if (layout == "raid5") return n > 1 ? d / (d - 1) : 0;
  // Two devices' worth goes to parity, so four devices give 4 / 2 = 2. With two devices or fewer
  // the result is 0 instead of a division by zero or a negative ratio.
  if (layout == "raid6") return n > 2 ? d / (d - 2) : 0;
  return 0;
}

std::string FormatBtrfsUUID(const std::array<uint8_t, 16>& id) {
  bool zero = true;
  for (auto b : id) zero = zero && b == 0;
  if (zero) return "<zero>";
  std::string s;
  for (size_t i = 0; i < id.size(); ++i) {
    // The positions count bytes, not digits: a hyphen before byte 4 comes after 8 digits, and the
    // next ones follow every 4 digits until the last 12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", id[i]);
  }
  return s;
}

// The order inside the loop matters in one place: the devices have to be read before the
// allocations, because their number goes into the ratios.
Result<std::vector<BtrfsStats>> ReadBtrfsStats(const RootReader& sys) {
  auto dirs = sys.Glob("fs/btrfs/*-*");
  if (!dirs) return std::unexpected(dirs.error());
  std::vector<BtrfsStats> out;
  for (const auto& dir : **dirs) {
    BtrfsStats s;
    auto uuid = ReadText(sys, dir + "/metadata_uuid");
    if (uuid) {
      s.uuid = std::string(TrimSpace(*uuid));
    } else if (uuid.error().kind() == ErrorKind::kNotExist) {
      s.uuid = dir.substr(dir.rfind('/') + 1);  // kernels before metadata_uuid: the directory is the UUID
    } else {
      return std::unexpected(uuid.error());
    }
    auto label = ReadText(sys, dir + "/label");
    if (!label) return std::unexpected(label.error());
    s.label = std::move(*label);
    auto rsv = ReadUint(sys, dir + "/allocation/global_rsv_size");
    if (!rsv) return std::unexpected(rsv.error());
    s.globalRsvSize = *rsv;
    if (auto commits = sys.fs().ReadFile(dir + "/commit_stats", kBtrfsSmallFile); commits) {
      BtrfsStats::Commits c;
      std::string_view rest = *commits, line;
      while (NextLine(rest, line)) {
        const auto f = Fields(line);
        // Lines that are not exactly a name and a value are skipped. The number is parsed before
        // the name is looked at, so a bad number fails the reading even under a name that is not
        // used.
        if (f.size() != 2) continue;
        auto v = ParseUintField(f[1]);
        if (!v) return Fail(v.error().Wrap(fmt::format("{}/commit_stats", dir)));
        if (f[0] == "commits")
          c.commits = *v;
        else if (f[0] == "last_commit_ms")
          c.lastCommitMs = *v;
        else if (f[0] == "max_commit_ms")
          c.maxCommitMs = *v;
        else if (f[0] == "total_commit_ms")
          c.totalCommitMs = *v;
      }
      // Set whenever the file could be read, even if some names were absent; those stay 0. Update
      // sends the commit metrics only when this is set.
      s.commitStats = c;
    } else if (commits.error().kind() != ErrorKind::kNotExist) {
      return std::unexpected(commits.error());
    }
    auto devs = sys.fs().ReadDir(dir + "/devices");
    if (!devs) return std::unexpected(devs.error());
    for (const auto& d : *devs) {
      auto size = ReadUint(sys, dir + "/devices/" + d + "/size");
      if (!size) return std::unexpected(size.error());
      // Sysfs gives block device sizes in 512-byte sectors whatever the real sector size is, so a
      // value of 2048 means 1048576 bytes.
      s.devices.emplace_back(d, *size * 512);
    }
    for (auto [name, field] :
         {std::pair{"data", &s.data}, {"metadata", &s.metadata}, {"system", &s.system}}) {
      auto a = ReadAllocation(sys, dir + "/allocation/" + name, s.devices.size());
      if (!a) return std::unexpected(a.error());
      *field = std::move(*a);
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// Walks the device ids from 0 to maxID, since ids can have gaps after devices were removed. With
// two devices at ids 1 and 3, ids 0 and 2 are skipped and the walk stops after 3. A missing id is
// normal, but any other error drops the whole list, so a partial set of devices is not returned.
Result<std::vector<btrfsIoctlFsDevStats>> getIoctlDeviceStats(BtrfsHandle& h, const BtrfsFsInfo& info) {
  std::vector<btrfsIoctlFsDevStats> out;
  for (uint64_t id = 0; id <= info.maxID; ++id) {
    auto dev = h.DevInfo(id);
    if (!dev && dev.error().Is(ErrBtrfsNoSuchDevice)) continue;
    if (!dev) return std::unexpected(dev.error());
    auto st = h.DevStats(id);
    if (!st) return std::unexpected(st.error());
    out.push_back({dev->path, FormatBtrfsUUID(dev->uuid), dev->bytesUsed, dev->totalBytes, st->writeErrs,
                   st->readErrs, st->flushErrs, st->corruptionErrs, st->generationErrs});
    // Stops once the reported number of devices has been found, which saves the calls for the
    // remaining ids.
    if (out.size() >= info.numDevices) break;
    if (id == UINT64_MAX) break;
  }
  return out;
}

}  // namespace

// Returns a map keyed by file system id. A mount that cannot be opened or queried is logged and
// skipped, so the result can lack file systems that sysfs lists. Only a failure to read the mount
// table is returned as an error.
Result<std::map<std::string, btrfsIoctlFsStats>> btrfsCollector::getIoctlStats() const {
  auto mounts = mountPointDetails(proc_, opts_.rootfs, *logger_);
  if (!mounts) return std::unexpected(mounts.error());
  auto& ioctl = opts_.ioctl ? *opts_.ioctl : *RealBtrfsIoctl();
  // Holds the devices whose file system was read in full. A device is added only after success, so
  // if one mount point fails, another mount of the same device still gets its turn.
  std::set<std::string> done;
  std::map<std::string, btrfsIoctlFsStats> out;
  std::vector<std::unique_ptr<BtrfsHandle>> handles;  // open until the end
  for (const auto& m : *mounts) {
    if (m.fsType != "btrfs" || done.contains(m.device)) continue;
    // The rootfs prefix leads to the mount point when the host's file system is visible under
    // another directory.
    auto h = ioctl.Open(JoinPaths({opts_.rootfs, m.mountPoint}));
    if (!h) {
      Debug(*logger_, "Error inspecting btrfs mountpoint",
            {{"mountPoint", m.mountPoint}, {"err", h.error().message()}});
      continue;
    }
    handles.push_back(std::move(*h));
    auto info = handles.back()->FsInfo();
    if (!info) {
      Debug(*logger_, "Error querying btrfs filesystem",
            {{"mountPoint", m.mountPoint}, {"err", info.error().message()}});
      continue;
    }
    std::string id;
    // Must produce the same form as the key in Update: two lower-case digits per byte and no
    // hyphens, 32 in all. If the two differ, the lookup finds nothing and Update falls back to
    // sysfs.
    for (auto b : info->fsid) id += fmt::format("{:02x}", b);
    // The same file system can be mounted through another device name, which the device check
    // above does not catch.
    if (out.contains(id)) continue;
    auto devs = getIoctlDeviceStats(*handles.back(), *info);
    if (!devs) {
      Debug(*logger_, "Error querying btrfs device stats",
            {{"mountPoint", m.mountPoint}, {"err", devs.error().message()}});
      continue;
    }
    done.insert(m.device);
    out[id] = {id, std::move(*devs)};
  }
  return out;
}

Status btrfsCollector::Update(prom::MetricChannel& ch) {
  auto stats = ReadBtrfsStats(sys_);
  if (!stats) return Fail(stats.error().Wrap("failed to retrieve Btrfs stats from procfs"));
  std::map<std::string, btrfsIoctlFsStats> ioctlStats;
  // With no btrfs file system in sysfs there is nothing to join, so the mount table is not read
  // and no ioctl is made.
  if (!stats->empty()) {
    auto r = getIoctlStats();
    if (r) {
      ioctlStats = std::move(*r);
    } else {
      Debug(*logger_, "Error querying btrfs device stats with ioctl", {{"err", r.error().message()}});
    }
  }
  constexpr auto kG = prom::ValueType::kGauge;
  constexpr auto kC = prom::ValueType::kCounter;
  for (const auto& s : *stats) {
    std::string key = s.uuid;
    // Brings the hyphenated UUID into the form of the map keys. The metrics still carry s.uuid
    // with its hyphens.
    std::erase(key, '-');
    const auto it = ioctlStats.find(key);
    const btrfsIoctlFsStats* io = it == ioctlStats.end() ? nullptr : &it->second;

    // Puts the uuid label in front of whatever the caller adds. Names and values are matched by
    // position, so extraLabels and extraValues must have the same length and order.
    auto send = [&](std::string_view name, std::string help, prom::ValueType type, double value,
                    std::vector<std::string> extraLabels = {}, std::vector<std::string> extraValues = {}) {
      std::vector<std::string> labels{"uuid"}, values{s.uuid};
      labels.insert(labels.end(), extraLabels.begin(), extraLabels.end());
      values.insert(values.end(), extraValues.begin(), extraValues.end());
      ch.SendConst(NewNodeDesc("btrfs", name, std::move(help), std::move(labels)), type, value,
                   std::move(values));
    };
    auto d = [](uint64_t v) { return static_cast<double>(v); };
    // The value is a constant 1; the information is in the label, which carries the file system's
    // own label.
    send("info", "Filesystem information", kG, 1, {"label"}, {s.label});
    send("global_rsv_size_bytes", "Size of global reserve.", kG, d(s.globalRsvSize));
    if (s.commitStats) {
      const auto& c = *s.commitStats;
      send("commits_total", "The total number of commits that have occurred.", kC, d(c.commits));
      // The kernel counts in milliseconds and the metrics are in seconds: 1500 becomes 1.5.
      send("last_commit_seconds", "Duration of the most recent commit, in seconds.", kG,
           d(c.lastCommitMs) / 1000);
      send("max_commit_seconds", "Duration of the slowest commit, in seconds.", kG, d(c.maxCommitMs) / 1000);
      send("commit_seconds_total", "Sum of the duration of all commits, in seconds.", kC,
           d(c.totalCommitMs) / 1000);
    }
    // The block group type is a label and not part of the metric name, so data, metadata and
    // system share the same metrics.
    for (auto [type, a] : {std::pair{"data", &s.data}, {"metadata", &s.metadata}, {"system", &s.system}}) {
      send("reserved_bytes", "Amount of space reserved for a data type", kG, d(a->reserved),
           {"block_group_type"}, {type});
      for (const auto& l : a->layouts) {
        send("used_bytes", "Amount of used space by a layout/data type", kG, d(l.usedBytes),
             {"block_group_type", "mode"}, {type, l.name});
        send("size_bytes", "Amount of space allocated for a layout/data type", kG, d(l.totalBytes),
             {"block_group_type", "mode"}, {type, l.name});
        send("allocation_ratio", "Data allocation ratio for a layout/data type", kG, l.ratio,
             {"block_group_type", "mode"}, {type, l.name});
      }
    }
    // Exactly one branch sends device_size_bytes, so a device is not reported by both sources. The
    // label sets differ: only the ioctl side knows the device UUID.
    if (io) {
      for (const auto& dev : io->devices) {
        // Keeps what follows the last slash, so "/dev/sda1" becomes "sda1"; a path without a slash
        // is used whole.
        const std::string name =
            dev.path.substr(dev.path.rfind('/') == std::string::npos ? 0 : dev.path.rfind('/') + 1);
        send("device_size_bytes", "Size of a device that is part of the filesystem.", kG, d(dev.totalBytes),
             {"device", "btrfs_dev_uuid"}, {name, dev.uuid});
        // Both numbers are unsigned, so if more bytes were used than the total, the subtraction
        // would wrap to a huge value. Such a case is sent as 0.
        send("device_unused_bytes", "Unused bytes unused on a device that is part of the filesystem.", kG,
             dev.totalBytes >= dev.bytesUsed ? d(dev.totalBytes - dev.bytesUsed) : 0,
             {"device", "btrfs_dev_uuid"}, {name, dev.uuid});
        for (auto [type, v] : {std::pair{"write", dev.writeErrs},
                               {"read", dev.readErrs},
                               {"flush", dev.flushErrs},
                               {"corruption", dev.corruptionErrs},
                               {"generation", dev.generationErrs}})
          send("device_errors_total", "Errors reported for the device", kC, d(v),
               {"type", "device", "btrfs_dev_uuid"}, {type, name, dev.uuid});
      }
    } else {
      // The sysfs fallback has sizes only, so no unused bytes and no error counters are sent for
      // this file system.
      for (const auto& [name, size] : s.devices)
        send("device_size_bytes", "Size of a device that is part of the filesystem.", kG, d(size), {"device"},
             {name});
    }
  }
  return kOk;
}

// Takes the options from the caller, which makes it possible to supply another ioctl
// implementation or root directory. Sysfs is opened first, and a failure there means no collector
// is created.
Result<std::shared_ptr<Collector>> NewBtrfsCollectorWith(const CollectorEnv& env, BtrfsOptions opts) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  return std::make_shared<btrfsCollector>(std::move(*sys), RootReader(env.fs, ProcRoot()), std::move(opts),
                                          env.logger);
}

// Leaves opts.ioctl null, so getIoctlStats uses the real kernel interface.
Result<std::shared_ptr<Collector>> NewBtrfsCollector(const CollectorEnv& env) {
  BtrfsOptions opts;
  opts.rootfs = RootfsRoot();
  return NewBtrfsCollectorWith(env, std::move(opts));
}

namespace {
// Registers the collector during static initialization; the variable itself only gives the call a
// place to run.
const bool kBtrfsRegistered = (registerCollector("btrfs", true, NewBtrfsCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
