// The bridge of the MQTT client's own messages: level words and secret scrubbing.
#include "platform/mqtt/client_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/mqtt/connection.h"
#include "testing/fake_mqtt.h"
#include "testing/matchers.h"

namespace zavo::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(ScrubSecrets, Table) {
  RegisterSecret("Tr0ub4dor&3");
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
  for (const auto& c : cases) EXPECT_EQ(ScrubSecrets(c.in), c.out) << c.in;
}

TEST(ClientLog, LevelWordsAndNoPasswordInLines) {
  struct Case {
    const char* word;
    bool want_debug;
  } cases[] = {{"DEBUG", true}, {"trace", true}, {"ERROR", false}, {"WARN", false}, {"verbose", false}};
  for (const auto& c : cases) {
    auto log = std::make_shared<log::MemoryLogger>();
    ::setenv("MQTT_LOG_LEVEL", c.word, 1);
    ASSERT_TRUE(InstallClientLogFromEnvironment(log));
    testing::FakeMqttServer server(0);
    Options o;
    o.address = server.address();
    o.client_id = "bridge";
    o.username = "user";
    o.password = "pa55-word-secret";
    {
      auto conn = NewConnection(o, nullptr);
      ASSERT_THAT(conn, IsOk());
      ASSERT_THAT((*conn)->Connect(), IsOk());
      (*conn)->Disconnect(100ms);
    }
    InstallClientLog(nullptr, "");
    bool debug = false;
    for (const auto& e : log->entries()) {
      EXPECT_EQ(e.message.find("pa55-word-secret"), std::string::npos) << e.message;
      debug |= e.level == log::Level::kDebug;
    }
    EXPECT_EQ(debug, c.want_debug) << c.word;
  }
  ::setenv("MQTT_LOG_LEVEL", "", 1);
  EXPECT_FALSE(InstallClientLogFromEnvironment(std::make_shared<log::MemoryLogger>()));
  ::unsetenv("MQTT_LOG_LEVEL");
}

}  // namespace
}  // namespace zavo::mqtt
