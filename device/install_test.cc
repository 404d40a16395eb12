// What cmake --install lays down for a device, installed from this build into a temporary DESTDIR
// (never onto the machine): the programs, one unit per program that systemd-analyze verifies against
// that tree, the set-up step run there, and every path a default or a unit names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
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
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The user and group IDs named in a passwd or group file ("" when it has none of the name).
std::string IdOf(const std::string& file, const std::string& name) {
  const std::string text = ReadFile(file).value_or("");
  for (const auto& line : Split(text, '\n')) {
    const auto fields = Split(line, ':');
    if (fields.size() >= 3 && fields[0] == name) return std::string(fields[2]);
  }
  return "";
}

struct Owner {
  unsigned mode = 0;
  std::string uid, gid;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Owner& o) {
  return out << std::oct << o.mode << std::dec << " " << o.uid << ":" << o.gid;
}
Owner OwnerOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777, std::to_string(st.st_uid), std::to_string(st.st_gid)};
}

// The build installed into a DESTDIR once for all tests here, then set up as a package does it: the
// system users made (systemd-sysusers), the set-up step run, the directories made (systemd-tmpfiles),
// and a copy of the machine's own units beside it for systemd-analyze.
class DeviceInstall : public ::testing::Test {
 protected:
  // No assertion in the suite's set-up: gtest reports every test of a suite whose set-up failed as
  // skipped, which ctest counts as passed. A failed installation fails each test with its reason.
  static void SetUpTestSuite() { failure_ = new std::string(Install()); }
  static std::string Install() {
    const std::string cmake = OnPath("cmake");
    if (cmake.empty()) return "cmake is not on PATH";
    for (const char* tool : {"systemd-analyze", "systemd-sysusers", "systemd-tmpfiles"}) {
      if (OnPath(tool).empty()) {
        return std::string(tool) + " is not on PATH (Debian package systemd, scripts/setup)";
      }
    }
    dest_ = new testing::TempTree();
    // Open to the users the units run as, as / is.
    if (::chmod(root().c_str(), 0755) != 0) return "chmod " + root() + ": " + std::strerror(errno);
    const std::string build = fs::path(testing::BinPath("zavo-connector")).parent_path().parent_path();
    const ToolRun install =
        RunTool(cmake, {"--install", build, "--prefix", kPrefix, "--strip"}, {"DESTDIR=" + root()});
    if (install.code != 0) return "cmake --install " + build + ": " + install.output;
    const ToolRun users = RunTool(OnPath("systemd-sysusers"), {"--root=" + root()});
    if (users.code != 0) return "systemd-sysusers: " + users.output;
    // The broker's user, which its package (a dependency) makes: the socket's directory belongs to it.
    const ToolRun broker_user =
        RunTool(OnPath("systemd-sysusers"), {"--root=" + root(), "--inline", "u mosquitto - \"mosquitto\""});
    if (broker_user.code != 0) return "systemd-sysusers (mosquitto): " + broker_user.output;
    // The set-up step as installed, with the installed samples beside it.
    setup_ = new ToolRun(RunTool(prefix() + "/sbin/zavo-setup-broker", {"--root", root()}));
    if (setup_->code != 0) return "zavo-setup-broker: " + setup_->output;
    const ToolRun dirs = RunTool(OnPath("systemd-tmpfiles"), {"--create", "--root=" + root()});
    if (dirs.code != 0) return "systemd-tmpfiles: " + dirs.output;
    // systemd-analyze verify needs the system's own targets in the tree: a copy of the machine's units.
    std::error_code copied;
    fs::create_directories(at("/usr/lib/systemd"), copied);
    fs::copy("/lib/systemd/system", at("/usr/lib/systemd/system"),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, copied);
    if (copied) return "copying the machine's units: " + copied.message();
    return "";
  }
  static void TearDownTestSuite() {
    delete failure_;
    delete setup_;
    delete dest_;
  }
  void SetUp() override {
    if (!failure_->empty()) GTEST_FAIL() << "the installation failed: " << *failure_;
  }

