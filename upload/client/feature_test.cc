// The AutoUploadable feature on a real broker, a test client playing the connector and the twin, and a
// loopback upload endpoint.
#include "upload/client/file_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"
#include "platform/env/env.h"
#include "testing/broker_clients.h"
#include "testing/temp_tree.h"
#include "testing/upload_fake.h"
#include "testing/wait.h"
#include "testing/wait_logger.h"

namespace zavo::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zavo::testing::ReadTarGz;
using zavo::testing::TempTree;
using zavo::testing::UploadEndpoint;
using zavo::testing::WaitLogger;

const std::string kInbox = "/features/AutoUploadable/inbox/messages/";

std::string Envelope(const std::string& path, const json& value, bool response_required = true,
                     const std::string& thing = "zavo/SN1") {
  json env = {{"topic", thing + "/things/live/messages/op"},
              {"headers", {{"correlation-id", "c1"}, {"content-type", "application/json"}}},
              {"path", path}};
  if (response_required) env["headers"]["response-required"] = true;
  if (!value.is_null()) env["value"] = value;
  return env.dump();
}

class FeatureTest : public zavo::testing::BrokerWithClients {
 protected:
  void SetUp() override {
    BrokerWithClients::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_THAT(endpoint_.Start(), IsOk());
    ASSERT_THAT(cloud_->Subscribe("e"), IsOk());
    ASSERT_THAT(cloud_->Subscribe("command///res/#"), IsOk());
  }
  void TearDown() override {
    if (upload_) upload_->Disconnect();
    upload_.reset();
  }
  void Make(std::string glob, AccessMode mode, UploadableConfig cfg = {}, std::string url = "") {
    FeatureOptions o;
    o.temp_dir = tmp_.root();
    o.env = env_;
    if (url.empty()) url = endpoint_.Url();
    upload_ = std::make_unique<FileUpload>(std::move(glob), mode, url, cfg, logger_, o);
    auto edge = std::make_shared<edge::Configuration>();
    edge->DeviceID = "zavo:SN1";
    edge->TenantID = "t1";
    upload_->Connect(AgentConnection(), std::move(edge));
    ++makes_;
    ASSERT_TRUE(zavo::testing::WaitUntil(
        [&] {
          size_t n = 0;
          for (const auto& m : cloud_->messages())
            n += m.topic == "e" && json::parse(m.payload)["path"] == "/features/AutoUploadable";
          return n >= makes_;
        },
        10s))
        << "the feature is created";
  }
  // Sends an operation and returns the reply's status (0: no reply) and value.
  std::pair<int, json> Op(const std::string& op, const json& value, bool response_required = true,
                          const std::string& thing = "zavo/SN1") {
    const std::string id = "R" + std::to_string(++requests_);
    EXPECT_THAT(cloud_->Publish("command///req/" + id + "/op",
                                Envelope(kInbox + op, value, response_required, thing)),
                IsOk());
    if (!response_required || thing != "zavo/SN1") {
      // No reply comes: wait until the request was handled.
      EXPECT_TRUE(logger_->WaitFor("message received: path:=", requests_));
      return {0, nullptr};
    }
    const auto replies = cloud_->WaitForMessages("command///res/" + id + "/+", 1, 10s);
    for (const auto& m : replies) {
      if (!m.topic.starts_with("command///res/" + id + "/")) continue;
      const json env = json::parse(m.payload);
      return {std::stoi(m.topic.substr(m.topic.rfind('/') + 1)), env.value("value", json())};
    }
    ADD_FAILURE() << "no reply to " << op;
    return {0, nullptr};
  }
  // The values published for a property, in order.
  std::vector<json> Property(const std::string& name, size_t n) {
    std::vector<json> out;
    const std::string path = "/features/AutoUploadable/properties/" + name;
    (void)zavo::testing::WaitUntil(
        [&] {
          out.clear();
          for (const auto& m : cloud_->messages()) {
            if (m.topic != "e") continue;
            const json env = json::parse(m.payload);
            if (env["path"] == path) out.push_back(env["value"]);
          }
          return out.size() >= n;
        },
        10s);
    return out;
  }

