// Where log lines go: standard error or a size-rotated log file.
//
// A Sink takes whole lines (line feed included) and hands each to its output in one write, so lines of
// concurrent threads never mix. Sinks are thread-safe. Write failures lose the line without notice: a log
// that cannot be written must never stop or slow down the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace zavo::log {

// The wall clock, injectable so tests see fixed time stamps and rotation times.
using Clock = std::function<std::chrono::system_clock::time_point()>;
[[nodiscard]] Clock SystemClock();

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one line in one write. Returns false when the line was lost.
  virtual bool Write(std::string_view line) = 0;
  // The same for a line of that level (the journal takes it at the level's priority).
  virtual bool Write(std::string_view line, Level /*level*/) { return Write(line); }
  // Releases the output; later writes are lost. Standard error is never closed.
  virtual void Close() {}
};

// Standard error (or another descriptor that the sink does not own). When the descriptor is the journal
// (journal_stream, JOURNAL_STREAM's value: platform/log/journal.h), a line of a level carries the level's
// priority in front.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd = 2, const char* journal_stream = std::getenv("JOURNAL_STREAM"));
  bool Write(std::string_view line) override;
  bool Write(std::string_view line, Level level) override;

 private:
  const int fd_;
  const bool journal_;
};

// The settings of a log output.
struct LogFileOptions {
  std::string path;           // empty: standard error
  int64_t max_size_mb = 2;    // rotate before a write that would pass this size (1 MB = 1048576 bytes)
  int64_t max_count = 5;      // rotated files kept, 0 = no limit
  int64_t max_age_days = 28;  // rotated files older than this are deleted, 0 = no age limit
  bool compress = true;       // gzip rotated files (name + ".gz")
  mode_t mode = 0640;         // a new log file's mode (less the umask); a rotated file keeps its file's mode
  Clock clock = {};           // rotation times; the system clock when unset
};

// The log output of a program: standard error when the path is empty or its directory cannot be created
// (mode 0755), otherwise a RotatingFile (platform/log/rotating_file.h) on the path.
[[nodiscard]] std::shared_ptr<Sink> OpenLogSink(const LogFileOptions& options);

// Writes all of data to fd, retrying on EINTR and short writes. False on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace zavo::log
