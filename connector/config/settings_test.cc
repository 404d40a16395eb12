/*
 * Checks how the connector's settings come together from built-in defaults, a JSON file and
 * command-line flags. The fixture gives a test its own temporary directory, and Build runs the
 * whole chain there: parse the flags, read the file over the defaults, then apply the flags that
 * were given. Tests of file errors and absent files call ReadSettingsFile directly, since they
 * need control of the path that the message quotes. The tests after the fixture's own cover URL
 * checking, the usage text and the printed description, and touch no file.
 */
#include "connector/config/settings.h"

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/fs.h"
#include "platform/flags/flags.h"
#include "testing/matchers.h"

namespace zavo::connector {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and dir_ can take the
    // name only after the call.
    char tmpl[] = "/tmp/settings-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes to the same config.json on each call, so a later text replaces the earlier one within a
  // test. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  std::string WriteConfig(const std::string& text) {
    std::string path = (dir_ / "config.json").string();
    EXPECT_THAT(WriteFileAtomic(path, text, 0644), IsOk());
    return path;
  }

  // defaults < file < given flags, as the program builds them.
  Result<CloudSettings> Build(const std::string& file_text, std::vector<std::string> args) {
    flags::FlagSet set("zavo-connector");
    DefineSettingsFlags(set);
    // A flag value that the parser refuses ends the build before any file is written. The parsed
    // values stay in the set until ApplyGivenFlags, which must run after the file is read for a
    // flag to win.
    if (auto ok = set.Parse(args); !ok) return std::unexpected(ok.error());
    CloudSettings s;
    if (auto ok = ReadSettingsFile(WriteConfig(file_text), s); !ok) return std::unexpected(ok.error());
    if (auto ok = ApplyGivenFlags(set, s); !ok) return std::unexpected(ok.error());
    return s;
  }

  fs::path dir_;
};

TEST_F(SettingsTest, Defaults) {
  auto s = Build("", {});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->local.localAddress, "tcp://localhost:1883");
  EXPECT_EQ(s->hub.tenantId, "zavo");
  EXPECT_EQ(s->hub.policyId, "7890");
  // Only the scheme and port of the default hub address are fixed here, not its host.
  EXPECT_TRUE(s->hub.address.starts_with("mqtts://"));
  EXPECT_TRUE(s->hub.address.ends_with(":8883"));
  EXPECT_EQ(s->hub.tls.caCert, "iothub.crt");
  EXPECT_EQ(s->log.logFile, "/var/log/zavo/zavo-connector.log");
  EXPECT_EQ(s->log.logLevel, log::Level::kDebug);
  EXPECT_EQ(s->log.logFileSize, 2);
  EXPECT_EQ(s->log.logFileCount, 5);
  EXPECT_EQ(s->log.logFileMaxAge, 28);
  EXPECT_EQ(s->MessageMapperConfig, "../../resources/zavo-message-mapper.json");
  EXPECT_FALSE(s->TLS);
  EXPECT_EQ(s->CaCert, "");
}

TEST_F(SettingsTest, FlagsGivenOverrideTheFile) {
  const std::string file =
      R"({"address":"mqtts://file-hub:8883","localUsername":"fileuser","tenantId":"t1"})";
  // Covers two spellings: one dash with the value as the next argument, and two dashes with the
  // value after an equals sign, here empty.
  auto with_flags = Build(file, {"-address", "mqtts://flag-hub:8883", "--localUsername="});
  ASSERT_THAT(with_flags, IsOk());
  EXPECT_EQ(with_flags->hub.address, "mqtts://flag-hub:8883");
  EXPECT_EQ(with_flags->local.localUsername, "");  // an empty value given still counts
  EXPECT_EQ(with_flags->hub.tenantId, "t1");       // not given: the file's value stays

  // The same file without flags shows that its values do load, so the results above come from the
  // flags.
  auto file_only = Build(file, {});
  ASSERT_THAT(file_only, IsOk());
  EXPECT_EQ(file_only->hub.address, "mqtts://file-hub:8883");
  EXPECT_EQ(file_only->local.localUsername, "fileuser");
}

