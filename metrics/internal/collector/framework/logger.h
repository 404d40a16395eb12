// The structured logger the collectors write through: levels plus key/value attributes.
//
// A collector receives a logger that already carries the attribute collector=<name> (a
// log::FieldsLogger). NewTextLogger writes logfmt-style lines ("time=... level=INFO msg=\"...\" key=value").
// It is thread-safe.
#pragma once

#include <cstdio>
#include <memory>

#include "platform/log/logger.h"

namespace zavo::collector {

using LoggerPtr = std::shared_ptr<log::Logger>;

// key=value text lines on `out` (kept open by the caller) for entries at `level` or more severe.
[[nodiscard]] LoggerPtr NewTextLogger(std::FILE* out, log::Level level);

// Formats one line as NewTextLogger writes it, without the time stamp when `time` is empty.
[[nodiscard]] std::string FormatKeyValueLine(std::string_view time, log::Level level,
                                             std::string_view message, const log::Fields& fields);

}  // namespace zavo::collector
