// What cmake --install lays down for a device, installed from this build into a temporary DESTDIR
// (never onto the machine): the programs, one unit per program that systemd-analyze verifies against
// that tree, the set-up step run there, and every path a default or a unit names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "testing/matchers.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPrefix[] = "/usr/local";

struct Program {
  std::string name;
  std::string stop_signal;  // KillSignal= ("" is systemd's SIGTERM)
  std::string restart;      // Restart=
};
const std::vector<Program> kPrograms = {
    {"zavo-connector", "", "always"},  // stops itself with 0 and counts on a restart
    {"zavo-metrics", "", "on-failure"},     {"zavo-config", "", "on-failure"},
    {"zavo-transaction", "", "on-failure"}, {"zavo-software", "SIGINT", "on-failure"},
    {"zavo-upload", "", "on-failure"},
};

// An executable found on PATH ("" when there is none).
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "/usr/bin:/bin", ':')) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

struct ToolRun {
  int code = -1;
  std::string output;
};
ToolRun RunTool(const std::string& program, std::vector<std::string> args,
                std::vector<std::string> env = {}) {
  testing::ProcessUnderTest::Launch launch;
  launch.program = program;
  launch.args = std::move(args);
  launch.extra_env = std::move(env);
  auto p = testing::ProcessUnderTest::Start(launch);
  if (!p) return {-1, p.error().message()};
  auto status = (*p)->Wait(120s);
  return {status ? status->exit_code : -1, (*p)->output()};
}