  std::shared_ptr<WaitLogger> logger_ = std::make_shared<WaitLogger>();
  std::shared_ptr<Env> env_ = DefaultEnv();
  UploadEndpoint endpoint_;
  TempTree files_;
  TempTree tmp_;
  std::unique_ptr<FileUpload> upload_;
  int requests_ = 0;
  size_t makes_ = 0;
};

TEST_F(FeatureTest, PublishesItselfToTheTwin) {
  UploadableConfig cfg;
  cfg.Type = "logs";
  Make("/var/log/*", AccessMode::kStrict, cfg);
  const json env = json::parse(cloud_->messages().at(0).payload);
  EXPECT_EQ(env["topic"], "zavo/SN1/things/twin/commands/modify");
  EXPECT_EQ(env["path"], "/features/AutoUploadable");
  EXPECT_EQ(env["headers"]["response-required"], false);
  EXPECT_EQ(env["value"]["definition"], json::array({"zavo.upload:AutoUploadable:1.0.0"}));
  EXPECT_EQ(env["value"]["properties"]["type"], "logs");
  EXPECT_EQ(env["value"]["properties"]["context"], "edge");
  EXPECT_EQ(env["value"]["properties"]["info"], json({{"supportedProviders", "generic,multipart"}}));
  EXPECT_EQ(env["value"]["properties"]["autoUpload"],
            json({{"active", false}, {"startTime", nullptr}, {"endTime", nullptr}}));
}

TEST_F(FeatureTest, OperationsAnswerWithTheirErrors) {
  Make(files_.root() + "/*", AccessMode::kStrict);
  struct Case {
    std::string op;
    json value;
    int status;
    std::string message;  // of the error response; empty for 204
  };
  const std::vector<Case> cases = {
      {"Start", json::object(), 400, "Unsupported operation: Start"},
      {"cancel", {{"correlationId", "nope"}}, 404, "upload with correlation ID 'nope' not found"},
      {"cancel",
       {{"correlationId", 5}},
       400,
       R"(invalid 'cancel' operation parameters: {"correlationId":5})"},
      {"activate",
       {{"from", "2026-01-02T15:04:05Z"}, {"to", "2026-01-02T15:04:04Z"}},
       400,
       "period end - 2026-01-02 15:04:04 +0000 UTC -  is before period start - 2026-01-02 15:04:05 +0000 "
       "UTC"},
      {"activate",
       {{"from", "yesterday"}},
       400,
       R"(invalid 'activate' operation parameters: {"from":"yesterday"})"},
      {"trigger", {{"json_str", "{"}}, 400, "invalid json_str in trigger parameters: {"},
      {"trigger",
       {{"options", {{"upload.files", "/etc/*"}}}},
       500,
       "accessing '/etc/*' with mode 'strict' is not permitted"},
      {"trigger", json::object(), 204, ""},
      {"start", json::object(), 204, ""},
      {"start", {{"json_str", "{}"}}, 400, "no files specified in json_str: {}"},
      // Parameters are read from the value's JSON text: a whole number written as 2.0 reads as 2, and
      // an answer quotes that text.
      {"start", {{"event_type", 2.0}, {"json_str", "{}"}}, 400, "no files specified in json_str: {}"},
      {"start", {{"event_type", 1.5}}, 400, R"(invalid 'start' operation parameters: {"event_type":1.5})"},
      {"start",
       {{"json_str", 5}, {"note", "<&>"}},
       400,
       R"(invalid 'start' operation parameters: {"json_str":5,"note":"\u003c\u0026\u003e"})"},
      {"trigger",
       {{"event_type", 1e20}},
       400,
       R"(invalid 'trigger' operation parameters: {"event_type":100000000000000000000})"},
      {"deactivate", nullptr, 204, ""},
  };
  for (const Case& c : cases) {
    const auto [status, value] = Op(c.op, c.value);
    EXPECT_EQ(status, c.status) << c.op << " " << c.value;
    if (c.message.empty()) {
      EXPECT_TRUE(value.is_null()) << c.op;
    } else {
      EXPECT_EQ(value.value("message", ""), c.message) << c.op;
      EXPECT_EQ(value.value("status", 0), c.status);
    }
  }
  EXPECT_EQ(Property("autoUpload", 1).at(0),
            json({{"active", false}, {"startTime", nullptr}, {"endTime", nullptr}}));
}

