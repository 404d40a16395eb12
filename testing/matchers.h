// GoogleTest matchers for Result and Status values:
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, HasError("cannot parse config: ..."));   // whole message
//   EXPECT_THAT(r, HasErrorContaining("invalid URL"));
//   EXPECT_THAT(r, HasSentinel(kErrCanceled));                  // anywhere in the cause chain
//   EXPECT_THAT(r, HasErrorKind(ErrorKind::kPermission));        // the chain's errno class
#pragma once

#include <gmock/gmock.h>

#include "platform/base/error.h"

namespace zavo {

// Needs only has_value() and error() of its argument, so it serves a Status as well as a Result.
// The error's message goes to the listener, so a failed expectation shows why the call failed.
MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

// The text is turned into a std::string, so a literal is compared by content and not by address.
// The whole message must be equal: "bad" does not match "bad: x".
MATCHER_P(HasError, text, std::string("fails with \"") + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == std::string(text);
}

// Plain substring search, case-sensitive. An empty text is found at position 0 and so matches
// every failure.
MATCHER_P(HasErrorContaining, text,
          std::string("fails with a text containing \"") + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message().find(std::string(text)) != std::string::npos;
}

namespace testing_internal {

// There is no default case, so a compiler that warns of unhandled enumerators points here when
// ErrorKind grows; a value without a case prints as "?".
constexpr const char* KindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kNotExist:
      return "not-exist";
    case ErrorKind::kExist:
      return "exist";
    case ErrorKind::kPermission:
      return "permission";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kUnsupported:
      return "unsupported";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kCanceled:
      return "canceled";
  }
  return "?";
}

// Takes a pointer because a gMock matcher stores a copy of its parameter: the address survives
// that copy, as a comparison by identity needs. It is dereferenced for the description too, so it
// must not be null.
MATCHER_P(HasSentinelAt, sentinel,
          std::string("fails with the sentinel \"") + std::string(sentinel->text()) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().Is(*sentinel);
}

}  // namespace testing_internal

// The sentinel is compared by identity; it must outlive the matcher (sentinels are constants).
inline auto HasSentinel(const ErrorSentinel& sentinel) { return testing_internal::HasSentinelAt(&sentinel); }

MATCHER_P(HasErrorKind, kind,
          std::string("fails with an error of kind ") + testing_internal::KindName(kind)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\" of kind "
                   << testing_internal::KindName(arg.error().kind());
  return arg.error().kind() == kind;
}

}  // namespace zavo
