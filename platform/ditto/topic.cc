/*
 * Turns topic text into a Topic and back. ParseTopic splits at the slashes and works from left to
 * right: ID, group, channel for things only, criterion, and then an action whose rules depend on
 * the criterion. The first fault ends the parse, and its reason is wrapped with the quoted topic.
 * The two builders fill a Topic directly, without these checks.
 */
#include "platform/ditto/topic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/base/text.h"

namespace zavo::ditto {
namespace {

constexpr std::string_view kWildcard = "_";
constexpr std::array<std::string_view, 5> kCommandActions = {"create", "retrieve", "modify", "merge",
                                                             "delete"};
constexpr std::array<std::string_view, 4> kEventActions = {"created", "modified", "merged", "deleted"};
constexpr std::array<std::string_view, 8> kSearchActions = {"subscribe", "request",  "cancel", "created",
                                                            "next",      "complete", "failed", "hasNext"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

std::string Topic::String() const {
  std::string out;
  // Five is the most separators there can be: three after namespace, name and group, one after the
  // channel and one before the action.
  out.reserve(ns.size() + name.size() + group.size() + channel.size() + criterion.size() + action.size() + 5);
  for (const std::string* part : {&ns, &name, &group}) {
    out += *part;
    out += '/';
  }
  if (!channel.empty()) {
    out += channel;
    out += '/';
  }
  out += criterion;
  if (!action.empty()) {
    out += '/';
    out += action;
  }
  return out;
}

Result<Topic> ParseTopic(std::string_view text) {
  auto bad = [&](std::string_view reason) {
    return Fail(fmt::format("invalid Ditto topic {}: {}", Quote(text), reason));
  };
  // Room for the parts of every topic the suite sends, so that the split allocates once.
  std::vector<std::string_view> parts;
  parts.reserve(8);
  // The parts must stay views into text, since the start of the action is later found from a
  // part's address.
  SplitInto(text, '/', parts);
  // Four parts suffice for a policies topic without action, such as "zavo/P/policies/acks". A
  // things topic of four parts passes here and fails below for want of a criterion.
  if (parts.size() < 4) return bad("too few parts");
  Topic t;
  t.ns = parts[0];
  t.name = parts[1];
  // "_" is no valid namespace, as it does not begin with a letter, so the wildcard pair skips the
  // ID check. "_/S" is not exempt and is refused.
  const bool wildcard = (t.ns == kWildcard || t.ns.empty()) && t.name == kWildcard;
  if (!wildcard) {
    if (auto id = CheckNamespacedId(t.ns, t.name); !id) return bad(id.error().message());
  }
  t.group = parts[2];
  // Index of the next unread part. The channel moves it from 3 to 4 for things; for policies the
  // criterion is at 3.
  size_t next = 3;
  if (t.group == kGroupThings) {
    t.channel = parts[next++];
    if (t.channel != kChannelTwin && t.channel != kChannelLive)
      return bad(fmt::format("unknown channel {}", Quote(t.channel)));
    if (parts.size() <= next) return bad("missing criterion");
  } else if (t.group != kGroupPolicies) {
    return bad(fmt::format("unknown group {}", Quote(t.group)));
  }
  // In range for both groups: policies has at least four parts, and things was checked after its
  // channel.
  t.criterion = parts[next++];
  // What follows the criterion, as it stands in the text.
  std::string rest(next < parts.size() ? text.substr(static_cast<size_t>(parts[next].data() - text.data()))
                                       : std::string_view());
  const size_t rest_parts = parts.size() - next;
  auto single_action = [&](auto& allowed) -> Status {
    if (rest.empty()) return Fail("missing action");
    // For "commands/modify/x" two parts are left, so it is refused, and the message quotes all of
    // "modify/x".
    if (rest_parts != 1 || !OneOf(allowed, rest))
      return Fail(fmt::format("unknown action {} for criterion {}", Quote(rest), Quote(t.criterion)));
    return kOk;
  };
  // Collects faults in the action, so that they get the topic prefix in one place after the chain.
  Status checked = kOk;
  if (t.criterion == kCriterionCommands) {
    checked = single_action(kCommandActions);
  } else if (t.criterion == kCriterionEvents) {
    checked = single_action(kEventActions);
  } else if (t.criterion == kCriterionSearch) {
    // A policies topic has an empty channel, so this refuses search there too; the same goes for
    // messages below.
    if (t.channel != kChannelTwin) return bad("search needs the twin channel");
    checked = single_action(kSearchActions);
  } else if (t.criterion == kCriterionMessages) {
    if (t.channel != kChannelLive) return bad("messages need the live channel");
    if (rest.empty()) checked = Fail("missing action");
  } else if (t.criterion == kCriterionAnnouncements) {
    // Any text passes as an announcement, slashes included; it just may not be empty.
    if (rest.empty()) checked = Fail("missing action");
  } else if (t.criterion == kCriterionErrors) {
    if (rest_parts > 0) checked = Fail("errors take no action");
  } else if (t.criterion == kCriterionAcks) {
    // The action, when present, is the acknowledgement label.
  } else {
    return bad(fmt::format("unknown criterion {}", Quote(t.criterion)));
  }
  if (!checked) return bad(checked.error().message());
  // Moved only now, because single_action and the checks above read rest.
  t.action = std::move(rest);
  return t;
}

// An empty subject is accepted here, but String then leaves the action out and ParseTopic refuses
// that text with "missing action".
Topic LiveMessageTopic(const NamespacedId& thing, std::string_view subject) {
  return Topic{thing.ns,
               thing.name,
               std::string(kGroupThings),
               std::string(kChannelLive),
               std::string(kCriterionMessages),
               std::string(subject)};
}

// The action is not compared with kCommandActions, so a caller must pass one of them for
// ParseTopic to accept the result.
Topic TwinCommandTopic(const NamespacedId& thing, std::string_view action) {
  return Topic{thing.ns,
               thing.name,
               std::string(kGroupThings),
               std::string(kChannelTwin),
               std::string(kCriterionCommands),
               std::string(action)};
}

}  // namespace zavo::ditto
