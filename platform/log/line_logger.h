// The line layouts of the suite's logs, as Loggers over a Sink.
//
// Both start with the local date and time with microseconds, "2024/01/02 15:04:05.123456":
//   connector: "<date> <time>  [tag]  INFO   message k=v k2=\"a b\" \n"
//              (level word padded to six, then a blank; fields sorted by key, each followed by a blank,
//               a value holding a blank in double quotes; an error is the field "err")
//   agents:    "<date> <time>  [tag]  INFO   message\n"
//              (the tag padded to its width; an "err" field appends ", err: <text>"; other fields are
//               appended as in the connector's layout)
// The level test comes before any formatting. Thread-safe; each line is one Sink write.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/log/logger.h"
#include "platform/log/sink.h"

namespace zavo::log {

// "YYYY/MM/DD hh:mm:ss.uuuuuu" in local time; without microseconds "YYYY/MM/DD hh:mm:ss" (the agents'
// start-up failures on standard error).
[[nodiscard]] std::string FormatStamp(std::chrono::system_clock::time_point t, bool micros = true);
// "<stamp> message\n", the line of a failure before the program's log is open (a message that ends in
// "\n" gets no second one).
[[nodiscard]] std::string StderrLine(std::string_view message, bool micros = true, const Clock& clock = {});
// Writes StderrLine to standard error in one write (at the journal's priority err, platform/log/journal.h).
void WriteStderrLine(std::string_view message, bool micros = true, const Clock& clock = {});
// WriteStderrLine without microseconds, unless log_file is empty (the log is standard error already):
// a program that logs to a file says there why its start failed, or that its settings file does not
// exist, so that a service manager's journal shows it too.
void WriteStderrBesideLog(std::string_view log_file, std::string_view message);
// Outside text as it stands on a log line: a line feed, carriage return or other control character (tab
// aside) written as a visible escape, also at its very end. For the text a message ends with when the
// text itself (a tool's output, say) must not end the entry with a line feed of its own.
[[nodiscard]] std::string OneLine(std::string_view s);
// The level word padded with blanks to six characters: "INFO  ".
[[nodiscard]] std::string PaddedLevelWord(Level level);

class ConnectorLogger final : public Logger {
 public:
  // tag without brackets, e.g. "zavo-connector".
  ConnectorLogger(std::string tag, Level max, std::shared_ptr<Sink> sink, Clock clock = {});
  bool Enabled(Level level) const override { return level <= max_; }
  void Log(Level level, std::string_view message, const Fields& fields = {}) override;
  [[nodiscard]] std::string Format(Level level, std::string_view message, const Fields& fields) const;

 private:
  const std::string tag_;
  const Level max_;
  const std::shared_ptr<Sink> sink_;
  const Clock clock_;
};

class AgentLogger final : public Logger {
 public:
  // tag with its brackets, e.g. "[zavo-config]", padded to width (15 for it); the level word is padded
  // to level_width (the software and upload agents pad it to seven).
  AgentLogger(std::string tag, size_t width, Level max, std::shared_ptr<Sink> sink, Clock clock = {},
              size_t level_width = 6);
  bool Enabled(Level level) const override { return level <= max_; }
  void Log(Level level, std::string_view message, const Fields& fields = {}) override;
  [[nodiscard]] std::string Format(Level level, std::string_view message, const Fields& fields) const;

  // The process's standard log: "<date> <time> message\n", no tag and no level (for the journal: err).
  void WritePlain(std::string_view message);

 private:
  const std::string prefix_;  // " " + tag padded to width
  const size_t level_width_;
  const Level max_;
  const std::shared_ptr<Sink> sink_;
  const Clock clock_;
};

// Writes message at ERROR through the logger, then "<date> <time> message" as a plain line on the sink,
// and ends the process with status 1 at once: no destructors, no clean-up of the caller.
[[noreturn]] void Fatallnf(AgentLogger& logger, std::string_view message);
template <typename... A>
[[noreturn]] void Fatallnf(AgentLogger& logger, fmt::format_string<A...> f, A&&... a) {
  Fatallnf(logger, std::string_view(fmt::format(f, std::forward<A>(a)...)));
}

}  // namespace zavo::log
