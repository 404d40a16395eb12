// Fuzz target for the text exposition reader: any input either parses or is rejected, and whatever
// parses can be written out and read back as the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/prom/parse.h"
#include "platform/prom/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavo::prom;
  ParseLimits limits;
  limits.max_bytes = 1 << 16;
  limits.max_line_bytes = 1 << 12;
  auto parsed = ParseText(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!parsed) return 0;
  const std::string text = FormatText(ToMetricFamilies(*parsed));
  limits.max_bytes = 1 << 24;
  limits.max_line_bytes = 1 << 24;
  auto again = ParseText(text, limits);
  if (!again) __builtin_trap();  // the writer produced something the reader refuses
  if (FormatText(ToMetricFamilies(*again)) != text) __builtin_trap();
  return 0;
}