  static std::string root() { return dest_->root(); }
  static std::string at(const std::string& path) { return root() + path; }
  static std::string prefix() { return at(kPrefix); }
  static std::string UnitPath(const std::string& program) {
    return prefix() + "/lib/systemd/system/" + program + ".service";
  }
  static std::map<std::string, std::string> Unit(const std::string& program) {
    return UnitKeys(ReadFile(UnitPath(program)).value_or(""));
  }
  static nlohmann::json Settings(const std::string& program) {
    return nlohmann::json::parse(ReadFile(at("/etc/" + program + "/settings.json")).value_or(""), nullptr,
                                 false);
  }
  // A user's or group's ID in the installed tree.
  static std::string Uid(const std::string& name) { return IdOf(at("/etc/passwd"), name); }
  static std::string Gid(const std::string& name) { return IdOf(at("/etc/group"), name); }

  static std::string* failure_;
  static testing::TempTree* dest_;
  static ToolRun* setup_;
};
std::string* DeviceInstall::failure_ = nullptr;
testing::TempTree* DeviceInstall::dest_ = nullptr;
ToolRun* DeviceInstall::setup_ = nullptr;

TEST_F(DeviceInstall, InstallsWhatTheProgramsAndTheirUnitsName) {
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.name);
    EXPECT_EQ(Mode(prefix() + "/bin/" + program.name) & 0111, 0111u);
    const std::string unit_path = UnitPath(program.name);
    ASSERT_THAT(ReadFile(unit_path), IsOk());
    const ToolRun verify = RunTool(OnPath("systemd-analyze"), {"verify", "--root=" + root(), unit_path});
    EXPECT_EQ(verify.code, 0) << verify.output;
    EXPECT_EQ(verify.output, "");

    auto keys = Unit(program.name);
    EXPECT_EQ(keys["ExecStart"], std::string(kPrefix) + "/bin/" + program.name + " -configFile /etc/" +
                                     program.name + "/settings.json");
    EXPECT_EQ(keys["Restart"], program.restart);
    EXPECT_EQ(keys["KillSignal"], program.stop_signal);
    EXPECT_THAT(keys["After"], HasSubstr("mosquitto.service"));
    EXPECT_THAT(keys["Wants"], HasSubstr("mosquitto.service"));

    // The settings file the set-up step made: the program's user, a password of its own, the broker's
    // socket; readable by the program's own system user where it has one, else by root only.
    const std::string settings_path = at("/etc/" + program.name + "/settings.json");
    const auto settings = Settings(program.name);
    ASSERT_TRUE(settings.is_object());
    const bool connector = program.name == "zavo-connector";
    EXPECT_EQ(settings.value(connector ? "localUsername" : "username", ""), program.name);
    const std::string password = settings.value(connector ? "localPassword" : "password", "");
    EXPECT_GE(password.size(), 32u);
    EXPECT_THAT(setup_->output, Not(HasSubstr(password)));
    EXPECT_EQ(settings.value(connector ? "localAddress" : "broker", ""), kBrokerAddress);
    const std::string own_group = Gid(program.name);
    const Owner expected = own_group.empty() ? Owner{0600, "0", "0"} : Owner{0640, "0", own_group};
    EXPECT_EQ(OwnerOf(settings_path), expected);
    EXPECT_EQ(keys["User"], Uid(program.name).empty() ? "" : program.name);

    // The paths its settings name lie where it may write them: its log in the suite's log
    // directory when it runs as root, else in a log directory of its own there, which its sandboxed
    // unit names among those it may write; its storage in its state directory.
    const std::string log_dir = keys["User"].empty() ? "/var/log/zavo" : "/var/log/zavo/" + program.name;
    EXPECT_EQ(settings.value("logFile", ""), log_dir + "/" + program.name + ".log");
    if (keys["ProtectSystem"] == "strict") {
      EXPECT_THAT(keys["ReadWritePaths"], HasSubstr(log_dir));
    }
    if (settings.contains("storageLocation")) {
      EXPECT_EQ(settings.value("storageLocation", ""), "/var/lib/" + keys["StateDirectory"]);
    }
  }

  // The connector's default mapper configuration and the .proto files it names, from its unit's
  // working directory.
  const std::string work = at(Unit("zavo-connector").at("WorkingDirectory"));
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
  EXPECT_EQ(Unit("zavo-config")["StateDirectory"], "zavo-config");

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
  EXPECT_TRUE(fs::is_regular_file(prefix() + "/lib/zavo/libzavo-platform.so"));
  // zavo-config's yaml and toml plugin, which it loads from beside the shared library.
  EXPECT_TRUE(fs::is_regular_file(prefix() + "/lib/zavo/libzavo-config-formats.so"));
}