TEST_F(FeatureTest, RequestLogsHideHeaderValuesAndUrlPasswords) {
  Make(files_.root() + "/*", AccessMode::kStrict);
  const json options = {{"https.header.Authorization", "Bearer s3cret-token"},
                        {"https.url", "https://user:pa55word@127.0.0.1:1/up"},
                        {"upload.files", files_.root() + "/*"}};
  for (const std::string op : {"trigger", "start"}) {
    Op(op, {{"correlationId", "c-" + op}, {"options", options}});
    ASSERT_TRUE(logger_->WaitFor(op + " called:")) << op;
  }
  EXPECT_EQ(logger_->Count("https.header.Authorization:xxxxx"), 2u);
  EXPECT_EQ(logger_->Count("https.url:https://xxxxx@127.0.0.1:1/up"), 2u);
  for (const auto& e : logger_->entries()) {
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("pa55word"), std::string::npos) << e.message;
  }
}

TEST_F(FeatureTest, RequestsForOthersOrWithoutReplyAreNotAnswered) {
  Make(files_.root() + "/*", AccessMode::kStrict);
  (void)Op("Start", json::object(), false);
  (void)Op("Start", json::object(), true, "zavo/OTHER");
  ASSERT_THAT(cloud_->Publish("command///req/P/op",
                              Envelope("/features/AutoUploadable/properties/x", json::object())),
              IsOk());
  ASSERT_TRUE(logger_->WaitFor("ignoring unsupported message"));
  ASSERT_THAT(
      cloud_->Publish("command///req/Q/op", Envelope("/features/Other/inbox/messages/start", json::object())),
      IsOk());
  const auto [status, value] = Op("deactivate", nullptr);  // a later request is answered: the others were not
  EXPECT_EQ(status, 204);
  for (const auto& m : cloud_->messages()) {
    EXPECT_FALSE(m.topic.starts_with("command///res/R1/")) << "no reply without response-required";
    EXPECT_FALSE(m.topic.starts_with("command///res/R2/")) << "no reply for another thing";
    EXPECT_FALSE(m.topic.starts_with("command///res/P/"));
    EXPECT_FALSE(m.topic.starts_with("command///res/Q/"));
  }
}

TEST_F(FeatureTest, TriggerListsTheDirectoryByMode) {
  ASSERT_THAT(files_.WriteFile("a.log", "12345"), IsOk());
  ASSERT_THAT(files_.MakeDir("sub"), IsOk());
  Make(files_.root() + "/*", AccessMode::kStrict);
  const json q = {{"json_str", json({{"req_id", "r1"}, {"dir", files_.root()}}).dump()}};
  EXPECT_EQ(Op("trigger", q).first, 204);
  const json empty = {{"json_str", json({{"req_id", "r2"}, {"dir", files_.root() + "/none"}}).dump()}};
  upload_.reset();
  Make(files_.root() + "/*/*", AccessMode::kScoped);
  EXPECT_EQ(Op("trigger", empty).first, 204);
  const auto listings = Property("directoryListing", 2);
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0],
            json({{"req_id", "r1"},
                  {"files",
                   {{{"name", "a.log"}, {"is_dir", false}, {"size", 5}},
                    {{"name", "sub"}, {"is_dir", true}, {"size", listings[0]["files"][1]["size"]}}}}}));
  EXPECT_EQ(listings[1], json({{"req_id", "r2"}, {"files", nullptr}})) << "a pattern that matches nothing";
}

