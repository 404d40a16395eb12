/*
 * Opens one sink from the log configuration and puts one or two level-filtered loggers on it.
 * SetupLogger makes the log file's directory before it opens the sink, and builds the loggers last
 * because they share that sink. A LinkLogger discards what its level excludes and leaves the
 * layout to its line logger.
 */
#include "agent/logger/link_log.h"

#include <algorithm>

#include "platform/base/fs.h"

namespace zavo::agent::link {

namespace {
constexpr size_t kLevelWidth = 7;
constexpr int64_t kDefaultSizeMb = 100;
}  // namespace

// The line logger is given kTrace, so max_ alone decides which lines are written.
LinkLogger::LinkLogger(std::string_view tag, size_t width, log::Level max, std::shared_ptr<log::Sink> sink,
                       log::Clock clock)
    : max_(max),
      line_(std::string(tag), width, log::Level::kTrace, std::move(sink), std::move(clock), kLevelWidth) {}

void LinkLogger::Log(log::Level level, std::string_view message, const log::Fields& fields) {
  if (!Enabled(level)) return;
  // The line layout adds the line feed; only an ERROR line keeps the one its message ends with.
  if (level != log::Level::kError && !message.empty() && message.back() == '\n') message.remove_suffix(1);
  line_.Log(level, message, fields);
}

Result<LinkLog> SetupLogger(const LogConfig& config, const LogTable& table, log::Clock clock) {
  log::LogFileOptions options;
  options.path = config.LogFile;
  options.max_size_mb = config.LogFileSize == 0 ? kDefaultSizeMb : config.LogFileSize;
  options.max_count = config.LogFileCount;
  options.max_age_days = config.LogFileMaxAge;
  options.compress = true;
  options.clock = clock;
  if (!options.path.empty()) {
    const size_t slash = options.path.rfind('/');
    // A path without a slash, or with its only slash in front, needs no directory made. For
    // "log/su.log" the slash is at 3 and "log" is made.
    if (slash != std::string::npos && slash > 0) {
      if (auto made = MakeDirs(options.path.substr(0, slash), 0755); !made) {
        if (!table.stderr_fallback) return Fail(made.error());
        options.path.clear();
      }
    }
  }
  LinkLog out;
  out.out = log::OpenLogSink(options);
  const log::Level level = log::ParseLevel(config.LogLevel);
  out.logger = std::make_shared<LinkLogger>(table.tag, table.tag_width, level, out.out, clock);
  // Levels grow with verbosity, so min acts as a cap: TRACE becomes DEBUG, while WARN stays WARN.
  if (table.ditto_logger) {
    // The Ditto client's loggers go up to DEBUG: its trace is never written.
    out.ditto = std::make_shared<LinkLogger>("[Ditto]", table.tag_width, std::min(level, log::Level::kDebug),
                                             out.out, clock);
  }
  return out;
}

}  // namespace zavo::agent::link
