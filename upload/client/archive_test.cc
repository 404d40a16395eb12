/*
 * Runs the archive functions against real files in temporary directories and checks the result by
 * unpacking it again. A test builds a source tree, calls CreateTarGz with the second tree as its
 * target, and compares the entries read back with the names and contents it wrote. Further checks
 * cover failed calls, files that change during packing, raw header bytes, and the size and space
 * figures. Source and target are separate trees, so whatever appears in the target comes from the
 * call under test.
 */
#include "upload/client/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/fs.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"
#include "testing/upload_fake.h"

namespace zavo::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using zavo::testing::ReadTarGz;
using zavo::testing::TarEntry;
using zavo::testing::TempTree;

// Keeps archive order and repeated names, which a map would lose: the first test expects two
// entries called "syslog".
std::vector<std::pair<std::string, std::string>> Entries(const std::string& archive) {
  auto bytes = ReadFile(archive);
  EXPECT_THAT(bytes, IsOk());
  auto entries = ReadTarGz(*bytes);
  EXPECT_THAT(entries, IsOk());
  std::vector<std::pair<std::string, std::string>> out;
  for (const TarEntry& e : *entries) out.emplace_back(e.name, e.content);
  return out;
}

std::vector<std::string> TempFiles(const TempTree& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp.root())) out.push_back(e.path().filename());
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  log::MemoryLogger log_;
  TempTree src_;
  TempTree tmp_;
};

