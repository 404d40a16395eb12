// The start and shutdown sequence shared by the template agents.
//
// main blocks SIGINT and SIGTERM before any thread starts; they stay pending until the run sequence,
// once started, takes them on the main thread, so a signal in any phase ends in the same clean shutdown:
// the feature closed, the subscription removed, the connection disconnected, "Exiting..." logged and
// the log closed. Exit statuses: 0 after a signal, 1 when the edge manager cannot be created (and for
// settings that do not parse, see Main), 2 for malformed flags, 0 for -version and -h.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agent/client/edge_manager.h"
#include "agent/config/config.h"
#include "agent/program.h"
#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace zavo::agent {

// Makes the program's feature object; called once, after the log is open.
using FeatureFactory =
    std::function<std::shared_ptr<EdgeConnector>(const std::shared_ptr<log::Logger>& logger)>;

// Blocks SIGINT and SIGTERM in the calling thread (and every thread it starts later). First thing in
// main.
[[nodiscard]] Status BlockStopSignals();

// Writes "<YYYY/MM/DD hh:mm:ss> Could not parse arguments: <error>" to standard error.
void PrintParseFailure(const Error& error);

// run: opens the log, logs the start message (and a warning when config_file, the -configFile given,
// names nothing), creates the feature and the edge manager, waits for the first SIGINT or SIGTERM and
// shuts down. Returns the exit status, 0 or 1. With the log in a file, the warning and the reason of a
// failed start are written to standard error too.
[[nodiscard]] int Run(const BrokerConfig& broker, const LogConfig& log, const ProgramInfo& program,
                      std::string_view version, const std::string& config_file,
                      const FeatureFactory& new_feature);

// The whole entry of a program whose settings record is Config: blocks the signals, parses the flags
// and the settings file (failures: PrintParseFailure, status 1) and runs.
[[nodiscard]] int Main(int argc, const char* const* argv, const ProgramInfo& program,
                       const std::function<std::shared_ptr<EdgeConnector>(
                           std::shared_ptr<const Config>, const std::shared_ptr<log::Logger>&)>& new_feature);

}  // namespace zavo::agent
