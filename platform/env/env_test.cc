#include "platform/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/env/faulty_env.h"
#include "platform/process/runner.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo {
namespace {

using ::testing::ElementsAre;

class RootedEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(tree_.WriteFile("etc/app.conf", "0123456789"), IsOk());
    ASSERT_THAT(tree_.WriteFile("etc/empty", ""), IsOk());
    ASSERT_THAT(tree_.MakeDir("etc/conf.d"), IsOk());
    ASSERT_THAT(tree_.Symlink("etc/link", "app.conf"), IsOk());
    ASSERT_EQ(::mkfifo(tree_.Path("etc/fifo").c_str(), 0600), 0);
  }
  testing::TempTree tree_;
  std::shared_ptr<Env> env_ = NewRootedEnv(tree_.root() + "/");
};

TEST_F(RootedEnvTest, ReadsBelowTheRootAndNamesPathsAsAsked) {
  EXPECT_THAT(env_->ReadFile("/etc/app.conf"), ::testing::Optional(std::string("0123456789")));
  EXPECT_THAT(env_->ReadFile("/etc/app.conf", 4), ::testing::Optional(std::string("0123")));
  EXPECT_THAT(env_->ReadFile("/etc/missing"), HasError("open /etc/missing: No such file or directory"));
  EXPECT_THAT(env_->ReadDir("/etc"),
              ::testing::Optional(ElementsAre("app.conf", "conf.d", "empty", "fifo", "link")));
  EXPECT_THAT(env_->ReadLink("/etc/link"), ::testing::Optional(std::string("app.conf")));
  auto st = env_->Stat("/etc/link");
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->is_regular);
  EXPECT_EQ(st->size, 10u);
  auto lst = env_->Lstat("/etc/link");
  ASSERT_THAT(lst, IsOk());
  EXPECT_TRUE(lst->is_symlink);
  EXPECT_THAT(env_->Stat("/nope"), HasError("stat /nope: No such file or directory"));
  EXPECT_THAT(env_->FsType("/etc"), IsOk());
  EXPECT_TRUE(env_->FileExists("/etc/app.conf"));
  EXPECT_TRUE(env_->FileExists("/etc/fifo"));
  EXPECT_FALSE(env_->FileExists("/etc/conf.d"));
  EXPECT_FALSE(env_->FileExists("/etc/missing"));
  EXPECT_FALSE(env_->FileExists(""));
}

