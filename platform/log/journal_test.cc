// Standard error as the journal reads it: the priority prefixes go only to the stream JOURNAL_STREAM
// names.
#include "platform/log/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/log/line_logger.h"
#include "platform/log/sink.h"
#include "testing/temp_tree.h"

namespace zavo::log {
namespace {

// Lets an ordinary temporary file play the journal: SetUp opens it and builds one value that names
// it and one that does not, so no test depends on the environment.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(tree_.Path("stream").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    struct stat st{};
    ASSERT_EQ(::fstat(fd_, &st), 0);
    stream_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // Same device, inode one higher, so only the inode comparison can refuse it.
    other_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  }
  void TearDown() override { ::close(fd_); }
  std::string Written() const { return tree_.Read("stream"); }

  testing::TempTree tree_;
  int fd_ = -1;
  std::string stream_;  // "<device>:<inode>" of the file behind fd_
  std::string other_;
};

TEST_F(JournalTest, OnlyTheNamedStreamIsTheJournal) {
  EXPECT_TRUE(IsJournalStream(fd_, stream_.c_str()));
  // stream_ + "x" and stream_ + ":1" hold the right numbers followed by more, which a parser
  // content with leading digits would accept.
  for (const std::string& text : {other_, std::string(), std::string("12"), std::string(":"),
                                  std::string("a:b"), stream_ + "x", "x" + stream_, stream_ + ":1"}) {
    EXPECT_FALSE(IsJournalStream(fd_, text.c_str())) << text;
  }
  EXPECT_FALSE(IsJournalStream(fd_, nullptr));
  // A well-formed name cannot help a bad descriptor: fstat fails and the answer is false.
  EXPECT_FALSE(IsJournalStream(-1, stream_.c_str()));
}

// Each line of a level carries the level's priority when the sink's descriptor is the journal, and
// goes as it is otherwise.
TEST_F(JournalTest, LogLinesCarryTheirLevelsPriorityOnTheJournalOnly) {
  for (const bool journal : {true, false}) {
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    // Truncating leaves the file offset where the first round's writes put it; without the seek
    // the second round would start beyond the new end and leave a gap of zero bytes.
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    // kTrace as the maximum lets the entries of all five levels through, and the fixed clock keeps
    // the stamps constant.
    AgentLogger logger("zavo-test", 0, Level::kTrace,
                       std::make_shared<FdSink>(fd_, journal ? stream_.c_str() : other_.c_str()),
                       [] { return std::chrono::system_clock::time_point{}; });
    logger.Errorf("e");
    logger.Warnf("w");
    logger.Infof("i");
    logger.Debugf("d");
    logger.Tracef("t");
    const std::string out = Written();
    std::vector<std::string> prefixes;
    size_t start = 0;
    while (start < out.size()) {
      const size_t end = out.find('\n', start);
      // Also guards the loop: npos + 1 wraps to 0, which would start the scan over without end.
      ASSERT_NE(end, std::string::npos);
      // "<N>" with a one-digit priority is three characters; without prefixes these are the first
      // characters of the stamp, and only their count is checked.
      prefixes.push_back(out.substr(start, 3));
      start = end + 1;
    }
    if (journal) {
      EXPECT_THAT(prefixes, ::testing::ElementsAre("<3>", "<4>", "<6>", "<7>", "<7>")) << out;
    } else {
      EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("<"))) << out;
      EXPECT_EQ(prefixes.size(), 5u) << out;
    }
  }
}

TEST(JournalPrefix, EveryLineOfATextGetsThePrefix) {
  EXPECT_EQ(WithPriority("one\ntwo\n", 3), "<3>one\n<3>two\n");
  EXPECT_EQ(WithPriority("usage\n  -flag\nlast", 6), "<6>usage\n<6>  -flag\n<6>last");
  EXPECT_EQ(WithPriority("", 3), "");
}

}  // namespace
}  // namespace zavo::log
