// What cmake --install lays down for a device, installed from this build into a temporary DESTDIR
// (never onto the machine): the programs, one unit per program that systemd-analyze verifies against
// that tree, the set-up step run there, and every path a default or a unit names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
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
// Where the device's broker listens, as each program's settings name it.
constexpr char kBrokerAddress[] = "unix:///run/zavo-broker/mqtt.sock";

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

// The set-up step from the source tree, run into root with the source tree's samples (in the test's
// environment unless one is given).
testing::ProcessUnderTest::Launch SetUpStep(const std::string& root,
                                            std::optional<std::vector<std::string>> env = std::nullopt) {
  testing::ProcessUnderTest::Launch launch;
  launch.program = testing::SourcePath("device/zavo-setup-broker");
  launch.args = {"--root", root, "--samples", testing::SourcePath("device/settings")};
  launch.env = std::move(env);
  return launch;
}

// Every run of 48 hexadecimal digits (the form of the step's passwords) in the files below root.
std::vector<std::string> ClearPasswordsBelow(const std::string& root) {
  static const std::regex kPassword("[0-9a-f]{48}");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadFile(entry.path().string()).value_or("");
    for (std::sregex_iterator it(text.begin(), text.end(), kPassword), end; it != end; ++it) {
      found.push_back(entry.path().string() + ": " + it->str());
    }
  }
  return found;
}

// A settings file that exists before the step runs is edited as JSON: escapes, nesting and layout
// survive, only the broker user's values change; one that is no JSON object is refused and nothing is
// written at all.
TEST(DeviceSetUpStep, EditsTheSettingsAsJson) {
  struct Case {
    std::string name;
    std::string before;             // /etc/zavo-metrics/settings.json
    std::vector<std::string> kept;  // texts that must stay as they were ("" when refused)
    std::string nested_password;    // the value of tls.password after the step
  };
  const std::vector<Case> cases = {
      {"escaped quote",
       R"({
  "broker": "tcp://localhost:1883",
  "username": "old",
  "password": "ab\"cd",
  "note": "x\"y\\",
  "logLevel": "INFO"
}
)",
       {R"(  "note": "x\"y\\",
  "logLevel": "INFO"
}
)"},
       ""},
      {"nested user first",
       R"({
  "tls": {
    "username": "inner",
    "password": "inner"
  },
  "broker": "tcp://localhost:1883",
  "username": "outer",
  "password": "outer"
}
)",
       {R"({
  "tls": {
    "username": "inner",
    "password": "inner"
  },
)"},
       "inner"},
      {"keys missing",
       R"({"logLevel": "DEBUG", "frequency": 1.50e1})",
       {R"({"logLevel": "DEBUG", "frequency": 1.50e1)"},
       ""},
      {"unescaped quote", "{\n  \"username\": \"old\",\n  \"password\": \"ab\"cd\"\n}\n", {}, ""},
      {"no object", R"(["username", "password"])", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree root;
    ASSERT_THAT(root.WriteFile("etc/zavo-metrics/settings.json", c.before, 0600), IsOk());
    const auto step = SetUpStep(root.root());
    const ToolRun run = RunTool(step.program, step.args);
    const std::string after = root.Read("etc/zavo-metrics/settings.json");
    if (c.kept.empty()) {
      EXPECT_EQ(run.code, 1) << run.output;
      EXPECT_THAT(run.output, HasSubstr(root.Path("etc/zavo-metrics/settings.json")));
      EXPECT_EQ(after, c.before);
      EXPECT_FALSE(fs::exists(root.Path("etc/mosquitto/zavo.passwd")));
      EXPECT_FALSE(fs::exists(root.Path("etc/zavo-connector/settings.json")));
      EXPECT_THAT(ClearPasswordsBelow(root.root()), ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(run.code, 0) << run.output;
    const auto json = nlohmann::json::parse(after, nullptr, false);
    ASSERT_TRUE(json.is_object()) << after;
    EXPECT_EQ(json.value("username", ""), "zavo-metrics");
    EXPECT_THAT(json.value("password", ""), ::testing::MatchesRegex("[0-9a-f]{48}"));
    EXPECT_EQ(json.value("broker", ""), kBrokerAddress);
    for (const auto& text : c.kept) EXPECT_THAT(after, HasSubstr(text));
    if (!c.nested_password.empty()) {
      EXPECT_EQ(json["tls"].value("password", ""), c.nested_password);
    }
    EXPECT_EQ(Mode(root.Path("etc/zavo-metrics/settings.json")), 0600u);
  }
}

// Stopped by a signal while it works, the step leaves no password in the clear in any file: the broker's
// list is hashed from a pipe and the settings are written only once every hash is made. A stand-in
// mosquitto_passwd holds the step at that point.
TEST(DeviceSetUpStep, LeavesNoClearPasswordWhenKilled) {
  for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    testing::TempTree root;
    ASSERT_THAT(root.WriteFile("bin/mosquitto_passwd",
                               "#!/bin/sh\necho $$ >>\"$STANDIN_PID\"\necho 'stand-in hashing' >&2\n"
                               "exec sleep 60 </dev/null >/dev/null 2>&1\n",
                               0755),
                IsOk());
    const char* path = std::getenv("PATH");
    auto step = testing::ProcessUnderTest::Start(
        SetUpStep(root.Path("device"),
                  std::vector<std::string>{"PATH=" + root.Path("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                           "STANDIN_PID=" + root.Path("standin.pid")}));
    ASSERT_THAT(step, IsOk());
    ASSERT_TRUE((*step)->WaitForOutput("stand-in hashing", 30s)) << (*step)->output();
    (*step)->Signal(sig);
    const auto status = (*step)->Wait(10s);
    // The stand-ins (all of them: the step may hash several passwords at once) end with the test; a
    // step that was killed outright cannot end them itself.
    const std::string standins = root.Read("standin.pid");
    for (const auto& line : Split(standins, '\n')) {
      if (const int standin = std::atoi(std::string(line).c_str()); standin > 0) ::kill(standin, SIGKILL);
    }
    EXPECT_THAT(ClearPasswordsBelow(root.Path("device")), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(root.Path("device/etc/mosquitto/zavo.passwd")));
    ASSERT_TRUE(status.has_value()) << "the step did not end on the signal";
    EXPECT_NE(status->exit_code, 0);
  }
}

}  // namespace
}  // namespace zavo::device
