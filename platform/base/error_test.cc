/*
 * Pins down how errors are made, wrapped, matched and passed on, and how a Notification releases
 * its waiters. Half and Quarter form a small call chain for the early-return macro, one step with
 * a context and one without. Expected messages are compared as whole strings, so a change in
 * separators or in the library's wording shows up here.
 */
#include "platform/base/error.h"

#include <cerrno>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/notification.h"
#include "testing/matchers.h"

namespace zavo {
namespace {

const ErrorSentinel kSentinel{"collector returned no data"};
// Has the same text as kSentinel on purpose: only the address can tell the two apart.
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

// The text is the C library's own for every number, the ones it has no name for included.
TEST(ErrorTest, FromErrnoTextIsTheLibrarysText) {
  struct Case {
    int errnum;
    std::string_view op, path, want;
  };
  // 4242 and -3 have no entry in the library's table and take the strerror_r path. An empty path
  // leaves out the space too: "read: Invalid argument". Errno 0 still gives a text, "Success".
  const Case cases[] = {
      {ENOENT, "open", "/sys/class/nvme", "open /sys/class/nvme: No such file or directory"},
      {EINVAL, "read", "", "read: Invalid argument"},
      {ENODEV, "read", "/sys/x", "read /sys/x: No such device"},
      {0, "poll", "", "poll: Success"},
      {4242, "ioctl", "/dev/x", "ioctl /dev/x: Unknown error 4242"},
      {-3, "ioctl", "", "ioctl: Unknown error -3"},
  };
  for (const auto& c : cases) {
    const Error e = Error::FromErrno(c.errnum, c.op, c.path);
    EXPECT_EQ(e.message(), c.want) << c.errnum;
    EXPECT_EQ(e.errnum(), c.errnum);
  }
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Error e = Error(kSentinel).Wrap("cpu");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(e.Is(kOtherSentinel));
  // An error made from a plain string has no sentinel in its node, so equal text does not match.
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

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Error::FromErrno(EINVAL, "half", std::to_string(v)));
  return v / 2;
}

// Each macro use covers another route. Quarter(3) fails in the first Half and gains "quarter: ".
// Quarter(6) gets 3 from the first, and the second Half(3) fails with its text unchanged.
// Quarter(8) goes 8, 4, 2.
Result<int> Quarter(int v) {
  auto half = Half(v);
  ZAVO_RETURN_IF_ERROR(half, "quarter");
  ZAVO_RETURN_IF_ERROR(Half(*half));
  return *half / 2;
}

Status Stopped() { return Fail(kErrCanceled); }

TEST(ErrorTest, ReturnIfErrorAddsContextAndKeepsTheChain) {
  EXPECT_THAT(Quarter(8), ::testing::Optional(2));
  EXPECT_THAT(Quarter(3), HasError("quarter: half 3: Invalid argument"));
  EXPECT_THAT(Quarter(3), HasErrorKind(ErrorKind::kInvalid));
  // Without a context the error passes unchanged.
  EXPECT_THAT(Quarter(6), HasError("half 3: Invalid argument"));
}

TEST(ErrorTest, CanceledIsOneSentinelWithItsKind) {
  const Status s = Stopped();
  EXPECT_THAT(s, HasError("context canceled"));
  EXPECT_THAT(s, HasSentinel(kErrCanceled));
  EXPECT_THAT(s, HasErrorKind(ErrorKind::kCanceled));
  // WrapErr and Fail return std::unexpected, so the Status around them gives the matchers a result
  // to inspect.
  EXPECT_THAT(Status(WrapErr(s, "connect")), HasSentinel(kErrCanceled));
  EXPECT_THAT(Status(Fail("context canceled")), ::testing::Not(HasSentinel(kErrCanceled)));
  EXPECT_THAT(Status(Fail(kSentinel)), HasErrorKind(ErrorKind::kOther));
}

TEST(NotificationTest, WakesEveryWaiterOnceAndStaysNotified) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  EXPECT_FALSE(n.WaitFor(std::chrono::milliseconds(1)));
  // Either thread may reach its wait before or after Notify; both must return in both orders. The
  // 30 seconds bound the wait of b, so a lost wake-up there fails the expectation.
  std::thread a([&] { n.Wait(); });
  std::thread b([&] { EXPECT_TRUE(n.WaitFor(std::chrono::seconds(30))); });
  n.Notify();
  // A second Notify must do no harm, and the state must stay set: the last WaitFor succeeds with a
  // timeout of zero.
  n.Notify();
  a.join();
  b.join();
  EXPECT_TRUE(n.HasBeenNotified());
  EXPECT_TRUE(n.WaitFor(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace zavo
