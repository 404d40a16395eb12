#include "platform/edge/configuration.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::edge {
namespace {

Configuration Full() {
  return {"zavo:0123", "pattern",     "tenant",         "policy",     "0123", "auth",
          "enc<&>",    "https://ddi", "https://upload", "https://gw", "acme"};
}

TEST(EdgeConfiguration, EncodesElevenKeysInOrderAndDecodesBack) {
  const std::string text = Encode(Full());
  EXPECT_EQ(text,
            "{\"deviceId\":\"zavo:0123\",\"deviceIdPattern\":\"pattern\",\"tenantId\":\"tenant\","
            "\"policyId\":\"policy\",\"clientId\":\"0123\",\"authId\":\"auth\",\"token\":"
            "\"enc\\u003c\\u0026\\u003e\","
            "\"serverAddress\":\"https://ddi\",\"logUploadUrl\":\"https://upload\",\"prometheusAddress\":"
            "\"https://gw\",\"enterprise\":\"acme\"}");
  auto back = Decode(text, kAllKeys);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, Full());
}

TEST(EdgeConfiguration, AnAgentKeepsOnlyItsKeys) {
  auto c = Decode(Encode(Full()), kAgentKeys.With(Keys::kPrometheusAddress));
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->DeviceID, "zavo:0123");
  EXPECT_EQ(c->PrometheusAddress, "https://gw");
  EXPECT_EQ(c->ServerAddress, "");
  EXPECT_EQ(c->LogUploadUrl, "");
  EXPECT_EQ(c->AuthID, "");
  // A key it does not keep is not looked at, whatever its kind.
  EXPECT_THAT(Decode(R"({"DEVICEID":"a:b","serverAddress":7})", kAgentKeys), IsOk());
  EXPECT_EQ(Decode(R"({"DEVICEID":"a:b"})", kAgentKeys)->DeviceID, "a:b");
}

TEST(EdgeConfiguration, DecodeFailures) {
  for (const char* bad : {"", "[]", "not json", R"({"deviceId":1})", R"({"token":null,"tenantId":{}})"}) {
    EXPECT_FALSE(Decode(bad, kAgentKeys).has_value()) << bad;
  }
}

TEST(EdgeConfiguration, DescribeLeavesTheTokenOut) {
  EXPECT_EQ(Describe(Full(), kAgentKeys.With(Keys::kServerAddress)),
            "DeviceID:zavo:0123 TenantID:tenant PolicyID:policy ClientId:0123 ServerAddress:https://ddi "
            "Enterprise:acme");
  EXPECT_EQ(Describe(Full(), kAllKeys).find("enc"), std::string::npos);
}

// The addresses a configuration carries may hold a user's password; the description shows it masked.
TEST(EdgeConfiguration, DescribeMasksThePasswordsOfItsAddresses) {
  struct Case {
    Keys key;
    std::string Configuration::* member;
    std::string shown;
  } cases[] = {
      {Keys::kServerAddress, &Configuration::ServerAddress, "ServerAddress:https://xxxxx@ddi:8443/api"},
      {Keys::kLogUploadUrl, &Configuration::LogUploadUrl, "LogUploadUrl:https://xxxxx@ddi:8443/api"},
      {Keys::kPrometheusAddress, &Configuration::PrometheusAddress,
       "PrometheusAddress:https://xxxxx@ddi:8443/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Configuration config;
    config.*c.member = "https://ddi-user:s3cret@ddi:8443/api";
    const std::string text = Describe(config, Keys(c.key));
    EXPECT_EQ(text, c.shown);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zavo::edge
