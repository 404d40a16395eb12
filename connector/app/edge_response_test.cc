/*
 * Checks how the configuration answer turns one router message into no reply or one JSON reply,
 * and when it also asks the connector to stop. The fixture holds the inputs (settings, an optional
 * token, an encryptor) and what can be observed (a log and a stop counter). A test changes these
 * first, then builds the handler with Make() and feeds it Request(). The last test encodes a
 * response directly, without the fixture.
 */
#include "connector/app/edge_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/config/cipher.h"
#include "testing/matchers.h"

namespace zavo::connector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Encryption in Make() and decryption in the tests must use the same passphrase, or the token
// would not come back in clear.
constexpr std::string_view kPass = kDefaultCipherPassphrase;

class EdgeAnswerTest : public ::testing::Test {
 protected:
  // Both passwords contain the word "secret", so one substring search over the log finds either of
  // them.
  void SetUp() override {
    settings_.hub.deviceId = "zavo:0123";
    settings_.hub.clientId = "0123";
    settings_.hub.authId = "auth";
    settings_.hub.password = "U2FsdGVkX1-hub-secret";
    settings_.local.localPassword = "local-secret";
    settings_.HttpAddress = "https://ddi.example";
    settings_.LogUploadUrl = "https://upload.example";
    settings_.PrometheusAddress = "https://gateway.example";
  }
  // The token and stop callbacks capture the fixture and read its fields when called. The
  // encryptor is chosen here, so a test that replaces encrypt_ or logger_ must do so before this
  // call.
  EdgeConfigAnswer Make() {
    return EdgeConfigAnswer(
        settings_, [this] { return token_; },
        encrypt_ ? encrypt_ : Encryptor([](std::string_view t) { return EncryptAES256CBC(t, kPass); }),
        logger_, [this] { ++stops_; });
  }
  RouterMessage Request() {
    RouterMessage m;
    m.ID = "17";
    m.Topic = "edge/thing/request";
    return m;
  }

  CloudSettings settings_;
  std::optional<TerminalToken> token_;
  // Left empty, it makes Make() use the real AES encryption.
  Encryptor encrypt_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  int stops_ = 0;
};

TEST_F(EdgeAnswerTest, NoAnswerWithoutAToken) {
  auto answer = Make();
  // A missing token is no error: the call succeeds with an empty list, asks for no stop and does
  // not dump the settings.
  auto out = answer.Handle(Request());
  ASSERT_THAT(out, IsOk());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(logger_->Contains("HandleRequest received message"));
  EXPECT_FALSE(logger_->Contains("Settings:"));
}

TEST_F(EdgeAnswerTest, ElevenKeysInOrderWithAFreshlyEncryptedToken) {
  token_ = TerminalToken{"terminal-token", "acme"};
  auto answer = Make();
  auto first = answer.Handle(Request());
  // The same handler gets the same request twice, so that a difference between the two tokens can
  // only come from the encryption.
  auto second = answer.Handle(Request());
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  ASSERT_EQ(first->size(), 1u);
  const RouterMessage& m = first->front();
  EXPECT_EQ(m.ID, "17");
  EXPECT_EQ(m.Topic, "");  // goes to the route's default topic, edge/thing/response

  // The ordered parser keeps the keys as they stand in the text. The plain json type would sort
  // them by name, and the order check below would prove nothing.
  auto j = nlohmann::ordered_json::parse(m.Payload);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("deviceId", "deviceIdPattern", "tenantId", "policyId", "clientId", "authId",
                                "token", "serverAddress", "logUploadUrl", "prometheusAddress", "enterprise"));
  EXPECT_EQ(j["deviceId"], "zavo:0123");
  EXPECT_EQ(j["deviceIdPattern"], "");
  EXPECT_EQ(j["tenantId"], "zavo");
  EXPECT_EQ(j["policyId"], "7890");
  EXPECT_EQ(j["clientId"], "0123");
  EXPECT_EQ(j["authId"], "auth");
  EXPECT_EQ(j["serverAddress"], "https://ddi.example");
  EXPECT_EQ(j["logUploadUrl"], "https://upload.example");
  EXPECT_EQ(j["prometheusAddress"], "https://gateway.example");
  EXPECT_EQ(j["enterprise"], "acme");
  // The encrypted text differs from run to run, so the token is checked by decrypting it, not by
  // comparing it with a fixed string.
  EXPECT_THAT(DecryptAES256CBC(j["token"].get<std::string>(), kPass),
              ::testing::Optional(std::string("terminal-token")));

  auto j2 = nlohmann::ordered_json::parse(second->front().Payload);
  EXPECT_NE(j["token"], j2["token"]);  // a new salt for every answer
  EXPECT_EQ(DecryptAES256CBC(j2["token"].get<std::string>(), kPass).value_or(""), "terminal-token");
  EXPECT_EQ(stops_, 0);

  // The debug dump of the settings never shows a secret; the token never reaches the log in clear.
  for (const auto& e : logger_->entries()) {
    EXPECT_THAT(e.message, Not(HasSubstr("secret")));
    EXPECT_THAT(e.message, Not(HasSubstr("terminal-token")));
  }
  EXPECT_TRUE(logger_->Contains("Settings: {"));
}