TEST_F(RootedEnvTest, ReadRegularFileRefusesOtherKindsAndLargeFiles) {
  // A socket, which cannot be opened at all, and a device.
  const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = tree_.Path("etc/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_THAT(tree_.Symlink("etc/null", "/dev/null"), IsOk());
  struct Case {
    const char* path;
    size_t limit;
    std::optional<std::string> content;
    std::string error;
    const ErrorSentinel* sentinel;
  };
  const Case cases[] = {
      {"/etc/app.conf", 10, "0123456789", "", nullptr},  // exactly at the limit
      {"/etc/link", 100, "0123456789", "", nullptr},     // a link to a regular file
      {"/etc/empty", 0, "", "", nullptr},
      {"/etc/app.conf", 9, std::nullopt, "read /etc/app.conf (limit 9 bytes): file too large",
       &ErrFileTooLarge},
      {"/etc/conf.d", 100, std::nullopt, "open /etc/conf.d: not a regular file", &ErrNotRegularFile},
      // A FIFO without a writer is refused at once instead of blocking the reader.
      {"/etc/fifo", 100, std::nullopt, "open /etc/fifo: not a regular file", &ErrNotRegularFile},
      {"/etc/sock", 100, std::nullopt, "open /etc/sock: not a regular file", &ErrNotRegularFile},
      {"/etc/null", 100, std::nullopt, "open /etc/null: not a regular file", &ErrNotRegularFile},
      {"/etc/missing", 100, std::nullopt, "open /etc/missing: No such file or directory", nullptr},
  };
  for (const auto& c : cases) {
    auto r = env_->ReadRegularFile(c.path, c.limit);
    if (c.content) {
      EXPECT_THAT(r, ::testing::Optional(*c.content)) << c.path;
      continue;
    }
    EXPECT_THAT(r, HasError(c.error)) << c.path;
    if (c.sentinel && !r) {
      EXPECT_TRUE(r.error().Is(*c.sentinel)) << c.path;
    }
  }
  EXPECT_EQ(env_->ReadRegularFile("/etc/missing", 1).error().kind(), ErrorKind::kNotExist);
}

TEST_F(RootedEnvTest, UnlinkRemovesNamesBelowTheRoot) {
  ASSERT_THAT(env_->Unlink("/etc/link"), IsOk());
  EXPECT_FALSE(env_->Lstat("/etc/link").has_value());
  EXPECT_TRUE(env_->FileExists("/etc/app.conf")) << "a link goes, not what it leads to";
  ASSERT_THAT(env_->Unlink("/etc/app.conf"), IsOk());
  EXPECT_NE(::access(tree_.Path("etc/app.conf").c_str(), F_OK), 0);
  EXPECT_THAT(env_->Unlink("/etc/app.conf"), HasError("remove /etc/app.conf: No such file or directory"));
  EXPECT_THAT(env_->Unlink("/etc/conf.d"), HasError("remove /etc/conf.d: Is a directory"));
  EXPECT_TRUE(env_->Stat("/etc/conf.d").has_value());
}

// A sleep that a stop cuts short: before it starts, while it runs (from another thread), or never.
TEST(EnvSleep, UnlessStoppedEndsAtTheStop) {
  auto env = DefaultEnv();
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(env->SleepUnlessStopped(std::chrono::hours(1), stopped.get_token()));

  std::stop_source later;
  std::thread stopper([&] {
    // Requested only once the sleep has begun or is about to: either way it must end it.
    later.request_stop();
  });
  EXPECT_FALSE(env->SleepUnlessStopped(std::chrono::hours(1), later.get_token()));
  stopper.join();

  std::stop_source never;
  EXPECT_TRUE(env->SleepUnlessStopped(std::chrono::nanoseconds(0), never.get_token()));
  EXPECT_TRUE(env->SleepUnlessStopped(std::chrono::nanoseconds(0), std::stop_token{}));
}

TEST_F(RootedEnvTest, RunsProgramsThroughTheGivenRunner) {
  auto runner = std::make_shared<process::ConfinedRunner>(tree_.Path("etc"));
  auto env = NewRootedEnv(tree_.root(), runner);
  EXPECT_FALSE(env->Runner().Run({.argv = {"/bin/true"}}).has_value());
  EXPECT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(&DefaultEnv()->Runner(), process::DefaultRunner().get());
}

TEST_F(RootedEnvTest, FaultyEnvFailsChosenPathsAndForwardsTheRest) {
  auto faulty = std::make_shared<testing::FaultyEnv>(env_);
  faulty->FailRead("/etc/app.conf", EACCES);
  faulty->FailReadDir("/etc", EIO);
  faulty->FailStat("/etc/link", EPERM);
  faulty->FailReadLink("/etc/link", EINVAL);
  faulty->FailFsType("/etc", ENOSYS);
  faulty->ReportReadOnly("/etc/conf.d");
  EXPECT_THAT(faulty->ReadFile("/etc/app.conf", kNoLimit), HasError("open /etc/app.conf: Permission denied"));
  EXPECT_THAT(faulty->ReadRegularFile("/etc/app.conf", 100),
              HasError("open /etc/app.conf: Permission denied"));
  EXPECT_EQ(faulty->ReadRegularFile("/etc/app.conf", 100).error().kind(), ErrorKind::kPermission);
  EXPECT_THAT(faulty->ReadDir("/etc"), HasError("open /etc: Input/output error"));
  EXPECT_THAT(faulty->Stat("/etc/link"), HasError("stat /etc/link: Operation not permitted"));
  EXPECT_THAT(faulty->Lstat("/etc/link"), HasError("lstat /etc/link: Operation not permitted"));
  EXPECT_THAT(faulty->ReadLink("/etc/link"), HasError("readlink /etc/link: Invalid argument"));
  EXPECT_THAT(faulty->FsType("/etc"), HasError("statfs /etc: Function not implemented"));
  auto ro = faulty->StatFs("/etc/conf.d");
  ASSERT_THAT(ro, IsOk());
  EXPECT_TRUE(ro->read_only);
  // Everything else reaches the base.
  EXPECT_THAT(faulty->ReadFile("/etc/empty", kNoLimit), ::testing::Optional(std::string()));
  EXPECT_THAT(faulty->ReadDir("/etc/conf.d"), IsOk());
  EXPECT_FALSE(faulty->FileExists("/etc/link"));  // its Stat fails
}

// The real Env and one that overrides ReadFile and Stat (injected faults) agree: absent is nullopt, a
// present file is read, and any other failure stays an error.
TEST_F(RootedEnvTest, IfExistsReadsTellAbsentFromFailing) {
  auto faulty = std::make_shared<testing::FaultyEnv>(env_);
  faulty->FailRead("/etc/app.conf", EACCES);
  faulty->FailStat("/etc/link", EIO);
  faulty->FailRead("/etc/empty", ENOENT);
  EXPECT_THAT(env_->ReadFileIfExists("/etc/app.conf", 4),
              ::testing::Optional(std::optional<std::string>("0123")));
  for (Env* e : {env_.get(), static_cast<Env*>(faulty.get())}) {
    EXPECT_THAT(e->ReadFileIfExists("/etc/missing"), ::testing::Optional(std::optional<std::string>()));
    EXPECT_THAT(e->ReadFileIfExists("/etc/app.conf/below"),
                ::testing::Optional(std::optional<std::string>()));
    auto none = e->StatIfExists("/etc/missing/x");
    ASSERT_THAT(none, IsOk());
    EXPECT_FALSE(none->has_value());
    auto dir = e->StatIfExists("/etc/conf.d");
    ASSERT_THAT(dir, IsOk());
    ASSERT_TRUE(dir->has_value());
    EXPECT_TRUE((*dir)->is_dir);
  }
  EXPECT_THAT(env_->ReadFileIfExists("/etc/conf.d"), HasError("read /etc/conf.d: Is a directory"));
  EXPECT_THAT(faulty->ReadFileIfExists("/etc/app.conf"), HasError("open /etc/app.conf: Permission denied"));
  EXPECT_THAT(faulty->StatIfExists("/etc/link"), HasError("stat /etc/link: Input/output error"));
  EXPECT_THAT(faulty->ReadFileIfExists("/etc/empty"), ::testing::Optional(std::optional<std::string>()));
}

// Reads through an open directory give what reads by full path give, contents and error texts alike, in
// the real Env (a held descriptor) and in one that overrides ReadFile and Stat (by full path, faults kept).
TEST_F(RootedEnvTest, OpenDirReadsAsReadFileDoes) {
  auto faulty = std::make_shared<testing::FaultyEnv>(env_);
  for (Env* e : {env_.get(), static_cast<Env*>(faulty.get())}) {
    auto dir = e->OpenDir("/etc");
    ASSERT_THAT(dir, IsOk());
    EXPECT_THAT((*dir)->ReadFile("app.conf"), ::testing::Optional(std::string("0123456789")));
    EXPECT_THAT((*dir)->ReadFile("app.conf", 4), ::testing::Optional(std::string("0123")));
    EXPECT_THAT((*dir)->ReadFile("link"), ::testing::Optional(std::string("0123456789")));
    EXPECT_THAT((*dir)->ReadFile("missing"), HasError("open /etc/missing: No such file or directory"));
    EXPECT_EQ((*dir)->ReadFile("missing").error().kind(), ErrorKind::kNotExist);
    EXPECT_THAT((*dir)->ReadFile("conf.d"), HasError("read /etc/conf.d: Is a directory"));
    // Opening fails as Stat does; a file that is not a directory opens, and its reads fail as by path.
    EXPECT_THAT(e->OpenDir("/nope"), HasError("stat /nope: No such file or directory"));
    auto file = e->OpenDir("/etc/app.conf");
    ASSERT_THAT(file, IsOk());
    EXPECT_THAT((*file)->ReadFile("x"), HasError("open /etc/app.conf/x: Not a directory"));
  }
  faulty->FailRead("/etc/app.conf", EACCES);
  faulty->FailStat("/etc/conf.d", EIO);
  auto dir = faulty->OpenDir("/etc");
  ASSERT_THAT(dir, IsOk());
  EXPECT_THAT((*dir)->ReadFile("app.conf"), HasError("open /etc/app.conf: Permission denied"));
  EXPECT_THAT(faulty->OpenDir("/etc/conf.d"), HasError("stat /etc/conf.d: Input/output error"));
}

TEST(Glob, MatchesWithinSegmentsInOrder) {
  testing::TempTree tree({{"sys/cpu0/online", "1"}, {"sys/cpu1/online", "1"}, {"sys/cpux/other", "1"}});
  auto env = NewRootedEnv(tree.root());
  EXPECT_THAT(Glob(*env, "/sys/cpu[0-9]/online"),
              ::testing::Optional(ElementsAre("/sys/cpu0/online", "/sys/cpu1/online")));
  EXPECT_THAT(Glob(*env, "/absent/*/x"), ::testing::Optional(::testing::IsEmpty()));
  EXPECT_THAT(Glob(*env, "/sys/cpu[0-9"), HasError("syntax error in pattern"));
}

TEST(Glob, PlainStartsEscapesAndDotNames) {
  testing::TempTree tree(
      {{"d/ab", ""}, {"d/abc", ""}, {"d/abd", ""}, {"d/a*c", ""}, {"d/b", ""}, {"d/.hidden", ""}});
  auto env = NewRootedEnv(tree.root());
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/d/ab*", {"/d/ab", "/d/abc", "/d/abd"}},
      {"/d/a\\*c", {"/d/a*c"}},
      {"/d/a\\*", {}},
      {"/d/*", {"/d/.hidden", "/d/a*c", "/d/ab", "/d/abc", "/d/abd", "/d/b"}},
      {"/d/.*", {"/d/.hidden"}},
      {"/d/?b*", {"/d/ab", "/d/abc", "/d/abd"}},
      {"/d/[ab]*", {"/d/a*c", "/d/ab", "/d/abc", "/d/abd", "/d/b"}},
      {"/d/abcd*", {}},
      {"/d/abc?", {}},
  };
  for (const auto& [pattern, want] : cases) {
    EXPECT_THAT(Glob(*env, pattern), ::testing::Optional(want)) << pattern;
  }
}

}  // namespace
}  // namespace zavo
