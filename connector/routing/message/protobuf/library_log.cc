#include "connector/routing/message/protobuf/library_log.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

namespace zavo::connector::message {
namespace {

struct Bridge {
  std::mutex mu;
  std::shared_ptr<log::Logger> logger;  // guarded by mu
  bool installed = false;               // guarded by mu
  // The library's own handler (standard error), put back when the bridge is removed.
  google::protobuf::LogHandler* original = nullptr;  // guarded by mu
};

Bridge& TheBridge() {
  static Bridge* bridge = new Bridge;  // never destroyed: the library may log while the process exits
  return *bridge;
}

log::Level OurLevel(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return log::Level::kInfo;
    case google::protobuf::LOGLEVEL_WARNING:
      return log::Level::kWarn;
    default:
      return log::Level::kError;
  }
}

void OnLibraryLog(google::protobuf::LogLevel level, const char* filename, int line,
                  const std::string& message) {
  std::shared_ptr<log::Logger> logger;
  {
    std::lock_guard lock(TheBridge().mu);
    logger = TheBridge().logger;
  }
  if (!logger) return;
  log::Level ours = OurLevel(level);
  if (!logger->Enabled(ours)) return;
  logger->Log(ours, "protobuf: " + message,
              {{"source", std::string(filename != nullptr ? filename : "") + ":" + std::to_string(line)}});
}

}  // namespace

void InstallProtobufLog(std::shared_ptr<log::Logger> logger) {
  Bridge& bridge = TheBridge();
  std::lock_guard lock(bridge.mu);
  bridge.logger = std::move(logger);
  if (bridge.logger && !bridge.installed) {
    bridge.original = google::protobuf::SetLogHandler(&OnLibraryLog);
    bridge.installed = true;
  } else if (!bridge.logger && bridge.installed) {
    // The library's null handler would drop its messages; its own handler writes them to standard error.
    google::protobuf::SetLogHandler(bridge.original);
    bridge.installed = false;
  }
}

}  // namespace zavo::connector::message
