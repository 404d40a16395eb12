/*
 * Tables of inputs and expected outcomes for matching topics against filters, refusing bad topics
 * and filters, and parsing broker addresses, plus a check that a broker's refusal is told from
 * other connect errors. No broker runs: the tests call the functions directly. The table loops
 * name the row that failed, and a failed EXPECT lets the remaining rows run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/base/text.h"
#include "platform/mqtt/connection.h"
#include "testing/matchers.h"

namespace zavo::mqtt {
namespace {

// Levels are compared one by one, and an empty level counts. "a/+" matches "a/" because the
// topic's second level is empty and + takes it; "+" does not match "/a", which has two levels, ""
// and "a". "a/#" matches "a" because the topic ends while exactly "#" is left of the filter. A
// topic starting with $ is not matched by a filter that starts with a wildcard.
TEST(TopicMatches, Table) {
  // Subscription prefixes are cut before matching: for "$share/g/terminal/X" the search for a
  // slash starts at index 7 and finds it at 8, leaving "terminal/X".
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/+", "a/b", true},
      {"a/+", "a/b/c", false},
      {"a/+", "a/", true},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"#", "a/b", true},
      {"+/b", "a/b", true},
      {"+", "/a", false},
      {"+/+", "/a", true},
      {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
      {"command///req/#", "command///req/abc/modify", true},
      {"command///req/#", "command//ns:name/req/abc", false},
      {"event/#", "event", true},
      {"e/#", "edge/thing", false},
      {"$exclusive/terminal/X", "terminal/X", true},
      {"$share/g/terminal/X", "terminal/X", true},
      {"a/b/#", "a/bc", false},
      {"a/b", "a/b/", false},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

// What a broker would drop the connection for is refused before it is sent, with what is wrong.
TEST(CheckTopic, NamesAndFilters) {
  using namespace std::string_literals;
  // The checks run in a fixed order, which decides the error a row expects: length, empty text,
  // UTF-8, forbidden characters, then wildcards. Code points are decoded from the bytes:
  // "\xc2\x80" gives (2 << 6) | 0 = 0x80, a control character.
  struct Case {
    // A std::string, not a const char*, so that the row with an embedded NUL keeps all three
    // bytes.
    std::string text;
    const char* name_error;    // nullptr: a valid topic name
    const char* filter_error;  // nullptr: a valid filter
  } cases[] = {
      {"a/b", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"a//b/", nullptr, nullptr},
      {"$SYS/x", nullptr, nullptr},
      {"caf\xc3\xa9/\xf0\x9f\x98\x80", nullptr, nullptr},
      {"\xc2\xa0 \xef\xbf\xbd", nullptr, nullptr},  // U+00A0, U+FFFD
      {std::string(kMaxTopicLength, 'a'), nullptr, nullptr},
      {"a/+", "topic \"a/+\" holds a wildcard (+ or #), which only a subscription filter may hold", nullptr},
      {"a/#", "holds a wildcard", nullptr},
      {"+", "holds a wildcard", nullptr},
      {"#", "holds a wildcard", nullptr},
      {"a/+/b", "holds a wildcard", nullptr},
      {"$share/g/a/#", "holds a wildcard", nullptr},
      {"a+b", "holds a wildcard", "topic filter \"a+b\": a wildcard (+ or #) must stand alone in its level"},
      {"a/b#", "holds a wildcard", "must stand alone in its level"},
      {"+a/b", "holds a wildcard", "must stand alone in its level"},
      {"a/#/b", "holds a wildcard", "topic filter \"a/#/b\": # must be the last level"},
      {"#/", "holds a wildcard", "# must be the last level"},
      {"", "topic must not be empty", "topic filter must not be empty"},
      {"a\0b"s, "topic \"a\\x00b\" holds a NUL character", "holds a NUL character"},
      {"a\xff"
       "b",
       "topic \"a\xef\xbf\xbd"
       "b\" is not valid UTF-8",
       "topic filter \"a\xef\xbf\xbd"
       "b\" is not valid UTF-8"},
      {"\xed\xa0\x80", "is not valid UTF-8", "is not valid UTF-8"},  // a surrogate
      {"\xc0\xaf", "is not valid UTF-8", "is not valid UTF-8"},      // overlong
      {"a\x01", "holds the control character U+0001", "holds the control character U+0001"},
      {"a\tb", "holds the control character U+0009", "holds the control character U+0009"},
      {"a\x7f", "holds the control character U+007F", "holds the control character U+007F"},
      {"\xc2\x80", "holds the control character U+0080", "holds the control character U+0080"},
      {"\xc2\x9f", "holds the control character U+009F", "holds the control character U+009F"},
      {"\xef\xb7\x90", "holds the non-character U+FDD0", "holds the non-character U+FDD0"},
      {"\xef\xbf\xbe", "holds the non-character U+FFFE", "holds the non-character U+FFFE"},
      {"\xf4\x8f\xbf\xbf", "holds the non-character U+10FFFF", "holds the non-character U+10FFFF"},
      {std::string(kMaxTopicLength + 1, 'a'), "topic of 65536 bytes is longer than MQTT allows (65535 bytes)",
       "topic of 65536 bytes is longer than MQTT allows"},
  };
  for (const auto& c : cases) {
    // The two length rows hold 65535 and 65536 bytes; the excerpt keeps them from flooding the
    // trace.
    SCOPED_TRACE(Excerpt(c.text, 40));
    if (c.name_error) {
      EXPECT_THAT(CheckTopicName(c.text), HasErrorContaining(c.name_error));
    } else {
      EXPECT_THAT(CheckTopicName(c.text), IsOk());
    }
    if (c.filter_error) {
      EXPECT_THAT(CheckTopicFilter(c.text), HasErrorContaining(c.filter_error));
    } else {
      EXPECT_THAT(CheckTopicFilter(c.text), IsOk());
    }
  }
}

TEST(ParseAddress, SchemesAndErrors) {
  struct Case {
    const char* address;
    std::optional<Transport> transport;  // nullopt: parse error
    const char* host;
    const char* port;
  } cases[] = {
      {"tcp://localhost:1883", Transport::kTcp, "localhost", "1883"},
      {"mqtt://127.0.0.1:1883", Transport::kTcp, "127.0.0.1", "1883"},
      {"ssl://h:8883", Transport::kTls, "h", "8883"},
      {"tls://h:8883", Transport::kTls, "h", "8883"},
      {"tcps://h:8883", Transport::kTls, "h", "8883"},
      {"mqtts://h:8883", Transport::kTls, "h", "8883"},
      {"mqtt+ssl://h:8883", Transport::kTls, "h", "8883"},
      {"MQTTS://h", Transport::kTls, "h", ""},
      {"ws://h:80/mqtt", Transport::kWebSocket, "h", "80"},
      {"wss://h/mqtt", Transport::kSecureWebSocket, "h", ""},
      {"unix:///run/mosquitto.sock", Transport::kUnix, "", ""},
      {"/run/mosquitto.sock", Transport::kNone, "", ""},
      {"tcp://[::1]:1883", Transport::kTcp, "::1", "1883"},
      {"tcp://user:secret@h:1883", Transport::kTcp, "h", "1883"},
      {"hub", std::nullopt, nullptr, nullptr},
      {"", std::nullopt, nullptr, nullptr},
      {"tcp://h:x", std::nullopt, nullptr, nullptr},
      {"://h", std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.address);
    if (!c.transport) {
      EXPECT_FALSE(a.has_value()) << c.address;
      // EXPECT_FALSE does not end the test, so error() is read only when there is one.
      if (!a) {
        EXPECT_TRUE(a.error().message().starts_with("parse \"")) << a.error().message();
      }
      // Error rows have null host and port, which must not reach the comparisons below.
      continue;
    }
    // ASSERT, because the lines below dereference the result.
    ASSERT_THAT(a, IsOk()) << c.address;
    EXPECT_EQ(a->transport, *c.transport) << c.address;
    EXPECT_EQ(a->host, c.host) << c.address;
    EXPECT_EQ(a->port, c.port) << c.address;
  }
}

// A refusal by the broker maps to its CONNACK code, 1 to 5, and 0 stands for any other failure.
TEST(ConnackReturnCode, TellsRefusalsFromOtherFailures) {
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedProtocolVersion)), 1);
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedIdentifier)), 2);
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedServerUnavailable)), 3);
  // The code must still be found after Wrap has added context to the error.
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedBadCredentials).Wrap("cannot connect")), 4);
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedNotAuthorized)), 5);
  // Similar wording is not enough: this error is no broker refusal and gives 0.
  EXPECT_EQ(ConnackReturnCode(Error("connection refused")), 0);
}

}  // namespace
}  // namespace zavo::mqtt