TEST_F(FeatureTest, StartPacksUploadsAndReportsTheStatesInOrder) {
  ASSERT_THAT(files_.WriteFile("logs/app.log", "application\n"), IsOk());
  ASSERT_THAT(files_.WriteFile("logs/old/app.1.log", "older\n"), IsOk());
  Make(files_.root() + "/logs", AccessMode::kStrict);
  const json start = {{"json_str", json({{"req_id", "req-7"}, {"files", {files_.Path("logs")}}}).dump()}};
  EXPECT_EQ(Op("start", start).first, 204);
  ASSERT_TRUE(endpoint_.WaitForUploads(1, 10s));
  EXPECT_EQ(logger_->Count("parsed upload params: req_id=req-7, terminal_id=, files=[" + files_.Path("logs") +
                           "], needsCompression=true"),
            1u);
  EXPECT_EQ(
      logger_->Count("created temporary archive for 'files' field upload: " + tmp_.root() + "/zavo-upload-"),
      1u);
  const auto states = Property("lastUpload", 2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["state"], "UPLOADING");
  EXPECT_EQ(states[0]["correlationId"], "req-7");
  EXPECT_EQ(states[0]["endTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(states[1]["state"], "SUCCESS");
  EXPECT_EQ(states[1]["progress"], 100);

  const auto up = endpoint_.Uploads().at(0);
  EXPECT_EQ(up.req_id, "req-7");
  EXPECT_THAT(up.filename, ::testing::MatchesRegex("zavo-upload-[0-9]+\\.tar\\.gz"));
  auto entries = ReadTarGz(up.content);
  ASSERT_THAT(entries, IsOk());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at(0).name, "logs/app.log");
  EXPECT_EQ(entries->at(0).content, "application\n");
  EXPECT_EQ(entries->at(1).name, "logs/old/app.1.log");
  ASSERT_TRUE(zavo::testing::WaitUntil([&] { return std::filesystem::is_empty(tmp_.root()); }, 10s))
      << "the archive is removed after its upload";
}

// The server certificate file of the settings is trusted for a start's upload too: an HTTPS endpoint
// whose certificate only that CA issued (the system's roots do not know it) takes the upload.
TEST_F(FeatureTest, StartTrustsTheServerCertificateFileOfTheSettings) {
  UploadEndpoint https(zavo::testing::HttpFake::Tls());
  ASSERT_THAT(https.Start(), IsOk());
  ASSERT_THAT(files_.WriteFile("logs/app.log", "application\n"), IsOk());
  UploadableConfig cfg;
  cfg.ServerCert = https.fake().ca_file();
  Make(files_.root() + "/logs/*", AccessMode::kStrict, cfg, https.Url());
  const json start = {
      {"json_str", json({{"req_id", "req-tls"}, {"file", files_.Path("logs/app.log")}}).dump()}};
  EXPECT_EQ(Op("start", start).first, 204);
  const auto states = Property("lastUpload", 2);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]["state"], "SUCCESS") << states[1].dump();
  ASSERT_EQ(https.Uploads().size(), 1u);
  EXPECT_EQ(https.Uploads()[0].content, "application\n");
}