// The broker listens only on a Unix socket in a directory that is the broker's own and that only the
// broker, root and the suite's group may enter (nobody else can take its place while it restarts; the
// broker makes the socket after it has given up root), names each client by its user and keeps a
// large backlog per client; the programs that run as users of their own belong to that group, and
// every program's settings name that socket.
TEST_F(DeviceInstall, BrokerListensWhereOnlyTheSuiteMayEnter) {
  const std::string text = ReadFile(at("/etc/mosquitto/conf.d/zavo.conf")).value_or("");
  std::vector<std::string> listeners;
  std::map<std::string, std::string> options;  // the last value of each option
  for (const auto& raw : Split(text, '\n')) {
    const std::string line(TrimSpace(raw));
    if (line.empty() || line[0] == '#') continue;
    const std::string key = line.substr(0, line.find(' '));
    const std::string value(TrimSpace(line.substr(key.size())));
    if (key == "listener") listeners.push_back(value);
    options[key] = value;
  }
  ASSERT_EQ(listeners, std::vector<std::string>{"0 /run/zavo-broker/mqtt.sock"});
  EXPECT_EQ(std::string("unix://") + listeners[0].substr(2), kBrokerAddress);
  // The socket's directory: set-group-ID, so the socket has the suite's group.
  const std::string group = Gid("zavo");
  ASSERT_FALSE(group.empty());
  EXPECT_EQ(OwnerOf(at("/run/zavo-broker")), (Owner{02750, Uid("mosquitto"), group}));
  const std::string groups = ReadFile(at("/etc/group")).value_or("");
  const std::string members = [&] {
    for (const auto& line : Split(groups, '\n')) {
      if (line.starts_with("zavo:")) return std::string(line.substr(line.rfind(':') + 1));
    }
    return std::string();
  }();
  EXPECT_EQ(members, "zavo-connector,zavo-metrics,zavo-upload");

  EXPECT_EQ(options["use_username_as_clientid"], "true");
  EXPECT_EQ(options["max_queued_messages"], "100000");
  EXPECT_EQ(options["max_queued_bytes"], "117440512");
  EXPECT_EQ(options["max_inflight_bytes"], "16777216");
  EXPECT_EQ(options["message_size_limit"], "67108864");
  // The options of a listener follow it.
  EXPECT_GT(text.find("\nuse_username_as_clientid"), text.find("\nlistener"));
}

// Every unit is rated by systemd-analyze's security check no worse than its aim: the programs that run
// under their own users all but confined, the three that act as root on the system with what does not
// stand in their way. The directories they share are the suite's group's, each program's own its own.
TEST_F(DeviceInstall, UnitsAreConfinedAsTheirJobsAllow) {
  const std::map<std::string, double> aims = {{"zavo-connector", 3.0}, {"zavo-metrics", 3.0},
                                              {"zavo-upload", 3.0},    {"zavo-config", 8.0},
                                              {"zavo-software", 8.0},  {"zavo-transaction", 8.0}};
  static const std::regex kExposure(R"(Overall exposure level for \S+: ([0-9.]+))");
  for (const auto& [program, aim] : aims) {
    SCOPED_TRACE(program);
    const ToolRun rating = RunTool(OnPath("systemd-analyze"),
                                   {"security", "--offline=yes", "--root=" + root(), UnitPath(program)});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rating.output, m, kExposure)) << rating.output;
    EXPECT_LE(std::stod(m[1]), aim) << rating.output;
  }
  for (const char* program : {"zavo-connector", "zavo-metrics", "zavo-upload"}) {
    SCOPED_TRACE(program);
    auto keys = Unit(program);
    EXPECT_EQ(keys["User"], program);
    EXPECT_EQ(keys["ProtectSystem"], "strict");
    EXPECT_FALSE(Uid(program).empty());
  }
  // No user but root may write a directory where a program that runs as root writes its log (a name
  // planted there, such as a link, would be opened by root), nor any directory above one; each user's
  // program logs in a directory only its user may write.
  EXPECT_EQ(OwnerOf(at("/var/log/zavo")), (Owner{0755, "0", "0"}));
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.name);
    const std::string log = Settings(program.name).value("logFile", "");
    ASSERT_FALSE(log.empty());
    const bool own_user = !Unit(program.name)["User"].empty();
    fs::path dir = fs::path(log).parent_path();
    if (own_user) {
      EXPECT_EQ(OwnerOf(at(dir)), (Owner{0750, Uid(program.name), Gid(program.name)}));
      dir = dir.parent_path();
    }
    for (; dir != dir.root_path(); dir = dir.parent_path()) {
      SCOPED_TRACE(dir.string());
      const Owner o = OwnerOf(at(dir));
      EXPECT_EQ(o.uid, "0");
      EXPECT_EQ(o.mode & 0022, 0u);
    }
  }
  EXPECT_EQ(OwnerOf(at("/etc/zavo-connector")), (Owner{0750, Uid("zavo-connector"), Gid("zavo-connector")}));
  EXPECT_THAT(Unit("zavo-connector")["ReadWritePaths"], HasSubstr("/etc/zavo-connector"));
}

