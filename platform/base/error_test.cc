#include "platform/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo {
namespace {

const ErrorSentinel kSentinel{"collector returned no data"};
const ErrorSentinel kOtherSentinel{"collector returned no data"};

TEST(ErrorTest, WrapKeepsChainAndPrintsContextColonCause) {
  const Error inner = Error::FromErrno(ENOENT, "open", "/proc/stat");
  const Error outer = inner.Wrap("cannot parse config");
  EXPECT_EQ(outer.message(), "cannot parse config: open /proc/stat: No such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_EQ(outer.errnum(), ENOENT);
  EXPECT_EQ(outer.kind(), ErrorKind::kNotExist);
  EXPECT_EQ(outer.root().message(), inner.message());
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Error e = Error(kSentinel).Wrap("cpu");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.Is(kOtherSentinel));
  EXPECT_FALSE(Error("collector returned no data").Is(kSentinel));
}

TEST(ErrorTest, ResultMatchers) {
  Result<int> ok = 3;
  Result<int> bad = Fail("boom");
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(bad, HasError("boom"));
  Result<int> wrapped = WrapErr(bad, "ctx");
  EXPECT_THAT(wrapped, HasError("ctx: boom"));
}

}  // namespace
}  // namespace zavo