// The paths of "files" are read where they stand in json_str, their escapes resolved there; what that
// reading does not take (a member named twice, other kinds) is decoded as a whole, as before.
TEST_F(FeatureTest, StartReadsThePathsOfJsonStrWhereTheyStand) {
  ASSERT_THAT(files_.WriteFile("d/q\"uote.log", "quoted\n"), IsOk());
  ASSERT_THAT(files_.WriteFile("d/back\\slash.log", "slashed\n"), IsOk());
  ASSERT_THAT(files_.WriteFile("d/plain.log", "plain\n"), IsOk());
  Make("", AccessMode::kLax);
  const std::string d = files_.Path("d");
  const std::string missing = files_.Path("no\"such");
  struct Case {
    std::string json_str;
    int status;
    std::string message;  // of the error response; empty for 204
  };
  const std::vector<Case> cases = {
      {json({{"req_id", "r1"}, {"files", {d + "/q\"uote.log", d + "/back\\slash.log", d + "/plain.log"}}})
           .dump(),
       204, ""},
      // \u0061 and \/ as escapes, and white space about.
      {" { \"files\" : [ \"" + d + "\\/pl\\u0061in.log\" ] , \"req_id\" : \"r2\" } ", 204, ""},
      {json({{"files", {missing}}}).dump(), 500,
       "failed to estimate input size: stat " + missing + ": No such file or directory"},
      {R"({"req_id":"r4","files":5,"files":[")" + d + R"(/q\"uote.log"]})", 204, ""},
      {R"({"files":[")" + d + R"(/q\"uote.log"],"files":5})", 400, ""},
      {R"({"files":[null]})", 400, ""},
      {R"({"files":[],"file":"","req_id":"r\"3"})", 400, ""},
      {R"({"files":["a\q"]})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_str);
    const auto [status, value] = Op("start", {{"json_str", c.json_str}});
    EXPECT_EQ(status, c.status) << value;
    if (c.status == 204) continue;
    // An answer that quotes json_str quotes it as it came.
    std::string message = c.message;
    if (message.empty()) {
      const bool none = c.json_str.find("\"files\":[]") != std::string::npos;
      message =
          (none ? "no files specified in json_str: " : "invalid json_str in start parameters: ") + c.json_str;
    }
    EXPECT_EQ(value.value("message", ""), message);
  }
  ASSERT_TRUE(endpoint_.WaitForUploads(3, 10s));
  std::vector<std::vector<std::string>> archives;
  for (const auto& up : endpoint_.Uploads()) {
    auto entries = ReadTarGz(up.content);
    ASSERT_THAT(entries, IsOk());
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    archives.push_back(names);
  }
  std::sort(archives.begin(), archives.end());
  EXPECT_EQ(archives, (std::vector<std::vector<std::string>>{
                          {"plain.log"}, {"q\"uote.log"}, {"q\"uote.log", "back\\slash.log", "plain.log"}}))
      << "the first start sends its three files, the second its one, the fourth the list named last";
}

TEST_F(FeatureTest, StartFailuresReachTheTwinAndLeaveTheFilesAlone) {
  ASSERT_THAT(files_.WriteFile("big.bin", std::string(1048576 + 1, 'b')), IsOk());
  ASSERT_THAT(files_.WriteFile("ok.bin", std::string(1048576, 'o')), IsOk());
  ASSERT_THAT(files_.Symlink("escape", "/etc/hostname"), IsOk());
  ASSERT_EQ(::mkfifo(files_.Path("pipe").c_str(), 0644), 0);
  ASSERT_THAT(files_.MakeDir("dir"), IsOk());
  UploadableConfig cfg;
  cfg.MaxArchiveSizeMB = 1;
  Make(files_.root() + "/*", AccessMode::kScoped, cfg);
  struct Case {
    json params;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{{"req_id", "big"}, {"file", files_.Path("big.bin")}}, 413, "ARCHIVE_TOO_LARGE"},
      {{{"req_id", "gone"}, {"files", {files_.Path("missing")}}}, 500, "ARCHIVE_CREATE_FAILED"},
      {{{"req_id", "link"}, {"file", files_.Path("escape")}}, 403, "ACCESS_DENIED"},
      {{{"req_id", "dots"}, {"file", files_.Path("x/../../etc/passwd")}}, 403, "ACCESS_DENIED"},
      {{{"req_id", "pipe"}, {"file", files_.Path("pipe")}}, 500, "ARCHIVE_CREATE_FAILED"},
      {{{"req_id", "dir"}, {"file", files_.Path("dir")}}, 500, "ARCHIVE_CREATE_FAILED"},
      {{{"req_id", "ok"}, {"file", files_.Path("ok.bin")}}, 204, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Op("start", {{"json_str", c.params.dump()}}).first, c.status) << c.params;
  const auto states = Property("lastUpload", 8);
  ASSERT_EQ(states.size(), 8u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(states[i]["state"], "FAILED");
    EXPECT_EQ(states[i]["statusCode"], cases[i].code);
    EXPECT_EQ(states[i]["correlationId"], cases[i].params["req_id"]);
  }
  EXPECT_EQ(states[0]["message"], "file size exceeds 1MiB: 1048577 bytes");
  EXPECT_THAT(states[1]["message"].get<std::string>(),
              ::testing::StartsWith("failed to estimate input size: "));
  EXPECT_EQ(states[4]["message"], "file " + files_.Path("pipe") + " is not a regular file");
  EXPECT_EQ(states[7]["state"], "SUCCESS") << "exactly the limit is accepted";
  EXPECT_EQ(logger_->Count("uploading file from 'file' field directly without compression: " +
                           files_.Path("ok.bin")),
            1u);
  EXPECT_TRUE(FileExists(files_.Path("ok.bin"))) << "a file named directly is kept";
  EXPECT_EQ(endpoint_.Uploads().size(), 1u);
}

