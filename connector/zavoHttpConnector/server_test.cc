/*
 * Exercises the device-integration client against a loopback server that records every request, so
 * the checks cover both the returned results and the exact method, target, header or body on the
 * wire. Most tests go through one fixture, which starts a fresh server per test and builds clients
 * pointed at it. Answers come from offered state (tasks, components, artifacts), from single
 * queued responses, or from a handler. The order of these set-up calls matters, because one Query
 * may make several requests. The last test uses its own TLS server instead.
 */
#include "connector/zavoHttpConnector/server.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/config/cipher.h"
#include "platform/base/fs.h"
#include "testing/ddi_server.h"
#include "testing/matchers.h"
#include "testing/temp_tree.h"

namespace zavo::ddi {
namespace {

using namespace std::chrono_literals;
using testing::DdiServer;
using testing::ScriptedResponse;

// Shared by the clients' options and the token test's encryption, so a token sealed here decrypts
// without the installation's own pass phrase.
constexpr char kPhrase[] = "test pass phrase";

// Each test gets its own server and therefore an empty request record, which is why absolute
// request counts and front() are meaningful in the tests.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(ddi_.Start(), IsOk()); }
  std::shared_ptr<HttpServer> Server(std::string module = "env", std::string controller = "dev1",
                                     std::string token = "tok") {
    ServerOptions o;
    o.passphrase = kPhrase;
    o.request_timeout = 5s;
    // The low bound keeps the repeated-cancel test short; its expected error text contains this
    // number, so both must change together.
    o.max_cancels_per_query = 4;
    return NewServer(ddi_.Url(), "acme", std::move(controller), std::move(module), std::move(token), o);
  }
  // Joins method and target in the order the requests arrived. The target keeps its escapes and
  // query string, so encoding is checked as well as the path.
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : ddi_.http().Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  DdiServer ddi_;
};

TEST_F(HttpServerTest, QueryWithoutLinksOrWithOnlyConfigDataHasNoTask) {
  auto s = Server();
  for (const char* base : {R"({})", R"({"_links":{}})", R"({"_links":{"configData":{"href":"x/1"}}})"}) {
    ddi_.http().Enqueue(ScriptedResponse::Code(200, base));
    auto r = s->Query();
    ASSERT_THAT(r, IsOk()) << base;
    EXPECT_FALSE(r->has_value()) << base;
  }
  EXPECT_EQ(Targets().front(), "GET /acme/controller/v1/dev1/env");
}

TEST_F(HttpServerTest, LinkPrecedence) {
  auto s = Server();
  // A link without href ends the look-up, even with a later link present.
  ddi_.http().Enqueue(
      ScriptedResponse::Code(200, R"({"_links":{"cancelAction":{},"deploymentBase":{"href":"h/3"}}})"));
  // The one base request is the whole exchange: the empty cancelAction stops the search before
  // deploymentBase, and nothing further is fetched.
  auto none = s->Query();
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(ddi_.http().RequestCount(), 1u);

  // A confirmation wins over a deployment, which is not fetched.
  ddi_.OfferConfirmation("env", 5, R"({"name":"A","value":"1","removed":false})");
  // The queued answer serves the base request, while the confirmation offered above serves the
  // request that follows. Deployment 4 is never offered, so choosing it would not give the
  // expected task.
  ddi_.http().Enqueue(ScriptedResponse::Code(
      200,
      R"({"_links":{"deploymentBase":{"href":"h/deploymentBase/4"},"confirmationBase":{"href":"h/confirmationBase/5?c=1"}}})"));
  auto task = s->Query();
  ASSERT_THAT(task, IsOk());
  ASSERT_TRUE(task->has_value());
  EXPECT_EQ((*task)->ActionId, 5);
  EXPECT_TRUE((*task)->Confirmation);
  EXPECT_EQ((*task)->Data.name, "A");
  // Only the action id 5 is taken from the link. Its own query (c=1) is dropped and the client
  // sends its own, with c=-1.
  EXPECT_EQ(Targets().back(), "GET /acme/controller/v1/dev1/confirmationBase/5?actionHistory=0&c=-1");

  // Three ids that cannot be read: an empty one, a non-number, and a 20-digit value above the
  // int64_t maximum of 9223372036854775807. Each must surface as an error, not as "no task".
  for (const char* href :
       {"h/deploymentBase/", "h/deploymentBase/x", "h/deploymentBase/99999999999999999999"}) {
    ddi_.http().Enqueue(ScriptedResponse::Code(
        200, std::string(R"({"_links":{"deploymentBase":{"href":")") + href + "\"}}}"));
    EXPECT_THAT(s->Query(), HasErrorContaining("strconv.ParseInt: parsing")) << href;
  }
}

TEST_F(HttpServerTest, DeploymentTaskCarriesTheFirstChunk) {
  auto s = Server();
  // Two chunks are offered, and the task must carry A, the first; B does not appear in the result.
  ddi_.OfferDeployment("env", 42, std::vector<std::string>{R"({"name":"A","value":"1"})", R"({"name":"B"})"});
  auto task = s->Query();
  ASSERT_THAT(task, IsOk());
  ASSERT_TRUE(task->has_value());
  EXPECT_EQ((*task)->ActionId, 42);
  EXPECT_FALSE((*task)->Confirmation);
  EXPECT_EQ((*task)->Data.name, "A");

  // An empty chunk list and an absent deployment object are distinct errors, so each is set up
  // separately.
  ddi_.AddDeployment(43, {});
  EXPECT_THAT(s->GetTaskInfo(43), HasError("Deployment has no chunks"));
  ddi_.http().Enqueue(ScriptedResponse::Code(200, R"({"id":"44"})"));
  EXPECT_THAT(s->GetTaskInfo(44), HasError("Deployment is nil"));
  ddi_.http().Enqueue(ScriptedResponse::Code(200, R"({"id":"45"})"));
  EXPECT_THAT(s->Confirm(45), HasError("Confirmation is nil"));
  EXPECT_THAT(
      s->GetTaskInfo(46),
      HasError("Error when calling `DDIRootControllerAPI.GetControllerDeploymentBaseAction`: 404 Not Found"));
  // Deployment 42 is still on offer, so this failure comes from the unreadable body rather than
  // from an unknown action.
  ddi_.http().Enqueue(ScriptedResponse::Code(200, "not json"));
  EXPECT_FALSE(s->GetTaskInfo(42).has_value());
}

TEST_F(HttpServerTest, CancelIsAcknowledgedOnItsStopIdAndTheBaseAskedAgain) {
  auto s = Server();
  // The two ids differ on purpose: action 7 is read, but the feedback must go to 9, its stopId.
  // With equal ids a mix-up would go unnoticed.
  ddi_.OfferCancel("env", 7, 9);
  auto r = s->Query();
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->has_value());
  const std::vector<std::string> expected = {
      "GET /acme/controller/v1/dev1/env", "GET /acme/controller/v1/dev1/cancelAction/7",
      "POST /acme/controller/v1/dev1/cancelAction/9/feedback", "GET /acme/controller/v1/dev1/env"};
  EXPECT_EQ(Targets(), expected);
  // Compared byte for byte, including the key order and the trailing newline.
  EXPECT_EQ(
      ddi_.http().Requests()[2].body,
      "{\"status\":{\"details\":[\"Action canceled successfully\"],\"execution\":\"closed\",\"result\":{"
      "\"finished\":\"success\"}}}\n");
}

