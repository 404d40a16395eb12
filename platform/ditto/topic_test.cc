/*
 * Checks ParseTopic against tables of good and bad topics, and the two builders through the text
 * they produce. Good topics are compared field by field and then turned back into text, so parser
 * and String are held to the same form.
 */
#include "platform/ditto/topic.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::ditto {
namespace {

// The rows include a subject with a slash, an absent action, the wildcard pair, a policies topic
// without channel and an empty namespace.
TEST(DittoParseTopic, AcceptsTheTopicsOfTheSuite) {
  struct Case {
    const char* text;
    Topic want;
  };
  const Case cases[] = {
      {"zavo/S/things/live/messages/diagnosis", {"zavo", "S", "things", "live", "messages", "diagnosis"}},
      {"zavo/S/things/twin/commands/modify", {"zavo", "S", "things", "twin", "commands", "modify"}},
      {"zavo/S/things/live/messages/a/b", {"zavo", "S", "things", "live", "messages", "a/b"}},
      {"zavo/S/things/twin/events/modified", {"zavo", "S", "things", "twin", "events", "modified"}},
      {"zavo/S/things/twin/errors", {"zavo", "S", "things", "twin", "errors", ""}},
      {"_/_/things/twin/search/subscribe", {"_", "_", "things", "twin", "search", "subscribe"}},
      {"zavo/P/policies/commands/create", {"zavo", "P", "policies", "", "commands", "create"}},
      {"/S/things/live/messages/x", {"", "S", "things", "live", "messages", "x"}},
  };
  for (const auto& c : cases) {
    auto t = ParseTopic(c.text);
    // Stops the test on a failure, as the next lines dereference the result.
    ASSERT_THAT(t, IsOk()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
    // The round trip shows that String leaves no stray slash where the channel or action is empty,
    // as in "zavo/S/things/twin/errors".
    EXPECT_EQ(t->String(), c.text);
  }
}

// Each row is meant to get past the checks before the one it names. "zavo/S/things/live" has four
// parts, so it passes the count and fails on the criterion.
TEST(DittoParseTopic, RefusesInvalidTopicsWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "too few parts"},
      {"zavo/S/things", "too few parts"},
      {"zavo/S/things/live", "missing criterion"},
      {"zavo/S/things/live/messages/", "missing action"},
      {"zavo/S/things/live/messages", "missing action"},
      {"zavo/S/things/twin/messages/x", "messages need the live channel"},
      {"zavo/S/things/live/search/subscribe", "search needs the twin channel"},
      {"zavo/S/things/twin/commands/explode", "unknown action \"explode\" for criterion \"commands\""},
      {"zavo/S/things/twin/commands/modify/x", "unknown action \"modify/x\""},
      {"zavo/S/things/twin/errors/x", "errors take no action"},
      {"zavo/S/widgets/twin/commands/modify", "unknown group \"widgets\""},
      {"zavo/S/things/radio/commands/modify", "unknown channel \"radio\""},
      {"zavo/S/things/twin/gossip/modify", "unknown criterion \"gossip\""},
      {"1zavo/S/things/live/messages/x", "invalid namespace"},
      {"zavo//things/live/messages/x", "empty name"},
  };
  for (const auto& c : cases) {
    // Only part of the message is compared, because the text around it varies: for "1zavo/S/..."
    // the reason sits inside the ID's own error, which the topic error wraps.
    EXPECT_THAT(ParseTopic(c.text), HasErrorContaining(c.reason)) << c.text;
  }
  // Spells out the full message once, with the prefix and the quoted topic that the table leaves
  // out.
  EXPECT_THAT(ParseTopic("zavo/S/things/live/messages/"),
              HasError("invalid Ditto topic \"zavo/S/things/live/messages/\": missing action"));
}

// Compares text rather than fields, so the order of the values in the builders' initializers is
// covered as well.
TEST(DittoTopicBuilders, MakeLiveMessagesAndTwinCommands) {
  const NamespacedId thing{"zavo", "SN1"};
  EXPECT_EQ(LiveMessageTopic(thing, "diagnosis").String(), "zavo/SN1/things/live/messages/diagnosis");
  EXPECT_EQ(TwinCommandTopic(thing, kActionModify).String(), "zavo/SN1/things/twin/commands/modify");
}

}  // namespace
}  // namespace zavo::ditto
