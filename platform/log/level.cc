/*
 * Turns words into levels and back. The two are not exact inverses: "WARNING" is read as kWarn,
 * which is written "WARN".
 */
#include "platform/base/text.h"
#include "platform/log/logger.h"

namespace zavo::log {

Level ParseLevel(std::string_view word) {
  const std::string w = ToUpper(word);
  if (w == "WARN" || w == "WARNING") return Level::kWarn;
  if (w == "INFO") return Level::kInfo;
  if (w == "DEBUG") return Level::kDebug;
  if (w == "TRACE") return Level::kTrace;
  // An empty or unknown word is not reported to the caller; it reads as kError.
  return Level::kError;
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "ERROR";
}

}  // namespace zavo::log
