// GoogleTest matchers for Result and Status values:
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, HasError("cannot parse config: ..."));   // whole message
//   EXPECT_THAT(r, HasErrorContaining("invalid URL"));
#pragma once

#include <gmock/gmock.h>

#include "platform/base/error.h"

namespace zavo {

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(HasError, text, std::string("fails with \"") + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == std::string(text);
}

MATCHER_P(HasErrorContaining, text, std::string("fails with a text containing \"") + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message().find(std::string(text)) != std::string::npos;
}

}  // namespace zavo