// The files of a start with faults for every path below chosen directories: an archive's name is not
// known before it is made.
class FaultsBelow final : public EnvWrapper {
 public:
  FaultsBelow() : EnvWrapper(DefaultEnv()) {}
  void FailStat(const std::string& dir, int errnum) { Set(stat_, dir, errnum); }
  void FailUnlink(const std::string& dir, int errnum) { Set(unlink_, dir, errnum); }
  void Clear() {
    std::lock_guard lock(mu_);
    stat_.clear();
    unlink_.clear();
  }
  Result<FileInfo> Stat(const std::string& path) override {
    if (int e = Lookup(stat_, path)) return FailErrno(e, "stat", path);
    return EnvWrapper::Stat(path);
  }
  Status Unlink(const std::string& path) override {
    if (int e = Lookup(unlink_, path)) return FailErrno(e, "remove", path);
    return EnvWrapper::Unlink(path);
  }

 private:
  void Set(std::map<std::string, int>& m, const std::string& dir, int errnum) {
    std::lock_guard lock(mu_);
    m[dir + "/"] = errnum;
  }
  int Lookup(const std::map<std::string, int>& m, const std::string& path) {
    std::lock_guard lock(mu_);
    for (const auto& [dir, e] : m)
      if (path.starts_with(dir)) return e;
    return 0;
  }
  std::mutex mu_;
  std::map<std::string, int> stat_, unlink_;  // guarded by mu_
};

// A start whose file or archive cannot be looked at, or whose archive is too large, fails with its
// reason; the archive is removed then, and a removal that fails changes nothing of the answer.
TEST_F(FeatureTest, StartChecksWhatItSendsAndRemovesAnArchiveItCannotSend) {
  std::string noise(1048576 + 4096, '\0');
  uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  ASSERT_THAT(files_.WriteFile("noise/a.bin", noise), IsOk());
  ASSERT_THAT(files_.WriteFile("small/a.log", "small\n"), IsOk());
  auto faults = std::make_shared<FaultsBelow>();
  env_ = faults;
  UploadableConfig cfg;
  cfg.MaxArchiveSizeMB = 1;
  Make(files_.root() + "/*", AccessMode::kLax, cfg);
  const std::string archive = tmp_.root() + "/zavo-upload-[0-9]+\\.tar\\.gz";
  struct Case {
    const char* name;
    json params;
    std::function<void()> fault;
    int status;
    std::string code;
    std::string message;  // a pattern
    size_t archives_left;
  };
  const std::vector<Case> cases = {
      {"archive too large",
       {{"files", {files_.Path("noise")}}},
       [] {},
       413,
       "ARCHIVE_TOO_LARGE",
       "archive size exceeds 1MiB: [0-9]+ bytes",
       0},
      {"archive too large, not removable",
       {{"files", {files_.Path("noise")}}},
       [&] { faults->FailUnlink(tmp_.root(), EBUSY); },
       413,
       "ARCHIVE_TOO_LARGE",
       "archive size exceeds 1MiB: [0-9]+ bytes",
       1},
      {"archive stat fails",
       {{"files", {files_.Path("small")}}},
       [&] { faults->FailStat(tmp_.root(), EIO); },
       500,
       "ARCHIVE_CREATE_FAILED",
       "failed to stat archive: stat " + archive + ": Input/output error",
       0},
      {"file stat fails",
       {{"file", files_.Path("small/a.log")}},
       [&] { faults->FailStat(files_.Path("small"), EACCES); },
       500,
       "ARCHIVE_CREATE_FAILED",
       "failed to stat file " + files_.Path("small/a.log") + ": stat " + files_.Path("small/a.log") +
           ": Permission denied",
       0},
      {"file missing",
       {{"file", files_.Path("small/none.log")}},
       [] {},
       500,
       "ARCHIVE_CREATE_FAILED",
       "failed to stat file " + files_.Path("small/none.log") + ": stat " + files_.Path("small/none.log") +
           ": No such file or directory",
       0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults->Clear();
    c.fault();
    json params = c.params;
    params["req_id"] = c.name;
    const auto [status, value] = Op("start", {{"json_str", params.dump()}});
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(value.value("message", ""), ::testing::MatchesRegex(c.message));
    ++n;
    const json state = Property("lastUpload", n).at(n - 1);
    EXPECT_EQ(state["correlationId"], c.name);
    EXPECT_EQ(state["state"], "FAILED");
    EXPECT_EQ(state["statusCode"], c.code);
    EXPECT_EQ(state["message"], value.value("message", ""));
    size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.root())) {
      ++left;
      std::filesystem::remove(e.path());
    }
    EXPECT_EQ(left, c.archives_left);
  }
  EXPECT_TRUE(endpoint_.Uploads().empty());
}