// When the hub goes, every device it serves loses it at once and each connector ends with its link: the
// unit starts it again after a wait of its own, so that a fleet comes back spread out, each device
// still within about 15 seconds. The wait is RestartSec and then the unit's first pre-start step, a
// random sleep; it runs here as installed, with a sleep that only tells how long it would sleep.
TEST_F(DeviceInstall, ConnectorRestartsAreSpread) {
  const std::string text = ReadFile(UnitPath("zavo-connector")).value_or("");
  std::vector<std::string> pre;
  for (const auto& raw : Split(text, '\n')) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with("ExecStartPre=")) pre.emplace_back(line.substr(std::strlen("ExecStartPre=")));
  }
  ASSERT_FALSE(pre.empty());
  const std::string delay = std::string(kPrefix) + "/lib/zavo/zavo-start-delay ";
  ASSERT_TRUE(pre[0].starts_with(delay)) << pre[0];
  EXPECT_EQ(pre[0].substr(delay.size()), "10");
  EXPECT_EQ(Unit("zavo-connector")["RestartSec"], "2s");

  testing::TempTree bin;
  ASSERT_THAT(bin.WriteFile("sleep", "#!/bin/sh\necho \"$@\"\n", 0755), IsOk());
  const std::string step = "PATH=" + bin.root() + ":/usr/bin:/bin; export PATH; exec " + root() + pre[0];
  std::vector<double> waits;
  std::string shortest;
  for (int i = 0; i < 200; ++i) {
    const ToolRun run = RunTool("/bin/sh", {"-c", step});
    ASSERT_EQ(run.code, 0) << run.output;
    const std::string said(TrimSpace(run.output));
    char* end = nullptr;
    const double wait = std::strtod(said.c_str(), &end);
    ASSERT_TRUE(!said.empty() && *end == '\0') << said;
    if (waits.empty() || wait < *std::min_element(waits.begin(), waits.end())) shortest = said;
    waits.push_back(wait);
  }
  const auto [least, most] = std::minmax_element(waits.begin(), waits.end());
  EXPECT_GE(*least, 0.0);
  EXPECT_LE(*most, 10.0);
  // Spread over the whole span, not bunched.
  EXPECT_LT(*least, 1.0);
  EXPECT_GT(*most, 9.0);
  EXPECT_GE(std::set<double>(waits.begin(), waits.end()).size(), 50u);
  // The real sleep takes the wait as the step writes it.
  EXPECT_EQ(RunTool(OnPath("sleep"), {shortest}).code, 0) << shortest;
}

// zavo-upload reads every file with its capability, but none of the suite's secrets: the other
// programs' settings, the broker's password file, the cipher pass phrase and the system's password
// stores are hidden from it (device/sandbox_check shows it under the real systemd).
TEST_F(DeviceInstall, UploadSeesNoneOfTheSuitesSecrets) {
  std::vector<std::string> hidden;
  const std::string unit = ReadFile(UnitPath("zavo-upload")).value_or("");
  for (const auto& raw : Split(unit, '\n')) {
    const std::string_view line = TrimSpace(raw);
    if (!line.starts_with("InaccessiblePaths=")) continue;
    for (const auto& word : Split(line.substr(line.find('=') + 1), ' ')) {
      if (!word.empty()) hidden.emplace_back(word.starts_with('-') ? word.substr(1) : word);
    }
  }
  const auto is_hidden = [&](const std::string& path) {
    for (const auto& h : hidden) {
      if (path == h || path.starts_with(h + "/")) return true;
    }
    return false;
  };
  std::vector<std::string> secrets = {"/etc/mosquitto/zavo.passwd",
                                      "/etc/zavo/cipher-passphrase",
                                      "/etc/zavo-connector/DevSn",
                                      "/etc/shadow",
                                      "/etc/gshadow",
                                      "/var/lib/zavo-config/data.db"};
  for (const auto& program : kPrograms) {
    if (program.name != "zavo-upload") secrets.push_back("/etc/" + program.name + "/settings.json");
  }
  for (const auto& secret : secrets) EXPECT_TRUE(is_hidden(secret)) << secret;
  EXPECT_FALSE(is_hidden("/etc/zavo-upload/settings.json"));
  EXPECT_FALSE(is_hidden("/var/log/zavo/zavo-config.log"));
  EXPECT_EQ(Unit("zavo-upload")["AmbientCapabilities"], "CAP_DAC_READ_SEARCH");
}