// The expected list also fixes the order: paths as given, and names sorted within a directory.
// "log/apt/" still yields the prefix "apt" despite its slash, and "top-link", a link to a
// directory, adds no entry.
TEST_F(ArchiveTest, PacksRegularFilesUnderTheirNamesAndNothingElse) {
  ASSERT_THAT(src_.WriteFile("log/syslog", "sys\n"), IsOk());
  ASSERT_THAT(src_.WriteFile("log/apt/history.log", "h\n"), IsOk());
  ASSERT_THAT(src_.WriteFile("log/apt/term.log", std::string(100000, 't')), IsOk());
  ASSERT_THAT(src_.MakeDir("log/empty"), IsOk());
  ASSERT_THAT(src_.Symlink("log/apt/link", "../syslog"), IsOk());
  ASSERT_THAT(src_.Symlink("log/apt/dirlink", "../empty"), IsOk());
  ASSERT_THAT(src_.WriteFile("other/syslog", "second\n"), IsOk());
  ASSERT_THAT(src_.Symlink("top-link", "log"), IsOk());
  // A plain open of a pipe for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(src_.Path("log/apt/pipe").c_str(), 0644), 0) << "a pipe must never block the archive";
  auto archive = CreateTarGz(
      {src_.Path("log/syslog"), src_.Path("log/apt/"), "", src_.Path("other/syslog"), src_.Path("top-link")},
      tmp_.root(), log_);
  ASSERT_THAT(archive, IsOk());
  EXPECT_THAT(std::filesystem::path(*archive).filename().string(),
              ::testing::MatchesRegex("zavo-upload-[0-9]+\\.tar\\.gz"));
  struct stat st{};
  ASSERT_EQ(::stat(archive->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(Entries(*archive),
              ElementsAre(Pair("syslog", "sys\n"), Pair("apt/history.log", "h\n"), Pair("apt/link", "sys\n"),
                          Pair("apt/term.log", std::string(100000, 't')), Pair("syslog", "second\n")));
}

TEST_F(ArchiveTest, RelativePathsAndLongNamesAreKept) {
  // The last component has 124 bytes, more than the 100 of a plain tar header's name field, so
  // splitting the path at a slash cannot make it fit.
  const std::string long_name = std::string(150, 'n') + "/" + std::string(120, 'm') + ".log";
  ASSERT_THAT(src_.WriteFile("d/" + long_name, "long"), IsOk());
  ASSERT_THAT(src_.WriteFile("rel.txt", "r"), IsOk());
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(src_.root());
  auto archive = CreateTarGz({"rel.txt", "d"}, tmp_.root(), log_);
  // The working directory belongs to the whole process, and a failed ASSERT_THAT returns at once,
  // so it is restored before the result is checked.
  std::filesystem::current_path(cwd);
  ASSERT_THAT(archive, IsOk());
  EXPECT_THAT(Entries(*archive), ElementsAre(Pair("rel.txt", "r"), Pair("d/" + long_name, "long")));
}

TEST_F(ArchiveTest, FailureLeavesNoArchiveBehind) {
  // The vector type is spelled out because a bare {} would fit both overloads.
  EXPECT_THAT(CreateTarGz(std::vector<std::string>{}, tmp_.root(), log_),
              HasError("no input paths to archive"));
  ASSERT_THAT(src_.WriteFile("a", "a"), IsOk());
  EXPECT_THAT(CreateTarGz({src_.Path("a"), src_.Path("missing")}, tmp_.root(), log_),
              HasErrorContaining("No such file or directory"));
  EXPECT_THAT(CreateTarGz({src_.Path("a")}, src_.Path("no-such-dir"), log_), HasErrorContaining("open"));
  // Covers the first two calls; the third was pointed at a directory that does not exist.
  EXPECT_TRUE(TempFiles(tmp_).empty());
}

// Whatever a file does while it is packed, the archive stays readable and each entry has the size its
// header names.
TEST_F(ArchiveTest, FilesThatGrowOrShrinkWhilePackedGiveAValidArchive) {
  for (const bool grow : {true, false}) {
    const std::string path = src_.Path(grow ? "growing.log" : "shrinking.log");
    // 32 MiB keeps the packing busy long enough for the other thread to change the file meanwhile.
    ASSERT_THAT(src_.WriteFile(grow ? "growing.log" : "shrinking.log", std::string(32 << 20, 'x')), IsOk());
    std::atomic<bool> done{false};
    std::thread changer([&] {
      std::string chunk(4096, 'y');
      while (!done) {
        if (grow) {
          std::ofstream(path, std::ios::app) << chunk;
        } else {
          ::truncate(path.c_str(), 1 << 20);
        }
      }
    });
    auto archive = CreateTarGz({path}, tmp_.root(), log_);
    // The thread must be stopped and joined before any ASSERT can return, since destroying a
    // joinable std::thread ends the program.
    done = true;
    changer.join();
    ASSERT_THAT(archive, IsOk());
    auto bytes = ReadFile(*archive);
    auto entries = ReadTarGz(*bytes);
    ASSERT_THAT(entries, IsOk());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(entries->at(0).content.size()), entries->at(0).size);
    // A growing file has at least its first 32 MiB when the header is written. A shrinking one may
    // already be cut to 1 MiB by then, so its size gets no useful lower bound.
    EXPECT_GE(entries->at(0).size, grow ? (32 << 20) : 0);
  }
}

// A file's name goes into the archive as the bytes it has, whatever the program's locale (never set, so
// "C"): a UTF-8 name in the standard extended header, a name that is not UTF-8 as it stands.
TEST_F(ArchiveTest, NamesBeyondAsciiAreArchivedAsTheyAre) {
  // In the last name 0xe9 is followed by "t", which is no continuation byte, so the name is not
  // valid UTF-8.
  const std::vector<std::string> names = {"\xc3\xa9t\xc3\xa9.log", "\xe6\x97\xa5\xe5\xbf\x97.log",
                                          "plain.log", "latin1-\xe9t\xe9.log"};
  std::vector<std::string> paths;
  for (const std::string& n : names) {
    ASSERT_THAT(src_.WriteFile(n, n), IsOk());
    paths.push_back(src_.Path(n));
  }
  auto archive = CreateTarGz(paths, tmp_.root(), log_);
  ASSERT_THAT(archive, IsOk());
  std::vector<std::pair<std::string, std::string>> want;
  for (const std::string& n : names) want.emplace_back(n, n);
  EXPECT_EQ(Entries(*archive), want);
  auto tar = zavo::testing::Gunzip(ReadFile(*archive).value_or(""));
  ASSERT_THAT(tar, IsOk());
  EXPECT_NE(tar->find("path=\xc3\xa9t\xc3\xa9.log\n"), std::string::npos);
  // Only the name that is not UTF-8 needs its header marked as binary.
  size_t marks = 0;
  // Starts at the first binary mark and then counts any later charset record, so 1 also means that
  // no other follows it.
  for (size_t at = tar->find("hdrcharset=BINARY"); at != std::string::npos;
       at = tar->find("hdrcharset=", at + 1))
    ++marks;
  EXPECT_EQ(marks, 1u);
}

TEST_F(ArchiveTest, InputSizeAndFreeSpace) {
  ASSERT_THAT(src_.WriteFile("d/a", "12345"), IsOk());
  ASSERT_THAT(src_.WriteFile("d/sub/b", "678"), IsOk());
  ASSERT_THAT(src_.WriteFile("c", "9"), IsOk());
  ASSERT_THAT(src_.Symlink("d/link", "../c"), IsOk());
  // 5 + 3 for the files in "d", 1 for the target of "d/link", and 1 for "c" named itself: 10. An
  // error becomes -1, which no sum can equal.
  EXPECT_EQ(TotalInputSize({src_.Path("d"), "", src_.Path("c")}).value_or(-1), 10);
  EXPECT_THAT(TotalInputSize({src_.Path("c"), src_.Path("nope")}),
              HasErrorContaining("No such file or directory"));
  auto free = FreeSpaceBytes(tmp_.root());
  ASSERT_THAT(free, IsOk());
  EXPECT_GT(*free, 0);
  EXPECT_THAT(FreeSpaceBytes(src_.Path("nope")), HasErrorContaining("No such file or directory"));
}

}  // namespace
}  // namespace zavo::upload
