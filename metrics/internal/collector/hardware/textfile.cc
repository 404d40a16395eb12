/*
 * Turns directories of "*.prom" files into metrics, in two passes per gather. The first pass reads
 * the files in name order and keeps the families whose help text and type agree with what earlier
 * files gave for the same name; the second converts and sends the kept ones. The split is needed
 * because a help text found in a late file also serves families from earlier files. Failures are
 * logged and raise one flag, sent as the last sample, while the gather itself still succeeds.
 * Nothing read is carried over to the next gather.
 */
#include "metrics/internal/collector/hardware/textfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "metrics/internal/collector/framework/settings.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/prom/parse.h"

namespace zavo::collector {

namespace {

// Each entry matched as a pattern; an entry with a malformed pattern or without a match stands for itself.
std::vector<std::string> ExpandPaths(const std::vector<std::string>& paths) {
  // The order of the result matters: configured entries keep their order and the matches of one
  // pattern come sorted from glob, which decides whose help text and type are seen first.
  std::vector<std::string> out;
  for (const auto& p : paths) {
    glob_t g{};
    if (!p.empty() && glob(p.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    } else {
      out.push_back(p);
    }
    // g starts zeroed, so there is nothing to release when an empty entry skipped the glob call.
    globfree(&g);
  }
  return out;
}

// Returns bare names, sorted because readdir promises no order; without the sort, which of two
// disagreeing families is kept could change from gather to gather.
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return FailErrno(errno, "open", dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart. It is
  // therefore cleared before the loop and copied before closedir can change it.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return FailErrno(err, "readdirent", dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Describes a file whose text was parsed; exactly one of mtime_seconds and error is set.
struct FileData {
  std::optional<int64_t> mtime_seconds;  // absent when the file could not be examined
  std::vector<prom::ParsedFamily> families;
  std::optional<Error> error;  // set when the file could not be examined; the families still count
};

// Opens without blocking (a FIFO named *.prom must not stall the gather) and reads a bounded regular file.
Result<FileData> ProcessFile(const std::string& path) {
  // Type, time and text are all taken from this one descriptor, so they belong to the same file
  // even if the path is replaced meanwhile. A directory opens read-only as well and is turned away
  // by the regular-file check.
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const int fd = file.get();
  if (!file.valid()) {
    return Fail(Error::FromErrno(errno, "open", path)
                    .Wrap(fmt::format("failed to open textfile data file {}", Quote(path))));
  }
  struct stat st{};
  const bool stat_ok = fstat(fd, &st) == 0;
  // Copied at once because the reads below can overwrite errno; it means something only when
  // stat_ok is false.
  const int stat_errno = errno;
  if (stat_ok && !S_ISREG(st.st_mode)) {
    return Fail(fmt::format("failed to open textfile data file {}: not a regular file", Quote(path)));
  }
  std::string text;
  const size_t limit = kMaxTextFileBytes;
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path)
                      .Wrap(fmt::format("failed to parse textfile data from {}", Quote(path))));
    }
    if (n == 0) break;
    // Tested before appending, so text never grows past the limit: a file of exactly 16777216
    // bytes passes, one more byte refuses it. Counting the bytes read, not the size from fstat,
    // also covers a file that grows during the read.
    if (text.size() + static_cast<size_t>(n) > limit) {
      return Fail(fmt::format("failed to parse textfile data from {}: file exceeds the limit of {} bytes",
                              Quote(path), limit));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  auto families = prom::ParseText(text, prom::ParseLimits{limit, prom::ParseLimits{}.max_line_bytes});
  if (!families)
    return Fail(families.error().Wrap(fmt::format("failed to parse textfile data from {}", Quote(path))));
  // One stamped sample discards the whole file, including its families without timestamps, so this
  // runs before anything is handed over.
  for (const auto& f : *families) {
    for (const auto& m : f.metrics) {
      if (m.timestamp_ms) {
        return Fail(fmt::format(
            "textfile {} contains unsupported client-side timestamps, skipping entire file", Quote(path)));
      }
    }
  }
  FileData out;
  out.families = std::move(*families);
  if (!stat_ok) {
    out.error =
        Error::FromErrno(stat_errno, "stat", path).Wrap(fmt::format("failed to stat {}", Quote(path)));
    return out;
  }
  out.mtime_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  return out;
}

// The path travels along because conversion happens after all files are read, and its log line
// must still name the file.
struct KeptFamily {
  prom::ParsedFamily family;
  std::string path;  // the file it came from
};

// What one gather knows of a metric name. The first family sets type and first_file for good,
// files lists only files whose families were kept, and conflict stays set once raised.
struct NameRecord {
  std::optional<std::string> help;  // the first help text seen
  prom::ValueType type;
  std::string first_file;
  std::vector<std::string> files;
  bool conflict = false;
};

}  // namespace

textFileCollector::textFileCollector(TextFileOptions options, LoggerPtr logger)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      mtimeDesc_(NewNodeDesc("textfile", "mtime_seconds", "Unixtime mtime of textfiles successfully read.",
                             {"file"})),
      errorDesc_(NewNodeDesc("textfile", "scrape_error",
                             "1 if there was an error opening or reading a file, 0 otherwise")) {}

Status textFileCollector::Update(prom::MetricChannel& ch) {
  bool error = false;
  std::map<std::string, double> mtimes;
  std::map<std::string, NameRecord> names;
  std::vector<KeptFamily> kept;

  for (const auto& dir : ExpandPaths(options_.paths)) {
    // An empty entry is no error. Skipping it also guarantees that dir.back() below has a
    // character to look at.
    if (dir.empty()) continue;
    auto entries = ListDir(dir);
    if (!entries) {
      logger_->Log(log::Level::kError, "failed to read textfile collector directory",
                   {{"path", dir}, {"err", entries.error().message()}});
      error = true;
      continue;
    }
    for (const auto& name : *entries) {
      if (!name.ends_with(".prom")) continue;
      const std::string path = dir.back() == '/' ? dir + name : dir + "/" + name;
      auto data = ProcessFile(path);
      // A failed examination still hands over what was parsed; other failures hand over nothing.
      std::vector<prom::ParsedFamily> families;
      std::optional<Error> failure;
      if (data) {
        families = std::move(data->families);
        failure = data->error;
        // Recorded before the families are compared, so a file whose families are all refused
        // below still gets its time sample, while one that ProcessFile refused gets none.
        if (data->mtime_seconds) mtimes[path] = static_cast<double>(*data->mtime_seconds);
      } else {
        failure = data.error();
      }
      if (failure) {
        logger_->Log(log::Level::kError, "failed to collect textfile data",
                     {{"file", name}, {"err", failure->message()}});
        error = true;
      }
      for (auto& fam : families) {
        auto [it, first] = names.try_emplace(fam.name);
        NameRecord& rec = it->second;
        if (first) {
          rec.type = fam.type;
          rec.first_file = path;
        }
        // After one conflict each later family of the name is refused, even with the original
        // text: of the help texts A, B, A only the first is kept. Before a conflict, a family
        // without help text passes.
        if (!first && rec.help && (rec.conflict || (fam.help && *fam.help != *rec.help))) {
          rec.conflict = true;
          logger_->Log(log::Level::kError, "inconsistent metric help text",
                       {{"metric", fam.name},
                        {"original_help_text", *rec.help},
                        {"new_help_text", fam.help.value_or("")},
                        {"file", rec.first_file}});
          error = true;
          continue;
        }
        if (!first && fam.type != rec.type) {
          // Families of one name from several files are only kept together when their types agree.
          logger_->Log(log::Level::kError, "inconsistent metric type",
                       {{"metric", fam.name},
                        {"original_type", std::string(prom::TypeWord(rec.type))},
                        {"new_type", std::string(prom::TypeWord(fam.type))},
                        {"file", rec.first_file}});
          error = true;
          continue;
        }
        // Only kept families get here, so a refused one neither supplies the help text nor has its
        // file named in a generated one.
        if (fam.help && !rec.help) rec.help = fam.help;
        rec.files.push_back(path);
        kept.push_back({std::move(fam), path});
      }
    }
  }

  for (auto& k : kept) {
    prom::ParsedFamily& fam = k.family;
    // A family without a help text takes the one another file gave its name, so that all families of a
    // name share one help text; only when no file has one, it names the files.
    const NameRecord& rec = names[fam.name];
    const std::string help = fam.help   ? *fam.help
                             : rec.help ? *rec.help
                                        : fmt::format("Metric read from {}", fmt::join(rec.files, ", "));
    // Gathers the union of the label names in the family, so that its samples can be filled up to
    // one label set. Sorting fixes the order in which missing names are appended.
    std::vector<std::string> all_names;
    for (const auto& m : fam.metrics) {
      for (const auto& l : m.labels) {
        if (std::find(all_names.begin(), all_names.end(), l.name) == all_names.end())
          all_names.push_back(l.name);
      }
    }
    std::sort(all_names.begin(), all_names.end());
    bool reported = false;
    // The metrics of a family mostly list the same labels in the same order: they share one descriptor.
    prom::DescPtr desc;
    for (const auto& m : fam.metrics) {
      if (m.timestamp_ms) {
        logger_->Log(log::Level::kWarn, "Ignoring unsupported custom timestamp on textfile collector metric",
                     {{"metric", fam.name}});
      }
      std::vector<std::string> label_names;
      std::vector<std::string> label_values;
      for (const auto& l : m.labels) {
        label_names.push_back(l.name);
        label_values.push_back(l.value);
      }
      // With foo{a="1"} and foo{b="2"}, the second sample becomes b="2", a="". Prometheus treats
      // an empty label value like an absent label, so the series stays the same.
      for (const auto& n : all_names) {
        if (std::find(label_names.begin(), label_names.end(), n) == label_names.end()) {
          label_names.push_back(n);
          label_values.emplace_back();
        }
      }
      // The comparison includes the order, so names (b, a) after (a, b) get a new descriptor.
      // Values are matched to names by position, which is why both lists grow in step above.
      if (desc == nullptr || desc->variable_labels() != label_names) {
        desc = prom::NewDesc(fam.name, help, std::move(label_names));
      }
      // Each sample carries the family's full label set by now, so a reserved name on one sample
      // fails the descriptor for all of them and none is sent.
      if (desc->error()) {
        // A label name the metrics library reserves: the family is dropped and reported once.
        if (!reported) {
          logger_->Log(log::Level::kError, "failed to convert textfile metric",
                       {{"metric", fam.name}, {"file", k.path}, {"err", desc->error()->message()}});
        }
        reported = true;
        error = true;
        continue;
      }
      switch (fam.type) {
        case prom::ValueType::kSummary:
        case prom::ValueType::kHistogram:
          ch.Send(prom::MustNewConstDistribution(desc, fam.type, m.distribution, std::move(label_values)));
          break;
        default:
          ch.SendConst(desc, fam.type, m.value, std::move(label_values));
      }
    }
  }

  for (const auto& [path, mtime] : mtimes) {
    // The option replaces the value only; which files appear still depends on what was read.
    ch.SendConst(mtimeDesc_, prom::ValueType::kGauge, options_.mtime.value_or(mtime), {path});
  }
  ch.SendConst(errorDesc_, prom::ValueType::kGauge, error ? 1 : 0, {});
  return kOk;
}

Result<std::shared_ptr<Collector>> NewTextFileCollector(const CollectorEnv& env) {
  static const std::vector<std::string>& directories =
      Settings::Default().List("collector.textfile.directory");
  TextFileOptions options;
  options.paths = directories;
  return std::make_shared<textFileCollector>(std::move(options), env.logger);
}

namespace {
// The comma expression makes the call run while the constant is initialised, so the setting exists
// before the factory above asks for it.
const bool kTextFileSettings =
    (Settings::Default().AddList("collector.textfile.directory", "",
                                 "Directories to read text files with metrics from."),
     true);
const bool kTextFileRegistered = (registerCollector("textfile", true, NewTextFileCollector), true);
}  // namespace

}  // namespace zavo::collector