// Firmware DMI tables (SMBIOS 3.0) with one processor whose ID is cpu_id, as dmidecode reads them from
// /sys/firmware/dmi/tables: the entry point and the structure table.
std::pair<std::string, std::string> DmiTables(const std::array<uint8_t, 8>& cpu_id) {
  std::string table = {4, 0x1A, 4, 0, 1, 3, 1, 2};  // type 4, length, handle; socket, type, family, vendor
  table.append(cpu_id.begin(), cpu_id.end());
  table += std::string{3, 0, 0, 0, static_cast<char>(0xB8), 0x0B, static_cast<char>(0xD0), 0x07, 0x41, 1};
  table += std::string("CPU0\0Vendor\0Model\0\0", 19);
  table += std::string{127, 4, 5, 0, 0, 0};  // end of table
  std::string entry = "_SM3_";
  entry += std::string{0, 0x18, 3, 0, 0, 1, 0};
  for (int i = 0; i < 4; ++i) entry += static_cast<char>((table.size() >> (8 * i)) & 0xFF);
  entry += std::string(8, '\0');
  uint8_t sum = 0;
  for (char c : entry) sum += static_cast<uint8_t>(c);
  entry[5] = static_cast<char>(-sum);
  return {entry, table};
}

// The connector, as its unit runs it under its own user, derives the same device serial as root does:
// the unit's pre-start step copies the firmware's root-only DMI tables for the connector's group and
// the unit lays the copy over their place. Both runs take place in a private mount namespace with the
// test's tables, its own /run layer, the unit's group added and a private /etc each; the connector
// runs with the real dmidecode and lsblk.
TEST_F(DeviceInstall, ConnectorUnderItsUserDerivesRootsSerial) {
  auto keys = Unit("zavo-connector");
  testing::TempTree work;
  ASSERT_EQ(::chmod(work.root().c_str(), 0755), 0);
  const auto [entry, table] = DmiTables({0x57, 0x06, 0x05, 0x00, 0xFF, 0xFB, 0xEB, 0xBF});
  ASSERT_THAT(work.WriteFile("dmi/smbios_entry_point", entry), IsOk());
  ASSERT_THAT(work.WriteFile("dmi/DMI", table), IsOk());
  for (const char* run : {"root", "user"}) {
    ASSERT_THAT(work.WriteFile(std::string(run) + "/etc/.moinfo", "[servicekey]\nkey = svc-key-1\n"), IsOk());
  }
  ASSERT_THAT(work.MakeDir("scratch"), IsOk());
  // The pre-start step (run as root: "+"), its program from the installed tree.
  std::string pre = keys["ExecStartPre"];
  if (pre.starts_with('+')) pre = pre.substr(1);
  std::vector<std::string> pre_args;
  for (const auto& word : Split(pre, ' ')) {
    if (!word.empty()) pre_args.emplace_back(word);
  }
  if (!pre_args.empty()) pre_args[0] = root() + pre_args[0];
  std::string bind = keys["BindReadOnlyPaths"];
  if (bind.starts_with('-')) bind = bind.substr(1);

  static constexpr char kScript[] = R"(set -euo pipefail
work=$1 bind=$2 connector=$3 mapper=$4 private_etc=$5 runtime=$6 group=$7
shift 7
id=64123
mount -t tmpfs tmpfs "$work/scratch"
mkdir "$work/scratch/upper" "$work/scratch/work"
mount -t overlay overlay -o "lowerdir=/run,upperdir=$work/scratch/upper,workdir=$work/scratch/work" /run
cp /etc/group "$work/group"
echo "$group:x:$id:" >>"$work/group"
mount --bind "$work/group" /etc/group
derive() {
  local dir=$1
  shift
  "$private_etc" "$dir" "$@" "$connector" -messageMapperConfig "$mapper" \
    -localAddress unix:///nonexistent/mqtt.sock -logFile "" &
  local pid=$!
  for _ in $(seq 1 200); do
    if [ -s "$dir/etc/zavo-connector/DevSn" ]; then break; fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" || true
}
install -d -m 0750 "$work/root/etc/zavo-connector"
derive "$work/root"
install -d -m 0750 -o "$id" -g "$id" "/run/$runtime"
if [ $# -gt 0 ]; then "$@"; fi
src=${bind%%:*}
dst=${bind#*:}
if [ -n "$bind" ] && [ -e "$src" ]; then
  mount --bind "$src" "$dst"
  mount -o remount,bind,ro "$dst"
fi
install -d -m 0750 -o "$id" -g "$id" "$work/user/etc/zavo-connector"
derive "$work/user" setpriv --reuid="$id" --regid="$id" --clear-groups
)";
  // The stand-in tables in the firmware's place, also where the machine has no firmware directory (a
  // container).
  std::vector<std::string> args = {
      work.Path("dmi"),
      "/bin/bash",
      "-c",
      kScript,
      "derive",
      work.root(),
      bind,
      prefix() + "/bin/zavo-connector",
      testing::SourcePath("connector/resources/examples/zavo-message-mapper.json"),
      testing::SourcePath("connector/tools/with-private-etc"),
      keys["RuntimeDirectory"],
      keys["Group"]};
  args.insert(args.end(), pre_args.begin(), pre_args.end());
  const ToolRun run = RunTool(testing::SourcePath("connector/tools/with-dmi-tables"), args);
  ASSERT_EQ(run.code, 0) << run.output;

  auto serial = [&](const std::string& run_dir) {
    return nlohmann::json::parse(work.Read(run_dir + "/etc/zavo-connector/DevSn"), nullptr, false);
  };
  const auto as_root = serial("root");
  const auto as_user = serial("user");
  ASSERT_TRUE(as_root.is_object()) << run.output;
  ASSERT_TRUE(as_user.is_object()) << run.output;
  EXPECT_THAT(as_root.value("Device", ""), HasSubstr("57 06 05 00 FF FB EB BF"));
  EXPECT_EQ(as_user.value("Device", ""), as_root.value("Device", ""));
  EXPECT_EQ(as_user.value("DevSn", ""), as_root.value("DevSn", ""));
  EXPECT_EQ(as_root.value("DevSn", "").size(), 32u);
}

// The connector's pre-start step runs as root and puts its copy of the DMI tables in the connector's
// runtime directory, which the connector's user may write: whatever that user does there meanwhile
// (here a loop that moves the copy's directory away and plants a link to a directory of root's in its
// place), root's copy lands nowhere else.
TEST(DeviceDmiTables, CopyNeverGoesThroughWhatTheConnectorsUserPlants) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (another user's directory)";
  testing::TempTree work;
  ASSERT_EQ(::chmod(work.root().c_str(), 0755), 0);
  ASSERT_THAT(work.WriteFile("dmi/smbios_entry_point", "entry"), IsOk());
  ASSERT_THAT(work.WriteFile("dmi/DMI", "table"), IsOk());
  ASSERT_THAT(work.MakeDir("victim"), IsOk());
  ASSERT_THAT(work.MakeDir("stage"), IsOk());
  static constexpr char kScript[] = R"(set -u
run=$1 victim=$2 tool=$3 stage=$4
install -d -m 0750 -o 65534 -g 65534 "$run"
setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c \
  'cd "$1" || exit 1; while :; do mv -T dmi "dmi.$RANDOM" 2>/dev/null; ln -s "$2" dmi 2>/dev/null; done' \
  attacker "$run" "$victim" &
attacker=$!
for _ in $(seq 300); do TMPDIR=$stage "$tool" "$run/dmi" root >/dev/null 2>&1 || true; done
kill "$attacker"
wait "$attacker" 2>/dev/null
ls -A "$victim"
)";
  const ToolRun run =
      RunTool(testing::SourcePath("connector/tools/with-dmi-tables"),
              {work.Path("dmi"), "/bin/bash", "-c", kScript, "plant", work.Path("run"), work.Path("victim"),
               testing::SourcePath("device/zavo-dmi-tables"), work.Path("stage")});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output, "");
  // Without the user in the way, the copy is where the unit lays it over the tables, for the group.
  const ToolRun plain =
      RunTool(testing::SourcePath("connector/tools/with-dmi-tables"),
              {work.Path("dmi"), "/bin/bash", "-c", "TMPDIR=$1 \"$2\" \"$3\" root", "copy",
               work.Path("stage"), testing::SourcePath("device/zavo-dmi-tables"), work.Path("run/plain")});
  ASSERT_EQ(plain.code, 0) << plain.output;
  EXPECT_EQ(work.Read("run/plain/DMI"), "table");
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

