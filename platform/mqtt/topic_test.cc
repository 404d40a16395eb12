#include <gtest/gtest.h>

#include "platform/mqtt/connection.h"
#include "testing/matchers.h"

namespace zavo::mqtt {
namespace {

TEST(TopicMatches, Table) {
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

TEST(ParseAddress, SchemesAndErrors) {
  struct Case {
    const char* address;
    const char* transport;  // nullptr: parse error
    const char* host;
    const char* port;
  } cases[] = {
      {"tcp://localhost:1883", "tcp", "localhost", "1883"},
      {"mqtt://127.0.0.1:1883", "tcp", "127.0.0.1", "1883"},
      {"ssl://h:8883", "ssl", "h", "8883"},
      {"tls://h:8883", "ssl", "h", "8883"},
      {"tcps://h:8883", "ssl", "h", "8883"},
      {"mqtts://h:8883", "ssl", "h", "8883"},
      {"mqtt+ssl://h:8883", "ssl", "h", "8883"},
      {"MQTTS://h", "ssl", "h", ""},
      {"ws://h:80/mqtt", "ws", "h", "80"},
      {"wss://h/mqtt", "wss", "h", ""},
      {"unix:///run/mosquitto.sock", "unix", "", ""},
      {"/run/mosquitto.sock", "", "", ""},
      {"tcp://[::1]:1883", "tcp", "::1", "1883"},
      {"tcp://user:secret@h:1883", "tcp", "h", "1883"},
      {"hub", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"tcp://h:x", nullptr, nullptr, nullptr},
      {"://h", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.address);
    if (c.transport == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.address;
      if (!a) {
        EXPECT_TRUE(a.error().message().starts_with("parse \"")) << a.error().message();
      }
      continue;
    }
    ASSERT_THAT(a, IsOk()) << c.address;
    EXPECT_EQ(a->transport, c.transport) << c.address;
    EXPECT_EQ(a->host, c.host) << c.address;
    EXPECT_EQ(a->port, c.port) << c.address;
  }
}

TEST(ConnackReturnCode, TellsRefusalsFromOtherFailures) {
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedProtocolVersion)), 1);
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedIdentifier)), 2);
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedServerUnavailable)), 3);
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedBadCredentials).Wrap("cannot connect")), 4);
  EXPECT_EQ(ConnackReturnCode(Error(kRefusedNotAuthorized)), 5);
  EXPECT_EQ(ConnackReturnCode(Error("connection refused")), 0);
}

}  // namespace
}  // namespace zavo::mqtt