TEST_F(EdgeAnswerTest, MissingAddressesStillAnswerThenStop) {
  struct Case {
    const char* name;
    std::string upload, prometheus;
    // One stop request for each missing address, so with both missing the count is 2.
    int stops;
    std::vector<const char*> lines;
  };
  const std::vector<Case> cases = {
      {"upload missing", "", "https://p", 1, {"LogUploadUrl is empty"}},
      {"gateway missing", "https://u", "", 1, {"PrometheusAddress is empty"}},
      {"both missing", "", "", 2, {"LogUploadUrl is empty", "PrometheusAddress is empty"}},
  };
  for (const auto& c : cases) {
    // Settings, counter and logger are all renewed for each case. With a shared logger, a line
    // written by an earlier case could satisfy a later one.
    settings_.LogUploadUrl = c.upload;
    settings_.PrometheusAddress = c.prometheus;
    token_ = TerminalToken{"t", ""};
    stops_ = 0;
    logger_ = std::make_shared<log::MemoryLogger>();
    auto answer = Make();
    auto out = answer.Handle(Request());
    ASSERT_THAT(out, IsOk()) << c.name;
    ASSERT_EQ(out->size(), 1u) << c.name;
    // An empty address stays in the reply as an empty string: with the upload address missing, the
    // payload holds "logUploadUrl":"".
    EXPECT_THAT(out->front().Payload, HasSubstr("\"logUploadUrl\":\"" + c.upload + "\"")) << c.name;
    EXPECT_EQ(stops_, c.stops) << c.name;
    for (const char* line : c.lines) EXPECT_TRUE(logger_->Contains(line)) << c.name << ": " << line;
  }
}

TEST_F(EdgeAnswerTest, EncryptionFailureSendsAnEmptyTokenAndStops) {
  token_ = TerminalToken{"t", "e"};
  // Replaces the real encryption with one that always fails, which gives a fixed error text to
  // look for in the log.
  encrypt_ = [](std::string_view) -> Result<std::string> { return Fail("random source failed"); };
  auto answer = Make();
  auto out = answer.Handle(Request());
  ASSERT_THAT(out, IsOk());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_THAT(out->front().Payload, HasSubstr(R"("token":"")"));
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(logger_->Contains("EncryptAES256CBC error: random source failed"));
}

TEST(EncodeResponse, EscapesMarkupCharacters) {
  Response r;
  r.Enterprise = "a<b>&c";
  EXPECT_EQ(edge::Encode(r),
            R"({"deviceId":"","deviceIdPattern":"","tenantId":"","policyId":"","clientId":"","authId":"",)"
            R"("token":"","serverAddress":"","logUploadUrl":"","prometheusAddress":"",)"
            R"("enterprise":"a\u003cb\u003e\u0026c"})");
}

}  // namespace
}  // namespace zavo::connector
