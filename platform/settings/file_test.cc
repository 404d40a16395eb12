#include "platform/settings/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "platform/base/unique_fd.h"
#include "platform/env/faulty_env.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::settings {
namespace {

struct FileRecord {
  std::string broker = "default";
  int64_t size = 2;
};

Binding Bind(FileRecord& r) {
  Binding b;
  b.Text("broker", &r.broker).Int64("size", &r.size);
  return b;
}

// Every kind of path an operator may give: a settings file is read only when it is a regular file within
// the limit; a FIFO nobody writes to or a link to /dev/zero fails at once instead of blocking or growing.
TEST(ReadSettingsFile, ReadsRegularFilesAndRefusesEverythingElse) {
  testing::TempTree tree;
  ASSERT_THAT(tree.WriteFile("good.json", R"({"BROKER":"tcp://b:1883","size":7})"), IsOk());
  ASSERT_THAT(tree.WriteFile("empty.json", ""), IsOk());
  ASSERT_THAT(tree.WriteFile("array.json", "[1]"), IsOk());
  ASSERT_THAT(tree.WriteFile("secret.json", "{}"), IsOk());
  ASSERT_THAT(tree.MakeDir("dir.json"), IsOk());
  ASSERT_THAT(tree.Symlink("zero.json", "/dev/zero"), IsOk());
  ASSERT_THAT(tree.Symlink("dangling.json", "nowhere.json"), IsOk());
  ASSERT_EQ(::mkfifo(tree.Path("fifo.json").c_str(), 0600), 0);
  // Sparse files: one byte over the limit and exactly at it (padded JSON).
  ASSERT_THAT(tree.WriteFile("big.json", "{}"), IsOk());
  ASSERT_EQ(::truncate(tree.Path("big.json").c_str(), kMaxSettingsFileBytes + 1), 0);
  std::string at_limit = R"({"size":9})";
  at_limit.resize(kMaxSettingsFileBytes, ' ');
  ASSERT_THAT(tree.WriteFile("limit.json", at_limit), IsOk());
  const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = tree.Path("sock.json");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto env = std::make_shared<testing::FaultyEnv>(DefaultEnv());
  env->FailRead(tree.Path("secret.json"), EACCES);  // root reads every file: the seam fails it instead
  env->FailStat(tree.Path("hidden.json"), EACCES);

  struct Case {
    const char* file;
    std::string error;  // empty: success; else the whole message after "<context>: "
    FileRecord want = {};
  };
  const auto p = [&](const char* f) { return tree.Path(f); };
  const Case cases[] = {
      {"good.json", "", {"tcp://b:1883", 7}},
      {"limit.json", "", {"default", 9}},
      {"empty.json", ""},
      {"missing.json", ""},
      {"dangling.json", ""},
      {"dir.json", "open " + p("dir.json") + ": not a regular file"},
      {"good.json/below", ""},  // ENOTDIR: names nothing
      {"fifo.json", "open " + p("fifo.json") + ": not a regular file"},
      {"zero.json", "open " + p("zero.json") + ": not a regular file"},
      {"sock.json", "open " + p("sock.json") + ": not a regular file"},
      {"big.json",
       fmt::format("read {} (limit {} bytes): file too large", p("big.json"), kMaxSettingsFileBytes)},
      {"secret.json", "open " + p("secret.json") + ": Permission denied"},
      {"hidden.json", "stat " + p("hidden.json") + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    FileRecord r;
    const std::string path = p(c.file);
    auto st = ReadSettingsFile(*env, path, Bind(r));
    if (c.error.empty()) {
      ASSERT_THAT(st, IsOk());
      EXPECT_EQ(r.broker, c.want.broker);
      EXPECT_EQ(r.size, c.want.size);
    } else {
      EXPECT_THAT(st, HasError("error reading configuration file: " + path + ": " + c.error));
      EXPECT_EQ(r.broker, "default");
    }
  }
  FileRecord r;
  EXPECT_THAT(ReadSettingsFile(*env, "", Bind(r)), IsOk());
  EXPECT_THAT(
      ReadSettingsFile(*env, p("array.json"), Bind(r)),
      HasErrorContaining("provided configuration file '" + p("array.json") + "' is not a valid JSON: "));
}

}  // namespace
}  // namespace zavo::settings
