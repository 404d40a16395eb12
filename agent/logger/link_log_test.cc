// The log of the software and upload agents: layout, levels and where it goes.
#include "agent/logger/link_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/logger/logger.h"

#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::agent::link {
namespace {

// Keeps every line written to it.
class LineSink : public log::Sink {
 public:
  bool Write(std::string_view line) override {
    // Lines are joined without a separator, so the expected texts must spell out each line feed
    // the logger writes.
    lines += line;
    return true;
  }
  std::string lines;
};

// Each reading is the same instant, so a stamp a test computes equals the one in its log lines.
// The tests get it from FormatStamp rather than a literal because the printed time depends on the
// local time zone.
log::Clock FixedClock() {
  return [] { return std::chrono::system_clock::from_time_t(0) + std::chrono::microseconds(123456); };
}

// "[SU]" has four characters and is padded to ten, which leaves six blanks; "[UPLOAD]" has eight
// and a width of nine, which leaves one. INFO is padded to seven and followed by one blank, hence
// four blanks before the message.
TEST(LinkLoggerTest, LayoutOfBothPrograms) {
  auto sink = std::make_shared<LineSink>();
  LinkLogger su(kSoftwareLog.tag, kSoftwareLog.tag_width, log::Level::kInfo, sink, FixedClock());
  const LogTable upload = UploadLog("[UPLOAD]");
  LinkLogger up(upload.tag, upload.tag_width, log::Level::kInfo, sink, FixedClock());
  su.Infof("started {}", 1);
  up.Warnf("careful");
  const std::string stamp = log::FormatStamp(FixedClock()());
  EXPECT_EQ(sink->lines, stamp + "  [SU]      INFO    started 1\n" + stamp + "  [UPLOAD] WARN    careful\n");
}

TEST(LinkLoggerTest, LevelsAndLineFeeds) {
  auto sink = std::make_shared<LineSink>();
  LinkLogger l("[SU]", 10, log::ParseLevel("warn"), sink, FixedClock());
  l.Infof("dropped");
  l.Warnf("kept\n");
  // The error text keeps its own line feed and gets the layout's as well, hence the two at the end
  // of the expected text; the warning above ends with just one.
  l.Errorf("failed to validate: {}\n", "x");
  const std::string stamp = log::FormatStamp(FixedClock()());
  EXPECT_EQ(sink->lines,
            stamp + "  [SU]      WARN    kept\n" + stamp + "  [SU]      ERROR   failed to validate: x\n\n");
}

TEST(SetupLoggerTest, DittoLoggerStopsAtDebugAndCarriesItsTag) {
  zavo::testing::TempTree dir;
  LogConfig config;
  config.LogFile = dir.Path("log/su.log");
  config.LogLevel = "TRACE";
  auto log = SetupLogger(config, kSoftwareLog, FixedClock());
  ASSERT_THAT(log, IsOk());
  ASSERT_NE(log->ditto, nullptr);
  EXPECT_TRUE(log->ditto->Enabled(log::Level::kDebug));
  EXPECT_FALSE(log->ditto->Enabled(log::Level::kTrace));
  log->ditto->Errorf("ditto says no");
  log->logger->Tracef("trace line");
  // Closed before the file is read back, so the text holds all that was logged.
  log->out->Close();
  const std::string text = dir.Read("log/su.log");
  EXPECT_NE(text.find("  [Ditto]   ERROR   ditto says no\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  [SU]      TRACE   trace line\n"), std::string::npos) << text;
}

// The template agents' logs keep the world-readable mode their readers rely on; the software and upload
// agents' logs are for their owner and its group.
TEST(SetupLoggerTest, NewLogFilesTakeTheirProgramsMode) {
  zavo::testing::TempTree dir;
  // With a zero mask the files get exactly the modes asked for when they are created. Under a mask
  // of 077, for example, 0644 and 0640 would both end up as 0600 and the test could not tell them
  // apart. The mask belongs to the whole process, so the old one is put back afterwards.
  const mode_t umask = ::umask(0);
  LogConfig config;
  config.LogFile = dir.Path("log/config.log");
  auto agent_out = NewLoggerOut(config, FixedClock());
  EXPECT_TRUE(agent_out->Write("line\n"));
  agent_out->Close();
  config.LogFile = dir.Path("log/su.log");
  auto su = SetupLogger(config, kSoftwareLog, FixedClock());
  ASSERT_THAT(su, IsOk());
  su->logger->Errorf("line");
  su->out->Close();
  ::umask(umask);
  struct stat st{};
  ASSERT_EQ(::stat(dir.Path("log/config.log").c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.Path("log/su.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A regular file stands where a directory is needed, so making "file/sub" fails whatever rights
// the test runs with. The software table then falls back to standard error, seen here as an
// FdSink, while the upload table returns the error.
TEST(SetupLoggerTest, UnusableDirectoryFallsBackOrFails) {
  zavo::testing::TempTree dir;
  ASSERT_THAT(dir.WriteFile("file", "x"), IsOk());
  LogConfig config;
  config.LogFile = dir.Path("file/sub/su.log");  // a parent that is a file
  auto su = SetupLogger(config, kSoftwareLog);
  ASSERT_THAT(su, IsOk());
  EXPECT_NE(dynamic_cast<log::FdSink*>(su->out.get()), nullptr);
  EXPECT_FALSE(SetupLogger(config, UploadLog("[UPLOAD]")).has_value());
}

}  // namespace
}  // namespace zavo::agent::link