// The step killed outright (SIGKILL) on the n-th call of os.<call>, before that call: a wrapper around
// the script stands in for a kill that lands at that moment.
ToolRun SetUpStepKilledAt(const std::string& root, const std::string& call, int n) {
  static constexpr char kWrapper[] = R"(import os, runpy, signal, sys
name, n = sys.argv[1], int(sys.argv[2])
real, calls = getattr(os, name), [0]
def hook(*args, **kwargs):
    calls[0] += 1
    if calls[0] == n:
        os.kill(os.getpid(), signal.SIGKILL)
    return real(*args, **kwargs)
setattr(os, name, hook)
sys.argv = sys.argv[3:]
runpy.run_path(sys.argv[0], run_name="__main__")
)";
  const auto step = SetUpStep(root);
  std::vector<std::string> args = {"-c", kWrapper, call, std::to_string(n), step.program};
  args.insert(args.end(), step.args.begin(), step.args.end());
  return RunTool(OnPath("python3"), args);
}

// The files the step writes, by path below root, with their content (empty when missing).
std::map<std::string, std::string> StepFiles(const testing::TempTree& root) {
  std::map<std::string, std::string> files;
  files["etc/mosquitto/zavo.passwd"] = root.Read("etc/mosquitto/zavo.passwd");
  for (const auto& program : kPrograms) {
    const std::string settings = "etc/" + std::string(program.name) + "/settings.json";
    files[settings] = root.Read(settings);
  }
  return files;
}

