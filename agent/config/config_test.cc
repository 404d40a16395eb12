/*
 * Exercises Parse from the argument list to the finished record, with real settings files in
 * temporary directories, and Copy on its own. Tables of cases cover how the layers override each
 * other and which error text comes out. Read failures that file permissions cannot produce
 * reliably are injected through a FaultyEnv handed to Parse.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "agent/test_programs.h"
#include "platform/env/faulty_env.h"

#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::agent {
namespace {

using zavo::testing::TempTree;

// Each call gets its own flag set, so a flag given in one case cannot count as given in the next.
Result<Config> ParseArgs(std::vector<std::string> args) {
  flags::FlagSet set("zavo-transaction");
  return Parse(set, args, kVersion, kTestServerProgram);
}

TEST(AgentParse, DefaultsOfTheProgram) {
  auto c = ParseArgs({});
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->broker.Broker, "tcp://localhost:1883");
  EXPECT_EQ(c->broker.Username, "myuser");
  EXPECT_EQ(c->broker.Password, "qtvbrxhz");
  EXPECT_EQ(c->log.LogFile, "log/zavo-transaction.log");
  EXPECT_EQ(c->log.LogLevel, "DEBUG");
  EXPECT_EQ(c->log.LogFileSize, 2);
  EXPECT_EQ(c->log.LogFileCount, 5);
  EXPECT_EQ(c->log.LogFileMaxAge, 28);
  // A second program shows that the log file's default follows the program passed in.
  flags::FlagSet metrics("metrics");
  auto m = Parse(metrics, {}, kVersion, kTestGatewayProgram);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->log.LogFile, "log/zavo-metrics.log");
}

// A flag beats the settings file, the file beats the built-in default; keys without regard to case.
TEST(AgentParse, LayersFileAndFlags) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no -configFile
    std::vector<std::string> flags;
    std::function<void(const Config&)> check;
  };
  // Three rows rest on less visible rules. "-username=" counts as given although its value is
  // empty, so it replaces "fromfile". A "version" key in the file does not print and exit, since
  // -version and -configFile are flags without a row in the record. In the last row the argument
  // "rest" ends the parsing, so the second -username is not read and the value stays "u".
  const Case cases[] = {
      {"file sets username",
       R"({"username":"fromfile"})",
       {},
       [](const Config& c) { EXPECT_EQ(c.broker.Username, "fromfile"); }},
      {"flag wins over file",
       R"({"username":"fromfile"})",
       {"-username", "fromflag"},
       [](const Config& c) { EXPECT_EQ(c.broker.Username, "fromflag"); }},
      {"empty flag value wins",
       R"({"username":"fromfile"})",
       {"-username="},
       [](const Config& c) { EXPECT_EQ(c.broker.Username, ""); }},
      {"file key in capitals, value in small letters",
       R"({"LOGLEVEL":"trace"})",
       {},
       [](const Config& c) { EXPECT_EQ(c.log.LogLevel, "trace"); }},
      {"log settings under field names",
       R"({"LogFile":"/x/a.log","logFileMaxAge":0,"LogFileCount":9})",
       {},
       [](const Config& c) {
         EXPECT_EQ(c.log.LogFile, "/x/a.log");
         // The default is 28, so a zero here proves that the file's value was stored and not taken
         // for an absent one.
         EXPECT_EQ(c.log.LogFileMaxAge, 0);
         EXPECT_EQ(c.log.LogFileCount, 9);
       }},
      {"empty text in file replaces default",
       R"({"password":""})",
       {},
       [](const Config& c) { EXPECT_EQ(c.broker.Password, ""); }},
      {"version and unknown keys ignored",
       R"({"version":true,"configFile":"x","other":[1]})",
       {},
       [](const Config& c) { EXPECT_EQ(c.broker.Broker, "tcp://localhost:1883"); }},
      {"int flags merged",
       nullptr,
       {"--logFileSize=7", "-logFileMaxAge", "0", "-caCert", "ca.pem"},
       [](const Config& c) {
         // The flags of this case mix one and two dashes, and values joined by "=" with values in
         // the next argument.
         EXPECT_EQ(c.log.LogFileSize, 7);
         EXPECT_EQ(c.log.LogFileMaxAge, 0);
         EXPECT_EQ(c.broker.CaCert, "ca.pem");
       }},
      {"both client cert and key",
       nullptr,
       {"-clientCert", "c", "-clientKey", "k"},
       [](const Config& c) { EXPECT_EQ(c.broker.ClientKey, "k"); }},
      {"empty file ignored", "", {}, [](const Config& c) { EXPECT_EQ(c.broker.Username, "myuser"); }},
      {"parsing stops at the first non-flag",
       nullptr,
       {"-username", "u", "rest", "-username", "v"},
       [](const Config& c) { EXPECT_EQ(c.broker.Username, "u"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::vector<std::string> args;
    // A null pointer and an empty text differ: the empty text still writes a file of zero bytes
    // and names it with -configFile.
    if (c.file != nullptr) {
      ASSERT_THAT(tree.WriteFile("config.json", c.file), IsOk());
      args = {"-configFile", tree.Path("config.json")};
    }
    // The place of -configFile among the arguments does not affect precedence, because flags are
    // merged after the file wherever they stand. Putting it first keeps it ahead of a non-flag
    // argument that would end the parsing.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto config = ParseArgs(args);
    // A failure here leaves the whole test, so later cases do not run; the trace above names the
    // case that failed.
    ASSERT_THAT(config, IsOk());
    c.check(*config);
  }
}

TEST(AgentParse, ReportsTheFirstFailedCheckOrFileError) {
  TempTree tree;
  // The first three files are well-formed JSON of the wrong shape: an array instead of an object,
  // then a text and a fraction for an integer field. The fourth, size0.json, is read without error
  // and fails only in validation.
  ASSERT_THAT(tree.WriteFile("array.json", "[1,2]"), IsOk());
  ASSERT_THAT(tree.WriteFile("string.json", R"({"logFileSize":"2"})"), IsOk());
  ASSERT_THAT(tree.WriteFile("float.json", R"({"logFileSize":2.5})"), IsOk());
  ASSERT_THAT(tree.WriteFile("size0.json", R"({"logFileSize":0})"), IsOk());
  ASSERT_THAT(tree.MakeDir("dir.json"), IsOk());
  struct Case {
    std::vector<std::string> args;
    std::string want;  // whole message, or a prefix ending in ": "
  };
  // The second row breaks two settings at once and expects the broker's message, which pins the
  // order of the checks.
  const Case cases[] = {
      {{"-broker="}, "broker is missing"},
      {{"-broker=", "-logFileSize=0"}, "broker is missing"},
      {{"-clientKey", "k"}, "either both client MQTT certificate and key must be set or none of them"},
      {{"-clientCert", "c"}, "either both client MQTT certificate and key must be set or none of them"},
      {{"-logFileSize=0"}, "logFileSize <= 0"},
      {{"-logFileCount=-1"}, "logFileCount <= 0"},
      {{"-logFileMaxAge=-1"}, "logFileMaxAge < 0"},
      {{"-configFile", tree.Path("size0.json")}, "logFileSize <= 0"},
      {{"-configFile", tree.Path("array.json")},
       "provided configuration file '" + tree.Path("array.json") + "' is not a valid JSON: "},
      {{"-configFile", tree.Path("string.json")},
       "provided configuration file '" + tree.Path("string.json") + "' is not a valid JSON: "},
      {{"-configFile", tree.Path("float.json")},
       "provided configuration file '" + tree.Path("float.json") + "' is not a valid JSON: "},
  };
  for (const auto& c : cases) {
    auto config = ParseArgs(c.args);
    // After the final ": " comes the JSON reader's own detail, so such a message is matched by its
    // known part and the others in full.
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(config, HasErrorContaining(c.want)) << c.args[0];
    } else {
      EXPECT_THAT(config, HasError(c.want)) << c.args[0];
    }
  }
  // A path that names no file is no error; a directory is refused like any file that is not regular.
  EXPECT_THAT(ParseArgs({"-configFile", tree.Path("missing.json")}), IsOk());
  // The path appears twice because the settings reader names the file and the failed open below it
  // names it again.
  EXPECT_THAT(ParseArgs({"-configFile", tree.Path("dir.json")}),
              HasError("error reading configuration file: " + tree.Path("dir.json") + ": open " +
                       tree.Path("dir.json") + ": not a regular file"));
}

// The error seam fails the read also for root, who could read a file of mode 0000; a FIFO as settings
// file must fail at once rather than block the start.
TEST(AgentReadConfig, UnreadableFileIsAnError) {
  TempTree tree;
  ASSERT_THAT(tree.WriteFile("secret.json", "{}", 0600), IsOk());
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(tree.Path("fifo.json").c_str(), 0600), 0);
  auto env = std::make_shared<zavo::testing::FaultyEnv>(DefaultEnv());
  // The injected failure is tied to this one path; the FIFO is refused for its file type. EACCES
  // is the source of "Permission denied" in the expected text.
  env->FailRead(tree.Path("secret.json"), EACCES);
  const std::pair<std::string, std::string> cases[] = {
      {tree.Path("secret.json"), "open " + tree.Path("secret.json") + ": Permission denied"},
      {tree.Path("fifo.json"), "open " + tree.Path("fifo.json") + ": not a regular file"},
  };
  for (const auto& [path, cause] : cases) {
    // ParseArgs does not take an environment, so Parse is called directly, with a new flag set for
    // each path.
    flags::FlagSet set("zavo-transaction");
    EXPECT_THAT(Parse(set, {"-configFile", path}, kVersion, kTestServerProgram, *env),
                HasError("error reading configuration file: " + path + ": " + cause));
  }
}

TEST(AgentCopy, HoldsOnlyTheFlagsGiven) {
  flags::FlagSet set("zavo-transaction");
  // The rows point into this record, so it is declared before them and outlives them.
  Config defaults = DefaultConfig(kTestServerProgram);
  settings::Binding rows;
  Declare(rows, defaults);
  settings::DefineFlags(set, rows);
  // Parse returns its failure, where ParseOrExit could end the whole test process.
  ASSERT_THAT(set.Parse({"-username=", "-logFileCount", "3"}), IsOk());
  auto values = Copy(set);
  ASSERT_EQ(values.size(), 2u);
  // The flags come back ordered by name, not as given: -username stood first on the command line
  // but is second here.
  EXPECT_EQ(values[0].first, "logFileCount");
  // The value keeps its type: "3" was parsed to an int64_t, and std::get throws if the variant
  // holds another type.
  EXPECT_EQ(std::get<int64_t>(values[0].second), 3);
  EXPECT_EQ(values[1].first, "username");
  // An empty value still counts as given, which is what lets "-username=" override the settings
  // file.
  EXPECT_EQ(std::get<std::string>(values[1].second), "");
}

}  // namespace
}  // namespace zavo::agent
