#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "configagent/internal/zavo/appliers.h"
#include "configagent/internal/zavo/monitor.h"
#include "configagent/internal/zavo/store.h"
#include "configagent/internal/zavo/structured.h"
#include "platform/process/runner.h"
#include "testing/ddi_server.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::configagent {
namespace {

using namespace std::chrono_literals;

unsigned ModeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(LogJson, LeavesSecretsOutAndAllElseAsItWas) {
  const struct {
    ZavoConfig c;
    std::string want;
  } cases[] = {
      {{"IMAGE_REGISTRY", "", "env", "", "", std::nullopt, nullptr},
       R"({"key":"IMAGE_REGISTRY","value":"","type":"env","path":""})"},
      {{"FOO", "a b", "env", "a b/FOO", "", std::nullopt, nullptr},
       R"({"key":"FOO","value":"a b","type":"env","path":"a b/FOO"})"},
      {{"DEB_SOURCE", "[ {\"url\": \"deb http://a.example/x focal main\"} ]", "env", "", "", std::nullopt,
        nullptr},
       R"({"key":"DEB_SOURCE","value":"[ {\"url\": \"deb http://a.example/x focal main\"} ]","type":"env","path":""})"},
      {{"IMAGE_REGISTRY", R"([{"url":"https://r.example.com","Password":"s"}])", "env",
        R"([{"url":"https:/r.example.com","Password":"s"}]/IMAGE_REGISTRY)", "", std::nullopt, nullptr},
       R"({"key":"IMAGE_REGISTRY","value":"[{\"url\":\"https://r.example.com\"}]","type":"env","path":"[{\"url\":\"https:/r.example.com\"}]/IMAGE_REGISTRY"})"},
      {{"http_proxy", "http://u:s@proxy:3128", "env", "http:/u:s@proxy:3128/http_proxy", "", std::nullopt,
        nullptr},
       R"({"key":"http_proxy","value":"http://xxxxx@proxy:3128","type":"env","path":"http:/xxxxx@proxy:3128/http_proxy"})"},
      // An address spelt with an escape inside a JSON text, and a list without one.
      {{"X", R"("http\u003a//u:s@proxy:3128")", "env", "", "", std::nullopt, nullptr},
       R"({"key":"X","value":"\"http://xxxxx@proxy:3128\"","type":"env","path":"\u003credacted\u003e"})"},
      {{"Y", R"(["a", 1, true])", "env", "", "", std::nullopt, nullptr},
       R"({"key":"Y","value":"[\"a\", 1, true]","type":"env","path":""})"},
      // Keys that hold a token, a password or another credential, in any letter case.
      {{"app.json",
        R"({"auth":"dTpw","identityToken":"t1","headers":{"Authorization":"Bearer t2","Accept":"x"},"api_token":"t3","Passwd":"t4","client-secret":"t5","name":"keep"})",
        "json", "/etc/app.json", "", Json{{"registry_token", "t6"}, {"section", "s"}}, nullptr},
       R"({"key":"app.json","value":"{\"headers\":{\"Accept\":\"x\"},\"name\":\"keep\"}","type":"json","path":"\u003credacted\u003e","options":{"section":"s"}})"},
      // Headers and key material by what their names say, and a user name alone in an address.
      {{"hosts.json",
        R"({"headers":{"Proxy-Authorization":"Basic cHg=","X-Api-Key":"k1","Cookie":"c=1","X-Auth-Key":"k2","Accept":"x"},"tls":{"key_data":"PEM","privateKey":"PEM2","cert_file":"/c.pem"},"author":"a","mirror":"https://TOKEN@repo.example/x"})",
        "json", "/etc/hosts.json", "", std::nullopt, nullptr},
       R"({"key":"hosts.json","value":"{\"author\":\"a\",\"headers\":{\"Accept\":\"x\"},\"mirror\":\"https://xxxxx@repo.example/x\",\"tls\":{\"cert_file\":\"/c.pem\"}}","type":"json","path":"\u003credacted\u003e"})"},
      {{"https_proxy", "https://TOKEN@proxy:3128", "env", "", "", std::nullopt, nullptr},
       R"({"key":"https_proxy","value":"https://xxxxx@proxy:3128","type":"env","path":"\u003credacted\u003e"})"},
  };
  for (const auto& t : cases) EXPECT_EQ(ToLogJson(t.c), t.want);
}

// A value with a NUL after its JSON text is no JSON: it is redacted as a text (the password of its
// address hidden, the rest shown as it is), not as the object before the NUL, and a registry list that
// is no JSON is left out whole.
TEST(LogJson, AValueWithTextAfterANulIsRedactedAsAText) {
  using namespace std::string_literals;
  const ZavoConfig nul{"X", "{\"a\":\"https://u:p@h\"}\0{\"b\":1}"s, "env", "", "", std::nullopt, nullptr};
  EXPECT_EQ(RedactedValue(nul), "{\"a\":\"https://xxxxx@h\"}\0{\"b\":1}"s);
  EXPECT_EQ(
      ToLogJson(nul),
      R"({"key":"X","value":"{\"a\":\"https://xxxxx@h\"}\u0000{\"b\":1}","type":"env","path":"\u003credacted\u003e"})");
  const ZavoConfig registry{
      "IMAGE_REGISTRY", "[{\"url\":\"https://r.example.com\"}]\0x"s, "env", "", "", std::nullopt, nullptr};
  EXPECT_EQ(RedactedValue(registry), "<redacted>");
}

// A value nested deeper than the suite reads (100,000 lists in an object) cannot be walked member by
// member without exhausting the stack: it is shown as "<redacted>" whole, as any member may hold a
// secret; the same text inside a JSON text is only a text.
TEST(LogJson, AValueNestedTooDeepIsLeftOutWhole) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const ZavoConfig c{"X", R"({"password":"s","a":)" + deep + "}", "env", "", "", std::nullopt, nullptr};
  EXPECT_EQ(RedactedValue(c), "<redacted>");
  EXPECT_EQ(ToLogJson(c),
            R"({"key":"X","value":"\u003credacted\u003e","type":"env","path":"\u003credacted\u003e"})");
  const ZavoConfig text{"X", "{\"a\":\"" + deep + "\"}", "env", "", "", std::nullopt, nullptr};
  EXPECT_EQ(RedactedValue(text), text.Value);
}

// Credentials by the rule, whatever a key's letter case and separators.
TEST(LogJson, KeysThatNameACredential) {
  for (const char* key :
       {"auth",          "Authorization", "Proxy-Authorization", "X-Api-Key",  "apiKey",    "APIKey",
        "x_apikey",      "Cookie",        "Set-Cookie",          "X-Auth-Key", "auth_type", "identityToken",
        "client-secret", "Passwd",        "pass_word",           "passphrase", "key_data",  "client-key-data",
        "keyData",       "private_key",   "PrivateKey",          "ssh-privkey"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  for (const char* key : {"author", "authority", "key", "keys", "key_file", "cert_file", "username",
                          "monkey_data", "public_key", "endpoint", "url", "api", "data"}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

// One record after another, as a task's lines show them: each line shows the fields of its own record.
TEST(LogJson, ShowsEachRecordAsItIsNow) {
  const ZavoConfig a{"K", "v", "env", "v/K", "", Json{{"n", 1}}, nullptr};
  ZavoConfig other_kind = a;
  other_kind.Options = Json{{"n", 1.5}};
  ZavoConfig described = a;
  described.Description = "d";
  ZavoConfig bare = a;
  bare.Options.reset();
  const std::pair<const ZavoConfig*, std::string> in_turn[] = {
      {&a, R"({"key":"K","value":"v","type":"env","path":"v/K","options":{"n":1}})"},
      {&a, R"({"key":"K","value":"v","type":"env","path":"v/K","options":{"n":1}})"},
      {&other_kind, R"({"key":"K","value":"v","type":"env","path":"v/K","options":{"n":1.5}})"},
      {&described,
       R"({"key":"K","value":"v","type":"env","path":"v/K","description":"d","options":{"n":1}})"},
      {&bare, R"({"key":"K","value":"v","type":"env","path":"v/K"})"},
      {&a, R"({"key":"K","value":"v","type":"env","path":"v/K","options":{"n":1}})"},
  };
  for (const auto& [c, want] : in_turn) EXPECT_EQ(ToLogJson(*c), want);
}

class AppliersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(tree_.MakeDir("bin"), IsOk());
    for (const char* tool : {"apt-get", "systemctl", "containerd"}) {
      ASSERT_THAT(tree_.WriteFile(std::string("bin/") + tool,
                                  "#!/bin/sh\necho \"$0 $*\" >> " + tree_.Path("bin/calls") + "\n", 0755),
                  IsOk());
    }
    ASSERT_THAT(tree_.MakeDir("root/etc/apt"), IsOk());
    runner_ = std::make_shared<process::ConfinedRunner>(tree_.Path("bin"));
    options_.runner = runner_;
    options_.search_path = tree_.Path("bin");
    options_.set_process_env = false;
    appliers_ = AppliersOn(tree_.Path("root"));
    ASSERT_THAT(ddi_.Start(), IsOk());
    ddi::ServerOptions so;
    so.passphrase = "p";
    server_ = ddi::NewServer(ddi_.Url(), "t", "c", "configfile", "tok", so);
  }
  // Appliers with options_ on the root (options_ itself keeps the fixture's root).
  std::shared_ptr<Appliers> AppliersOn(const std::string& root) {
    if (options_.paths.root.empty()) {
      options_.paths.root = root;
      options_.paths.temp_dir = root + "/tmp";
    }
    ApplierOptions o = options_;
    o.paths.root = root;
    o.paths.temp_dir = root + "/tmp";
    return std::make_shared<Appliers>(o, logger_);
  }
  // A file configuration for dir/name whose content is the artifact `name` of module 3 on ddi_.
  ZavoConfig ServedFile(const std::string& dir, const std::string& name) {
    ZavoConfig f;
    f.Key = name;
    f.Value = dir;
    f.Type = "file";
    f.Path = dir + "/" + name;
    f.Options = Json{
        {"_links",
         {{"download-http", {{"href", "http://x/t/controller/v1/c/softwaremodules/3/artifacts/" + name}}}}}};
    f.httpServer = server_;
    return f;
  }
  std::string Root(const std::string& p) { return tree_.Read("root" + p); }
  ZavoConfig Env(std::string key, std::string value) {
    ZavoConfig c;
    c.Key = std::move(key);
    c.Value = std::move(value);
    c.Type = "env";
    return c;
  }

  testing::TempTree tree_;
  ApplierOptions options_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  std::shared_ptr<process::ConfinedRunner> runner_;
  std::shared_ptr<Appliers> appliers_;
  testing::DdiServer ddi_;
  std::shared_ptr<const ddi::HttpServer> server_;
};

TEST_F(AppliersTest, EnvironmentFileAndPathRules) {
  ASSERT_THAT(tree_.WriteFile("root/etc/environment", "# comment\nFOO='bar'\nPATH=/usr/bin\n"), IsOk());
  auto c = Env("NEW", "v 1");
  ASSERT_TRUE(appliers_->configEffect(c, true));
  EXPECT_EQ(Root("/etc/environment"), "FOO=\"bar\"\nPATH=\"/usr/bin\"\nNEW=\"v 1\"\n");
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/environment")), 0644u);
  auto p = Env("PATH", "/opt/bin");
  ASSERT_TRUE(appliers_->configEffect(p, true));
  EXPECT_THAT(Root("/etc/environment"), ::testing::HasSubstr("PATH=\"/usr/bin:/opt/bin\""));
  ASSERT_TRUE(appliers_->configEffect(p, true));  // already a component: unchanged
  EXPECT_THAT(Root("/etc/environment"), ::testing::HasSubstr("PATH=\"/usr/bin:/opt/bin\""));
  ASSERT_TRUE(appliers_->configInvalid(p, true));
  EXPECT_THAT(Root("/etc/environment"), ::testing::HasSubstr("PATH=\"/usr/bin\""));
  ASSERT_TRUE(appliers_->configInvalid(c, true));
  EXPECT_EQ(Root("/etc/environment"), "FOO=\"bar\"\nPATH=\"/usr/bin\"\n");

  // Values and names that would add lines or break the quoting are refused; the file stays.
  for (const auto& bad : {Env("X", "a\nEVIL=1"), Env("X", "a\"b"), Env("BAD NAME", "v"), Env("X\nY", "v")}) {
    EXPECT_FALSE(appliers_->configEffect(bad, true)) << bad.Value;
  }
  EXPECT_EQ(Root("/etc/environment"), "FOO=\"bar\"\nPATH=\"/usr/bin\"\n");
}

TEST_F(AppliersTest, DebSourcesWithPinsAndRefusedLines) {
  ASSERT_THAT(tree_.WriteFile("root/etc/apt/sources.list", "deb http://old/ x main\n", 0640), IsOk());
  auto c = Env("DEB_SOURCE", R"([{"url":"deb http://repo.example/ubuntu focal main","pref":"500"},
                                  {"url":"deb https://b.example/x jammy main extra","pref":"0"}])");
  ASSERT_TRUE(appliers_->configEffect(c, true));
  EXPECT_EQ(Root("/etc/apt/sources.list"),
            "deb http://repo.example/ubuntu focal main\ndeb https://b.example/x jammy main extra\n");
  EXPECT_EQ(Root("/etc/apt/preferences.d/zavo.pref"),
            "Package: *\nPin: origin repo.example\nPin: release a=focal\nPin-Priority: 500\n\n");
  EXPECT_THAT(tree_.Read("bin/calls"), ::testing::HasSubstr("apt-get update"));
  ASSERT_TRUE(appliers_->configInvalid(c, true));
  EXPECT_EQ(Root("/etc/apt/sources.list"), "deb http://old/ x main\n");
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/apt/sources.list")), 0640u);  // the backup kept the mode

  for (const char* bad : {R"([{"url":"deb [trusted=yes] http://a.example/x focal main","pref":"0"}])",
                          R"([{"url":"deb http://a.example/x focal main\ndeb http://evil/ x y","pref":"0"}])",
                          R"([{"url":"deb http://a.example focal main","pref":"1"}])",
                          R"([{"url":"deb http://a.example/x focal main","pref":"x"}])"}) {
    auto b = Env("DEB_SOURCE", bad);
    EXPECT_FALSE(appliers_->configEffect(b, true)) << bad;
  }
}

// Lists nested deeper than the suite reads are refused as values that are no list of the kind, before
// anything walks them (logging, copying), for sources and registries alike.
TEST_F(AppliersTest, ValuesNestedTooDeepAreRefused) {
  ASSERT_THAT(tree_.WriteFile("root/etc/apt/sources.list", "deb http://old/ x main\n"), IsOk());
  ASSERT_THAT(tree_.WriteFile("root/etc/containerd/config.toml", "version = 2\n"), IsOk());
  const std::string deep = "[" + std::string(100000, '[') + std::string(100000, ']') + "]";
  auto sources = Env("DEB_SOURCE", deep);
  const Status s = appliers_->configEffect(sources, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unmarshal deb source error: the value is not a JSON list of sources");
  auto registries = Env("IMAGE_REGISTRY", deep);
  const Status r = appliers_->configEffect(registries, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unmarshal config.Value error: the value is not a JSON list of registries");
  EXPECT_EQ(Root("/etc/apt/sources.list"), "deb http://old/ x main\n");
  EXPECT_EQ(Root("/etc/containerd/config.toml"), "version = 2\n");
}

// The sources list is readable by every local user: the credentials of a source go to apt's own file
// for them, readable by its owner only, and leave with the undo.
TEST_F(AppliersTest, DebSourceCredentialsGoToAptsAuthFile) {
  ASSERT_THAT(tree_.WriteFile("root/etc/apt/sources.list", "deb http://old/ x main\n"), IsOk());
  auto c =
      Env("DEB_SOURCE", R"([{"url":"deb https://user:p%40ss@repo.example/ubuntu focal main","pref":"500"},
                                  {"url":"deb http://u2:pw2@h.example:8080/x jammy main","pref":"0"},
                                  {"url":"deb https://plain.example/x jammy main","pref":"0"},
                                  {"url":"deb https://T0KEN%2F3@tok.example/apt stable main","pref":"0"}])");
  const mode_t umask = ::umask(0);
  ASSERT_TRUE(appliers_->configEffect(c, true));
  ::umask(umask);
  EXPECT_EQ(Root("/etc/apt/sources.list"),
            "deb https://repo.example/ubuntu focal main\ndeb http://h.example:8080/x jammy main\n"
            "deb https://plain.example/x jammy main\ndeb https://tok.example/apt stable main\n");
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/apt/sources.list")), 0644u);
  EXPECT_EQ(Root("/etc/apt/preferences.d/zavo.pref"),
            "Package: *\nPin: origin repo.example\nPin: release a=focal\nPin-Priority: 500\n\n");
  // apt takes an entry without a scheme for https only.
  EXPECT_EQ(Root("/etc/apt/auth.conf.d/zavo.conf"),
            "machine repo.example/ubuntu login user password p@ss\n"
            "machine http://h.example:8080/x login u2 password pw2\n"
            "machine tok.example/apt login T0KEN/3\n");  // a user name alone: apt sends no password
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/apt/auth.conf.d/zavo.conf")), 0600u);
  for (const char* secret : {"p@ss", "p%40ss", "pw2", "T0KEN"})
    EXPECT_FALSE(logger_->Contains(secret)) << secret;

  // Sources without credentials leave no file of them.
  auto plain = Env("DEB_SOURCE", R"([{"url":"deb https://plain.example/x jammy main","pref":"0"}])");
  ASSERT_TRUE(appliers_->configEffect(plain, false));
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("root/etc/apt/auth.conf.d/zavo.conf")));
  ASSERT_TRUE(appliers_->configEffect(c, false));
  ASSERT_TRUE(appliers_->configInvalid(c, true));
  EXPECT_EQ(Root("/etc/apt/sources.list"), "deb http://old/ x main\n");
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("root/etc/apt/auth.conf.d/zavo.conf")));

  // Credentials that apt's file cannot hold are refused.
  auto blank = Env("DEB_SOURCE", R"([{"url":"deb https://u:a%20b@repo.example/x focal main","pref":"0"}])");
  const Status refused = appliers_->configEffect(blank, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid deb source: deb https://xxxxx@repo.example/x focal main");

  // A token as the user name beside an empty password is refused, and shows in no line.
  auto token = Env("DEB_SOURCE", R"([{"url":"deb https://T0KEN-9:@repo.example/x focal main","pref":"0"}])");
  const Status no_password = appliers_->configEffect(token, true);
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error().message(), "invalid deb source: deb https://xxxxx@repo.example/x focal main");
  EXPECT_FALSE(logger_->Contains("T0KEN-9"));
}

TEST_F(AppliersTest, ImageRegistryKeepsPasswordsOutOfLogsAndTheFilePrivate) {
  // Credentials the runtime's settings already hold, in each form containerd reads.
  const std::string before =
      "version = 2\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"old.example.com\".auth]\n"
      "username = \"olduser\"\npassword = \"oldpass\"\nauth = \"b2xkdXNlcjpvbGRwYXNz\"\n"
      "identitytoken = \"id-token-1\"\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"old.example.com\".headers]\n"
      "Authorization = [\"Bearer header-token-2\"]\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"other.example.com\"]\n"
      "registry_token = \"token-3\"\nclientSecret = \"secret-4\"\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"other.example.com\".tls]\n"
      "key_data = \"key-data-5\"\ncert_file = \"/etc/certs/other.pem\"\n"
      "[plugins.\"io.containerd.grpc.v1.cri\".registry.headers]\n"
      "Proxy-Authorization = [\"Basic proxy-auth-6\"]\nX-Api-Key = [\"api-key-7\"]\n"
      "Cookie = [\"session=cookie-8\"]\nX-Auth-Key = [\"auth-key-9\"]\nAccept = [\"*/*\"]\n";
  ASSERT_THAT(tree_.WriteFile("root/etc/containerd/config.toml", before), IsOk());
  auto c =
      Env("IMAGE_REGISTRY", R"([{"url":"https://reg.example.com:5000","username":"u","password":"s3cret"},
                                      {"url":"https://mirror.example.com"}])");
  ASSERT_TRUE(appliers_->configEffect(c, true));
  const std::string toml = Root("/etc/containerd/config.toml");
  EXPECT_THAT(toml, ::testing::HasSubstr("mirrors.'reg.example.com:5000'"));
  EXPECT_THAT(toml, ::testing::HasSubstr("password = 's3cret'"));
  EXPECT_THAT(toml, ::testing::HasSubstr("version = 2"));
  EXPECT_THAT(toml, ::testing::HasSubstr("identitytoken = 'id-token-1'"));
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/containerd/config.toml")), 0600u);
  for (const char* secret :
       {"s3cret", "oldpass", "b2xkdXNlcjpvbGRwYXNz", "id-token-1", "header-token-2", "token-3", "secret-4",
        "key-data-5", "proxy-auth-6", "api-key-7", "cookie-8", "auth-key-9"}) {
    EXPECT_FALSE(logger_->Contains(secret)) << secret;
  }
  EXPECT_TRUE(logger_->Contains("/etc/certs/other.pem"));
  for (const char* label : {"plugins: ", "registryConfig: ", "configs: ", "containerd_config: "})
    EXPECT_TRUE(logger_->Contains(label)) << label;
  EXPECT_TRUE(logger_->Contains("other.example.com"));
  EXPECT_THAT(tree_.Read("bin/calls"), ::testing::HasSubstr("systemctl restart containerd"));
  ASSERT_TRUE(appliers_->configInvalid(c, true));
  EXPECT_EQ(Root("/etc/containerd/config.toml"), before);
}

TEST_F(AppliersTest, ImageRegistryKeepsTheOtherKeysOfAnExistingMirror) {
  ASSERT_THAT(
      tree_.WriteFile("root/etc/containerd/config.toml",
                      "version = 2\n"
                      "[plugins.\"io.containerd.grpc.v1.cri\".registry.mirrors.\"reg.example.com\"]\n"
                      "endpoint = [\"https://old.example.com\"]\n"
                      "[plugins.\"io.containerd.grpc.v1.cri\".registry.mirrors.\"reg.example.com\".rewrite]\n"
                      "\"^library/(.*)\" = \"mirror/$1\"\n"),
      IsOk());
  auto c = Env("IMAGE_REGISTRY", R"([{"url":"https://reg.example.com"}])");
  ASSERT_TRUE(appliers_->configEffect(c, true));
  const toml::table doc = toml::parse(Root("/etc/containerd/config.toml"));
  const auto mirror = doc["plugins"]["io.containerd.grpc.v1.cri"]["registry"]["mirrors"]["reg.example.com"];
  EXPECT_EQ(mirror["endpoint"][0].value_or(std::string()), "https://reg.example.com");
  EXPECT_EQ(mirror["endpoint"].as_array()->size(), 1u);
  EXPECT_EQ(mirror["rewrite"]["^library/(.*)"].value_or(std::string()), "mirror/$1");
}

TEST_F(AppliersTest, SshSwitch) {
  auto on = Env("SSH_ENABLE", "TRUE");
  ASSERT_TRUE(appliers_->configEffect(on, true));
  auto off = Env("SSH_ENABLE", "true");
  ASSERT_TRUE(appliers_->configEffect(off, true));
  const std::string calls = tree_.Read("bin/calls");
  EXPECT_THAT(calls, ::testing::HasSubstr("systemctl enable ssh\n"));
  EXPECT_THAT(calls, ::testing::HasSubstr("systemctl start ssh\n"));
  EXPECT_THAT(calls, ::testing::HasSubstr("systemctl disable ssh\n"));
  EXPECT_THAT(calls, ::testing::HasSubstr("systemctl stop ssh\n"));
  // Programs run with the fixed search path only.
  for (const auto& cmd : runner_->calls()) EXPECT_EQ(cmd.env->front(), "PATH=" + tree_.Path("bin"));
}

// Programs see the agent's environment as env configurations leave it (a proxy for apt-get), on the
// fixed search path and without loader variables.
TEST_F(AppliersTest, ProgramsRunWithTheAgentsEnvironment) {
  options_.environment = std::vector<std::string>{"HTTP_PROXY=http://agent-proxy:3128", "LANG=de_DE.UTF-8",
                                                  "PATH=/opt/agent/bin", "LD_PRELOAD=/tmp/x.so"};
  appliers_ = std::make_shared<Appliers>(options_, logger_);
  ASSERT_THAT(tree_.WriteFile("root/etc/environment", ""), IsOk());
  auto proxy = Env("https_proxy", "http://task-proxy:8080");
  auto path = Env("PATH", "/opt/task/bin");
  auto loader = Env("LD_LIBRARY_PATH", "/opt/task/lib");
  for (auto* c : {&proxy, &path, &loader}) ASSERT_TRUE(appliers_->configEffect(*c, true)) << c->Key;
  auto ssh = Env("SSH_ENABLE", "true");
  const std::vector<std::string> with_task = {"PATH=" + tree_.Path("bin"),
                                              "HTTP_PROXY=http://agent-proxy:3128", "LANG=de_DE.UTF-8",
                                              "https_proxy=http://task-proxy:8080"};
  ASSERT_TRUE(appliers_->configEffect(ssh, true));
  ASSERT_FALSE(runner_->calls().empty());
  EXPECT_EQ(*runner_->calls().back().env, with_task);

  ASSERT_TRUE(appliers_->configInvalid(proxy, true));
  const size_t before = runner_->calls().size();
  ASSERT_TRUE(appliers_->configEffect(ssh, true));
  ASSERT_GT(runner_->calls().size(), before);
  const std::vector<std::string> undone = {"PATH=" + tree_.Path("bin"), "HTTP_PROXY=http://agent-proxy:3128",
                                           "LANG=de_DE.UTF-8"};
  EXPECT_EQ(*runner_->calls().back().env, undone);
}

TEST_F(AppliersTest, IniSharedTargetUndo) {
  ASSERT_THAT(tree_.WriteFile("root/etc/app.ini", "# keep\n[s]\na = 1\n"), IsOk());
  ZavoConfig a;
  a.Key = "a";
  a.Value = "2";
  a.Type = "ini";
  a.Path = "/etc/app.ini";
  a.Options = Json{{"section", "s"}};
  ZavoConfig b = a;
  b.Key = "b";
  b.Value = "3";
  ASSERT_TRUE(appliers_->configEffect(a, true));
  ASSERT_TRUE(appliers_->configEffect(b, false));
  EXPECT_EQ(Root("/etc/app.ini"), "# keep\n[s]\na = 2\nb = 3\n");
  ASSERT_TRUE(appliers_->configInvalid(b, false));  // not single: b goes, as the backup lacks it
  EXPECT_EQ(Root("/etc/app.ini"), "# keep\n[s]\na = 2\n");
  ASSERT_TRUE(appliers_->configInvalid(a, true));  // single: the backup comes back
  EXPECT_EQ(Root("/etc/app.ini"), "# keep\n[s]\na = 1\n");
  ZavoConfig rel = a;
  rel.Path = "etc/../../x.ini";
  EXPECT_FALSE(appliers_->configEffect(rel, true));
}

TEST_F(AppliersTest, FileFromTheServerAndUndo) {
  ddi_.SetArtifact(3, "app.conf", "served");
  ZavoConfig f = ServedFile("/etc/app", "app.conf");
  const mode_t umask = ::umask(0);
  ASSERT_TRUE(appliers_->configEffect(f, true));
  ::umask(umask);
  EXPECT_EQ(Root("/etc/app/app.conf"), "served");
  EXPECT_EQ(tree_.Read("root/etc/zavo-config/download/etc/app/app.conf"), "served");
  // The agent's own copy is its alone; the target gets its mode where it is put in place.
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/zavo-config/download/etc/app/app.conf")), 0600u);
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/app/app.conf")), 0644u);
  EXPECT_THAT(logger_->entries().size(), ::testing::Gt(0u));
  ASSERT_TRUE(appliers_->configInvalid(f, true));  // did not exist before: removed, roots emptied
  EXPECT_EQ(Root("/etc/app/app.conf"), "");
  struct stat st{};
  EXPECT_NE(stat(tree_.Path("root/etc/zavo-config/download").c_str(), &st), 0);

  // A target that already held the content stays after the undo.
  ASSERT_THAT(tree_.WriteFile("root/etc/app/app.conf", "served"), IsOk());
  ASSERT_TRUE(appliers_->configEffect(f, true));
  ASSERT_TRUE(appliers_->configInvalid(f, true));
  EXPECT_EQ(Root("/etc/app/app.conf"), "served");

  // The copy kept of a private target is as private as the target.
  ASSERT_TRUE(appliers_->configInvalid(f, true));
  ASSERT_THAT(tree_.WriteFile("root/etc/app/app.conf", "device's own", 0600), IsOk());
  ASSERT_TRUE(appliers_->configEffect(f, true));
  EXPECT_EQ(Root("/etc/app/app.conf"), "served");
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/app/app.conf")), 0600u);
  EXPECT_EQ(ModeOf(tree_.Path("root/etc/zavo-config/download/etc/app/app.conf")), 0600u);
  ASSERT_TRUE(appliers_->configInvalid(f, true));
  EXPECT_EQ(Root("/etc/app/app.conf"), "device's own");

  ZavoConfig no_links = f;
  no_links.Options = Json::object();
  EXPECT_THAT(appliers_->configEffect(no_links, true), HasError("Missing _links option"));
}

// The Monitor keeps a file configuration as applied, with its download reference as the url option,
// and so it shows in the lines that print the record (its undo's check among them).
TEST_F(AppliersTest, AnAppliedFileKeepsItsDownloadUrl) {
  ddi_.SetArtifact(3, "app.conf", "served");
  const ZavoConfig f = ServedFile("/etc/app", "app.conf");
  const std::string href = "http://x/t/controller/v1/c/softwaremodules/3/artifacts/app.conf";
  Monitor m(appliers_, logger_);
  ASSERT_THAT(m.Init({}), IsOk());
  ASSERT_THAT(m.Set(f), IsOk());
  ASSERT_EQ(m.Configs().size(), 1u);
  EXPECT_EQ(m.Configs()[0].Options->value("url", ""), href);
  EXPECT_FALSE(f.Options->contains("url"));
  ASSERT_THAT(m.Delete(f), IsOk());
  EXPECT_TRUE(logger_->Contains("\"options\":{\"_links\":{\"download-http\":{\"href\":\"" + href +
                                "\"}},\"url\":\"" + href + "\"}"));
}

// A fetch ahead of the apply whose directory an undo empties and removes while the server has not yet
// answered: the directory is made again and the artifact fetched again, and the apply installs it.
TEST_F(AppliersTest, AFetchWhoseDirectoryAnUndoRemovedFetchesAgain) {
  ddi_.SetArtifact(3, "app.conf", "served");
  const ZavoConfig f = ServedFile("/etc/app", "app.conf");
  ddi_.http().Enqueue([] {
    testing::ScriptedResponse r = testing::ScriptedResponse::Code(200, "served");
    r.delay = 1500ms;
    return r;
  }());
  const size_t before = ddi_.http().RequestCount();
  std::unique_ptr<FetchedArtifact> fetched;
  std::thread fetch([&] { fetched = appliers_->Fetch(f); });
  ASSERT_TRUE(ddi_.http().WaitForRequests(before + 1, 30s));
  // What the undo's clean-up does to an empty directory.
  const bool removed = std::filesystem::remove(tree_.Path("root/etc/zavo-config/download/etc/app"));
  fetch.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(ddi_.http().RequestCount(), before + 2);
  ASSERT_NE(fetched, nullptr);
  ASSERT_THAT(appliers_->configEffect(f, true, fetched.get()), IsOk());
  EXPECT_EQ(Root("/etc/app/app.conf"), "served");
  EXPECT_EQ(Root("/etc/zavo-config/download/etc/app/app.conf"), "served");
}

TEST_F(AppliersTest, WritesThroughLinksAndKeepsThem) {
  ddi_.SetArtifact(3, "resolv.conf", "nameserver 10.0.0.1\n");
  const Json links = *ServedFile("/etc", "resolv.conf").Options;
  struct Case {
    std::string type, key, path, link, resolved, original, value;
    std::optional<Json> options;
    std::string applied;
  };
  // Links as the device has them: absolute ones read from the root, relative ones, a linked directory.
  const Case cases[] = {
      {"file", "resolv.conf", "/etc/resolv.conf", "/run/resolve/stub.conf", "/run/resolve/stub.conf",
       "nameserver 127.0.0.53\n", "/etc", links, "nameserver 10.0.0.1\n"},
      {"ini", "a", "/etc/app.ini", "conf/app.ini", "/etc/conf/app.ini", "[s]\na = 1\n", "2",
       Json{{"section", "s"}}, "[s]\na = 2\n"},
      {"json", "app.json", "/etc/app.json", "../../srv/../srv/app.json", "/srv/app.json", R"({"a":1})",
       R"({"b":2})", std::nullopt, "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"yaml", "app.yaml", "/etc/linked/app.yaml", "/opt/real", "/opt/real/app.yaml", "a: 1\n", "b: 2",
       std::nullopt, "a: 1\nb: 2\n"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.type);
    const std::string link = t.type == "yaml" ? "/etc/linked" : t.path;
    ASSERT_THAT(tree_.WriteFile("root" + t.resolved, t.original, 0640), IsOk());
    ASSERT_THAT(tree_.Symlink("root" + link, t.link), IsOk());
    ZavoConfig c;
    c.Key = t.key;
    c.Type = t.type;
    c.Path = t.path;
    c.Value = t.value;
    c.Options = t.options;
    c.httpServer = server_;
    auto link_kept = [&] {
      struct stat st{};
      ASSERT_EQ(lstat(tree_.Path("root" + link).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    };
    ASSERT_TRUE(appliers_->configEffect(c, true));
    link_kept();
    EXPECT_EQ(Root(t.resolved), t.applied);
    EXPECT_EQ(ModeOf(tree_.Path("root" + t.resolved)), 0640u);
    ASSERT_TRUE(appliers_->configInvalid(c, true));
    link_kept();
    EXPECT_EQ(Root(t.resolved), t.original);
  }
}

TEST_F(AppliersTest, MonitorStoreSurvivesRestartAndAppliesOnce) {
  ASSERT_THAT(tree_.WriteFile("root/etc/environment", ""), IsOk());
  {
    Monitor m(appliers_, logger_);
    ASSERT_THAT(m.Init({}), IsOk());
    ASSERT_THAT(m.Set(Env("A", "1")), IsOk());
    ASSERT_THAT(m.Set(Env("B", "2")), IsOk());
    ASSERT_THAT(m.Set(Env("B", "2")), IsOk());  // unchanged: nothing happens
    EXPECT_TRUE(logger_->Contains("config key 'B' value not changed, do not update"));
    ZavoConfig bad = Env("C", "1");
    bad.Type = "nope";
    EXPECT_THAT(m.Set(bad), HasErrorContaining("invalid type 'nope'"));
    EXPECT_THAT(m.Set(Env("BAD\n", "1")), HasError("config with key 'BAD\n' effect, delete it"));
    ASSERT_THAT(m.Delete(Env("A", "1")), IsOk());
    ASSERT_THAT(m.Delete(Env("missing", "")), IsOk());
  }
  const std::string db = tree_.Path("root/var/lib/zavo-config/data.db");
  EXPECT_EQ(ModeOf(db), 0600u);
  EXPECT_EQ(ModeOf(tree_.Path("root/var/lib/zavo-config")), 0755u);
  ASSERT_THAT(tree_.WriteFile("root/etc/environment", ""), IsOk());
  Monitor again(appliers_, logger_);
  ASSERT_THAT(again.Init({}), IsOk());
  const auto configs = again.Configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].Key, "B");
  EXPECT_EQ(Root("/etc/environment"), "B=\"2\"\n");

  // A store that is not a database is an error, and is left as it was.
  ASSERT_THAT(tree_.WriteFile("root/var/lib/zavo-config/data.db", std::string(4096, 'x'), 0600), IsOk());
  Monitor broken(appliers_, logger_);
  EXPECT_THAT(broken.Init({}), HasErrorContaining("file is not a database"));
  EXPECT_EQ(tree_.Read("root/var/lib/zavo-config/data.db"), std::string(4096, 'x'));
}

TEST_F(AppliersTest, UndoGivesBackWhatTheDeviceHad) {
  struct Case {
    const char* name;
    std::string before, key, value;
    bool refused = false;
    bool recorded = true;  // false: applied by an earlier version, which kept no record of the former entry
    std::string applied, undone;
  };
  const Case cases[] = {
      {"refused task for a variable of the device", "KEEP=\"device-value\"\n", "KEEP", "a\"b", true, true,
       "KEEP=\"device-value\"\n", "KEEP=\"device-value\"\n"},
      {"changed variable of the device", "KEEP=\"device-value\"\n", "KEEP", "new", false, true,
       "KEEP=\"new\"\n", "KEEP=\"device-value\"\n"},
      {"new variable", "A=\"1\"\n", "NEW", "2", false, true, "A=\"1\"\nNEW=\"2\"\n", "A=\"1\"\n"},
      {"PATH component the device had", "PATH=\"/usr/bin:/bin\"\n", "PATH", "/usr/bin", false, true,
       "PATH=\"/usr/bin:/bin\"\n", "PATH=\"/usr/bin:/bin\"\n"},
      {"PATH component added", "PATH=\"/usr/bin\"\n", "PATH", "/opt/bin", false, true,
       "PATH=\"/usr/bin:/opt/bin\"\n", "PATH=\"/usr/bin\"\n"},
      {"PATH added", "A=\"1\"\n", "PATH", "/opt/bin", false, true, "A=\"1\"\nPATH=\"/opt/bin\"\n",
       "A=\"1\"\n"},
      {"earlier version's record", "KEEP=\"device-value\"\n", "KEEP", "new", false, false, "KEEP=\"new\"\n",
       ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ASSERT_THAT(tree_.WriteFile("root/etc/environment", t.before), IsOk());
    Monitor m(appliers_, logger_);
    ASSERT_THAT(m.Init({}), IsOk());
    if (t.refused) {
      EXPECT_THAT(m.Set(Env(t.key, t.value)), HasError("config with key '" + t.key + "' effect, delete it"));
    } else {
      ASSERT_THAT(m.Set(Env(t.key, t.value)), IsOk());
      EXPECT_EQ(Root("/etc/environment"), t.applied);
      if (!t.recorded) std::filesystem::remove_all(tree_.Path("root/etc/zavo-config"));
      ASSERT_THAT(m.Delete(Env(t.key, t.value)), IsOk());
    }
    EXPECT_EQ(Root("/etc/environment"), t.undone);
    EXPECT_TRUE(m.Configs().empty());
    EXPECT_FALSE(std::filesystem::exists(tree_.Path("root/etc/zavo-config/backup")))
        << "the record goes with the undo";
  }
}

// A crash while the artifact is fetched, by the apply itself (after the backup and the record) or ahead
// of it (before either): after the restart the device's file is there or comes back with the undo, and
// no unfinished download is left.
TEST_F(AppliersTest, ACrashWhileTheArtifactIsFetchedKeepsTheOriginal) {
  ddi_.SetArtifact(3, "app.conf", "served");
  ASSERT_THAT(tree_.WriteFile("root/etc/app/app.conf", "device's own"), IsOk());
  const ZavoConfig f = ServedFile("/etc/app", "app.conf");
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "fetched ahead of the apply" : "fetched by the apply");
    // The fetch hangs; the system as it is then is what a SIGKILL would leave.
    ddi_.http().Enqueue([] {
      testing::ScriptedResponse r;
      r.no_answer = true;
      return r;
    }());
    const size_t held = ddi_.http().RequestCount() + 1;
    testing::TempTree crashed;
    {
      Monitor m(appliers_, logger_);
      ASSERT_THAT(m.Init({}), IsOk());
      std::thread set([&] { (void)m.Set(f, ahead ? m.Fetch(f) : nullptr); });
      ASSERT_TRUE(ddi_.http().WaitForRequests(held, 30s));
      std::filesystem::copy(tree_.Path("root"), crashed.Path("root"),
                            std::filesystem::copy_options::recursive);
      ddi_.http().ReleaseHeld();
      set.join();
    }
    // A fetch killed half-way also leaves its temporary file.
    ASSERT_THAT(crashed.WriteFile("root/etc/zavo-config/download/etc/app/app.conf.part-4242-0", "serv"),
                IsOk());

    Monitor again(AppliersOn(crashed.Path("root")), logger_);
    ASSERT_THAT(again.Init({{"file", server_}}), IsOk());
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(crashed.Path("root/etc/zavo-config/download"), ec))
      if (e.is_regular_file()) left.push_back(e.path().filename().string());
    if (ahead) {
      // Nothing was recorded: the device's file is as it was, and the server offers the task again.
      EXPECT_THAT(left, ::testing::IsEmpty());
      EXPECT_TRUE(again.Configs().empty());
      EXPECT_EQ(crashed.Read("root/etc/app/app.conf"), "device's own");
      continue;
    }
    // The configuration is applied again; its undo brings the device's file back.
    EXPECT_THAT(left, ::testing::ElementsAre("app.conf"));
    ASSERT_EQ(again.Configs().size(), 1u);
    EXPECT_EQ(crashed.Read("root/etc/app/app.conf"), "served");
    ASSERT_THAT(again.Delete(f), IsOk());
    EXPECT_EQ(crashed.Read("root/etc/app/app.conf"), "device's own");
  }
}

// A link planted where the agent keeps its own files (a backup, the fetched copy, a variable's backup),
// or in place of a directory above one, is refused, never followed: the device's file and the file the
// link names stay as they were, and the task fails.
TEST_F(AppliersTest, LinksAtTheAgentsOwnPathsAreRefused) {
  ddi_.SetArtifact(3, "app.conf", "served");
  enum class At { kBackup, kCopy, kVariable };
  const struct {
    const char* name;
    std::string type;
    At at;
    bool after_apply;
    std::string original, applied;
    bool above = false;  // the link stands for the directory that holds the agent's file
  } cases[] = {
      {"backup of a file, before the apply", "file", At::kBackup, false, "device's own", ""},
      {"backup of a file, after the apply", "file", At::kBackup, true, "device's own", "served"},
      {"fetched copy, before the apply", "file", At::kCopy, false, "device's own", ""},
      {"backup of an ini file, before the apply", "ini", At::kBackup, false, "[s]\na = 1\n", ""},
      {"backup of a variable, before the apply", "env", At::kVariable, false, "KEEP=\"device\"\n", ""},
      {"backup of a variable, after the apply", "env", At::kVariable, true, "KEEP=\"device\"\n",
       "KEEP=\"new\"\n"},
      {"fetched copy in a linked directory, before the apply", "file", At::kCopy, false, "device's own", "",
       true},
      {"backup of a file in a linked directory, before the apply", "file", At::kBackup, false, "device's own",
       "", true},
      {"backup of a file in a linked directory, after the apply", "file", At::kBackup, true, "device's own",
       "served", true},
      {"backup of an ini file in a linked directory, before the apply", "ini", At::kBackup, false,
       "[s]\na = 1\n", "", true},
      {"backup of a variable in a linked directory, before the apply", "env", At::kVariable, false,
       "KEEP=\"device\"\n", "", true},
      {"backup of a variable in a linked directory, after the apply", "env", At::kVariable, true,
       "KEEP=\"device\"\n", "KEEP=\"new\"\n", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    testing::TempTree tree;
    auto appliers = AppliersOn(tree.Path("root"));
    ZavoConfig c = ServedFile("/etc/app", "app.conf");
    std::string target = "root/etc/app/app.conf";
    if (t.type == "ini") {
      c.Key = "a";
      c.Value = "2";
      c.Type = "ini";
      c.Options = Json{{"section", "s"}};
    } else if (t.type == "env") {
      c = Env("KEEP", "new");
      target = "root/etc/environment";
    }
    ASSERT_THAT(tree.WriteFile(target, t.original, 0640), IsOk());
    const std::string own = t.at == At::kBackup ? appliers->BackupPath(c)
                            : t.at == At::kCopy
                                ? appliers->DownloadPath(c)
                                : tree.Path("root/etc/zavo-config/backup/env/environment/KEEP");
    // A secret of the device's where the link leads: the file itself, or one of the agent file's name
    // in the directory the link names.
    const std::string secret =
        t.above ? "root/secrets/" + std::filesystem::path(own).filename().string() : "root/secret";
    ASSERT_THAT(tree.WriteFile(secret, "not the agent's", 0600), IsOk());
    const std::string link = t.above ? std::filesystem::path(own).parent_path().string() : own;
    auto plant = [&] {
      std::filesystem::remove_all(link);
      std::filesystem::create_directories(std::filesystem::path(link).parent_path());
      std::filesystem::create_symlink(tree.Path(t.above ? "root/secrets" : "root/secret"), link);
    };
    Monitor m(appliers, logger_);
    ASSERT_THAT(m.Init({}), IsOk());
    if (t.after_apply) {
      ASSERT_THAT(m.Set(c), IsOk());
      ASSERT_EQ(tree.Read(target), t.applied);
      plant();
      // Forgotten, but not reported as undone.
      EXPECT_THAT(m.Delete(c), HasErrorContaining(own + ": symbolic link refused"));
      EXPECT_EQ(tree.Read(target), t.applied) << "nothing read through the link";
    } else {
      plant();
      EXPECT_THAT(m.Set(c), HasError("config with key '" + c.Key + "' effect, delete it"));
      EXPECT_EQ(tree.Read(target), t.original);
      EXPECT_EQ(ModeOf(tree.Path(target)), 0640u);
    }
    EXPECT_TRUE(m.Configs().empty());
    EXPECT_TRUE(logger_->Contains(own + ": symbolic link refused"));
    EXPECT_EQ(tree.Read(secret), "not the agent's");
    EXPECT_EQ(ModeOf(tree.Path(secret)), 0600u);
    // The undo of a refused file removes its fetched copy, here the link itself; a linked directory
    // above it stays.
    if (t.at != At::kCopy || t.above) {
      EXPECT_TRUE(std::filesystem::is_symlink(link));
    }
  }
}

// What a failed apply and the undo that follows write to the log at WARN and ERROR, line by line.
TEST_F(AppliersTest, FailuresAreLoggedAsTheyAlwaysWere) {
  ASSERT_THAT(tree_.WriteFile("root/etc/environment", ""), IsOk());
  ZavoConfig no_options = ServedFile("/etc/app", "x.conf");
  no_options.Options.reset();
  ZavoConfig ini;
  ini.Key = "a";
  ini.Value = "1";
  ini.Type = "ini";
  ini.Path = "/etc/app.ini";
  ini.Options = Json{{"section", 1}};
  ZavoConfig json;
  json.Key = "app.json";
  json.Value = "{";
  json.Type = "json";
  json.Path = "/etc/app.json";
  const std::string empty_json = Unmarshal("json", "").error().message();
  const std::string bad_json = Unmarshal("json", "{").error().message();
  const std::string gone = ": No such file or directory";
  using L = log::Level;
  const struct {
    const char* name;
    ZavoConfig c;
    const char* systemctl;  // the stand-in's script
    std::vector<std::pair<L, std::string>> want;
  } cases[] = {
      {"file without options",
       no_options,
       "",
       {{L::kError, "Options is nil"},
        {L::kError, "delete file error: remove /etc/app/x.conf" + gone},
        {L::kWarn, "Config with key 'x.conf' is invalide error, ignore it"}}},
      {"variable with a quote",
       Env("X", "a\"b"),
       "",
       {{L::kError,
         "set env error: the value of X holds a line break, a quote or another control character"}}},
      {"ini section that is not text",
       ini,
       "",
       {{L::kError, "section is not a string"},
        {L::kError, "delete file error: remove /etc/app.ini" + gone},
        {L::kWarn, "Config with key 'a' is invalide error, ignore it"}}},
      {"document that does not parse",
       json,
       "",
       {{L::kWarn, "File does not exist: /etc/app.json, init a empty"},
        {L::kWarn, "Failed to parse data from file /etc/app.json: " + empty_json},
        {L::kError, "Failed to parse new str: " + bad_json},
        {L::kError, "delete file error: remove /etc/app.json" + gone},
        {L::kWarn, "Config with key 'app.json' is invalide error, ignore it"}}},
      {"source with a bad preference",
       Env("DEB_SOURCE", R"([{"url":"deb http://a.example/x focal main","pref":"x"}])"),
       "",
       {{L::kError, "invalid preference value: x"},
        {L::kError, "delete file error: remove /etc/apt/sources.list" + gone},
        {L::kWarn, "Config with key 'DEB_SOURCE' is invalide error, ignore it"}}},
      {"registry with a bad address",
       Env("IMAGE_REGISTRY", R"([{"url":"ftp://x"}])"),
       "",
       {{L::kError, "invalid url address ftp://x"}}},
      {"ssh that does not start",
       Env("SSH_ENABLE", "TRUE"),
       "[ \"$1\" = start ] && exit 3\n",
       {{L::kError, "Error running systemctl start ssh: exit status 3"},
        {L::kError, "Error running systemctl start ssh: exit status 3"}}},
      {"ssh that cannot be enabled",
       Env("SSH_ENABLE", "TRUE"),
       "[ \"$1\" = enable ] && exit 4\n",
       {{L::kError, "Error running systemctl enable ssh: exit status 4"},
        {L::kError, "Error running systemctl enable ssh: exit status 4"}}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ASSERT_THAT(tree_.WriteFile("bin/systemctl", std::string("#!/bin/sh\n") + t.systemctl + "exit 0\n", 0755),
                IsOk());
    Monitor m(appliers_, logger_);
    ASSERT_THAT(m.Init({}), IsOk());
    const size_t before = logger_->entries().size();
    EXPECT_THAT(m.Set(t.c), HasError("config with key '" + t.c.Key + "' effect, delete it"));
    std::vector<std::pair<L, std::string>> got;
    const auto entries = logger_->entries();
    for (size_t i = before; i < entries.size(); ++i)
      if (entries[i].level <= L::kWarn) got.emplace_back(entries[i].level, entries[i].message);
    EXPECT_EQ(got, t.want);
  }

  // A stored configuration of a type the agent does not know fails at start and is dropped.
  {
    auto db = ZavoDB::Open(tree_.Path("root/var/lib/zavo-config/data.db"), logger_);
    ASSERT_THAT(db, IsOk());
    ZavoConfig odd = Env("K", "v");
    odd.Type = "nope";
    ASSERT_THAT((*db)->insert(odd), IsOk());
  }
  Monitor m(appliers_, logger_);
  const size_t before = logger_->entries().size();
  ASSERT_THAT(m.Init({}), IsOk());
  std::vector<std::pair<L, std::string>> got;
  const auto entries = logger_->entries();
  for (size_t i = before; i < entries.size(); ++i)
    if (entries[i].level <= L::kWarn) got.emplace_back(entries[i].level, entries[i].message);
  EXPECT_EQ(
      got,
      (std::vector<std::pair<L, std::string>>{{L::kError, "config with key 'K' effect failed, delete it"}}));
  EXPECT_TRUE(m.Configs().empty());
}

TEST_F(AppliersTest, MonitorRefusesOverlappingDocuments) {
  ASSERT_THAT(tree_.WriteFile("root/etc/app.json", R"({"a":1})"), IsOk());
  Monitor m(appliers_, logger_);
  ASSERT_THAT(m.Init({}), IsOk());
  ZavoConfig one;
  one.Key = "one";
  one.Type = "json";
  one.Path = "/etc/app.json";
  one.Value = R"({"b":{"x":1}})";
  ZavoConfig two = one;
  two.Key = "two";
  two.Value = R"({"b":{"x":2}})";
  ZavoConfig three = one;
  three.Key = "three";
  three.Value = R"({"b":{"y":3}})";
  ASSERT_THAT(m.Set(one), IsOk());
  EXPECT_THAT(m.Set(two), HasError("config key 'two' value conflict with 'one'"));
  ASSERT_THAT(m.Set(three), IsOk());
  EXPECT_EQ(Root("/etc/app.json"), "{\n  \"a\": 1,\n  \"b\": {\n    \"x\": 1,\n    \"y\": 3\n  }\n}");
  ASSERT_THAT(m.Delete(three), IsOk());
  ASSERT_THAT(m.Delete(one), IsOk());
  EXPECT_EQ(Root("/etc/app.json"), R"({"a":1})");
}

}  // namespace
}  // namespace zavo::configagent