// A run killed at any moment leaves the broker's password file as it was unless every settings file holds
// its new password already, so the broker never refuses the programs whose settings were not written yet;
// a run after the kill mends what a kill among the renames parted.
TEST(DeviceSetUpStep, ReplacesThePasswordFileOnlyAfterEverySettingsFile) {
  bool ran_through = false;
  for (int n = 1; n <= 20 && !ran_through; ++n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n));
    testing::TempTree root;
    const auto step = SetUpStep(root.root());
    const ToolRun first = RunTool(step.program, step.args);
    ASSERT_EQ(first.code, 0) << first.output;
    const auto before = StepFiles(root);
    const ToolRun killed = SetUpStepKilledAt(root.root(), "replace", n);
    ran_through = killed.code == 0;
    const auto after = StepFiles(root);
    if (after.at("etc/mosquitto/zavo.passwd") != before.at("etc/mosquitto/zavo.passwd")) {
      for (const auto& [path, text] : after)
        EXPECT_NE(text, before.at(path)) << path << " kept its old password";
    }
    const ToolRun again = RunTool(step.program, step.args);
    ASSERT_EQ(again.code, 0) << again.output;
    for (const auto& [path, text] : StepFiles(root)) EXPECT_TRUE(text != after.at(path)) << path;
    // A kill between naming a settings file's new text and moving it in place leaves that copy, which
    // the next run removes.
    EXPECT_THAT(ClearPasswordsBelow(root.root()).size(), kPrograms.size()) << "only the settings hold one";
  }
  EXPECT_TRUE(ran_through);
}

// A settings file's new text is written into a file without a name, which is named only once complete: a
// kill while it is written leaves no copy of a password behind beside the settings files.
TEST(DeviceSetUpStep, LeavesNoClearPasswordWhenKilledWhileWritingTheSettings) {
  bool ran_through = false;
  for (int n = 1; n <= 20 && !ran_through; ++n) {
    SCOPED_TRACE("killed at fsync " + std::to_string(n));
    testing::TempTree root;
    const ToolRun killed = SetUpStepKilledAt(root.root(), "fsync", n);
    ran_through = killed.code == 0;
    for (const auto& found : ClearPasswordsBelow(root.root())) {
      EXPECT_THAT(found, HasSubstr("/settings.json: ")) << "a copy of a password";
    }
  }
  EXPECT_TRUE(ran_through);
}

