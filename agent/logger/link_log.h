// The log of the software and upload agents: one design, two programs, told apart by a LogTable.
//
//   2026/01/02 15:04:05.123456  [SU]      INFO    message
//   2026/01/02 15:04:05.123456  [UPLOAD] INFO    message
//
// A line is the local date, the time with microseconds, the tag field, the level word padded to seven
// characters, one blank and the message. A message gets a line feed unless it ends with one already;
// an ERROR line always gets its own, so an error text ending in a line feed is followed by an empty
// line. The level comes from the logLevel word (letter case ignored; an unknown word means ERROR).
//
// Set up once at start, before anything else logs; every logger is thread-safe afterwards (one write
// per line, the rotating file serialising writes and rotation).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/config/config.h"
#include "platform/base/error.h"
#include "platform/log/line_logger.h"
#include "platform/log/logger.h"
#include "platform/log/sink.h"

namespace zavo::agent::link {

// What differs between the logs of the two programs.
struct LogTable {
  std::string_view tag;  // with its brackets
  size_t tag_width;      // the tag is padded with blanks to this width
  // The directory of the log file cannot be created: log to standard error (true) or fail (false).
  bool stderr_fallback;
  // Also make the Ditto client's logger ("[Ditto]", padded like the tag, at most DEBUG).
  bool ditto_logger;
};

// "[SU]" padded to ten, standard error when the directory cannot be made, Ditto lines in the same log.
inline constexpr LogTable kSoftwareLog{"[SU]", 10, true, true};
// The upload agent gives its tag at run time: a blank, the tag and a blank.
[[nodiscard]] constexpr LogTable UploadLog(std::string_view tag) {
  return {tag, tag.size() + 1, false, false};
}

struct LinkLog {
  std::shared_ptr<log::Logger> logger;
  std::shared_ptr<log::Logger> ditto;  // nullptr unless the table asks for it
  std::shared_ptr<log::Sink> out;      // closed as the last step of an orderly end
};

// SetupLogger. An empty LogFile logs to standard error. A LogFileSize of 0 rotates at 100 MB; a
// LogFileCount of 0 keeps every rotated file; a LogFileMaxAge of 0 keeps them regardless of age.
[[nodiscard]] Result<LinkLog> SetupLogger(const LogConfig& config, const LogTable& table,
                                          log::Clock clock = {});

// The logger itself, for tests that want one on a sink of their own.
class LinkLogger final : public log::Logger {
 public:
  LinkLogger(std::string_view tag, size_t width, log::Level max, std::shared_ptr<log::Sink> sink,
             log::Clock clock = {});
  bool Enabled(log::Level level) const override { return level <= max_; }
  void Log(log::Level level, std::string_view message, const log::Fields& fields = {}) override;

 private:
  const log::Level max_;
  log::AgentLogger line_;
};

}  // namespace zavo::agent::link
