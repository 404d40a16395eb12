// The agent log: fixed-layout lines with the program's tag, filtered by the level word of the
// settings, written to the size-rotated log file or, when there is no usable log file, to standard
// error.
//
//   2024/01/02 15:04:05.123456  [zavo-transaction]  INFO   Starting zavo transaction 1morva.0.3.3.i0
//
// Set up once by the run sequence before anything else logs; the logger is then shared by every part
// of the agent and is thread-safe (each line is one write).
#pragma once

#include <memory>

#include "agent/config/config.h"
#include "agent/program.h"
#include "platform/log/line_logger.h"
#include "platform/log/sink.h"

namespace zavo::agent {

struct AgentLog {
  std::shared_ptr<log::AgentLogger> logger;
  std::shared_ptr<log::Sink> out;  // closed by the run sequence at exit
};

// newLoggerOut: standard error when LogFile is empty or its directory cannot be created (mode 0755),
// otherwise the rotating log file (LogFileSize MB, LogFileCount rotated files, LogFileMaxAge days,
// gzip-compressed).
[[nodiscard]] std::shared_ptr<log::Sink> NewLoggerOut(const LogConfig& config, log::Clock clock = {});

// SetupLogger: the output, and the logger with the program's tag and the level of LogLevel.
[[nodiscard]] AgentLog SetupLogger(const LogConfig& config, const ProgramInfo& program,
                                   log::Clock clock = {});

}  // namespace zavo::agent
