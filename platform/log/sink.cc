/*
 * Turns log settings into an output and writes lines to a descriptor until each is complete.
 * OpenLogSink uses standard error when there is no path or its directory cannot be made; both
 * FdSink overloads end in WriteAll.
 */
#include "platform/log/sink.h"

#include <unistd.h>

#include <cerrno>

#include "platform/base/fs.h"
#include "platform/log/journal.h"
#include "platform/log/rotating_file.h"

namespace zavo::log {

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

bool WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero bytes written gives no error to act on, and trying again could loop forever, so the
    // line counts as lost.
    if (n == 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

FdSink::FdSink(int fd, const char* journal_stream) : fd_(fd), journal_(IsJournalStream(fd, journal_stream)) {}

bool FdSink::Write(std::string_view line) { return WriteAll(fd_, line); }

bool FdSink::Write(std::string_view line, Level level) {
  if (!journal_) return WriteAll(fd_, line);
  return WriteAll(fd_, WithPriority(line, JournalPriority(level)));
}

std::shared_ptr<Sink> OpenLogSink(const LogFileOptions& options) {
  if (options.path.empty()) return std::make_shared<FdSink>(STDERR_FILENO);
  const size_t slash = options.path.rfind('/');
  // "x.log" and "/x.log" name no directory that would have to be made.
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(options.path.substr(0, slash), 0755)) return std::make_shared<FdSink>(STDERR_FILENO);
  }
  return std::make_shared<RotatingFile>(options);
}

}  // namespace zavo::log
