/*
 * Checks, down to the single blank, the text that the two line loggers, the stamp function and the
 * standard error helpers produce. Layout tests log through a logger whose clock stands still into
 * a sink held in memory, then compare the collected entries as whole strings. Calls that end the
 * process run in a child, which is judged by its exit status and by what it left in a file or on
 * standard error. The expected stamps are in UTC, so the fixture switches the process-wide time
 * zone before each test and puts it back afterwards.
 */
#include "platform/log/line_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/base/fs.h"
#include "testing/matchers.h"

namespace zavo::log {
namespace {

using namespace std::chrono_literals;

// Collects lines; each Write is one entry, so a line split over two writes shows.
class CaptureSink final : public Sink {
 public:
  bool Write(std::string_view line) override {
    // The concurrency test calls this from four threads at once, and an unguarded vector would be
    // corrupted.
    std::lock_guard lock(mu_);
    // Stores a copy, because the view is only good for as long as the caller's buffer lives.
    lines_.emplace_back(line);
    return true;
  }
  // Returns a copy taken under the lock, so a test can walk the result without holding the mutex.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LineLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer from getenv may go stale once setenv changes the variable, so its text is copied
    // into saved_tz_ before the zone is switched.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all. It is then removed again rather than set to
    // an empty text, which the C library reads as UTC and not as the system's own zone.
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // 2024-03-05 07:08:09.012345 UTC
  static Clock FixedClock() {
    // 1709622489 s is 19787 whole days plus 25689 s, that is 07:08:09. The 12345 us must print as
    // .012345, so a lost leading zero shows.
    return [] { return std::chrono::system_clock::time_point(1709622489s + 12345us); };
  }
  // GoogleTest builds a new fixture object for each test, so the sink starts empty and ElementsAre
  // can list the complete output.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::optional<std::string> saved_tz_;
};

TEST_F(LineLoggerTest, ConnectorLayout) {
  ConnectorLogger log("zavo-connector", Level::kTrace, sink_, FixedClock());
  log.Infof("Starting connector {}", "1morva.0.3.3.i0");
  // The keys go in as err, attempt, b and must come out sorted as attempt, b, err. Only the err
  // value holds blanks, so only it is quoted.
  log.Log(Level::kError, "cannot load message mapper config",
          {{"err", "open m.json: no such file"}, {"attempt", "2"}, {"b", "x"}});
  log.Log(Level::kWarn, "w", {});
  // An empty value gets no quotes: "k=" is followed directly by the blank that ends each field.
  log.Log(Level::kTrace, "t", {{"k", ""}});
  EXPECT_THAT(sink_->lines(),
              ::testing::ElementsAre(
                  "2024/03/05 07:08:09.012345  [zavo-connector]  INFO   Starting connector 1morva.0.3.3.i0\n",
                  "2024/03/05 07:08:09.012345  [zavo-connector]  ERROR  cannot load message mapper config "
                  "attempt=2 b=x err=\"open m.json: no such file\" \n",
                  "2024/03/05 07:08:09.012345  [zavo-connector]  WARN   w\n",
                  "2024/03/05 07:08:09.012345  [zavo-connector]  TRACE  t k= \n"));
}

TEST_F(LineLoggerTest, AgentLayoutPerProgram) {
  struct Case {
    std::string tag;
    size_t width;
    std::string want;
  };
  // The blanks between tag and level come from the width alone: "[zavo-config]" has 13 characters,
  // so width 15 leaves two. The other widths also exceed their tags by two.
  const Case cases[] = {
      {"[zavo-config]", 15, "2024/03/05 07:08:09.012345  [zavo-config]  INFO   hello\n"},
      {"[zavo-transaction]", 20, "2024/03/05 07:08:09.012345  [zavo-transaction]  INFO   hello\n"},
      {"[metrics]", 11, "2024/03/05 07:08:09.012345  [metrics]  INFO   hello\n"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    AgentLogger log(c.tag, c.width, Level::kInfo, sink, FixedClock());
    log.Infof("hello");
    EXPECT_THAT(sink->lines(), ::testing::ElementsAre(c.want));
  }
}

TEST_F(LineLoggerTest, AgentErrorFieldAndMultiLineMessage) {
  AgentLogger log("[zavo-config]", 15, Level::kInfo, sink_, FixedClock());
  log.Err("Error creating edge connector", Error("connection refused"));
  log.Log(Level::kError, "plain");
  log.Log(Level::kInfo, "two\nlines");
  // Fields are sorted and quoted as in the connector's layout, but here no blank follows the last
  // one.
  log.Log(Level::kInfo, "with", {{"path", "/a b"}, {"collector", "cpu"}});
  EXPECT_THAT(sink_->lines(),
              ::testing::ElementsAre(
                  "2024/03/05 07:08:09.012345  [zavo-config]  ERROR  Error creating edge connector, err: "
                  "connection refused\n",
                  "2024/03/05 07:08:09.012345  [zavo-config]  ERROR  plain\n",
                  "2024/03/05 07:08:09.012345  [zavo-config]  INFO   two\\nlines\n",
                  "2024/03/05 07:08:09.012345  [zavo-config]  INFO   with collector=cpu path=\"/a b\"\n"));
}

// Text from peers (task names, request IDs, server answers) must never start a line of its own: every
// control character but a tab becomes a visible escape, wherever it stands in the entry; only a line feed
// that ends the whole entry is kept, as the layouts honour it.
TEST_F(LineLoggerTest, OutsideTextNeverBreaksTheLine) {
  struct Case {
    // Names the case in a failure message through SCOPED_TRACE.
    const char* name;
    // Takes the base class, so the same call can run once through each of the two layouts.
    std::function<void(Logger&)> log;
    std::string agent;      // after the agent prefix "<stamp>  [zavo-config]  "
    std::string connector;  // after the connector prefix "<stamp>  [zavo-connector]  "
  };
  // The byte case passes its length, 15, because the text holds a NUL that would otherwise end it
  // early. In the last case the layouts differ: the agent's line ends with the error text, so that
  // line feed closes the entry and is kept, while the connector puts a blank after the field, so
  // the same line feed is no longer last and is escaped.
  const Case cases[] = {
      {"forged line in the message",
       [](Logger& l) {
         l.Infof("task {} done", "x\n2024/03/05 07:08:09.000000  [zavo-config]  INFO   FORGED");
       },
       "INFO   task x\\n2024/03/05 07:08:09.000000  [zavo-config]  INFO   FORGED done\n",
       "INFO   task x\\n2024/03/05 07:08:09.000000  [zavo-config]  INFO   FORGED done\n"},
      {"carriage return, escape, DEL and NUL; tab and UTF-8 kept",
       [](Logger& l) { l.Log(Level::kInfo, std::string("a\rb\x1b[2Jc\x7f\0d\te\xc3\xa9", 15)); },
       "INFO   a\\rb\\x1b[2Jc\\x7f\\x00d\te\xc3\xa9\n", "INFO   a\\rb\\x1b[2Jc\\x7f\\x00d\te\xc3\xa9\n"},
      {"error text", [](Logger& l) { l.Err("request failed", Error("bad\nFORGED")); },
       "ERROR  request failed, err: bad\\nFORGED\n", "ERROR  request failed err=bad\\nFORGED \n"},
      {"field value without a blank", [](Logger& l) { l.Log(Level::kInfo, "m", {{"id", "a\nb"}}); },
       "INFO   m id=a\\nb\n", "INFO   m id=a\\nb \n"},
      {"a final line feed of the entry stays", [](Logger& l) { l.Log(Level::kError, "ends\n"); },
       "ERROR  ends\n\n", "ERROR  ends\n\n"},
      {"a final line feed of the message is escaped when fields follow",
       [](Logger& l) { l.Log(Level::kError, "ends\n", {{"err", "e\n"}}); }, "ERROR  ends\\n, err: e\n\n",
       "ERROR  ends\\n err=e\\n \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent_sink = std::make_shared<CaptureSink>();
    AgentLogger agent("[zavo-config]", 15, Level::kTrace, agent_sink, FixedClock());
    c.log(agent);
    EXPECT_THAT(agent_sink->lines(),
                ::testing::ElementsAre("2024/03/05 07:08:09.012345  [zavo-config]  " + c.agent));
    auto connector_sink = std::make_shared<CaptureSink>();
    ConnectorLogger connector("zavo-connector", Level::kTrace, connector_sink, FixedClock());
    c.log(connector);
    EXPECT_THAT(connector_sink->lines(),
                ::testing::ElementsAre("2024/03/05 07:08:09.012345  [zavo-connector]  " + c.connector));
  }
  AgentLogger plain("[zavo-config]", 15, Level::kTrace, sink_, FixedClock());
  plain.WritePlain("store\nFORGED");
  EXPECT_THAT(sink_->lines(), ::testing::ElementsAre("2024/03/05 07:08:09.012345 store\\nFORGED\n"));
  // The final line feed of the message serves as the end of the line here, whereas a logger adds
  // its own after it, as in the "ends\n" case above.
  EXPECT_EQ(StderrLine("bad\rsettings\n", true, FixedClock()), "2024/03/05 07:08:09.012345 bad\\rsettings\n");
}

TEST_F(LineLoggerTest, LevelFilter) {
  struct Case {
    std::string word;
    std::vector<Level> written;
  };
  const Case cases[] = {
      {"warn", {Level::kError, Level::kWarn}},
      {"WARNING", {Level::kError, Level::kWarn}},
      {"", {Level::kError}},
      {"Trace", {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug, Level::kTrace}},
      {"info", {Level::kError, Level::kWarn, Level::kInfo}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    // Lower numbers are more severe and a level passes when it is <= the maximum: "warn" gives 2,
    // which lets kError (1) and kWarn (2) through. The empty word falls back to kError.
    AgentLogger log("[t]", 5, ParseLevel(c.word), sink, FixedClock());
    // Calls Log directly and not Infof or its siblings, whose own Enabled test would hide a
    // missing one in Log.
    for (const Level l : {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug, Level::kTrace})
      log.Log(l, std::string(LevelWord(l)));
    std::vector<std::string> want;
    for (const Level l : c.written)
      want.push_back("2024/03/05 07:08:09.012345  [t]  " + PaddedLevelWord(l) + " " +
                     std::string(LevelWord(l)) + "\n");
    EXPECT_EQ(sink->lines(), want) << c.word;
  }
}

TEST_F(LineLoggerTest, LevelTestComesBeforeFormatting) {
  int formatted = 0;
  ConnectorLogger log("c", Level::kWarn, sink_, FixedClock());
  auto costly = [&] {
    ++formatted;
    return std::string("x");
  };
  // Arguments are evaluated before Debugf is entered, so only a test at the call site can spare
  // the cost of building them.
  if (log.Enabled(Level::kDebug)) log.Debugf("{}", costly());
  log.Debugf("{}", formatted);  // Logf checks Enabled before fmt::format runs
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(LineLoggerTest, ConcurrentLinesNeverMix) {
  ConnectorLogger log("c", Level::kInfo, sink_, FixedClock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value, since the loop variable changes while the threads run.
      for (int i = 0; i < 200; ++i) log.Infof("thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  const auto lines = sink_->lines();
  // 4 threads times 200 lines. A line written in two parts would raise the count, and a lost one
  // would lower it. The order between threads is left open.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
}

TEST_F(LineLoggerTest, FatallnfWritesTwoLinesAndExitsOne) {
  char dir_template[] = "/tmp/fatal-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  // Built after mkdtemp, which replaces the X characters of the template in place.
  const std::string path = std::string(dir_template) + "/agent.log";
  // The statement runs in a child process whose memory the test cannot see, so the lines go to a
  // real file that is read back once the child has ended.
  EXPECT_EXIT(
      {
        auto sink = OpenLogSink({.path = path, .max_size_mb = 1, .max_count = 1, .max_age_days = 0});
        AgentLogger log("[zavo-config]", 15, Level::kInfo, sink, FixedClock());
        Fatallnf(log, "cannot open store: disk full");
      },
      ::testing::ExitedWithCode(1), "");
  auto text = ReadFile(path);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text,
            "2024/03/05 07:08:09.012345  [zavo-config]  ERROR  cannot open store: disk full\n"
            "2024/03/05 07:08:09.012345 cannot open store: disk full\n");
  std::filesystem::remove_all(dir_template);
}

TEST_F(LineLoggerTest, Stamps) {
  // One microsecond before the epoch must fall into the previous second with .999999. Division
  // that rounds towards zero would give second 0 and a negative fraction.
  EXPECT_EQ(FormatStamp(std::chrono::system_clock::time_point(-1us)), "1969/12/31 23:59:59.999999");
  EXPECT_EQ(FormatStamp(FixedClock()(), false), "2024/03/05 07:08:09");
  // WriteStderrLine returns, so _Exit supplies the status that EXPECT_EXIT waits for.
  EXPECT_EXIT(
      {
        WriteStderrLine("Could not parse arguments: broker is missing", false, FixedClock());
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(1), "^2024/03/05 07:08:09 Could not parse arguments: broker is missing\n$");
}

TEST_F(LineLoggerTest, FatallnfFormats) {
  // Stamps one after another: within a second, the next second, back again, and the same one.
  const auto t = FixedClock()();
  // 12345 + 987654 = 999999 us is the last stamp of the second, and one more carries into :10. The
  // steps back would expose a stamp that reused the text of a later second.
  const std::pair<std::chrono::system_clock::time_point, std::string> in_turn[] = {
      {t, "2024/03/05 07:08:09.012345"},
      {t + 987654us, "2024/03/05 07:08:09.999999"},
      {t + 987655us, "2024/03/05 07:08:10.000000"},
      {t - 1s, "2024/03/05 07:08:08.012345"},
      {t, "2024/03/05 07:08:09.012345"}};
  for (const auto& [at, want] : in_turn) EXPECT_EQ(FormatStamp(at), want);
  // Another zone set in the same second.
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 lies five hours behind UTC, so the same instant reads 02:08:09. Text kept for this second
  // under the old zone would fail here.
  EXPECT_EQ(FormatStamp(t), "2024/03/05 02:08:09.012345");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatStamp(t), "2024/03/05 07:08:09.012345");
  // The sink writes to standard error, where EXPECT_EXIT can match both lines. UTC has to be set
  // again by now, as the child formats its stamps in the zone it inherits.
  EXPECT_EXIT(
      {
        AgentLogger log("[zavo-config]", 15, Level::kInfo, std::make_shared<FdSink>(2), FixedClock());
        Fatallnf(log, "store {} failed: {}", "/var/lib/x.db", 5);
      },
      ::testing::ExitedWithCode(1),
      "^2024/03/05 07:08:09.012345  \\[zavo-config\\]  ERROR  store /var/lib/x.db failed: 5\n"
      "2024/03/05 07:08:09.012345 store /var/lib/x.db failed: 5\n$");
}

}  // namespace
}  // namespace zavo::log