TEST_F(HttpServerTest, CancelFailuresAndTheBoundOnRepeatedCancels) {
  auto s = Server();
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"7"})", "invalid response format: missing cancelAction"},
      {R"({"cancelAction":{}})", "invalid response format: missing StopId in cancelAction"},
      {R"({"cancelAction":{"stopId":"x"}})", "invalid response format: missing href in cancelAction"},
  };
  // Each pass queues two answers for one Query: the base resource with a cancel link to action 7,
  // then the cancel action under test.
  for (const auto& c : cases) {
    ddi_.http().Enqueue(ScriptedResponse::Code(200, R"({"_links":{"cancelAction":{"href":"h/7"}}})"));
    ddi_.http().Enqueue(ScriptedResponse::Code(200, c.body));
    EXPECT_THAT(s->Query(), HasError(c.error));
  }
  // With an empty controller id Cancel returns an error, whereas TaskFeedback still posts.
  EXPECT_THAT(Server("env", "")->Cancel(7), HasError("controllerId must have at least 1 elements"));

  // A server that never accepts the acknowledgement keeps the link: Query stops after its bound.
  ddi_.http().SetHandler([](const testing::RecordedRequest& r) {
    if (r.path.ends_with("/env"))
      return ScriptedResponse::Code(200, R"({"_links":{"cancelAction":{"href":"h/7"}}})");
    // A rejected acknowledgement does not end Query by itself; it asks the base again, meets the
    // same link, and stops at the fixture's limit of 4.
    if (r.method == "POST") return ScriptedResponse::Code(500);
    return ScriptedResponse::Code(200, R"({"cancelAction":{"stopId":"7"}})");
  });
  EXPECT_THAT(s->Query(), HasErrorContaining("after 4 acknowledgements"));
}

TEST_F(HttpServerTest, Components) {
  auto s = Server("configfile");
  ddi_.SetComponents("configfile", R"([{"name":"a","value":"1","actionId":3},{"name":"b"}])");
  auto list = s->GetComponents();
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].actionId, 3);
  EXPECT_EQ(Targets().back(), "GET /acme/controller/v1/dev1/components/configfile");
  ddi_.http().Enqueue(ScriptedResponse::Code(404));
  EXPECT_THAT(s->GetComponents(),
              HasError("Error when calling `DDIRootControllerAPI.GetTargetComponents`: 404 Not Found"));
}

