/*
 * Reads the counters of each SCSI tape drive from sysfs and sends ten samples for each drive that
 * is not ignored. An update reads the whole class first and only then filters and sends, so a
 * failure on one drive leaves the channel untouched. The list of file names, a drive's counters
 * and the metric descriptions share one order, and an index means the same counter in all three.
 * The collector and its setting are registered during static initialization, before main runs.
 */
#include "metrics/internal/collector/storage/tapestats.h"

#include <fmt/format.h>

#include "metrics/internal/collector/storage/sysfs_class.h"

namespace zavo::collector::storage {

namespace {

// The position of a name here is its index in TapeDrive::counters and in descs_. Moving an entry
// means moving its description too, and adjusting the indexes that Update scales from nanoseconds.
constexpr std::array<std::string_view, 10> kFiles = {"in_flight", "io_ns",   "other_cnt", "read_byte_cnt",
                                                     "read_cnt",  "read_ns", "resid_cnt", "write_byte_cnt",
                                                     "write_cnt", "write_ns"};

// Accepts "st0" and "st12" but not "nst0", "st0a" or "st". The length test is what rejects "st",
// since a search starting at its end finds no wrong character.
bool IsTapeName(std::string_view n) {
  return n.size() > 2 && n.starts_with("st") &&
         n.find_first_not_of("0123456789", 2) == std::string_view::npos;
}

}  // namespace

// Gives all drives or an error, never a partial list. Errors from listing a directory are returned
// unwrapped, so that Update can recognize a missing path.
Result<std::vector<TapeDrive>> ReadSCSITapeClass(const RootReader& sys) {
  const std::string classDir = sys.Path("class/scsi_tape");
  auto names = sys.fs().ReadDir(classDir);
  if (!names) return std::unexpected(names.error());
  std::vector<TapeDrive> out;
  for (const auto& name : *names) {
    if (!IsTapeName(name)) continue;
    TapeDrive d;
    d.name = name;
    const std::string statsDir = classDir + "/" + name + "/stats";
    auto files = sys.fs().ReadDir(statsDir);
    if (!files) return std::unexpected(files.error());
    for (const auto& f : *files) {
      const std::string path = statsDir + "/" + f;
      // Every file in the directory is read, but only those named in kFiles are parsed. An unknown
      // file may thus hold any text, though failing to read it still fails the call.
      auto t = ReadSysfsText(sys.fs(), path);
      // The wrapping matters: a file that vanishes after the listing is then reported as an error
      // and not taken for a missing class.
      if (!t) return std::unexpected(ReadFileError(path, t.error()));
      for (size_t i = 0; i < kFiles.size(); ++i) {
        if (kFiles[i] != f) continue;
        auto v = ParseUintAutoBase(*t);
        if (!v) return std::unexpected(ReadFileError(path, v.error()));
        d.counters[i] = *v;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The descriptions must stay in the order of kFiles, because Update pairs them with the counters
// by index alone.
tapestatsCollector::tapestatsCollector(deviceFilter ignored, RootReader sys, LoggerPtr logger)
    : ignoredDevicesPattern_(std::move(ignored)),
      fs_(std::move(sys)),
      logger_(std::move(logger)),
      descs_{{
          Gauge("tape", "io_now", "The number of I/Os currently outstanding to this device.", {"device"}),
          Counter("tape", "io_time_seconds_total",
                  "The amount of time spent waiting for all I/O to complete (including read and write). This "
                  "includes "
                  "tape movement commands such as seeking between file or set marks and implicit tape "
                  "movement such "
                  "as when rewind on close tape devices are used.",
                  {"device"}),
          Counter("tape", "io_others_total",
                  "The number of I/Os issued to the tape drive other than read or write commands. The time "
                  "taken to "
                  "complete these commands uses the following calculation "
                  "io_time_seconds_total-read_time_seconds_total-write_time_seconds_total",
                  {"device"}),
          Counter("tape", "read_bytes_total", "The number of bytes read from the tape drive.", {"device"}),
          Counter("tape", "reads_completed_total", "The number of read requests issued to the tape drive.",
                  {"device"}),
          Counter("tape", "read_time_seconds_total",
                  "The amount of time spent waiting for read requests to complete.", {"device"}),
          Counter(
              "tape", "residual_total",
              "The number of times during a read or write we found the residual amount to be non-zero. This "
              "should mean that a program is issuing a read larger thean the block size on tape. For write "
              "not "
              "all data made it to tape.",
              {"device"}),
          Counter("tape", "written_bytes_total", "The number of bytes written to the tape drive.",
                  {"device"}),
          Counter("tape", "writes_completed_total", "The number of write requests issued to the tape drive.",
                  {"device"}),
          Counter("tape", "write_time_seconds_total",
                  "The amount of time spent waiting for write requests to complete.", {"device"}),
      }} {}

Status tapestatsCollector::Update(prom::MetricChannel& ch) {
  auto drives = ReadSCSITapeClass(fs_);
  if (!drives) {
    // A machine without tape drives has no such directory, which counts as no data rather than as
    // a failed scrape.
    if (IsMissingItself(drives.error())) {
      Debug(*logger_, "scsi_tape stats not found, skipping");
      return Fail(ErrCollectorNoData);
    }
    return Fail("error obtaining SCSITape class info: " + drives.error().message());
  }
  for (const auto& d : *drives) {
    // Ignoring happens after reading, so an unreadable or malformed file of an ignored drive still
    // fails the update.
    if (ignoredDevicesPattern_.ignored(d.name)) {
      Debug(*logger_, "Ignoring device", {{"device", d.name}});
      continue;
    }
    for (size_t i = 0; i < descs_.size(); ++i) {
      // io_ns, read_ns and write_ns are nanoseconds.
      double v = static_cast<double>(d.counters[i]);
      // Indexes 1, 5 and 9 are those three files in kFiles, so an io_ns of 2500000000 is sent as
      // 2.5 seconds. The other counters go out unscaled.
      if (i == 1 || i == 5 || i == 9) v *= 1e-9;
      Send(ch, descs_[i], v, {d.name});
    }
  }
  return kOk;
}

// A bad pattern is reported here, when the collector is made, so an update never has to deal with
// one.
Result<std::shared_ptr<Collector>> NewTapestatsCollectorWith(const CollectorEnv& env,
                                                             const std::string& ignoredDevices) {
  auto sys = OpenSysFS(env);
  if (!sys) return Fail(sys.error().Wrap("failed to open sysfs"));
  auto filter = newDeviceFilter(ignoredDevices, "");
  if (!filter) return Fail(filter.error().Wrap("invalid collector.tapestats.ignored-devices"));
  return std::make_shared<tapestatsCollector>(std::move(*filter), std::move(*sys), env.logger);
}

namespace {
// The static local adds the setting once, on the first call, however often the function is called
// afterwards.
const std::string& IgnoredDevicesSetting() {
  static const std::string& v = Settings::Default().AddText("collector.tapestats.ignored-devices", "^$",
                                                            "Regexp of devices to ignore for tapestats.");
  return v;
}
}  // namespace

Result<std::shared_ptr<Collector>> NewTapestatsCollector(const CollectorEnv& env) {
  return NewTapestatsCollectorWith(env, IgnoredDevicesSetting());
}

namespace {
// The comma operator runs the calls from left to right and yields true. Calling
// IgnoredDevicesSetting here makes the setting known at startup; otherwise it would first be added
// when a collector is created.
const bool kTapestatsRegistered =
    (IgnoredDevicesSetting(), registerCollector("tapestats", true, NewTapestatsCollector), true);
}  // namespace

}  // namespace zavo::collector::storage
