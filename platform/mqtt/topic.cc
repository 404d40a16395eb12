#include <fmt/format.h>

#include <string_view>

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

}  // namespace

Status CheckTopicLength(std::string_view topic) {
  if (topic.size() > kMaxTopicLength)
    return Fail(fmt::format("topic of {} bytes is longer than MQTT allows ({} bytes)", topic.size(), kMaxTopicLength));
  return kOk;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  filter = DispatchFilter(filter);
  if (filter.empty() || topic.empty()) return false;
  if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return false;
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return fe == std::string_view::npos;  // "#" is valid only as the last level
    if (t > topic.size()) return false;  // the topic has fewer levels than the filter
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
