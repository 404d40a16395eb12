/*
 * Builds the feature and message paths and the request and response topics by plain formatting,
 * and takes request topics apart again. The builders insert their arguments unchecked;
 * ParseRequestTopic alone examines its input.
 */
#include "platform/ditto/paths.h"

#include <fmt/format.h>

namespace zavo::ditto {

std::string FeaturePath(std::string_view feature) { return fmt::format("/features/{}", feature); }

std::string InboxMessagePath(std::string_view feature, std::string_view subject) {
  return fmt::format("/features/{}/inbox/messages/{}", feature, subject);
}

std::string OutboxMessagePath(std::string_view feature, std::string_view subject) {
  return fmt::format("/features/{}/outbox/messages/{}", feature, subject);
}

// An empty correlation ID, or an action that is empty or holds "/", makes a topic that
// ParseRequestTopic answers with two empty parts.
std::string RequestTopic(std::string_view correlation_id, std::string_view action) {
  return fmt::format("command///req/{}/{}", correlation_id, action);
}

std::string ResponseTopic(std::string_view request_id, int status) {
  return fmt::format("command///res/{}/{}", request_id, status);
}

// For "command///req/42/diagnosis" the rest is "42/diagnosis" and the slash is at 2, giving "42"
// and "diagnosis".
RequestTopicParts ParseRequestTopic(std::string_view mqtt_topic) {
  if (!mqtt_topic.starts_with(kRequestTopicPrefix)) return {};
  const std::string_view rest = mqtt_topic.substr(kRequestTopicPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  const std::string_view id = rest.substr(0, slash);
  const std::string_view subject = rest.substr(slash + 1);
  // A second slash would mean a third level, so "42/a/b" is refused rather than read as subject
  // "a/b".
  if (subject.empty() || subject.find('/') != std::string_view::npos) return {};
  return {std::string(id), std::string(subject)};
}

}  // namespace zavo::ditto
