// Reader of the Prometheus text exposition format, version 0.0.4: the counterpart of text.h.
//
// Accepts "# HELP name text" (escapes "\\" and "\n"), "# TYPE name counter|gauge|untyped|summary|histogram",
// other comment lines and blank lines, and sample lines "name{label="value",...} value [timestamp]" (label
// values with the escapes "\\", "\"" and "\n"; values as Go's ParseFloat reads them, with "NaN", "+Inf",
// "-Inf"; the timestamp in milliseconds).
//
// Samples are grouped into families by name. A family declared a summary also takes the samples
// "<name>_sum" and "<name>_count", and its "<name>" samples carry the label "quantile"; a histogram takes
// "<name>_bucket" (label "le"), "<name>_sum" and "<name>_count". Such samples that share all other labels
// form one metric. A sample without a declaration forms an untyped family of its own name.
//
// The whole input is rejected with an error naming the line when: a line is not one of the forms above, a
// name or label name is malformed, a label name repeats within a sample, an escape is unknown, a value or
// timestamp does not parse, a quantile or le label is missing, misplaced or not a number, a family gets a
// second HELP or TYPE line, a TYPE line follows the family's samples, a series repeats, or the input
// exceeds the limits. Label names that Prometheus reserves ("__" prefix) are syntactically valid and kept;
// whoever builds descriptors from them decides. Label values are returned as read (not repaired).
//
// Pure function of its input; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/prom/model.h"
#include "platform/prom/registry.h"

namespace zavo::prom {

struct ParsedMetric {
  Labels labels;                        // in the order of the file, without quantile and le
  double value = 0;                     // counter, gauge, untyped
  Distribution distribution;            // summary, histogram (points sorted by quantile or bound)
  std::optional<int64_t> timestamp_ms;  // set when any line of this metric had one
};

struct ParsedFamily {
  std::string name;
  std::optional<std::string> help;
  ValueType type = ValueType::kUntyped;
  std::vector<ParsedMetric> metrics;
};

struct ParseLimits {
  size_t max_bytes = 16u << 20;  // whole input
  size_t max_line_bytes = 1u << 20;
};

// Families in the order their names first appear.
[[nodiscard]] Result<std::vector<ParsedFamily>> ParseText(std::string_view text,
                                                          const ParseLimits& limits = {});

// The parsed families as the writer takes them (help "" when absent), in the same order; timestamps are
// left out.
[[nodiscard]] std::vector<MetricFamily> ToMetricFamilies(const std::vector<ParsedFamily>& families);

}  // namespace zavo::prom
