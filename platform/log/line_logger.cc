#include "platform/log/line_logger.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/base/text.h"
#include "platform/log/journal.h"

namespace zavo::log {

namespace {

Clock OrSystem(Clock clock) { return clock ? std::move(clock) : SystemClock(); }

// Appends s so that it stays on one log line: a line feed, carriage return or other control character
// (tab aside) is written as a visible escape (a backslash and n, r or x1b), so text from a peer can never
// start a line of its own or steer a terminal. With keep_final_line_feed, one line feed at the very end
// stays as it is, for the layouts that honour a message's own line ending.
void AppendOneLine(std::string& out, std::string_view s, bool keep_final_line_feed = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto is_control = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  };
  bool final_line_feed = keep_final_line_feed && !s.empty() && s.back() == '\n';
  if (final_line_feed) s.remove_suffix(1);
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_control(s[i])) continue;
    out.append(s.substr(start, i - start));
    start = i + 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(s.substr(start));
  if (final_line_feed) out += '\n';
}

// Fields sorted by key as "k=v " each; a value with a blank is quoted.
void AppendFields(std::string& out, const Fields& fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    out += f->key;
    out += '=';
    if (f->value.find(' ') != std::string::npos)
      out += Quote(f->value);
    else
      AppendOneLine(out, f->value);
    out += ' ';
  }
}

}  // namespace

std::string FormatStamp(std::chrono::system_clock::time_point t, bool micros) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  // Lines come many a second: the date and time of the second last written on this thread are kept
  // (with the zone's offset that tzset last set, so a new zone is not hidden behind them).
  thread_local time_t last_secs = 0;
  thread_local long last_zone = 0;
  thread_local char last[48] = "";
  thread_local int last_len = -1;
  if (last_len < 0 || secs != last_secs || last_zone != ::timezone) {
    struct tm tm{};
    localtime_r(&secs, &tm);
    last_len = std::snprintf(last, sizeof last, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (last_len < 0 || last_len >= static_cast<int>(sizeof last)) last_len = -1;
    last_secs = secs;
    last_zone = ::timezone;
  }
  std::string out(last, last_len < 0 ? 0 : static_cast<size_t>(last_len));
  if (micros) {
    char digits[7];
    for (int i = 5; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
    out += '.';
    out.append(digits, 6);
  }
  return out;
}

std::string StderrLine(std::string_view message, bool micros, const Clock& clock) {
  std::string line = FormatStamp(clock ? clock() : std::chrono::system_clock::now(), micros);
  line += ' ';
  AppendOneLine(line, message, true);
  if (line.back() != '\n') line += '\n';
  return line;
}

void WriteStderrLine(std::string_view message, bool micros, const Clock& clock) {
  WriteStderr(StderrLine(message, micros, clock), kPriorityErr);
}

void WriteStderrBesideLog(std::string_view log_file, std::string_view message) {
  if (!log_file.empty()) WriteStderrLine(message, false);
}

std::string OneLine(std::string_view s) {
  std::string out;
  AppendOneLine(out, s);
  return out;
}

std::string PaddedLevelWord(Level level) {
  std::string w(LevelWord(level));
  w.resize(std::max<size_t>(w.size(), 6), ' ');
  return w;
}

ConnectorLogger::ConnectorLogger(std::string tag, Level max, std::shared_ptr<Sink> sink, Clock clock)
    : tag_(std::move(tag)), max_(max), sink_(std::move(sink)), clock_(OrSystem(std::move(clock))) {}

std::string ConnectorLogger::Format(Level level, std::string_view message, const Fields& fields) const {
  std::string line = FormatStamp(clock_());
  line += "  [";
  line += tag_;
  line += "]  ";
  line += PaddedLevelWord(level);
  line += ' ';
  // Outside text never breaks the line; only a line feed that ends the whole entry stays.
  AppendOneLine(line, message, fields.empty());
  if (!fields.empty()) {
    line += ' ';
    AppendFields(line, fields);
  }
  line += '\n';
  return line;
}

void ConnectorLogger::Log(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  sink_->Write(Format(level, message, fields), level);
}

AgentLogger::AgentLogger(std::string tag, size_t width, Level max, std::shared_ptr<Sink> sink, Clock clock,
                         size_t level_width)
    : prefix_(" " + tag + std::string(width > tag.size() ? width - tag.size() : 0, ' ')),
      level_width_(level_width),
      max_(max),
      sink_(std::move(sink)),
      clock_(OrSystem(std::move(clock))) {}

std::string AgentLogger::Format(Level level, std::string_view message, const Fields& fields) const {
  std::string line = FormatStamp(clock_());
  line += ' ';
  line += prefix_;
  const size_t word_start = line.size();
  line += LevelWord(level);
  if (line.size() - word_start < level_width_) line.resize(word_start + level_width_, ' ');
  line += ' ';
  // Outside text never breaks the line; only a line feed that ends the whole entry stays.
  size_t errs = 0;
  for (const auto& f : fields) errs += f.key == "err";
  const bool message_last = fields.empty();
  const bool err_last = errs == fields.size();
  AppendOneLine(line, message, message_last);
  Fields rest;
  for (const auto& f : fields) {
    if (f.key == "err") {
      line += ", err: ";
      AppendOneLine(line, f.value, err_last && --errs == 0);
    } else {
      rest.push_back(f);
    }
  }
  if (!rest.empty()) {
    line += ' ';
    AppendFields(line, rest);
    line.pop_back();  // no trailing blank in the agents' layout
  }
  line += '\n';
  return line;
}

void AgentLogger::Log(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  sink_->Write(Format(level, message, fields), level);
}

void AgentLogger::WritePlain(std::string_view message) {
  std::string line = FormatStamp(clock_());
  line += ' ';
  AppendOneLine(line, message, true);
  if (line.empty() || line.back() != '\n') line += '\n';
  sink_->Write(line, Level::kError);
}

void Fatallnf(AgentLogger& logger, std::string_view message) {
  logger.Log(Level::kError, message);
  logger.WritePlain(message);
  std::_Exit(1);
}

}  // namespace zavo::log