TEST_F(HttpServerTest, DownloadGoesToTheOwnServerAndReplacesTheFileWhole) {
  testing::TempTree tree;
  const std::string dest = tree.Path("app.conf");
  // The old content is longer than the new, so overwriting without truncation would leave a
  // visible tail. Its mode 0644 likewise shows whether the old file's permissions carry over.
  ASSERT_THAT(WriteFileAtomic(dest, "old content that is longer", 0644), IsOk());
  auto s = Server("configfile");
  ddi_.SetArtifact(12, "my file.conf", "new");
  // With the mask cleared, the mode checked below is the one the download itself asked for. The
  // mask belongs to the whole process, so it is put back right after the call.
  const mode_t umask = ::umask(0);
  ASSERT_THAT(
      s->Download(
          "https://elsewhere.example/acme/controller/v1/dev1/softwaremodules/12/artifacts/my+file.conf",
          dest),
      IsOk());
  ::umask(umask);
  EXPECT_EQ(ReadFile(dest).value_or(""), "new");
  // The artifact may be a secret: its file is the owner's alone, whatever the file-creation mask; the
  // caller gives it its mode where it installs it.
  struct stat st{};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The reference's host is ignored. Its file name is decoded and encoded again: my+file.conf
  // becomes "my file.conf" and is requested as my%20file.conf.
  EXPECT_EQ(Targets().back(), "GET /acme/controller/v1/dev1/softwaremodules/12/artifacts/my%20file.conf");

  // Three references that fail for different reasons: no artifact path, an invalid percent escape,
  // and a module id that is not a number.
  EXPECT_THAT(s->Download("a/b/c", dest), HasError("invalid URL format: a/b/c"));
  EXPECT_THAT(s->Download("x/softwaremodules/%zz/artifacts/f", dest),
              HasError("failed to decode URL: invalid URL escape \"%zz\""));
  EXPECT_THAT(s->Download("x/softwaremodules/m/artifacts/f", dest), HasErrorContaining("strconv.ParseInt"));
  // A failed transfer leaves the destination as it was, and no partial file beside it.
  EXPECT_THAT(s->Download("x/softwaremodules/12/artifacts/missing", dest), HasError("404 Not Found"));
  EXPECT_EQ(ReadFile(dest).value_or(""), "new");
  // Counts everything in the directory: a leftover temporary file would make it 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tree.root())) ++entries;
  EXPECT_EQ(entries, 1u);
  // The artifact exists, so the error comes from the destination: its missing parent directory is
  // not created.
  EXPECT_THAT(s->Download("x/softwaremodules/12/artifacts/my+file.conf", tree.Path("no/dir/f")),
              HasErrorContaining("No such file or directory"));
}

TEST_F(HttpServerTest, TokenIsDecryptedOrUsedAsItIs) {
  auto sealed = connector::EncryptAES256CBC("clear-token", kPhrase);
  ASSERT_THAT(sealed, IsOk());
  ASSERT_THAT(Server("env", "dev1", *sealed)->Query(), IsOk());
  EXPECT_EQ(ddi_.http().Requests().back().Header("Token"), "TargetToken clear-token");
  // The space and the exclamation mark are outside the base64 alphabet, so decryption fails and
  // the text is sent unchanged.
  ASSERT_THAT(Server("env", "dev1", "not base64!")->Query(), IsOk());
  EXPECT_EQ(ddi_.http().Requests().back().Header("Token"), "TargetToken not base64!");
}

TEST_F(HttpServerTest, FeedbackIsPostedEvenWithoutController) {
  Server("env", "")->TaskFeedback(8, Execution::kClosed, Finished::kFailure, std::vector<std::string>{"why"});
  // TaskFeedback returns nothing, so the test can only learn of the post from the server's side.
  ASSERT_TRUE(ddi_.WaitForFeedbacks(1, 5s));
  EXPECT_EQ(Targets().back(), "POST /acme/controller/v1//deploymentBase/8/feedback");
  EXPECT_EQ(ddi_.Feedbacks()[0].body,
            "{\"status\":{\"details\":[\"why\"],\"execution\":\"closed\",\"result\":{\"finished\":"
            "\"failure\"}}}\n");
  // A value outside the enumeration sends nothing.
  Server()->TaskFeedback(8, static_cast<Execution>(9), Finished::kSuccess, std::nullopt);
  // The count is still 1, the earlier feedback, so the second call made no request at all.
  EXPECT_EQ(ddi_.http().RequestCount(), 1u);
}

TEST(HttpServerTlsTest, VerifiesTheServer) {
  DdiServer ddi(testing::HttpFake::Tls());
  ASSERT_THAT(ddi.Start(), IsOk());
  ServerOptions trusting;
  trusting.passphrase = kPhrase;
  http::ClientOptions co;
  co.ca_file = ddi.http().ca_file();
  co.proxy = http::ProxyConfig{};
  trusting.client = std::make_shared<http::Client>(co);
  EXPECT_THAT(NewServer(ddi.Url(), "t", "c", "env", "x", trusting)->Query(), IsOk());
  // Both clients talk to the same server and differ only in the CA file, so the second Query can
  // fail only because the certificate does not verify against the other CA.
  ServerOptions other = trusting;
  co.ca_file = ddi.http().other_ca_file();
  other.client = std::make_shared<http::Client>(co);
  EXPECT_FALSE(NewServer(ddi.Url(), "t", "c", "env", "x", other)->Query().has_value());
}

}  // namespace
}  // namespace zavo::ddi
