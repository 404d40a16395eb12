// Fixed paths and MQTT topics of the Ditto traffic on the local broker.
//
// Agents subscribe to kRequestSubscription and receive every command envelope the connector publishes
// on "command///req/<correlation ID>/<subject>"; they answer on "command///res/<request ID>/<status>"
// and send live messages and twin commands on kEventTopic.
#pragma once

#include <string>
#include <string_view>

namespace zavo::ditto {

inline constexpr std::string_view kRequestSubscription = "command///req/#";
inline constexpr std::string_view kRequestTopicPrefix = "command///req/";
inline constexpr std::string_view kEventTopic = "e";

// "/features/<feature>".
[[nodiscard]] std::string FeaturePath(std::string_view feature);
// "/features/<feature>/inbox/messages/<subject>" and the outbox counterpart.
[[nodiscard]] std::string InboxMessagePath(std::string_view feature, std::string_view subject);
[[nodiscard]] std::string OutboxMessagePath(std::string_view feature, std::string_view subject);

// "command///req/<correlation ID>/<action>": where the connector publishes a command envelope.
[[nodiscard]] std::string RequestTopic(std::string_view correlation_id, std::string_view action);
// "command///res/<request ID>/<status>": where an agent publishes its reply.
[[nodiscard]] std::string ResponseTopic(std::string_view request_id, int status);

// The two levels after "command///req/" of an MQTT topic; both empty unless the topic has exactly
// two non-empty levels after that prefix.
struct RequestTopicParts {
  std::string request_id;
  std::string subject;
};
[[nodiscard]] RequestTopicParts ParseRequestTopic(std::string_view mqtt_topic);

}  // namespace zavo::ditto
