/*
 * Runs the client against a local fake HTTP server and checks both sides: what the server recorded
 * (target, headers, body) and what the caller gets back. The fixture starts a fresh server for
 * each test and puts a Token key in the request context. Scripted answers are queued before the
 * call that should receive them; calls without a script rely on the fake's default answer being a
 * success.
 */
#include "connector/zavoHttpConnector/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/http_fake.h"
#include "testing/matchers.h"

namespace zavo::ddi {
namespace {

using namespace std::chrono_literals;
using testing::HttpFake;
using testing::ScriptedResponse;

class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(fake_.Start(), IsOk());
    ctx_.apiKeys["Token"] = APIKey{"TargetToken secret", ""};
  }
  // An empty address means the fake server; tests of bad or unreachable addresses pass their own.
  APIClient Client(std::string address = "") {
    Configuration cfg;
    cfg.ServerURL = address.empty() ? fake_.Url("") : address;
    // Far below the default of 30 seconds, so that the test with a held answer ends soon.
    cfg.request_timeout = 2s;
    return APIClient(cfg);
  }
  // Needs at least one recorded request, since back() on an empty list is undefined.
  testing::RecordedRequest Last() { return fake_.Requests().back(); }

  HttpFake fake_;
  RequestContext ctx_;
};

TEST_F(ApiClientTest, PathsQueriesAndHeaders) {
  APIClient c = Client();
  // The slash in the tenant must become %2F, or it would split the value into two path segments.
  ASSERT_THAT(c.GetControllerBase(ctx_, "a/b", "dev 1", "my module"), IsOk());
  EXPECT_EQ(Last().target, "/a%2Fb/controller/v1/dev%201/my%20module");
  EXPECT_EQ(Last().Header("Accept"), "application/json");
  EXPECT_EQ(Last().Header("Token"), "TargetToken secret");
  EXPECT_EQ(Last().Header("User-Agent"), "zavo-ddi-client/1.0.0");
  EXPECT_FALSE(Last().HasHeader("Content-Type"));

  // -1 and 0 are real values and must appear in the query, sorted by key. The confirmation call
  // below passes nullopt for both and must end without a "?".
  ASSERT_THAT(c.GetControllerDeploymentBaseAction(ctx_, "t", "c", 42, -1, 0), IsOk());
  EXPECT_EQ(Last().target, "/t/controller/v1/c/deploymentBase/42?actionHistory=0&c=-1");
  EXPECT_FALSE(Last().HasHeader("Content-Type"));
  ASSERT_THAT(c.GetConfirmationBaseAction(ctx_, "t", "c", -3, std::nullopt, std::nullopt), IsOk());
  EXPECT_EQ(Last().target, "/t/controller/v1/c/confirmationBase/-3");
  // Mixes characters that a path segment keeps (@ : & = + $ ~) with ones it must escape (; , ?).
  ASSERT_THAT(c.GetTargetComponents(ctx_, "t", "c", "x;y,z?@:&=+$~"), IsOk());
  EXPECT_EQ(Last().target, "/t/controller/v1/c/components/x%3By%2Cz%3F@:&=+$~");
  // A percent sign in a file name is itself escaped to %25, so the server decodes it back to the
  // same name.
  ASSERT_THAT(c.DownloadArtifact(ctx_, "t", "c", 12, "my file%.conf", [](std::string_view) { return true; }),
              IsOk());
  EXPECT_EQ(Last().target, "/t/controller/v1/c/softwaremodules/12/artifacts/my%20file%25.conf");
  EXPECT_EQ(Last().Header("Accept"), "application/json");

  DdiActionFeedback f;
  f.status.execution = "closed";
  f.status.result.finished = "success";
  ASSERT_THAT(c.PostDeploymentBaseActionFeedback(ctx_, "t", "c", 7, f), IsOk());
  EXPECT_EQ(Last().method, "POST");
  EXPECT_EQ(Last().target, "/t/controller/v1/c/deploymentBase/7/feedback");
  EXPECT_EQ(Last().Header("Content-Type"), "application/json");
  EXPECT_EQ(Last().Header("Accept"), "application/json");
  // The trailing line feed belongs to the expected body, and the length check below includes it.
  EXPECT_EQ(Last().body, "{\"status\":{\"execution\":\"closed\",\"result\":{\"finished\":\"success\"}}}\n");
  EXPECT_EQ(Last().Header("Content-Length"), std::to_string(Last().body.size()));
}

TEST_F(ApiClientTest, EmptyControllerIdIsRefusedWhereTheOperationNeedsIt) {
  APIClient c = Client();
  DdiActionFeedback f;
  const auto sink = [](std::string_view) { return true; };
  // These three operations do not require a controller id, so the requests really go out, with an
  // empty path segment.
  EXPECT_THAT(c.GetControllerBase(ctx_, "t", "", "env"), IsOk());
  EXPECT_THAT(c.DownloadArtifact(ctx_, "t", "", 1, "f", sink), IsOk());
  EXPECT_THAT(c.PostDeploymentBaseActionFeedback(ctx_, "t", "", 1, f), IsOk());
  EXPECT_EQ(fake_.RequestCount(), 3u);
  EXPECT_EQ(fake_.Requests()[0].target, "/t/controller/v1//env");

  const std::string refused = "controllerId must have at least 1 elements";
  EXPECT_THAT(c.GetControllerDeploymentBaseAction(ctx_, "t", "", 1, -1, 0), HasError(refused));
  EXPECT_THAT(c.GetConfirmationBaseAction(ctx_, "t", "", 1, -1, 0), HasError(refused));
  EXPECT_THAT(c.GetControllerCancelAction(ctx_, "t", "", 1), HasError(refused));
  EXPECT_THAT(c.PostCancelActionFeedback(ctx_, "t", "", 1, f), HasError(refused));
  EXPECT_THAT(c.GetTargetComponents(ctx_, "t", "", "env"), HasError(refused));
  // The count is still 3: the five refusals above happened before any request was sent.
  EXPECT_EQ(fake_.RequestCount(), 3u);
}

