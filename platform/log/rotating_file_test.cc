#include "platform/log/rotating_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/base/fs.h"
#include "platform/base/unique_fd.h"
#include "testing/matchers.h"

namespace zavo::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr int64_t kMB = 1024 * 1024;

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    char tmpl[] = "/tmp/rotlog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char outside[] = "/tmp/rotlog-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(outside), nullptr);
    outside_ = outside;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(outside_);
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  LogFileOptions Options(int64_t count, int64_t age_days) {
    return {.path = dir_ + "/zavo-config.log",
            .max_size_mb = 1,
            .max_count = count,
            .max_age_days = age_days,
            .compress = true,
            .clock = [this] { return system_clock::time_point(std::chrono::milliseconds(now_ms_.load())); }};
  }
  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::string outside_;  // where a planted link points: files the log must never touch
  std::optional<std::string> saved_tz_;
  // 2024-03-05T07:08:09.123 UTC
  std::atomic<int64_t> now_ms_{1709622489123};
};

// Logs are readable by the owner and its group only, under any file-creation mask, also once rotated.
unsigned LogFileMode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(RotatingFileTest, RotatesBeforeTheLimitAndCompressesOffThePath) {
  const mode_t umask = ::umask(0);
  RotatingFile file(Options(5, 0));
  const std::string chunk(400 * 1024, 'a');
  ASSERT_THAT(file.Append(chunk), IsOk());
  ASSERT_THAT(file.Append(chunk), IsOk());  // 800 KiB: still below 1 MiB
  EXPECT_EQ(LogFileMode(dir_ + "/zavo-config.log"), 0640u);
  ASSERT_THAT(file.Append("b\n"), IsOk());
  ASSERT_THAT(file.Append(chunk), IsOk());  // would pass 1 MiB: rotates first
  file.WaitIdle();
  ::umask(umask);
  EXPECT_THAT(Names(),
              ::testing::ElementsAre("zavo-config-2024-03-05T07-08-09.123.log.gz", "zavo-config.log"));
  EXPECT_EQ(Gunzip(dir_ + "/zavo-config-2024-03-05T07-08-09.123.log.gz"), chunk + chunk + "b\n");
  EXPECT_EQ(*ReadFile(dir_ + "/zavo-config.log"), chunk);
  EXPECT_EQ(LogFileMode(dir_ + "/zavo-config.log"), 0640u);
  EXPECT_EQ(LogFileMode(dir_ + "/zavo-config-2024-03-05T07-08-09.123.log.gz"), 0640u);
}

// Threads of this process.
size_t Threads() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Waits until the process has `n` threads; false after ten seconds.
bool AwaitThreads(size_t n) {
  for (int i = 0; i < 10000 && Threads() != n; ++i) std::this_thread::sleep_for(1ms);
  return Threads() == n;
}

// The clean-up thread runs while there is something to compress or remove and is gone in between: an
// idle program keeps no thread for its log.
TEST_F(RotatingFileTest, KeepsNoThreadWhileNothingIsToBeCleanedUp) {
  // ThreadSanitizer starts a thread of its own with the process's first thread: one started and ended
  // here first makes it part of the count before the log.
  std::thread([] {}).join();
  const size_t before = Threads();
  RotatingFile file(Options(5, 0));
  const std::string chunk(600 * 1024, 'a');
  ASSERT_THAT(file.Append(chunk), IsOk());
  file.WaitIdle();
  EXPECT_TRUE(AwaitThreads(before)) << Threads() << " threads, " << before << " before the log";
  // The next rotation's compression still runs.
  ASSERT_THAT(file.Append(chunk), IsOk());
  file.WaitIdle();
  EXPECT_THAT(Names(),
              ::testing::ElementsAre("zavo-config-2024-03-05T07-08-09.123.log.gz", "zavo-config.log"));
  EXPECT_EQ(Gunzip(dir_ + "/zavo-config-2024-03-05T07-08-09.123.log.gz"), chunk);
  EXPECT_TRUE(AwaitThreads(before));
}

TEST_F(RotatingFileTest, WriteLargerThanTheLimitIsRefused) {
  RotatingFile file(Options(5, 0));
  EXPECT_THAT(file.Append(std::string(kMB + 1, 'x')),
              HasError("write length 1048577 exceeds maximum file size 1048576"));
  EXPECT_TRUE(file.Write("small\n"));
  EXPECT_THAT(file.Append(std::string(kMB - 6, 'y')), IsOk());  // exactly at the limit is fine
  file.Close();
  EXPECT_THAT(Names(), ::testing::ElementsAre("zavo-config.log"));
  EXPECT_FALSE(file.Write("after close\n"));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndRotatesAFullOne) {
  ASSERT_THAT(WriteFileAtomic(dir_ + "/zavo-config.log", "old\n", 0644), IsOk());
  {
    RotatingFile file(Options(5, 0));
    ASSERT_THAT(file.Append("new\n"), IsOk());
  }
  EXPECT_EQ(*ReadFile(dir_ + "/zavo-config.log"), "old\nnew\n");
  ASSERT_THAT(WriteFileAtomic(dir_ + "/zavo-config.log", std::string(kMB - 2, 'z'), 0644), IsOk());
  {
    RotatingFile file(Options(5, 0));
    ASSERT_THAT(file.Append("xy\n"), IsOk());
    file.WaitIdle();
  }
  EXPECT_THAT(Names(),
              ::testing::ElementsAre("zavo-config-2024-03-05T07-08-09.123.log.gz", "zavo-config.log"));
  EXPECT_EQ(*ReadFile(dir_ + "/zavo-config.log"), "xy\n");
}

