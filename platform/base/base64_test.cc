/*
 * Checks the base64 functions against tables: one runs each pair in both directions, the other
 * decodes with and without padding and compares either the bytes or the exact error text, index
 * included.
 */
#include "platform/base/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo {
namespace {

TEST(Base64, RoundTrips) {
  // The lengths cover remainders of zero, one and two bytes. The last two inputs have bytes above
  // 0x7f and reach the end of the alphabet: 0xfb starts with the bits 111110, which is 62, "+".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(EncodeBase64(raw), text);
    EXPECT_THAT(DecodeBase64(text), ::testing::Optional(raw)) << text;
  }
}

TEST(Base64, DecodeRules) {
  // A row sets either want or error and leaves the other null; the loop picks its check by want.
  struct Case {
    const char* text;
    bool padded;
    const char* want;   // the bytes, or nullptr when it fails
    const char* error;  // with this text
  };
  const Case cases[] = {
      {"Zm9v\nYg==\r\n", true, "foob", nullptr},
      {"Zm9vYg=\n=", true, "foob", nullptr},
      {"Zm9vYg", true, nullptr, "illegal base64 data at input byte 4"},
      {"Zm 9v", true, nullptr, "illegal base64 data at input byte 2"},
      {"Zm9vYg=", true, nullptr, "illegal base64 data at input byte 7"},
      {"Zm9vYg==Zg==", true, nullptr, "illegal base64 data at input byte 8"},
      {"Z===", true, nullptr, "illegal base64 data at input byte 1"},
      {"Zm9vYg", false, "foob", nullptr},
      {"Zm9vYmE", false, "fooba", nullptr},
      {"Zm9vYg==", false, nullptr, "illegal base64 data at input byte 6"},
      {"Zm9vY", false, nullptr, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.text, c.padded);
    if (c.want != nullptr) {
      EXPECT_THAT(got, ::testing::Optional(std::string(c.want))) << c.text;
    } else {
      EXPECT_THAT(got, HasError(c.error)) << c.text;
    }
  }
}

}  // namespace
}  // namespace zavo