// A link met inside a named directory may lead only where the mode lets a start reach: in strict and
// scoped mode one that leads elsewhere is left out of the archive (and logged); lax mode follows it.
TEST_F(FeatureTest, LinksInsideANamedDirectoryStayWithinTheMode) {
  TempTree outside;
  ASSERT_THAT(outside.WriteFile("secret", "root's secret\n"), IsOk());
  ASSERT_THAT(files_.WriteFile("logs/sub/app.log", "app\n"), IsOk());
  ASSERT_THAT(files_.WriteFile("logs/other.log", "other\n"), IsOk());
  ASSERT_THAT(files_.Symlink("logs/sub/innocent.log", outside.Path("secret")), IsOk());
  ASSERT_THAT(files_.Symlink("logs/sub/current.log", "app.log"), IsOk());
  // Outside the directory, inside the pattern.
  ASSERT_THAT(files_.Symlink("logs/sub/near.log", "../other.log"), IsOk());
  const std::vector<std::string> confined = {"sub/app.log", "sub/current.log", "sub/near.log"};
  const std::vector<std::string> all = {"sub/app.log", "sub/current.log", "sub/innocent.log", "sub/near.log"};
  struct Case {
    AccessMode mode;
    std::vector<std::string> entries;
  } cases[] = {{AccessMode::kStrict, confined}, {AccessMode::kScoped, confined}, {AccessMode::kLax, all}};
  size_t uploads = 0, left_out = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(AccessModeText(c.mode));
    upload_.reset();
    Make(files_.root() + "/logs/*", c.mode);
    const json start = {{"json_str", json({{"req_id", "r"}, {"files", {files_.Path("logs/sub")}}}).dump()}};
    ASSERT_EQ(Op("start", start).first, 204);
    ASSERT_TRUE(endpoint_.WaitForUploads(++uploads, 10s));
    auto entries = ReadTarGz(endpoint_.Uploads().back().content);
    ASSERT_THAT(entries, IsOk());
    std::vector<std::string> names;
    for (const auto& e : *entries) {
      names.push_back(e.name);
      if (c.mode != AccessMode::kLax) {
        EXPECT_EQ(e.content.find("secret"), std::string::npos) << e.name;
      }
    }
    EXPECT_EQ(names, c.entries);
    if (c.mode != AccessMode::kLax) ++left_out;
    EXPECT_EQ(logger_->Count("innocent.log left out of the archive"), left_out);
  }
}