TEST_F(SettingsTest, KeysMatchWithoutLetterCaseExactFirst) {
  // caCert and CaCert differ only in case and each has an exact match, so each gets its own value.
  // LOCALADDRESS and logfilesize match only when case is ignored. The unknown key and the nested
  // object must not make the read fail.
  auto s = Build(R"({"caCert":"tls.pem","CaCert":"own.pem","TLS":true,"LOCALADDRESS":"tcp://x:1",
                     "logfilesize":7,"unknownKey":{"a":[1]},"clientfeature":{"devsn":"ignored"}})",
                 {"-caCert", "flag.pem"});
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->hub.tls.caCert, "flag.pem");  // the flag lands in the TLS sub-group, never in CaCert
  EXPECT_EQ(s->CaCert, "own.pem");
  EXPECT_TRUE(s->TLS);
  EXPECT_EQ(s->local.localAddress, "tcp://x:1");
  EXPECT_EQ(s->log.logFileSize, 7);

  // Without an exact match the first setting in record order takes the key.
  auto folded = Build(R"({"CACERT":"folded.pem"})", {});
  ASSERT_THAT(folded, IsOk());
  // CACERT equals neither name exactly; hub.tls.caCert comes before CaCert in record order, so it
  // takes the value and CaCert stays empty.
  EXPECT_EQ(folded->hub.tls.caCert, "folded.pem");
  EXPECT_EQ(folded->CaCert, "");
}

TEST_F(SettingsTest, LogLevelWords) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    log::Level want;
  };
  // Words match in any letter case. An unknown word is no failure but selects kError, from the
  // file ("verbose") as well as from a flag ("nonsense"). In the fourth case the flag's info beats
  // the file's WARN.
  const Case cases[] = {
      {R"({"logLevel":"debug"})", {}, log::Level::kDebug},
      {R"({"logLevel":"verbose"})", {}, log::Level::kError},
      {R"({"logLevel":"Trace"})", {}, log::Level::kTrace},
      {R"({"logLevel":"WARN"})", {"-logLevel", "info"}, log::Level::kInfo},
      {"", {"-logLevel=nonsense"}, log::Level::kError},
  };
  for (const auto& c : cases) {
    auto s = Build(c.file, c.args);
    ASSERT_THAT(s, IsOk()) << c.file;
    EXPECT_EQ(s->log.logLevel, c.want) << c.file;
  }
}

TEST_F(SettingsTest, WrongKindMakesTheWholeFileInvalid) {
  struct Case {
    const char* file;
    const char* cause;
  };
  // The cause is a fragment the message must contain: the offending word or key, "array" for a
  // top-level list, or "parse" for broken text. A null logLevel is an error, whereas a null
  // address leaves the default in place.
  const Case cases[] = {
      {R"({"logLevel":4})", "unrecognized log level: \"4\""},
      {R"({"logLevel":null})", "unrecognized log level: \"null\""},
      {R"({"address":5})", "address"},
      {R"({"TLS":"yes"})", "TLS"},
      {R"({"logFileSize":2.5})", "logFileSize"},
      {R"({"tpmHandle":-1})", "tpmHandle"},
      {R"({"alpn":"h2"})", "alpn"},
      {R"({"alpn":["h2",3]})", "alpn"},
      {R"({"ClientFeature":"x"})", "ClientFeature"},
      {R"([1,2])", "array"},
      {R"({"address":)", "parse"},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, so nothing that an earlier file set can carry over.
    CloudSettings s;
    std::string path = WriteConfig(c.file);
    auto r = ReadSettingsFile(path, s);
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_THAT(r.error().message(),
                HasSubstr("provided configuration file '" + path + "' is not a valid JSON: "))
        << c.file;
    EXPECT_THAT(r.error().message(), HasSubstr(c.cause)) << c.file;
  }
}

TEST_F(SettingsTest, ValuesOfEveryKindLoad) {
  auto s = Build(R"({"alpn":["h2","http/1.1"],"tpmHandle":18446744073709551615,"generic":true,
                     "logFileCount":0,"HttpAddress":"https://ddi","LogUploadUrl":"https://up",
                     "PrometheusAddress":"https://prom","MessageMapperConfig":"m.json","address":null})",
                 {});
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(s->hub.tls.alpn, ElementsAre("h2", "http/1.1"));
  // This is 2^64 - 1, the largest unsigned 64-bit value. Reading it through a double would round
  // it to 2^64 and lose it.
  EXPECT_EQ(s->hub.tls.tpmHandle, 18446744073709551615ull);
  EXPECT_TRUE(s->hub.generic);
  // A zero in the file counts as given and replaces the default of 5.
  EXPECT_EQ(s->log.logFileCount, 0);
  EXPECT_EQ(s->HttpAddress, "https://ddi");
  EXPECT_EQ(s->LogUploadUrl, "https://up");
  EXPECT_EQ(s->PrometheusAddress, "https://prom");
  EXPECT_EQ(s->MessageMapperConfig, "m.json");
  EXPECT_EQ(s->hub.address, CloudSettings{}.hub.address);  // null leaves the value

  // The alpn flag is split at blanks and leaves no empty entries, a bare -generic means true
  // without taking the next argument, and 0x10 is read as hexadecimal 16.
  auto flagged =
      Build("", {"-alpn", " h2  x ", "-messageMapperConfig", "f.json", "-generic", "-tpmHandle=0x10"});
  ASSERT_THAT(flagged, IsOk());
  EXPECT_THAT(flagged->hub.tls.alpn, ElementsAre("h2", "x"));
  EXPECT_EQ(flagged->MessageMapperConfig, "f.json");
  EXPECT_TRUE(flagged->hub.generic);
  EXPECT_EQ(flagged->hub.tls.tpmHandle, 16u);

  // Blanks alone would give an empty list, so they are refused.
  EXPECT_THAT(Build("", {"-alpn", "  "}), HasErrorContaining("value cannot be empty"));
}

