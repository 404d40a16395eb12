// The MQTT client's own messages: level words, each connection's own logger, secret scrubbing.
#include "platform/mqtt/client_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/mqtt/connection.h"
#include "testing/fake_mqtt.h"
#include "testing/matchers.h"

namespace zavo::mqtt {
namespace {

using namespace std::chrono_literals;

// Every row is given the same known password. The first three rows don't contain it and rely on
// the key word before the value, while the fourth has no key word and is matched by the value
// alone. A bare "password" with no value after it stays as it is.
TEST(ScrubSecrets, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CONNECT user=dev password=hunter2 clean=1", "CONNECT user=dev password=**** clean=1"},
      {"Password: \"abc def\"", "Password: \"**** def\""},
      {"passwd=x,keepalive=60", "passwd=****,keepalive=60"},
      {"sent Tr0ub4dor&3 to broker", "sent **** to broker"},
      {"no secret here", "no secret here"},
      {"password", "password"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubSecrets(c.in, "Tr0ub4dor&3"), c.out) << c.in;
}

// An unrecognised word falls back to kError, whereas an empty value counts as not set and gives
// nullopt.
TEST(ClientLog, LevelWordsFromTheEnvironment) {
  struct Case {
    const char* word;
    std::optional<log::Level> want;
  } cases[] = {{"DEBUG", log::Level::kDebug},
               {"trace", log::Level::kTrace},
               {"WARN", log::Level::kWarn},
               {"verbose", log::Level::kError},
               {"", std::nullopt}};
  for (const auto& c : cases) {
    ::setenv("MQTT_LOG_LEVEL", c.word, 1);
    EXPECT_EQ(ClientLogLevelFromEnvironment(), c.want) << c.word;
  }
  ::unsetenv("MQTT_LOG_LEVEL");
  // The variable belongs to the whole process, so it is removed after the loop, which also lets
  // the unset case be checked.
  EXPECT_EQ(ClientLogLevelFromEnvironment(), std::nullopt);
}

// Two connections at once, each with its own client log at its own level: each log gets its own
// connection's messages only, and never a password.
TEST(ClientLog, EachConnectionWritesToItsOwnLogger) {
  testing::FakeMqttServer server(0);
  struct Side {
    const char* id;
    log::Level level;
    std::shared_ptr<log::MemoryLogger> log;
    std::shared_ptr<Connection> connection;
  } sides[] = {{"chatty", log::Level::kDebug, nullptr, nullptr},
               {"quiet", log::Level::kError, nullptr, nullptr}};
  for (auto& s : sides) {
    s.log = std::make_shared<log::MemoryLogger>(s.level);
    Options o;
    o.address = server.address();
    o.client_id = s.id;
    o.username = "user";
    // Both passwords share the prefix "pa55-word", so one search below finds either side's
    // password in either log.
    o.password = std::string("pa55-word-") + s.id;
    o.client_log = s.log;
    auto conn = NewConnection(o, nullptr);
    ASSERT_THAT(conn, IsOk());
    s.connection = *conn;
    ASSERT_THAT(s.connection->Connect(), IsOk());
  }
  for (auto& s : sides) s.connection->Disconnect(100ms);
  for (auto& s : sides) {
    bool debug = false;
    for (const auto& e : s.log->entries()) {
      EXPECT_EQ(e.message.find("pa55-word"), std::string::npos) << e.message;
      // Searching backwards from position 0 can only match at the start, so this yields 0 for a
      // message that begins with the client id and npos otherwise.
      EXPECT_EQ(e.message.rfind(s.id, 0), 0u) << e.message;
      debug |= e.level == log::Level::kDebug;
    }
    // Checks both directions: "chatty" must have logged at least one debug entry, "quiet" none.
    EXPECT_EQ(debug, s.level == log::Level::kDebug) << s.id;
  }
}

}  // namespace
}  // namespace zavo::mqtt