// Whatever size a request has, the log shows of its texts only a short excerpt with the length.
TEST_F(FeatureTest, LargeRequestsAreLoggedAsExcerpts) {
  Make(files_.root() + "/*", AccessMode::kLax);
  json many = json::array();
  for (int i = 0; i < 20000; ++i) many.push_back(files_.Path("missing-" + std::to_string(i) + ".log"));
  const std::string big(100000, 'x');
  struct Case {
    std::string op;
    json value;
    int status;
  } cases[] = {
      {"start", {{"json_str", json({{"req_id", "many"}, {"files", many}}).dump()}}, 500},
      {"start", {{"json_str", "{" + big}}, 400},
      {"start",
       {{"json_str", json({{"req_id", big}, {"terminal_id", big}, {"file", files_.Path(big)}}).dump()}},
       500},
      {"trigger", {{"json_str", json({{"req_id", big}, {"dir", files_.Path(big)}}).dump()}}, 204},
      {"cancel", {{"correlationId", big}, {"statusCode", big}, {"message", big}}, 404},
  };
  for (const Case& c : cases) EXPECT_EQ(Op(c.op, c.value).first, c.status) << c.op;
  ASSERT_TRUE(logger_->WaitFor("error while executing operation cancel"));
  for (const auto& e : logger_->entries()) EXPECT_LT(e.message.size(), 4096u) << e.message.substr(0, 200);
  EXPECT_GE(logger_->Count("... ("), 5u) << "the excerpts tell the length";
}

// The lines of a large start are excerpts of the whole texts, cut where a character begins, with the
// whole length: the value with its options masked, the parameters, the paths.
TEST_F(FeatureTest, LargeStartLogLinesAreExcerptsOfTheWholeTexts) {
  Make(files_.root() + "/*", AccessMode::kLax);
  json many = json::array();
  std::string listed;
  for (int i = 0; i < 5000; ++i) {
    many.push_back(files_.Path("\u00fc\u00fc\u00fc-" + std::to_string(i) + ".log"));
    listed += (listed.empty() ? "" : " ") + many.back().get<std::string>();
  }
  const std::string json_str = json({{"req_id", "big"}, {"files", many}}).dump();
  const json value = {
      {"correlationId", "c-big"},
      {"options", {{"https.header.Authorization", "Bearer s3cret"}, {"upload.files", "/x/*"}}},
      {"event_type", 1.0},
      {"json_str", json_str}};
  EXPECT_EQ(Op("start", value).first, 500);
  ditto::Json masked = value;
  masked["options"]["https.header.Authorization"] = "xxxxx";
  masked["event_type"] = 1;
  const std::string topic = "zavo/SN1/things/live/messages/op";
  EXPECT_EQ(logger_->Count("message received: path:=" + kInbox + "start, topic=" + topic +
                           ", value=" + Excerpt(*ditto::EncodeJson(masked))),
            1u);
  EXPECT_EQ(logger_->Count("start called: " +
                           Excerpt("{CorrelationID:c-big Options:map[https.header.Authorization:xxxxx "
                                   "upload.files:/x/*] EventType:1 JSONStr:" +
                                   json_str + "}")),
            1u);
  EXPECT_EQ(logger_->Count("parsed upload params: req_id=big, terminal_id=, files=[" + Excerpt(listed) +
                           "], needsCompression=true"),
            1u);
  for (const auto& e : logger_->entries())
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

TEST_F(FeatureTest, ActivateRunsThePeriodicTaskInItsWindowUntilDeactivated) {
  UploadableConfig cfg;
  cfg.Period = 30ms;
  Make("", AccessMode::kLax, cfg);
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Op("activate", {{"from", FormatRFC3339Nano(now)}, {"to", FormatRFC3339Nano(now + 1h)}}).first,
            204);
  ASSERT_TRUE(logger_->WaitFor("error on periodic trigger: path not specified", 3));
  EXPECT_EQ(Op("deactivate", nullptr).first, 204);
  const size_t runs = logger_->Count("error on periodic trigger");
  EXPECT_EQ(Op("deactivate", nullptr).first, 204);  // a second stop finds nothing to wait for
  EXPECT_EQ(logger_->Count("error on periodic trigger"), runs) << "no run after the stop";
  const auto states = Property("autoUpload", 2);
  EXPECT_EQ(states[0]["active"], true);
  EXPECT_EQ(states[1]["active"], false);
}

}  // namespace
}  // namespace zavo::upload
