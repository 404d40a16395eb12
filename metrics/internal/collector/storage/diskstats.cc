/*
 * Turns the kernel's diskstats table into metrics for each block device. NewDiskstatsCollector
 * gathers the settings, and NewDiskstatsCollectorWith opens proc and sys, builds the device filter
 * and decides once whether udev data can be used. Update parses the whole table before sending
 * anything, so a malformed line fails the gather without partial output. It then joins each
 * unfiltered device's counters with its udev properties and rotational flag. Counters, descriptors
 * and factors are matched by position alone, so their orders have to change together.
 */
#include "metrics/internal/collector/storage/diskstats.h"

#include <fmt/format.h>

namespace zavo::collector::storage {

namespace {

constexpr std::string_view kSubsystem = "disk";
// The kernel counts in 512-byte sectors whatever the device's own sector size.
constexpr double kSectorSize = 512;
// The kernel gives its times in milliseconds; the metrics are in seconds.
constexpr double kMillis = 0.001;
// A diskstats table is a line per block device; a file past this size is not a diskstats table.
constexpr size_t kDiskstatsReadLimit = 16 << 20;
// The line limit ends the parse in ParseUdevInfo, while the read limit is passed to the file read.
constexpr size_t kUdevLineLimit = 64 * 1024;
constexpr size_t kUdevReadLimit = 1 << 20;

// The statistics several parts of the program report under the same names share one descriptor each.
const typedDesc& SharedCounter(int which) {
  // Built once, on the first call. The index below is not checked, so callers must pass 0 to 6.
  static const std::array<typedDesc, 7> descs{{
      Counter(kSubsystem, "reads_completed_total", "The total number of reads completed successfully.",
              {"device"}),
      Counter(kSubsystem, "read_bytes_total", "The total number of bytes read successfully.", {"device"}),
      Counter(kSubsystem, "read_time_seconds_total", "The total number of seconds spent by all reads.",
              {"device"}),
      Counter(kSubsystem, "writes_completed_total", "The total number of writes completed successfully.",
              {"device"}),
      Counter(kSubsystem, "written_bytes_total", "The total number of bytes written successfully.",
              {"device"}),
      Counter(kSubsystem, "write_time_seconds_total",
              "This is the total number of seconds spent by all writes.", {"device"}),
      Counter(kSubsystem, "io_time_seconds_total", "Total seconds spent doing I/Os.", {"device"}),
  }};
  return descs[static_cast<size_t>(which)];
}

// The order is that of the table's columns after the device name: entry i describes counters[i]
// and is scaled by kFactors[i]. SharedCounter's numbers are not positions here: SharedCounter(1),
// the bytes read, is entry 2. Discarded sectors are the one sector count left unscaled, as their
// metric is named in sectors.
std::array<typedDesc, 17> StatisticDescs() {
  return {{
      SharedCounter(0),
      Counter(kSubsystem, "reads_merged_total", "The total number of reads merged.", {"device"}),
      SharedCounter(1),
      SharedCounter(2),
      SharedCounter(3),
      Counter(kSubsystem, "writes_merged_total", "The number of writes merged.", {"device"}),
      SharedCounter(4),
      SharedCounter(5),
      Gauge(kSubsystem, "io_now", "The number of I/Os currently in progress.", {"device"}),
      SharedCounter(6),
      Counter(kSubsystem, "io_time_weighted_seconds_total", "The weighted # of seconds spent doing I/Os.",
              {"device"}),
      Counter(kSubsystem, "discards_completed_total", "The total number of discards completed successfully.",
              {"device"}),
      Counter(kSubsystem, "discards_merged_total", "The total number of discards merged.", {"device"}),
      Counter(kSubsystem, "discarded_sectors_total", "The total number of sectors discarded successfully.",
              {"device"}),
      Counter(kSubsystem, "discard_time_seconds_total",
              "This is the total number of seconds spent by all discards.", {"device"}),
      Counter(kSubsystem, "flush_requests_total", "The total number of flush requests completed successfully",
              {"device"}),
      Counter(kSubsystem, "flush_requests_time_seconds_total",
              "This is the total number of seconds spent by all flush requests.", {"device"}),
  }};
}

// The factor that turns each counter into the unit of its metric.
constexpr std::array<double, 17> kFactors{1,           1,       kSectorSize, kMillis, 1,       1,
                                          kSectorSize, kMillis, 1,           kMillis, kMillis, 1,
                                          1,           1,       kMillis,     1,       kMillis};

// Gives an empty string for a missing property, so missing and empty look alike. Update relies on
// this both for blank labels and for leaving out optional metrics.
std::string Prop(const udevInfo& info, const char* name) {
  auto it = info.find(name);
  return it == info.end() ? std::string() : it->second;
}

}  // namespace

// Returns the records in table order, or an error for the first malformed number, in which case
// the records already parsed are dropped.
Result<std::vector<DiskstatsRecord>> ParseDiskstats(std::string_view text) {
  std::vector<DiskstatsRecord> out;
  std::string_view rest = text, line;
  std::vector<std::string_view> fields;
  while (NextLine(rest, line)) {
    FieldsInto(line, fields);
    // The shortest full line has major, minor, name and 11 counters. Shorter lines are skipped,
    // not treated as errors.
    if (fields.size() < 14) continue;
    DiskstatsRecord rec;
    auto major = ParseUintField(fields[0]);
    auto minor = ParseUintField(fields[1]);
    if (!major || *major > UINT32_MAX)
      return Fail(fmt::format("malformed diskstats line {}: major number {}", Quote(line), Quote(fields[0])));
    if (!minor || *minor > UINT32_MAX)
      return Fail(fmt::format("malformed diskstats line {}: minor number {}", Quote(line), Quote(fields[1])));
    rec.major = static_cast<uint32_t>(*major);
    rec.minor = static_cast<uint32_t>(*minor);
    rec.name = std::string(fields[2]);
    // Kernels differ in how many columns they print, so the record remembers how many were
    // present; columns past the end of counters are ignored. A line of 14 fields fills counters[0]
    // to counters[10], and Update sends only those.
    rec.fieldCount = std::min<size_t>(fields.size(), 3 + rec.counters.size());
    for (size_t i = 3; i < rec.fieldCount; ++i) {
      auto v = ParseUintField(fields[i]);
      if (!v) return Fail(v.error().Wrap("malformed diskstats line " + Quote(line)));
      rec.counters[i - 3] = *v;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// Keeps the property lines of a udev database file and skips the rest: "E:ID_MODEL=m" becomes
// ID_MODEL with the value "m". It has no failure result; text without such lines gives an empty
// map.
udevInfo ParseUdevInfo(std::string_view text) {
  udevInfo info;
  std::string_view rest = text, line;
  while (NextLine(rest, line)) {
    // An overlong line ends the parse, but the properties found before it are kept.
    if (line.size() > kUdevLineLimit) break;
    if (!line.starts_with("E:")) continue;
    line.remove_prefix(2);
    // Splits at the first equals sign, so a value may contain more of them.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // If a property is repeated, the last value wins.
    info.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return info;
}

// Reduces three settings to at most one pattern. An include alone drops the default exclude; an
// include with a non-empty exclude that was set explicitly is an error. The deprecated
// ignored-devices stands in for the exclude and may not be combined with an explicit one.
Result<deviceFilter> newDiskstatsDeviceFilter(const DiskstatsOptions& opts, log::Logger& logger) {
  std::string exclude = opts.deviceExclude;
  bool excludeSet = opts.deviceExcludeSet;
  if (!opts.ignoredDevices.empty()) {
    if (opts.deviceExcludeSet)
      return Fail(
          "--collector.diskstats.ignored-devices and --collector.diskstats.device-exclude are mutually "
          "exclusive");
    logger.Log(Level::kWarn,
               "--collector.diskstats.ignored-devices is DEPRECATED and will be removed in 2.0.0, use "
               "--collector.diskstats.device-exclude");
    exclude = opts.ignoredDevices;
    // Counts as an explicit choice; otherwise an include pattern would clear it below instead of
    // being reported as a clash.
    excludeSet = true;
  }
  // An include pattern given alone replaces the built-in exclude pattern rather than clashing with it.
  if (!opts.deviceInclude.empty() && !excludeSet) exclude.clear();
  // The clash test looks at the text, so an exclude explicitly set to nothing can go together with
  // an include.
  if (!exclude.empty()) {
    if (!opts.deviceInclude.empty()) return Fail("device-exclude & device-include are mutually exclusive");
    logger.Log(Level::kInfo, "Parsed flag --collector.diskstats.device-exclude", {{"flag", exclude}});
  }
  if (!opts.deviceInclude.empty())
    logger.Log(Level::kInfo, "Parsed Flag --collector.diskstats.device-include",
               {{"flag", opts.deviceInclude}});
  return newDeviceFilter(exclude, opts.deviceInclude);
}

// Builds the descriptors up front so that Update only supplies values. The label names here and
// the label values in Update are paired by position, so a change to one list needs the same change
// in the other.
diskstatsCollector::diskstatsCollector(RootReader proc, RootReader sys, deviceFilter filter,
                                       std::string udevRoot, bool udevUsable, LoggerPtr logger)
    : proc_(std::move(proc)),
      sys_(std::move(sys)),
      deviceFilter_(std::move(filter)),
      udevRoot_(std::move(udevRoot)),
      udevUsable_(udevUsable),
      logger_(std::move(logger)),
      infoDesc_(
          Gauge(kSubsystem, "info", "Info of /sys/block/<block_device>.",
                {"device", "major", "minor", "path", "wwn", "model", "serial", "revision", "rotational"})),
      descs_(StatisticDescs()),
      filesystemInfoDesc_(Gauge(kSubsystem, "filesystem_info", "Info about disk filesystem.",
                                {"device", "type", "usage", "uuid", "version"})),
      deviceMapperInfoDesc_(Gauge(kSubsystem, "device_mapper_info", "Info about disk device mapper.",
                                  {"device", "name", "uuid", "vg_name", "lv_name", "lv_layer"})),
      ataDescs_{{
          {"ID_ATA_WRITE_CACHE",
           Gauge(kSubsystem, "ata_write_cache", "ATA disk has a write cache.", {"device"})},
          {"ID_ATA_WRITE_CACHE_ENABLED",
           Gauge(kSubsystem, "ata_write_cache_enabled", "ATA disk has its write cache enabled.", {"device"})},
          {"ID_ATA_ROTATION_RATE_RPM", Gauge(kSubsystem, "ata_rotation_rate_rpm",
                                             "ATA disk rotation rate in RPMs (0 for SSDs).", {"device"})},
      }} {}

// Reads the udev file named after the device numbers, such as "b8:0" for major 8, minor 0. The
// path starts at udevRoot_; proc_ only lends its file system access.
Result<udevInfo> diskstatsCollector::getUdevDeviceProperties(uint32_t major, uint32_t minor) const {
  auto text =
      proc_.fs().ReadFile(JoinPaths({udevRoot_, fmt::format("b{}:{}", major, minor)}), kUdevReadLimit);
  if (!text) return std::unexpected(text.error());
  return ParseUdevInfo(*text);
}

// Only a table that can't be read or parsed fails the gather. Trouble with udev data, the
// rotational flag or an ATA value is logged, and the remaining metrics are still sent.
Status diskstatsCollector::Update(prom::MetricChannel& ch) {
  auto text = proc_.ReadFile("diskstats", kDiskstatsReadLimit);
  if (!text) return Fail(text.error().Wrap("couldn't get diskstats"));
  auto records = ParseDiskstats(*text);
  if (!records) return Fail(records.error().Wrap("couldn't get diskstats"));

  for (const auto& rec : *records) {
    const std::string& dev = rec.name;
    // Filtered first, so an ignored device costs no further file reads.
    if (deviceFilter_.ignored(dev)) continue;

    udevInfo info;
    if (udevUsable_) {
      auto props = getUdevDeviceProperties(rec.major, rec.minor);
      if (props) {
        info = std::move(*props);
      } else {
        Debug(*logger_, "Failed to parse udev info", {{"err", props.error().message()}});
      }
    }
    // The SCSI serial is preferred; the short serial is used only when the first is missing or
    // empty.
    std::string serial = Prop(info, "SCSI_IDENT_SERIAL");
    if (serial.empty()) serial = Prop(info, "ID_SERIAL_SHORT");

    // Of the queue attributes only the rotational flag is reported; unreadable means "0".
    std::string rotational = "0";
    // A missing file is normal, for instance for partitions, which have no queue directory of
    // their own, so only other errors are logged below.
    auto rot = readUintFromFile(sys_.fs(), sys_.Path("block/" + dev + "/queue/rotational"));
    if (rot) {
      // Printed in base 2, which for the flag's values 0 and 1 is the same as decimal.
      rotational = fmt::format("{:b}", *rot);
    } else if (rot.error().kind() != ErrorKind::kNotExist) {
      Debug(*logger_, "Failed to get block device queue stats",
            {{"device", dev}, {"err", rot.error().message()}});
    }

    // The value is a constant 1 and the facts are in the labels. Sent even without udev data, with
    // those labels empty.
    Send(ch, infoDesc_, 1,
         {dev, std::to_string(rec.major), std::to_string(rec.minor), Prop(info, "ID_PATH"),
          Prop(info, "ID_WWN"), Prop(info, "ID_MODEL"), serial, Prop(info, "ID_REVISION"), rotational});

    // Cannot wrap below zero, since ParseDiskstats drops lines of fewer than 14 fields. With 14
    // fields this is 11, so the loop stops after the weighted I/O time, and the discard and flush
    // metrics are absent instead of a misleading zero. As for scaling, a count of 3 sectors read
    // becomes 3 * 512 = 1536 bytes, and 4 ms becomes 0.004 seconds.
    const size_t count = rec.fieldCount - 3;
    for (size_t i = 0; i < descs_.size() && i < count; ++i)
      Send(ch, descs_[i], static_cast<double>(rec.counters[i]) * kFactors[i], {dev});

    // Without a file system type, or below without a device mapper name, the metric is left out
    // altogether.
    if (const auto fsType = Prop(info, "ID_FS_TYPE"); !fsType.empty())
      Send(ch, filesystemInfoDesc_, 1,
           {dev, fsType, Prop(info, "ID_FS_USAGE"), Prop(info, "ID_FS_UUID"), Prop(info, "ID_FS_VERSION")});
    if (const auto dmName = Prop(info, "DM_NAME"); !dmName.empty())
      Send(ch, deviceMapperInfoDesc_, 1,
           {dev, dmName, Prop(info, "DM_UUID"), Prop(info, "DM_VG_NAME"), Prop(info, "DM_LV_NAME"),
            Prop(info, "DM_LV_LAYER")});
    // Any non-empty value marks the disk as ATA. Each attribute then stands alone: one that is
    // missing or not a number is logged and skipped, and the others are still sent.
    if (!Prop(info, "ID_ATA").empty()) {
      for (const auto& [attr, desc] : ataDescs_) {
        auto it = info.find(std::string(attr));
        if (it == info.end()) {
          Debug(*logger_, "Udev attribute does not exist", {{"attribute", std::string(attr)}});
          continue;
        }
        auto v = ParseFloatField(it->second);
        if (!v) {
          logger_->Log(Level::kError, "Failed to parse ATA value", {{"err", v.error().message()}});
          continue;
        }
        Send(ch, desc, *v, {dev});
      }
    }
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewDiskstatsCollectorWith(const CollectorEnv& env,
                                                             const DiskstatsOptions& opts) {
  auto proc = OpenProcFS(env);
  if (!proc) return Fail(proc.error().Wrap("failed to open sysfs"));
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  auto filter = newDiskstatsDeviceFilter(opts, *env.logger);
  if (!filter) return Fail(filter.error().Wrap("failed to parse device filter flags"));

  bool udevUsable = false;
  // Checked once, here, so a host without udev data logs one error at creation instead of a
  // message per device on each gather. A directory that appears later is not noticed by this
  // collector.
  if (auto st = env.fs->Stat(opts.udevDataRoot); st && st->is_dir) {
    udevUsable = true;
  } else {
    env.logger->Log(Level::kError, "Failed to open directory, disabling udev device properties",
                    {{"path", opts.udevDataRoot}});
  }
  return std::make_shared<diskstatsCollector>(std::move(*proc), std::move(*sys), std::move(*filter),
                                              opts.udevDataRoot, udevUsable, env.logger);
}

namespace {

// Holds references, not copies, so NewDiskstatsCollector sees the settings as they stand when it
// is called, not as they were at registration.
struct DiskstatsSettings {
  const std::string& exclude;
  const std::string& include;
  const std::string& ignored;
};

// The static adds each setting exactly once, although both the registration below and every
// NewDiskstatsCollector call come through here.
const DiskstatsSettings& Settings_() {
  static const DiskstatsSettings s{
      Settings::Default().AddText(
          "collector.diskstats.device-exclude", std::string(kDiskstatsDefaultExclude),
          "Regexp of diskstats devices to exclude (mutually exclusive to device-include)."),
      Settings::Default().AddText(
          "collector.diskstats.device-include", "",
          "Regexp of diskstats devices to include (mutually exclusive to device-exclude)."),
      Settings::Default().AddText("collector.diskstats.ignored-devices", "",
                                  "DEPRECATED: Use collector.diskstats.device-exclude"),
  };
  return s;
}

}  // namespace

Result<std::shared_ptr<Collector>> NewDiskstatsCollector(const CollectorEnv& env) {
  const auto& s = Settings_();
  DiskstatsOptions opts;
  opts.deviceExclude = s.exclude;
  // Whether the exclude was set is judged by comparing it with the default. Someone who passes the
  // default text explicitly is treated as not having set it, so an include given with it replaces
  // it without an error.
  opts.deviceExcludeSet = s.exclude != kDiskstatsDefaultExclude;
  opts.deviceInclude = s.include;
  opts.ignoredDevices = s.ignored;
  opts.udevDataRoot = UdevDataRoot();
  return NewDiskstatsCollectorWith(env, opts);
}

namespace {
// The constant exists for its initialiser, which runs during static initialisation. The comma
// operator fixes the order: the settings are added first, then the collector is registered.
const bool kDiskstatsRegistered =
    (Settings_(), registerCollector("diskstats", true, NewDiskstatsCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
