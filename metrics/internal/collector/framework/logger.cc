/*
 * Formats log entries as key=value lines and writes them to a stdio stream. Log drops entries that
 * are not severe enough, stamps the rest with local time, has FormatKeyValueLine build the text,
 * and writes it under a mutex. Messages and field values pass through AppendValue, which quotes
 * and escapes them where a bare word would be ambiguous.
 */
#include "metrics/internal/collector/framework/logger.h"

#include <sys/time.h>

#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/log/journal.h"

namespace zavo::collector {

namespace {

bool NeedsQuotes(std::string_view v) {
  // An empty value is written as "", so it stays visible after the equals sign.
  if (v.empty()) return true;
  // Unsigned, so that bytes from 0x80 up do not turn negative and compare as control characters.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < ' ') {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

class TextLogger final : public log::Logger {
 public:
  TextLogger(std::FILE* out, log::Level level) : out_(out), level_(level) {}
  // More severe levels have smaller values.
  bool Enabled(log::Level level) const override { return level <= level_; }
  void Log(log::Level level, std::string_view message, const log::Fields& fields) override {
    if (!Enabled(level)) return;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &tm);
    const std::string z(zone);
    // The zone comes as "+0200" and is split after three characters to give "+02:00"; the
    // microseconds are cut to milliseconds.
    const std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}:{}", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                         tv.tv_usec / 1000, z.substr(0, 3), z.substr(3));
    std::string line = FormatKeyValueLine(time, level, message, fields);
    line += '\n';
    line = log::ForStream(out_, line, log::JournalPriority(level));
    // Taken after formatting, so threads wait only for the write and flush, and lines from this
    // logger do not mix.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* const out_;
  const log::Level level_;
  std::mutex mu_;
};

}  // namespace

LoggerPtr NewTextLogger(std::FILE* out, log::Level level) { return std::make_shared<TextLogger>(out, level); }

std::string FormatKeyValueLine(std::string_view time, log::Level level, std::string_view message,
                               const log::Fields& fields) {
  std::string out;
  if (!time.empty()) {
    out += "time=";
    out += time;
    out += ' ';
  }
  out += "level=";
  out += log::LevelWord(level);
  out += " msg=";
  AppendValue(out, message);
  for (const auto& f : fields) {
    out += ' ';
    // Keys are written as they are, without quoting; only values are escaped.
    out += f.key;
    out += '=';
    AppendValue(out, f.value);
  }
  return out;
}

}  // namespace zavo::collector
