#include "platform/base/fs.h"

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(FsTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"a//b/../c/f", "a/c/f"},
      {"a/../..", ".."},
      {"../x", "../x"},
      {"./a/./b/", "a/b"},
      {"/opt/bin/PATH", "/opt/bin/PATH"},
      {"/../../etc/x", "/etc/x"},  // never above the root
      {"//", "/"},
      {"/a/b/../../..", "/"},
      // paths that are clean already come back as they are; the others are near them
      {"/", "/"},
      {"a/b", "a/b"},
      {"/a/...b/.c", "/a/...b/.c"},
      {".", "."},
      {"..", ".."},
      {"/a/", "/a"},
      {"/a/.", "/a"},
      {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(FsTest, JoinPaths) {
  EXPECT_EQ(JoinPaths({"/sys", "class/net", "eth0"}), "/sys/class/net/eth0");
  EXPECT_EQ(JoinPaths({"/", "proc"}), "/proc");
  EXPECT_EQ(JoinPaths({"/sys/", "", "/class/./net/"}), "/sys/class/net");
  EXPECT_EQ(JoinPaths({"/proc", "../x"}), "/x");
  EXPECT_EQ(JoinPaths({"", ""}), "");
}

}  // namespace
}  // namespace zavo
