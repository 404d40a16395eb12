// Standard error as systemd's journal reads it. A service whose standard error is connected to the
// journal finds that stream's device and inode number in JOURNAL_STREAM ("<device>:<inode>", both
// decimal); a line that starts with "<N>" there is taken at syslog priority N (3 err, 4 warning, 6 info,
// 7 debug) and the prefix is not kept, so `journalctl -p err` shows the program's errors. Elsewhere (a
// terminal, a file, a pipe) the lines go as they are: the prefix belongs to the journal alone.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/log/logger.h"

namespace zavo::log {

inline constexpr int kPriorityErr = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;
inline constexpr int kPriorityDebug = 7;

// Whether fd is the stream that journal_stream (JOURNAL_STREAM's value; null when unset) names.
[[nodiscard]] bool IsJournalStream(int fd, const char* journal_stream);
// Whether this process's standard error is the journal (JOURNAL_STREAM of its environment, read once).
[[nodiscard]] bool StderrIsJournal();
// The priority of a level: ERROR err, WARN warning, INFO info, DEBUG and TRACE debug.
[[nodiscard]] int JournalPriority(Level level);
// The text with "<priority>" in front of each of its lines.
[[nodiscard]] std::string WithPriority(std::string_view text, int priority);
// The text as it goes to out: WithPriority when out is standard error or standard output and that
// is the journal (systemd hands a service one stream for both, by default).
[[nodiscard]] std::string ForStream(std::FILE* out, std::string_view text, int priority);
// Writes text to standard error in one write, each line with the priority in front when standard error
// is the journal. False when it was lost.
bool WriteStderr(std::string_view text, int priority);

}  // namespace zavo::log
