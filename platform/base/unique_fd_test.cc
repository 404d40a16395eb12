#include "platform/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zavo {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by its last owner, whichever way ownership moved.
TEST(UniqueFdTest, ClosesOnceByItsLastOwner) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): what a move leaves behind
    EXPECT_EQ(moved.get(), a);
    std::vector<UniqueFd> owners;
    owners.push_back(std::move(moved));
    owners.emplace_back(b);
    owners.reserve(64);                // moves both again
    owners[0] = std::move(owners[1]);  // closes a, keeps b
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
    EXPECT_FALSE(owners[1].valid());
  }
  EXPECT_FALSE(IsOpen(b));
}

TEST(UniqueFdTest, ReleaseHandsOverAndCloseReports) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = fd.Release();
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(IsOpen(raw));
  fd.Reset(raw);
  EXPECT_TRUE(fd.Close());
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_TRUE(fd.Close());  // nothing held: nothing to fail
  UniqueFd none;
  EXPECT_EQ(none.get(), -1);
}

}  // namespace
}  // namespace zavo
