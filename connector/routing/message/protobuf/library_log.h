// Brings the Protocol Buffers library's own messages into the connector's log.
//
// The library writes its diagnostics (a string field with invalid UTF-8 in a cloud record, a .proto
// file it cannot build, ...) straight to standard error, where a service's log never sees them. Once
// installed, every such message becomes a line of the given logger instead, at the matching level:
// the library's INFO, WARNING and ERROR as INFO, WARN and ERROR; its FATAL as ERROR (the library then
// still ends the process as it always does).
//
// The library's hook is process-wide, so there is one bridge per process: the last call wins. It is
// meant to be installed once at start, before the first record is parsed.
//
// Thread-safety: the library calls the hook on whichever thread parses; the logger must be
// thread-safe and is kept alive by the bridge until it is replaced or removed.
#pragma once

#include <memory>

#include "platform/log/logger.h"

namespace zavo::connector::message {

// Starts bridging into the logger; nullptr stops it, and the library writes to standard error again.
void InstallProtobufLog(std::shared_ptr<log::Logger> logger);

}  // namespace zavo::connector::message