TEST_F(ApiClientTest, StatusLineIsTheErrorText) {
  APIClient c = Client();
  // 204 lies below 300 and counts as success even without a body; 304 is the first case above the
  // border.
  fake_.Enqueue(ScriptedResponse::Code(204));
  EXPECT_THAT(c.GetControllerBase(ctx_, "t", "c", "env"), IsOk());
  fake_.Enqueue(ScriptedResponse::Code(304));
  EXPECT_THAT(c.GetControllerBase(ctx_, "t", "c", "env"), HasError("304 Not Modified"));
  // The error is the status line alone; the message in the answer's JSON body is not passed on.
  fake_.Enqueue(ScriptedResponse::Code(400, "{\"message\":\"bad\"}"));
  EXPECT_THAT(c.GetControllerBase(ctx_, "t", "c", "env"), HasError("400 Bad Request"));
  fake_.Enqueue(ScriptedResponse::Code(404));
  EXPECT_THAT(c.GetControllerBase(ctx_, "t", "c", "env"), HasError("404 Not Found"));
  // An error answer never reaches a download's sink.
  std::string got;
  fake_.Enqueue(ScriptedResponse::Code(500, "oops"));
  EXPECT_THAT(c.DownloadArtifact(ctx_, "t", "c", 1, "f",
                                 [&](std::string_view s) {
                                   got.append(s);
                                   return true;
                                 }),
              HasError("500 Internal Server Error"));
  EXPECT_EQ(got, "");
}

TEST_F(ApiClientTest, RedirectsStayOnTheServersOrigin) {
  APIClient c = Client();
  // The target lies on the fake server itself, so the client follows it, and the Token header goes
  // along.
  fake_.Enqueue(ScriptedResponse::Code(302).WithHeader("Location", fake_.Url("/moved")));
  fake_.Enqueue(ScriptedResponse::Code(200, "{}"));
  auto same = c.GetControllerBase(ctx_, "t", "c", "env");
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->body, "{}");
  EXPECT_EQ(Last().target, "/moved");
  EXPECT_EQ(Last().Header("Token"), "TargetToken secret");

  HttpFake elsewhere;
  ASSERT_THAT(elsewhere.Start(), IsOk());
  // Following this redirect would carry the Token to another server. The count of 0 shows that no
  // request arrived there, and the caller gets the 302 as an error.
  fake_.Enqueue(ScriptedResponse::Code(302).WithHeader("Location", elsewhere.Url("/steal")));
  EXPECT_THAT(c.GetControllerBase(ctx_, "t", "c", "env"), HasError("302 Found"));
  EXPECT_EQ(elsewhere.RequestCount(), 0u);

  // A different scheme is a different origin as well, so a file address is not opened.
  fake_.Enqueue(ScriptedResponse::Code(302).WithHeader("Location", "file:///etc/passwd"));
  EXPECT_THAT(c.GetControllerBase(ctx_, "t", "c", "env"), HasError("302 Found"));
}

TEST_F(ApiClientTest, TransportFailuresAndTimeOuts) {
  RequestContext none;
  // The address has no scheme, so the HTTP client rejects the URL.
  EXPECT_THAT(Client("nowhere").GetControllerBase(none, "t", "c", "env"),
              HasErrorContaining("unsupported protocol scheme"));
  EXPECT_THAT(Client("http://127.0.0.1:1").GetControllerBase(ctx_, "t", "c", "env"),
              HasErrorContaining("Get \"http://127.0.0.1:1/t/controller/v1/c/env\""));
  // The line feed is below 0x20 and is caught by the client's own URL check, before the HTTP
  // client is involved.
  EXPECT_THAT(Client("http://127.0.0.1:1\n").GetControllerBase(ctx_, "t", "c", "env"),
              HasErrorContaining("invalid control character in URL"));
  // The server never completes this answer, so the request must end through the 2 second limit,
  // with a time-out kind that callers can tell from other failures.
  fake_.Enqueue(ScriptedResponse::Hold());
  auto held = Client().GetControllerBase(ctx_, "t", "c", "env");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().kind(), ErrorKind::kTimeout);
  // Error texts may end up in logs, so the key from the Token header must not appear in them.
  EXPECT_THAT(held, ::testing::Not(HasErrorContaining("secret")));
}

TEST_F(ApiClientTest, OversizedJsonAnswerFails) {
  Configuration cfg;
  cfg.ServerURL = fake_.Url("");
  cfg.max_body_bytes = 1000;
  APIClient c(cfg);
  // 5000 bytes against a limit of 1000: the sink refuses the chunk that would cross it, and the
  // error names the limit rather than a broken transfer.
  fake_.Enqueue(ScriptedResponse::Code(200, std::string(5000, ' ')));
  EXPECT_THAT(c.GetControllerBase(ctx_, "t", "c", "env"), HasErrorContaining("larger than 1000 bytes"));
}

}  // namespace
}  // namespace zavo::ddi