TEST_F(RotatingFileTest, KeepsAtMostCountNewestFirst) {
  RotatingFile file(Options(2, 0));
  for (int i = 0; i < 4; ++i) {
    ASSERT_THAT(file.Append("line " + std::to_string(i) + "\n"), IsOk());
    ASSERT_THAT(file.Rotate(), IsOk());
    file.WaitIdle();
    now_ms_ += 1500;
  }
  EXPECT_THAT(Names(),
              ::testing::ElementsAre("zavo-config-2024-03-05T07-08-12.123.log.gz",
                                     "zavo-config-2024-03-05T07-08-13.623.log.gz", "zavo-config.log"));
  EXPECT_EQ(Gunzip(dir_ + "/zavo-config-2024-03-05T07-08-13.623.log.gz"), "line 3\n");
  EXPECT_EQ(Gunzip(dir_ + "/zavo-config-2024-03-05T07-08-12.123.log.gz"), "line 2\n");
}

TEST_F(RotatingFileTest, DeletesRotatedFilesOlderThanMaxAge) {
  struct Case {
    int64_t age_days;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {1, {"zavo-config-2024-03-04T08-00-00.000.log.gz", "zavo-config.log", "zavo-config.txt"}},
      {0,
       {"zavo-config-2024-01-01T00-00-00.000.log.gz", "zavo-config-2024-03-04T08-00-00.000.log.gz",
        "zavo-config.log", "zavo-config.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_days);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // Left from earlier runs: one too old, one recent (not yet compressed), and an unrelated file.
    ASSERT_THAT(WriteFileAtomic(dir_ + "/zavo-config-2024-01-01T00-00-00.000.log.gz", "x", 0644), IsOk());
    ASSERT_THAT(WriteFileAtomic(dir_ + "/zavo-config-2024-03-04T08-00-00.000.log", "recent\n", 0644), IsOk());
    ASSERT_THAT(WriteFileAtomic(dir_ + "/zavo-config.txt", "other", 0644), IsOk());
    RotatingFile file(Options(5, c.age_days));
    ASSERT_THAT(file.Append("go\n"), IsOk());
    file.WaitIdle();
    EXPECT_EQ(Names(), c.left);
    EXPECT_EQ(Gunzip(dir_ + "/zavo-config-2024-03-04T08-00-00.000.log.gz"), "recent\n");
  }
}

TEST_F(RotatingFileTest, ConcurrentWritersKeepLinesWhole) {
  auto opts = Options(3, 0);
  RotatingFile file(opts);
  std::vector<std::thread> threads;
  const std::string line(1000, 'q');
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 600; ++i) ASSERT_TRUE(file.Write(line + "\n"));
    });
  for (auto& th : threads) th.join();
  file.WaitIdle();
  file.Close();
  size_t total = 0;
  for (const auto& name : Names()) {
    const std::string text = name.ends_with(".gz") ? Gunzip(dir_ + "/" + name) : *ReadFile(dir_ + "/" + name);
    EXPECT_EQ(text.size() % 1001, 0u) << name;
    total += text.size();
  }
  EXPECT_EQ(total, 4u * 600u * 1001u);  // the clock stands still, yet no rotated file overwrites another
}

TEST_F(RotatingFileTest, OpenLogSinkFallsBackToStandardError) {
  EXPECT_NE(dynamic_cast<FdSink*>(OpenLogSink({.path = ""}).get()), nullptr);
  ASSERT_THAT(WriteFileAtomic(dir_ + "/plain", "", 0644), IsOk());
  EXPECT_NE(dynamic_cast<FdSink*>(OpenLogSink({.path = dir_ + "/plain/sub/x.log"}).get()), nullptr);
  auto sink = OpenLogSink({.path = dir_ + "/a/b/x.log"});
  ASSERT_NE(dynamic_cast<RotatingFile*>(sink.get()), nullptr);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  EXPECT_TRUE(sink->Write("x\n"));
}

