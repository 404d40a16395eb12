// The command lines of the six programs, held byte for byte: usage listings, flag errors, settings files
// that fail, the exit statuses. Each program's transcript is kept in golden/<program>.txt beside this
// file; ZAVO_UPDATE_GOLDEN=1 rewrites the files from the programs as built (review the diff before
// keeping it).
//
// Every case ends before a program would connect anywhere: the programs run in a temporary working
// directory (their relative default log paths land there) and no broker is involved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/paths.h"
#include "testing/process.h"
#include "testing/temp_tree.h"

namespace zavo::testing {
namespace {

using namespace std::chrono_literals;

// Settings files every program is given, by name below the case's directory.
const std::map<std::string, std::string> kFiles = {
    {"kind.json", R"({"logFileSize":"2"})"},
    {"caseless.json", R"({"LOGFILESIZE":1.5})"},
    {"broken.json", "{nope"},
    {"array.json", "[1]"},
    {"size0.json", R"({"logFileSize":0})"},
    {"broker.json", R"({"broker":7})"},
    {"software.json", R"({"broker":"tcp://file:1","installDirs":["/a","/b"],"downloadRetryCount":4,)"
                      R"("downloadRetryInterval":"1m","install":["run.sh","x"],"logLevel":"TRACE"})"},
    {"software-kind.json", R"({"downloadRetryInterval":30})"},
    {"upload-mode.json", R"({"mode":"wide"})"},
    {"metrics.json", R"({"Frequency":true})"},
};

struct Program {
  std::string name;
  std::vector<std::vector<std::string>> cases;  // argument lists; "{dir}/" names a file of kFiles
};

void PrintTo(const Program& program, std::ostream* os) { *os << program.name; }

const std::vector<std::vector<std::string>> kCommon = {
    {"-h"},
    {"-nope"},
    {"-logFileSize", "big"},
    {"-version", "-configFile", "{dir}/broken.json"},
    {"-configFile", "{dir}/kind.json"},
    {"-configFile", "{dir}/caseless.json"},
    {"-configFile", "{dir}/broken.json"},
    {"-configFile", "{dir}/array.json"},
};

std::vector<std::vector<std::string>> With(std::vector<std::vector<std::string>> own) {
  auto all = kCommon;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

// A case that got past the settings would start the program: the connector would look for the device's
// identity on the real fixed paths, zavo-software would log to /var/log and dial the default broker. Their
// cases therefore all end in the settings.
const std::vector<Program> kPrograms = {
    {"zavo-connector", With({{"-address", "hub"}, {"-localAddress=", "-h"}, {"-alpn", " "}})},
    {"zavo-config", With({{"-configFile", "{dir}/broker.json"},
                          {"-configFile", "{dir}/size0.json"},
                          {"-broker="},
                          {"-clientKey", "k"}})},
    {"zavo-transaction", With({{"-configFile", "{dir}/broker.json"},
                               {"-configFile", "{dir}/size0.json"},
                               {"-broker="},
                               {"-clientCert", "c"}})},
    {"zavo-metrics", With({{"-configFile", "{dir}/broker.json"},
                           {"-configFile", "{dir}/size0.json"},
                           {"-frequency", "30"},
                           {"-configFile", "{dir}/metrics.json"}})},
    {"zavo-software", With({{"-configFile", "{dir}/broker.json"},
                            {"-configFile", "{dir}/none.json"},
                            {"-configFile", "{dir}"},
                            {"-configFile", "{dir}/software.json", "-h"},
                            {"-configFile", "{dir}/software-kind.json"},
                            {"-downloadRetryInterval", "5"},
                            {"-installDirs", " "},
                            {"-configFile"}})},
    {"zavo-upload", With({{"-configFile", "{dir}/broker.json"},
                          {"-configFile", "{dir}/size0.json"},
                          {"-mode", "wide"},
                          {"-period", "10"},
                          {"-activeFrom", "tomorrow"},
                          {"-configFile", "{dir}/upload-mode.json"},
                          {"-files", "/x/*", "-period", "0s"},
                          {"-files", "/x/*", "-cert", "c"}})},
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The case's directory as "{dir}", the program's path (zavo-software names its usage by it) as
// "{program}", the time stamps of start-up failures as "{time}".
std::string Normalise(std::string text, const std::string& dir, const std::string& program) {
  text = Replace(std::move(text), program, "{program}");
  text = Replace(std::move(text), dir, "{dir}");
  RE2::GlobalReplace(&text, R"((?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)? )", "{time} ");
  return text;
}

// One program's run of every case, as the golden file holds it. The usage listing of the first case
// (-h) stands as "{usage}" wherever it is repeated.
std::string Transcript(const Program& program) {
  std::string out;
  std::string usage;
  for (const auto& args : program.cases) {
    TempTree dir(kFiles);
    ProcessUnderTest::Launch launch;
    launch.program = BinPath(program.name);
    for (const auto& a : args) launch.args.push_back(Replace(a, "{dir}", dir.root()));
    launch.dir = dir.root();
    launch.env = std::vector<std::string>{"PATH=/nonexistent", "TMPDIR=" + dir.root()};
    auto p = ProcessUnderTest::Start(launch);
    EXPECT_THAT(p, IsOk());
    if (!p) continue;
    auto status = (*p)->Wait(30s);
    EXPECT_TRUE(status.has_value()) << program.name << " did not end";
    std::string err = Normalise((*p)->err(), dir.root(), launch.program);
    if (usage.empty())
      usage = err;
    else
      err = Replace(std::move(err), usage, "{usage}\n");
    out += "$";
    for (const auto& a : args) out += " " + a;
    out += "\n";
    out += "status " + std::to_string(status ? status->exit_code : -1) + "\n";
    out += "--- stdout\n" + Normalise((*p)->out(), dir.root(), launch.program);
    out += "--- stderr\n" + err;
    out += "\n";
  }
  return out;
}

std::string GoldenPath(const std::string& program) {
  return SourcePath("testing/cli/golden/" + program + ".txt");
}

class CommandLines : public ::testing::TestWithParam<Program> {};

TEST_P(CommandLines, AnswerAsTheTranscriptSays) {
  const Program& program = GetParam();
  const std::string got = Transcript(program);
  const char* update = std::getenv("ZAVO_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(GoldenPath(program.name), std::ios::binary) << got;
    return;
  }
  std::ifstream in(GoldenPath(program.name), std::ios::binary);
  ASSERT_TRUE(in.good()) << "no transcript " << GoldenPath(program.name);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
  EXPECT_EQ(got.find("qtvbrxhz"), std::string::npos) << "the password default is never shown";
}

INSTANTIATE_TEST_SUITE_P(Programs, CommandLines, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// A -configFile that names nothing: every program says so in its own log at WARN and goes on with the
// defaults and the flags, except zavo-software, which stops. With no broker to reach, each then ends
// with status 1 on its own. (The connector's case runs with its device identity, in its start-up tests.)
TEST(CommandLines, ASettingsFileThatDoesNotExistIsNamed) {
  const ClosedPort closed;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string warning;  // in the line of the log that holds it, after " WARN"; empty: none expected
    std::string out;      // standard output, exactly
  };
  const Case cases[] = {
      {"zavo-config", {}, "Provided configuration file \"{dir}/none.json\" does not exist", ""},
      {"zavo-transaction", {}, "Provided configuration file \"{dir}/none.json\" does not exist", ""},
      {"zavo-metrics", {}, "Provided configuration file \"{dir}/none.json\" does not exist", ""},
      {"zavo-upload",
       {"-mode=lax"},
       "open {dir}/none.json: No such file or directory",
       "Press Ctrl+C to exit.\n"},
      {"zavo-software", {}, "", "incorrect config file {dir}/none.json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    TempTree dir;
    ProcessUnderTest::Launch launch;
    launch.program = BinPath(c.program);
    launch.args = {"-configFile", dir.Path("none.json"),  "-broker", closed.tcp_address(),
                   "-logFile",    dir.Path("program.log")};
    launch.args.insert(launch.args.end(), c.args.begin(), c.args.end());
    launch.dir = dir.root();
    launch.env = std::vector<std::string>{"PATH=/nonexistent", "TMPDIR=" + dir.root()};
    auto p = ProcessUnderTest::Start(launch);
    ASSERT_THAT(p, IsOk());
    auto status = (*p)->Wait(60s);
    ASSERT_TRUE(status.has_value()) << (*p)->output();
    EXPECT_EQ(status->exit_code, 1) << (*p)->output();
    EXPECT_EQ(Normalise((*p)->out(), dir.root(), launch.program), c.out);
    const std::string log = Normalise(dir.Read("program.log"), dir.root(), launch.program);
    if (c.warning.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    const size_t at = log.find(c.warning);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t newline = log.rfind('\n', at);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    EXPECT_NE(log.substr(start, at - start).find(" WARN"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zavo::testing
