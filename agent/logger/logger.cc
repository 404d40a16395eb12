#include "agent/logger/logger.h"

namespace zavo::agent {

std::shared_ptr<log::Sink> NewLoggerOut(const LogConfig& config, log::Clock clock) {
  log::LogFileOptions options;
  options.path = config.LogFile;
  options.max_size_mb = config.LogFileSize;
  options.max_count = config.LogFileCount;
  options.max_age_days = config.LogFileMaxAge;
  options.compress = true;
  // The template agents' logs have always been world-readable; their readers on a device rely on it.
  options.mode = 0644;
  options.clock = std::move(clock);
  return log::OpenLogSink(options);
}

AgentLog SetupLogger(const LogConfig& config, const ProgramInfo& program, log::Clock clock) {
  AgentLog out;
  out.out = NewLoggerOut(config, clock);
  out.logger = std::make_shared<log::AgentLogger>(std::string(program.log_tag), program.log_tag_width,
                                                  log::ParseLevel(config.LogLevel), out.out, clock);
  return out;
}

}  // namespace zavo::agent
