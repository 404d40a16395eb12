// The Prometheus text exposition format, version 0.0.4.
//
// Per family: "# HELP name text" (help escaped: "\\" and "\n"), "# TYPE name type", then one line per sample
// "name{label="value",...} value" (label values escaped: "\\", "\"" and "\n"; no braces without labels).
// Values use the shortest text that reads back as the same double, and "NaN", "+Inf", "-Inf".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/registry.h"

namespace zavo::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends one family. A family without samples writes nothing.
void AppendFamilyText(std::string& out, const MetricFamily& family);
// All families in the given order.
[[nodiscard]] std::string FormatText(const std::vector<MetricFamily>& families);

}  // namespace zavo::prom
