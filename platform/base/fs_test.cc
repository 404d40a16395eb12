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
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace zavo
