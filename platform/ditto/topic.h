// Ditto topics: the "topic" member of an envelope, which names the thing, the channel and the action
// ("zavo/S/things/live/messages/diagnosis", "zavo/S/things/twin/commands/modify").
//
// A topic of the things group has six parts joined by "/": namespace, name, "things", channel ("twin"
// or "live"), criterion and action. A topic of the policies group has no channel part. The action of
// a message (its subject) may itself hold "/"; commands, events and search have a fixed set of
// actions; errors have none. Namespace and name must form a valid namespaced ID (or be the wildcard
// "_"). Topic is a plain value type.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/ditto/namespaced_id.h"

namespace zavo::ditto {

inline constexpr std::string_view kGroupThings = "things";
inline constexpr std::string_view kGroupPolicies = "policies";
inline constexpr std::string_view kChannelTwin = "twin";
inline constexpr std::string_view kChannelLive = "live";
inline constexpr std::string_view kCriterionCommands = "commands";
inline constexpr std::string_view kCriterionEvents = "events";
inline constexpr std::string_view kCriterionSearch = "search";
inline constexpr std::string_view kCriterionMessages = "messages";
inline constexpr std::string_view kCriterionErrors = "errors";
inline constexpr std::string_view kCriterionAcks = "acks";
inline constexpr std::string_view kCriterionAnnouncements = "announcements";
inline constexpr std::string_view kActionModify = "modify";

struct Topic {
  std::string ns;
  std::string name;
  std::string group;
  std::string channel;  // empty for the policies group
  std::string criterion;
  std::string action;  // empty for errors

  // The parts joined by "/", the channel left out when empty and the action left out when empty.
  [[nodiscard]] std::string String() const;
  friend bool operator==(const Topic&, const Topic&) = default;
};

// Parses and checks a topic text. Errors read: invalid Ditto topic "x": <reason>.
[[nodiscard]] Result<Topic> ParseTopic(std::string_view text);

// A live message of a thing: ns/name/things/live/messages/subject (the subject is not checked).
[[nodiscard]] Topic LiveMessageTopic(const NamespacedId& thing, std::string_view subject);
// A twin command of a thing: ns/name/things/twin/commands/action.
[[nodiscard]] Topic TwinCommandTopic(const NamespacedId& thing, std::string_view action);

}  // namespace zavo::ditto