// The log's directory may be one that others can write (a shared log directory): whatever another user
// plants under the log's own name, the log writes only into a file it made itself, and never opens,
// creates or truncates through the planted entry. A file that is not its own is moved aside.
TEST_F(RotatingFileTest, PlantedEntryAtTheLogNameIsNeverWrittenThrough) {
  const std::string log = dir_ + "/zavo-config.log";
  const std::string victim = outside_ + "/victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"link to an existing file", [&] { ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0); }},
      {"link to a file yet to be made",
       [&] { ASSERT_EQ(::symlink((outside_ + "/made").c_str(), log.c_str()), 0); }},
      {"hard link to a file", [&] { ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0); }},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
      {"another user's file",
       [&] {
         ASSERT_THAT(WriteFileAtomic(log, "planted\n", 0666), IsOk());
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(dir_);
    fs::remove_all(outside_);
    fs::create_directory(dir_);
    fs::create_directory(outside_);
    ASSERT_THAT(WriteFileAtomic(victim, "keep\n", 0600), IsOk());
    c.plant();
    // What was planted, held open to see it unchanged afterwards (a pipe: its reading end, so that a
    // writer would not block).
    const UniqueFd planted(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    {
      RotatingFile file(Options(5, 0));
      EXPECT_THAT(file.Append("line\n"), IsOk());
      file.WaitIdle();
    }
    EXPECT_EQ(ReadFile(victim).value_or("<gone>"), "keep\n");
    EXPECT_FALSE(fs::exists(outside_ + "/made"));
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    if (!S_ISREG(st.st_mode)) {
      ADD_FAILURE() << "the log is no regular file";
      continue;
    }
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile(log).value_or("<gone>"), "line\n");
    if (planted.valid()) {
      char buf[64];
      const ssize_t n = ::pread(planted.get(), buf, sizeof buf, 0);
      const std::string seen = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      EXPECT_THAT(seen, ::testing::AnyOf("", "keep\n", "planted\n"));
    }
  }
}

// Entries another user plants under the names of rotated files: compression neither reads through a
// link nor writes its copy through one, a planted copy's name does not make it drop the rotated file,
// and planted names do not count against the rotated files kept.
TEST_F(RotatingFileTest, PlantedRotatedNamesNeverRedirectCompressionOrCleanup) {
  const std::string victim = outside_ + "/victim";
  ASSERT_THAT(WriteFileAtomic(victim, "secret\n", 0600), IsOk());
  // A link where an uncompressed rotated file would be.
  const std::string linked = dir_ + "/zavo-config-2024-03-05T01-00-00.000.log";
  ASSERT_EQ(::symlink(victim.c_str(), linked.c_str()), 0);
  // A rotated file of its own, whose compressed copy's name is a link to a file yet to be made.
  const std::string own = dir_ + "/zavo-config-2024-03-05T02-00-00.000.log";
  ASSERT_THAT(WriteFileAtomic(own, "own\n", 0640), IsOk());
  ASSERT_EQ(::symlink((outside_ + "/made").c_str(), (own + ".gz").c_str()), 0);
  {
    RotatingFile file(Options(0, 0));
    ASSERT_THAT(file.Append("go\n"), IsOk());
    file.WaitIdle();
  }
  EXPECT_EQ(ReadFile(victim).value_or("<gone>"), "secret\n");
  EXPECT_FALSE(fs::exists(outside_ + "/made"));
  EXPECT_FALSE(fs::exists(linked + ".gz"));
  // Its own rotated file is kept, uncompressed (its copy's name is taken).
  EXPECT_EQ(ReadFile(own).value_or("<gone>"), "own\n");

  // Names newer than any rotated file, planted as links, do not push that file out of the count.
  for (const char* name :
       {"zavo-config-2024-03-05T03-00-00.000.log.gz", "zavo-config-2024-03-05T04-00-00.000.log",
        "zavo-config-2024-03-05T05-00-00.000.log.gz"}) {
    ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/" + name).c_str()), 0);
  }
  {
    RotatingFile file(Options(1, 0));
    ASSERT_THAT(file.Append("go\n"), IsOk());
    file.WaitIdle();
  }
  EXPECT_EQ(ReadFile(own).value_or("<gone>"), "own\n");
  EXPECT_EQ(ReadFile(victim).value_or("<gone>"), "secret\n");
}

// A process that plants a link under the log's name in a loop, as fast as it can, catches every
// rotation's moment between moving the full file away and starting the next: the log still never
// creates, truncates or appends to the file the link names.
TEST_F(RotatingFileTest, LinkPlantedInALoopNeverRedirectsTheRotation) {
  const std::string log = dir_ + "/zavo-config.log";
  const std::string victim = outside_ + "/victim";
  const std::string made = outside_ + "/made";
  ASSERT_THAT(WriteFileAtomic(victim, "keep\n", 0600), IsOk());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> planted{0};
  std::thread attacker([&] {
    for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      if (::symlink((i % 2 == 0 ? victim : made).c_str(), log.c_str()) == 0) ++planted;
    }
  });
  {
    RotatingFile file(Options(0, 0));
    // At least 400 rotations, and more until the attacker has planted a few links: on a loaded machine its
    // thread may not have run at all during the first ones.
    for (int i = 0; i < 400 || (planted.load() < 10 && i < 200000); ++i) {
      (void)file.Append("line\n");
      (void)file.Rotate();
      now_ms_ += 1;
    }
    file.WaitIdle();
  }
  stop = true;
  attacker.join();
  EXPECT_GT(planted.load(), 0);
  EXPECT_EQ(ReadFile(victim).value_or("<gone>"), "keep\n");
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace zavo::log
