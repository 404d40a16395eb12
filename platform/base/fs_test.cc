/*
 * Tests path cleaning and joining with fixed inputs, and the link-refusing open against a real
 * directory tree in the temporary directory. The tree holds links at different depths, and files
 * with different contents show which one an open reached. Opens that must fail are compared by
 * message and by sentinel or kind, and the directory-making mode is checked for what it creates
 * and for what it must leave alone.
 */
#include "platform/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace zavo {
namespace {

TEST(FsTest, CleanPath) {
  // Rows come in near pairs around the quick test for clean paths: "/a/...b/.c" must come back
  // unchanged, while "/a/." and "a/./b" must take the slow route.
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
      // a segment is told by its first characters alone: dots that start a name keep it
      {"a", "a"},
      {".a/..b/a.", ".a/..b/a."},
      {"/..", "/"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"/a//b", "/a/b"},
      {"a/b/..", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(FsTest, JoinPaths) {
  EXPECT_EQ(JoinPaths({"/sys", "class/net", "eth0"}), "/sys/class/net/eth0");
  EXPECT_EQ(JoinPaths({"/", "proc"}), "/proc");
  // The empty part adds no slash, and the doubled slashes and the "." between the others are
  // cleaned away.
  EXPECT_EQ(JoinPaths({"/sys/", "", "/class/./net/"}), "/sys/class/net");
  // Parts are joined before cleaning, so a ".." in one removes a segment of the part before it.
  EXPECT_EQ(JoinPaths({"/proc", "../x"}), "/x");
  EXPECT_EQ(JoinPaths({"", ""}), "");
}

// No link below the base leads an open elsewhere: not the last component, not a directory above it.
TEST(FsTest, OpenBeneathFollowsNoLink) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "fs_test.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and dir
  // holds the real name afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const fs::path base = dir;
  fs::create_directories(base / "real/dir");
  fs::create_directories(base / "secrets");
  // ASSERT macros return from the lambda alone, not from the test, and need it to return void.
  auto write = [](const fs::path& p, const char* text) {
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), text, strlen(text)), static_cast<ssize_t>(strlen(text)));
  };
  write(base / "real/dir/file", "own");
  write(base / "secrets/file", "secret");
  fs::create_directory_symlink("secrets", base / "linkdir");
  // A relative link target is resolved from the link's own directory, real, hence the "../".
  fs::create_symlink("../secrets/file", base / "real/filelink");
  // This link stands beside the tree, not in it, and leads to the base as a whole.
  fs::create_directory_symlink(base, base.string() + ".link");

  // Folds both outcomes into one string, so a table row needs a single expected value. A failed
  // read is clamped to length 0 and gives "".
  auto read = [](Result<UniqueFd> fd) -> std::string {
    if (!fd) return "error: " + fd.error().message();
    char buf[16] = {};
    return std::string(buf, static_cast<size_t>(std::max<ssize_t>(0, ::read(fd->get(), buf, sizeof buf))));
  };
  const std::string refused = ": symbolic link refused";
  const struct {
    std::string base, path;
    int flags;
    std::string want;
  } cases[] = {
      {dir, "real/dir/file", O_RDONLY, "own"},
      {dir, "/real//dir/./file", O_RDONLY, "own"},
      {dir + ".link", "real/dir/file", O_RDONLY, "own"},  // the base itself is followed
      {dir, "linkdir/file", O_RDONLY, "error: open " + dir + "/linkdir/file" + refused},
      {dir, "real/filelink", O_RDONLY, "error: open " + dir + "/real/filelink" + refused},
      {dir, "linkdir", O_RDONLY | O_DIRECTORY, "error: open " + dir + "/linkdir" + refused},
      {dir, "real/dir/missing", O_RDONLY,
       "error: open " + dir + "/real/dir/missing: No such file or directory"},
      {dir, "real/../secrets/file", O_RDONLY,
       "error: open " + dir + "/real/../secrets/file: a \"..\" element leaves the directory"},
  };
  for (const auto& t : cases) EXPECT_EQ(read(OpenBeneath(t.base, t.path, t.flags)), t.want) << t.path;
  EXPECT_TRUE(OpenBeneath(dir, "linkdir/file", O_RDONLY).error().Is(kErrLinkRefused));
  EXPECT_EQ(OpenBeneath(dir, "real/dir/missing", O_RDONLY).error().kind(), ErrorKind::kNotExist);

  // Directories made on the way, never through a link.
  EXPECT_TRUE(OpenBeneath(dir, "real/new/a/b", O_RDONLY | O_DIRECTORY, 0, 0700).has_value());
  struct stat st{};
  // lstat does not follow links, so this shows that b is itself a directory.
  ASSERT_EQ(::lstat((base / "real/new/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A umask can only clear bits of 0700, so group and others have none whatever the umask is.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_TRUE(OpenBeneath(dir, "linkdir/new/x", O_RDONLY | O_DIRECTORY, 0, 0755).error().Is(kErrLinkRefused));
  // The refused open must stop before any mkdir, so nothing may appear behind the link.
  EXPECT_FALSE(fs::exists(base / "secrets/new"));
  // remove_all(base) does not reach the link beside the tree, so it is removed separately.
  fs::remove(base.string() + ".link");
  fs::remove_all(base);
}

}  // namespace
}  // namespace zavo
