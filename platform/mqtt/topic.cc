#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/text.h"
#include "platform/mqtt/connection.h"

namespace zavo::mqtt {
namespace {

// A broker delivers messages of a shared or exclusive subscription on the plain topic, so dispatch
// compares against the filter without that prefix.
std::string_view DispatchFilter(std::string_view filter) {
  if (filter.starts_with("$exclusive/")) return filter.substr(11);
  if (filter.starts_with("$share/")) {
    size_t slash = filter.find('/', 7);
    if (slash != std::string_view::npos) return filter.substr(slash + 1);
  }
  return filter;
}

// The code point of the well-formed UTF-8 sequence of n bytes at s.
char32_t CodePoint(const unsigned char* s, size_t n) {
  if (n == 1) return s[0];
  char32_t c = s[0] & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (s[i] & 0x3f);
  return c;
}

size_t SequenceLength(unsigned char lead) { return lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4; }

// Brokers drop the connection of a client that sends a topic holding one of these.
bool HasWildcard(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '+' || c == '#'; });
}

std::optional<std::string> ForbiddenCharacter(char32_t c) {
  if (c == 0) return std::string("a NUL character");
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return fmt::format("the control character U+{:04X}", uint32_t{c});
  if ((c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe)
    return fmt::format("the non-character U+{:04X}", uint32_t{c});
  return std::nullopt;
}

// What topics and filters share: a length MQTT can encode (checked first, whatever the text holds), no
// empty text, valid UTF-8 without the
// characters a broker refuses. `what` is "topic" or "topic filter".
Status CheckTopicText(std::string_view text, std::string_view what) {
  ZAVO_RETURN_IF_ERROR(CheckTopicLength(text));
  if (text.empty()) return Fail(fmt::format("{} must not be empty", what));
  // Nearly every topic is printable ASCII: one quick pass, on every publish.
  const bool printable_ascii = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
  if (printable_ascii) return kOk;
  if (!IsValidUtf8(text)) return Fail(fmt::format("{} {} is not valid UTF-8", what, Quote(Excerpt(text))));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t n = s[i] < 0x80 ? 1 : SequenceLength(s[i]);
    if (auto bad = ForbiddenCharacter(CodePoint(s + i, n)))
      return Fail(fmt::format("{} {} holds {}", what, Quote(Excerpt(text)), *bad));
    i += n;
  }
  return kOk;
}

}  // namespace

Status CheckTopicLength(std::string_view topic) {
  if (topic.size() > kMaxTopicLength)
    return Fail(fmt::format("topic of {} bytes is longer than MQTT allows ({} bytes)", topic.size(),
                            kMaxTopicLength));
  return kOk;
}

Status CheckTopicName(std::string_view topic) {
  ZAVO_RETURN_IF_ERROR(CheckTopicText(topic, "topic"));
  if (HasWildcard(topic))
    return Fail(fmt::format("topic {} holds a wildcard (+ or #), which only a subscription filter may hold",
                            Quote(Excerpt(topic))));
  return kOk;
}

Status CheckTopicFilter(std::string_view filter) {
  ZAVO_RETURN_IF_ERROR(CheckTopicText(filter, "topic filter"));
  for (size_t at = 0; at <= filter.size();) {
    const size_t end = std::min(filter.find('/', at), filter.size());
    const std::string_view level = filter.substr(at, end - at);
    if (level.size() > 1 && HasWildcard(level))
      return Fail(fmt::format("topic filter {}: a wildcard (+ or #) must stand alone in its level",
                              Quote(Excerpt(filter))));
    if (level == "#" && end != filter.size())
      return Fail(fmt::format("topic filter {}: # must be the last level", Quote(Excerpt(filter))));
    at = end + 1;
  }
  return kOk;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  filter = DispatchFilter(filter);
  if (filter.empty() || topic.empty()) return false;
  if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return false;
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel =
        filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return fe == std::string_view::npos;  // "#" is valid only as the last level
    if (t > topic.size()) return false;                      // the topic has fewer levels than the filter
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool flast = fe == std::string_view::npos;
    bool tlast = te == std::string_view::npos;
    if (flast && tlast) return true;
    if (flast) return false;
    if (tlast) {
      // The topic ends; only a trailing "/#" still matches ("a/#" matches "a").
      return filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

}  // namespace zavo::mqtt
