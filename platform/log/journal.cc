/*
 * Decides whether an output stream is the journal and, if so, puts "<N>" before each line meant
 * for it. IsJournalStream makes the comparison; StderrIsJournal and ForStream keep its answer in a
 * static from their first call on, so a descriptor redirected later is still judged by the old
 * answer. ForStream hands the text back to its caller, while WriteStderr also writes it.
 */
#include "platform/log/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "platform/log/sink.h"

namespace zavo::log {

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const auto parse = [](std::string_view digits, unsigned long long& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars stops at the first non-digit and still reports success, so the end check is what
    // refuses "12x"; a number too large for out fails through ec.
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  };
  if (!parse(text.substr(0, colon), dev) || !parse(text.substr(colon + 1), ino)) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool StderrIsJournal() {
  static const bool journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  return journal;
}

int JournalPriority(Level level) {
  switch (level) {
    case Level::kError:
      return kPriorityErr;
    case Level::kWarn:
      return kPriorityWarning;
    case Level::kInfo:
      return kPriorityInfo;
    case Level::kDebug:
    case Level::kTrace:
      return kPriorityDebug;
  }
  return kPriorityInfo;
}

std::string WithPriority(std::string_view text, int priority) {
  const std::string prefix = "<" + std::to_string(priority) + ">";
  std::string out;
  out.reserve(text.size() + prefix.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The line feed stays with its line, and a last line without one gets none: "a\nb" at priority
    // 3 becomes "<3>a\n<3>b".
    end = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string ForStream(std::FILE* out, std::string_view text, int priority) {
  static const bool stdout_journal = IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  const bool journal = (out == stderr && StderrIsJournal()) || (out == stdout && stdout_journal);
  if (!journal) return std::string(text);
  return WithPriority(text, priority);
}

bool WriteStderr(std::string_view text, int priority) {
  if (!StderrIsJournal()) return WriteAll(STDERR_FILENO, text);
  return WriteAll(STDERR_FILENO, WithPriority(text, priority));
}

}  // namespace zavo::log