// A settings path that is no regular file is refused with a message that names it, also where no settings
// file was ever written; nothing is written then.
TEST(DeviceSetUpStep, RefusesASettingsPathThatIsNoRegularFile) {
  struct Case {
    const char* name;
    std::function<void(testing::TempTree&, const std::string&)> make;
    const char* message;
  };
  const Case cases[] = {
      {"a directory", [](testing::TempTree&, const std::string& path) { fs::create_directories(path); },
       ": not a regular file of at most 4 MB; nothing was changed"},
      {"a link",
       [](testing::TempTree& root, const std::string& path) {
         ASSERT_THAT(root.WriteFile("elsewhere.json", "{}", 0600), IsOk());
         fs::create_directories(fs::path(path).parent_path());
         fs::create_symlink(root.Path("elsewhere.json"), path);
       },
       ": Too many levels of symbolic links; nothing was changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree root;
    const std::string settings = root.Path("etc/zavo-metrics/settings.json");
    c.make(root, settings);
    const auto step = SetUpStep(root.root());
    const ToolRun run = RunTool(step.program, step.args);
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("zavo-setup-broker: " + settings + c.message));
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr("Traceback")));
    EXPECT_FALSE(fs::exists(root.Path("etc/mosquitto/zavo.passwd")));
    EXPECT_FALSE(fs::exists(root.Path("etc/zavo-connector/settings.json")));
  }
}

// Installs of one build at once, into DESTDIRs of their own with prefixes of their own (the tests here
// install in parallel processes; a developer's install may run beside a package's): each lays down the
// units of its own prefix and leaves nothing of itself in the build. The filled templates once shared one
// place in the build, and about half of eight such installs failed or laid down another's units.
TEST(DeviceInstallUnits, InstallsAtOnceEachLayDownTheUnitsOfTheirOwnPrefix) {
  const std::string cmake = OnPath("cmake");
  ASSERT_FALSE(cmake.empty()) << "cmake is not on PATH";
  testing::TempTree tree;
  ASSERT_THAT(tree.MakeDir("units"), IsOk());
  std::string programs;
  for (const auto& program : kPrograms) programs += (programs.empty() ? "" : ";") + program.name;
  constexpr int kInstalls = 8;
  std::vector<std::unique_ptr<testing::ProcessUnderTest>> installs;
  for (int i = 0; i < kInstalls; ++i) {
    testing::ProcessUnderTest::Launch launch;
    launch.program = cmake;
    launch.args = {"-DZAVO_UNITS_IN=" + testing::SourcePath("device/systemd"),
                   "-DZAVO_UNITS_OUT=" + tree.Path("units"),
                   "-DZAVO_PROGRAMS=" + programs,
                   "-DCMAKE_INSTALL_PREFIX=/opt/zavo-" + std::to_string(i),
                   "-P",
                   testing::SourcePath("cmake/install_units.cmake")};
    launch.extra_env = {"DESTDIR=" + tree.Path("root-" + std::to_string(i))};
    auto install = testing::ProcessUnderTest::Start(launch);
    ASSERT_THAT(install, IsOk());
    installs.push_back(std::move(*install));
  }
  for (int i = 0; i < kInstalls; ++i) {
    const auto status = installs[i]->Wait(60s);
    ASSERT_TRUE(status.has_value()) << installs[i]->output();
    EXPECT_EQ(status->exit_code, 0) << installs[i]->output();
    const std::string prefix = "/opt/zavo-" + std::to_string(i);
    for (const auto& program : kPrograms) {
      auto keys = UnitKeys(tree.Read("root-" + std::to_string(i) + prefix + "/lib/systemd/system/" +
                                     program.name + ".service"));
      EXPECT_THAT(keys["ExecStart"], ::testing::StartsWith(prefix + "/bin/" + program.name + " "))
          << "install " << i;
    }
  }
  EXPECT_TRUE(fs::is_empty(tree.Path("units")));
}

}  // namespace
}  // namespace zavo::device