TEST_F(SettingsTest, NoFileMeansDefaults) {
  // All reads share this one object, so the tenantId check after the first four shows that none of
  // them disturbed the defaults.
  CloudSettings s;
  EXPECT_THAT(ReadSettingsFile("", s), IsOk());
  EXPECT_THAT(ReadSettingsFile((dir_ / "missing.json").string(), s), IsOk());
  EXPECT_THAT(ReadSettingsFile(WriteConfig(""), s), IsOk());
  EXPECT_THAT(ReadSettingsFile(WriteConfig("null"), s), IsOk());
  EXPECT_EQ(s.hub.tenantId, "zavo");

  // A directory is refused by name, like every path that is not a regular file.
  EXPECT_THAT(ReadSettingsFile(dir_.string(), s),
              HasError("error reading configuration file: " + dir_.string() + ": open " + dir_.string() +
                       ": not a regular file"));
  // A path that exists but cannot be read is a failure (here: a name too long for the file system).
  std::string unreadable = (dir_ / std::string(300, 'x')).string();
  // 300 characters exceed the usual limit of 255 for one name, so the error differs from "not
  // found", which would count as having no file.
  auto r = ReadSettingsFile(unreadable, s);
  EXPECT_THAT(r, HasErrorContaining("error reading configuration file: " + unreadable + ": "));
}

TEST(SettingsUrl, AbsoluteUrlOrPath) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"tcp://localhost:1883", true},
      {"mqtts://hub.example:8883", true},
      {"/run/mosquitto.sock", true},
      {"unix:///run/m.sock", true},
      {"ws://h/mqtt", true},
      {"localhost:1883", true},
      {"hub", false},
      {"", false},
      {"1.2.3.4:1883", false},
      {"://x", false},
      {"tcp://h:port", false},
      {"tcp://h\n", false},
      {"tcp://[::1]:1883", true},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_THAT(CheckSettingsUrl(c.text), IsOk()) << c.text;
    } else {
      EXPECT_THAT(CheckSettingsUrl(c.text), HasError("invalid URL")) << c.text;
    }
  }
  flags::FlagSet set("zavo-connector");
  DefineSettingsFlags(set);
  // The URL check already runs while flags are parsed, and the parser adds the flag and its value
  // to the message.
  EXPECT_THAT(set.Parse({"-address", "hub"}),
              HasError("invalid value \"hub\" for flag -address: invalid URL"));
}

TEST(SettingsUsage, ListsEveryFlagWithItsHelp) {
  flags::FlagSet set("zavo-connector");
  DefineSettingsFlags(set);
  std::string usage = set.Usage();
  EXPECT_TRUE(usage.starts_with("Usage of zavo-connector:\n")) << usage;
  for (const char* text :
       {"-localAddress url", "Local broker url", "-configFile file", "-version",
        "Prints current version and exits", "-messageMapperConfig", "-passthroughDeviceTopics", "-tpmHandle",
        "-alpn", "TPM2 storage root key handle"}) {
    EXPECT_THAT(usage, HasSubstr(text));
  }
  // File-only keys have no flag.
  for (const char* text : {"-HttpAddress", "-TLS", "-CaCert", "-LogUploadUrl", "-ClientFeature"}) {
    // The search is case-sensitive, so the existing -caCert flag does not count as -CaCert.
    EXPECT_THAT(usage, Not(HasSubstr(text)));
  }
}

TEST(DescribeSettings, LeavesSecretsOut) {
  CloudSettings s;
  s.hub.password = "U2FsdGVkX1secretpw";
  s.hub.username = "U2FsdGVkX1secretuser";
  s.local.localPassword = "localsecret";
  s.local.localUsername = "localuser";
  std::string text = DescribeSettings(s);
  EXPECT_THAT(text, HasSubstr("localUsername:localuser"));
  EXPECT_THAT(text, HasSubstr("tenantId:zavo"));
  // The hub password, hub username and local password set above all contain "secret", so this one
  // search covers the three.
  EXPECT_THAT(text, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace zavo::connector