// The unit's settings, key by key (a key given again: the last one).
std::map<std::string, std::string> UnitKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  for (const auto& raw : Split(text, '\n')) {
    const std::string_view line = TrimSpace(raw);
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string_view::npos) continue;
    keys[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return keys;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DeviceInstall, InstallsWhatTheProgramsAndTheirUnitsName) {
  const std::string cmake = OnPath("cmake");
  const std::string analyze = OnPath("systemd-analyze");
  ASSERT_FALSE(cmake.empty()) << "cmake is not on PATH";
  ASSERT_FALSE(analyze.empty()) << "systemd-analyze is not on PATH (Debian package systemd, scripts/setup)";
  const std::string build = fs::path(testing::BinPath("zavo-connector")).parent_path().parent_path();
  testing::TempTree dest;
  const std::string root = dest.root();
  auto at = [&](const std::string& path) { return root + path; };
  const std::string prefix = at(kPrefix);

  const ToolRun install =
      RunTool(cmake, {"--install", build, "--prefix", kPrefix, "--strip"}, {"DESTDIR=" + root});
  ASSERT_EQ(install.code, 0) << install.output;

  // The set-up step as installed, with the installed samples beside it.
  const ToolRun setup = RunTool(prefix + "/sbin/zavo-setup-broker", {"--root", root});
  ASSERT_EQ(setup.code, 0) << setup.output;
  ASSERT_TRUE(fs::is_regular_file(at("/etc/mosquitto/zavo.passwd")));

  // systemd-analyze verify needs the system's own targets in the tree: a copy of the machine's units.
  std::error_code copied;
  fs::create_directories(at("/usr/lib/systemd"), copied);
  fs::copy("/lib/systemd/system", at("/usr/lib/systemd/system"),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks, copied);
  ASSERT_FALSE(copied) << copied.message();

  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.name);
    EXPECT_EQ(Mode(prefix + "/bin/" + program.name) & 0111, 0111u);
    const std::string unit_path = prefix + "/lib/systemd/system/" + program.name + ".service";
    auto unit = ReadFile(unit_path);
    ASSERT_THAT(unit, IsOk());
    const ToolRun verify = RunTool(analyze, {"verify", "--root=" + root, unit_path});
    EXPECT_EQ(verify.code, 0) << verify.output;
    EXPECT_EQ(verify.output, "");

    auto keys = UnitKeys(*unit);
    EXPECT_EQ(keys["ExecStart"], std::string(kPrefix) + "/bin/" + program.name + " -configFile /etc/" +
                                     program.name + "/settings.json");
    EXPECT_EQ(keys["Restart"], program.restart);
    EXPECT_EQ(keys["KillSignal"], program.stop_signal);
    EXPECT_THAT(keys["After"], HasSubstr("mosquitto.service"));
    EXPECT_THAT(keys["Wants"], HasSubstr("mosquitto.service"));
    EXPECT_EQ(keys["LogsDirectory"], "zavo");

    // The settings file the set-up step made: the program's user, a password of its own, owner only;
    // the paths it names lie where the unit has systemd make directories.
    const std::string settings_path = at("/etc/" + program.name + "/settings.json");
    EXPECT_EQ(Mode(settings_path), 0600u);
    auto text = ReadFile(settings_path);
    ASSERT_THAT(text, IsOk());
    const auto settings = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_TRUE(settings.is_object()) << *text;
    const bool connector = program.name == "zavo-connector";
    EXPECT_EQ(settings.value(connector ? "localUsername" : "username", ""), program.name);
    const std::string password = settings.value(connector ? "localPassword" : "password", "");
    EXPECT_GE(password.size(), 32u);
    EXPECT_THAT(setup.output, Not(HasSubstr(password)));
    EXPECT_EQ(settings.value("logFile", ""), "/var/log/zavo/" + program.name + ".log");
    if (settings.contains("storageLocation")) {
      EXPECT_EQ(settings.value("storageLocation", ""), "/var/lib/" + keys["StateDirectory"]);
    }
  }

  // The connector's default mapper configuration and the .proto files it names, from its unit's
  // working directory.
  const auto connector =
      UnitKeys(ReadFile(prefix + "/lib/systemd/system/zavo-connector.service").value_or(""));
  const std::string work = at(connector.at("WorkingDirectory"));
  auto mapper = ReadFile(work + "/../../resources/zavo-message-mapper.json");
  ASSERT_THAT(mapper, IsOk());
  size_t protos = 0;
  for (size_t at_key = mapper->find("\"protoFile\""); at_key != std::string::npos;
       at_key = mapper->find("\"protoFile\"", at_key + 1)) {
    const size_t open = mapper->find('"', mapper->find(':', at_key));
    const std::string file = mapper->substr(open + 1, mapper->find('"', open + 1) - open - 1);
    EXPECT_TRUE(fs::is_regular_file(work + "/" + file)) << file;
    ++protos;
  }
  EXPECT_GT(protos, 0u);
  // zavo-config keeps its store in its state directory.
  EXPECT_EQ(
      UnitKeys(ReadFile(prefix + "/lib/systemd/system/zavo-config.service").value_or(""))["StateDirectory"],
      "zavo-config");

  // The directories that belong to the installation, the broker's settings, the shared library and
  // its plugins.
  for (const char* dir :
       {"/etc/zavo-connector", "/etc/zavo", "/etc/zavo-config/download", "/etc/zavo-config/backup"}) {
    EXPECT_TRUE(fs::is_directory(at(dir))) << dir;
  }
  auto broker = ReadFile(at("/etc/mosquitto/conf.d/zavo.conf"));
  ASSERT_THAT(broker, IsOk());
  EXPECT_THAT(*broker, HasSubstr("\nallow_anonymous false\n"));
  for (const char* line : {"password_file /etc/mosquitto/zavo.passwd", "acl_file /etc/mosquitto/zavo.acl"}) {
    EXPECT_THAT(*broker, HasSubstr(line));
    EXPECT_TRUE(fs::is_regular_file(at(std::string(line).substr(std::string(line).find(' ') + 1)))) << line;
  }
  EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/zavo/libzavo-platform.so"));
  // zavo-config's yaml and toml plugin, which it loads from beside the shared library.
  EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/zavo/libzavo-config-formats.so"));
}

}  // namespace
}  // namespace zavo::device
