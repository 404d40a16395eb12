#include "platform/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "testing/http_fake.h"
#include "testing/matchers.h"

namespace zavo::http {
namespace {

using namespace std::chrono_literals;
using zavo::testing::HttpFake;
using zavo::testing::ScriptedResponse;

// Tests never take a proxy from the machine they run on.
ClientOptions NoProxy(std::string ca_file = "") {
  ClientOptions o;
  o.ca_file = std::move(ca_file);
  o.proxy = ProxyConfig{};
  return o;
}

Request Post(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  r.timeout = 5s;
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(fake_.Start(), IsOk()); }
  HttpFake fake_;
  Client client_{NoProxy()};
};

TEST_F(ClientTest, PostsBodyAndHeadersAndReturnsEveryStatusAsAResponse) {
  fake_.Enqueue(ScriptedResponse::Code(204));
  fake_.Enqueue(ScriptedResponse::Code(500, "broken"));
  const std::string body(5000, 'x');  // large enough that curl would otherwise ask for 100-continue
  auto r = client_.Do(Post(fake_.Url("/metrics/job/x?a=1"), body));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->Status(), "204 No Content");
  EXPECT_EQ(r->body, "");

  auto failed = client_.Do(Post(fake_.Url("/x"), "b"));
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(failed->body, "broken");
  EXPECT_EQ(failed->Get("content-type"), "text/plain");

  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/metrics/job/x?a=1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port) << "the second request reuses the connection";
}

TEST_F(ClientTest, RequestWithoutContentTypeSendsNone) {
  Request r = Post(fake_.Url("/"), "a=b");
  r.headers.clear();
  ASSERT_THAT(client_.Do(r), IsOk());
  EXPECT_FALSE(fake_.Requests().at(0).HasHeader("Content-Type"));
}

TEST_F(ClientTest, TransportFailuresAreErrorsNamingMethodAndUrl) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"", "Post \"\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/x", "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:9091/metrics", "Post \"127.0.0.1:9091/metrics\": unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) EXPECT_THAT(client_.Do(Post(c.url, "x")), HasError(c.error)) << c.url;

  HttpFake closed;
  ASSERT_THAT(closed.Start(), IsOk());
  const std::string url = closed.Url("/gone");
  closed.Stop();
  EXPECT_THAT(client_.Do(Post(url, "x")), HasErrorContaining("Post \"" + url + "\": "));
  // A password in the address is masked in the error, which callers log.
  const std::string with_password = "http://user:secret@" + url.substr(std::string("http://").size());
  EXPECT_THAT(client_.Do(Post(with_password, "x")), HasErrorContaining("Post \"http://user:xxxxx@"));
  EXPECT_THAT(client_.Do(Post("ftp://user:secret@127.0.0.1/x", "x")),
              HasError("Post \"ftp://user:xxxxx@127.0.0.1/x\": unsupported protocol scheme \"ftp\""));

  Request no_timeout = Post(fake_.Url("/"), "x");
  no_timeout.timeout = 0ms;
  EXPECT_THAT(client_.Do(no_timeout), HasErrorContaining("needs a time-out"));
}

TEST_F(ClientTest, AServerThatNeverAnswersEndsInATimeout) {
  fake_.Enqueue(ScriptedResponse::Hold());
  Request r = Post(fake_.Url("/hang"), "x");
  r.timeout = 300ms;
  auto res = client_.Do(r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), ErrorKind::kTimeout);
  EXPECT_THAT(res, HasErrorContaining("Post \"" + fake_.Url("/hang") + "\": "));
  fake_.ReleaseHeld();
  fake_.Enqueue(ScriptedResponse::Code(204));
  auto after = client_.Do(Post(fake_.Url("/"), "x"));
  ASSERT_THAT(after, IsOk()) << "the client is usable after a time-out";
  EXPECT_EQ(after->status, 204);
}

// A silent peer ends the exchange long before its time-out when the caller stops it or nothing moves
// for the idle limit; a request stopped before it starts sends nothing.
TEST_F(ClientTest, StopsAndIdleLimitsEndAnExchangeBeforeItsTimeout) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    bool stop_before = false;  // stopped before the request is made
    bool stop_while = false;   // stopped once the server holds the request
    std::chrono::milliseconds idle{0};
    ErrorKind kind;
    std::string text;
    size_t requests;
  };
  const Case cases[] = {
      {"stopped before", ScriptedResponse::Code(204), true, false, 0ms, ErrorKind::kCanceled, "transfer canceled", 0},
      {"stopped while unanswered", ScriptedResponse::Hold(), false, true, 0ms, ErrorKind::kCanceled,
       "transfer canceled", 1},
      {"stopped while the body stalls", ScriptedResponse::StallAfterHead(), false, true, 0ms, ErrorKind::kCanceled, "transfer canceled", 1},
      {"idle while unanswered", ScriptedResponse::Hold(), false, false, 300ms, ErrorKind::kTimeout,
       "nothing received for 300ms", 1},
      {"idle while the body stalls", ScriptedResponse::StallAfterHead(), false, false, 300ms, ErrorKind::kTimeout,
       "nothing received for 300ms", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFake fake;
    ASSERT_THAT(fake.Start(), IsOk());
    fake.Enqueue(c.answer);
    std::atomic<bool> stop = c.stop_before;
    Request r;
    r.url = fake.Url("/artifact");
    r.timeout = std::chrono::hours(1);
    r.idle_timeout = c.idle;
    r.cancelled = [&stop] { return stop.load(); };
    std::string got;
    r.body_sink = [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    };
    auto done = std::async(std::launch::async, [&] { return client_.Do(r); });
    if (c.stop_while) {
      ASSERT_TRUE(fake.WaitForRequests(1, 10s));
      stop = true;
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the exchange went on";
    auto res = done.get();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), c.kind);
    EXPECT_EQ(res.error().message(), "Get \"" + fake.Url("/artifact") + "\": " + c.text);
    EXPECT_EQ(fake.RequestCount(), c.requests);
    EXPECT_EQ(got, "");
  }
}

TEST_F(ClientTest, RedirectPolicies) {
  HttpFake elsewhere;
  ASSERT_THAT(elsewhere.Start(), IsOk());
  elsewhere.SetDefault(ScriptedResponse::Code(200, "elsewhere"));
  fake_.SetHandler([&](const zavo::testing::RecordedRequest& req) -> ScriptedResponse {
    if (req.path == "/same") return ScriptedResponse::Code(302).WithHeader("Location", "/final");
    if (req.path == "/away") return ScriptedResponse::Code(307).WithHeader("Location", elsewhere.Url("/x"));
    return ScriptedResponse::Code(200, "final " + req.method);
  });
  Request r;
  r.timeout = 5s;
  r.headers = {{"Token", "TargetToken secret"}};

  r.url = fake_.Url("/same");
  r.redirects = Redirects::kSameOrigin;
  auto same = client_.Do(r);
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ(same->body, "final GET");
  EXPECT_EQ(fake_.Requests().back().Header("Token"), "TargetToken secret");

  r.url = fake_.Url("/away");
  auto away = client_.Do(r);
  ASSERT_THAT(away, IsOk());
  EXPECT_EQ(away->status, 307) << "a redirect to another origin is not followed";
  EXPECT_EQ(elsewhere.RequestCount(), 0u);

  r.redirects = Redirects::kNone;
  r.url = fake_.Url("/same");
  auto none = client_.Do(r);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->status, 302);

  r.redirects = Redirects::kFollow;
  r.url = fake_.Url("/away");
  r.headers.clear();
  auto follow = client_.Do(r);
  ASSERT_THAT(follow, IsOk());
  EXPECT_EQ(follow->body, "elsewhere");
  EXPECT_EQ(follow->url, elsewhere.Url("/x"));
}

TEST_F(ClientTest, BodySinkReceivesTheBodyAndCanStopIt) {
  fake_.SetDefault(ScriptedResponse::Code(200, std::string(100000, 'z')));
  std::string got;
  Request r;
  r.url = fake_.Url("/artifact");
  r.timeout = 5s;
  r.body_sink = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto res = client_.Do(r);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(got.size(), 100000u);

  r.body_sink = [](std::string_view) { return false; };
  EXPECT_THAT(client_.Do(r), HasErrorContaining("body sink stopped the transfer"));
}

TEST_F(ClientTest, BodySinkSeesOnlySuccessfulBodies) {
  fake_.Enqueue(ScriptedResponse::Code(404, std::string(100000, 'e')));
  std::string got;
  Request r;
  r.url = fake_.Url("/artifact");
  r.timeout = 5s;
  r.body_sink = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto res = client_.Do(r);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(got, "");
  EXPECT_EQ(res->body.size(), 64u * 1024);  // kept, but bounded
}

TEST(ClientTlsTest, VerifiesTheServerAgainstTheGivenRoots) {
  HttpFake tls(HttpFake::Tls());
  ASSERT_THAT(tls.Start(), IsOk());
  tls.SetDefault(ScriptedResponse::Code(204));
  Request r = Post(tls.Url("/push"), "x");

  Client trusting(NoProxy(tls.ca_file()));
  auto ok = trusting.Do(r);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->status, 204);

  Client other(NoProxy(tls.other_ca_file()));
  EXPECT_THAT(other.Do(r), HasErrorContaining("Post \"" + tls.Url("/push") + "\": "));
  Client system_roots(NoProxy());
  EXPECT_FALSE(system_roots.Do(r).has_value()) << "a certificate of a private CA is refused";
  EXPECT_EQ(tls.RequestCount(), 1u);
}

// Every request takes TLS 1.2 only with a secure cipher suite: a server whose suites are all weak is
// refused before anything is sent, one that has a secure suite is not.
TEST(ClientTlsTest, RefusesAServerThatOffersOnlyWeakSuites) {
  for (const auto& offered : zavo::testing::kOfferedTls12Suites) {
    SCOPED_TRACE(offered.ciphers);
    HttpFake server(HttpFake::Tls12Only(offered.ciphers));
    ASSERT_THAT(server.Start(), IsOk());
    server.SetDefault(ScriptedResponse::Code(204));
    Client client(NoProxy(server.ca_file()));
    auto r = client.Do(Post(server.Url("/push"), "x"));
    if (offered.secure) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->status, 204);
    } else {
      EXPECT_THAT(r, HasErrorContaining("Post \"" + server.Url("/push") + "\": "));
    }
    EXPECT_EQ(server.RequestCount(), offered.secure ? 1u : 0u);
  }
}

TEST(ProxyTest, ChoosesTheProxyBySchemeAndHonoursExceptions) {
  std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://proxy.lan:3128"},
      {"https_proxy", "http://secure.lan:3129"},
      {"NO_PROXY", "internal.example, .corp.example,10.1.0.0/16 ,exact.example:8080"},
  };
  const ProxyConfig cfg = ProxyConfig::FromEnvironment([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  ClientOptions opts;
  opts.proxy = cfg;
  Client c(opts);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://gateway.example/metrics", "http://proxy.lan:3128"},
      {"https://gateway.example/metrics", "http://secure.lan:3129"},
      {"http://internal.example/", ""},
      {"http://a.internal.example/", ""},
      {"http://xinternal.example/", "http://proxy.lan:3128"},
      {"https://b.corp.example/", ""},
      {"http://10.1.2.3:9091/", ""},
      {"http://10.2.0.1/", "http://proxy.lan:3128"},
      {"http://exact.example/", ""},
      {"http://127.0.0.1:9091/", ""},
      {"http://localhost/", ""},
      {"http://[::1]:80/", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(c.ProxyFor(k.url), k.want) << k.url;

  const ProxyConfig all = ProxyConfig::FromEnvironment([](const char* name) -> const char* {
    if (std::string_view(name) == "http_proxy") return "http://p:1";
    if (std::string_view(name) == "no_proxy") return "*";
    return nullptr;
  });
  ClientOptions all_opts;
  all_opts.proxy = all;
  EXPECT_EQ(Client(all_opts).ProxyFor("http://x.example/"), "");
}

TEST(ProxyTest, RequestsGoThroughTheProxy) {
  HttpFake proxy;
  ASSERT_THAT(proxy.Start(), IsOk());
  proxy.SetDefault(ScriptedResponse::Code(204));
  ClientOptions opts;
  opts.proxy = ProxyConfig{};
  opts.proxy->http_proxy = proxy.Url("");
  Client c(opts);
  auto r = c.Do(Post("http://gateway.invalid/metrics/job/x", "body"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status, 204);
  ASSERT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://gateway.invalid/metrics/job/x");
}

TEST(OriginTest, ParsesSchemeHostAndPort) {
  EXPECT_EQ(ParseOrigin("https://Example.COM/x"), (Origin{"https", "example.com", 443}));
  EXPECT_EQ(ParseOrigin("http://u:p@h:8080?q"), (Origin{"http", "h", 8080}));
  EXPECT_EQ(ParseOrigin("http://[::1]:9/"), (Origin{"http", "::1", 9}));
  EXPECT_EQ(ParseOrigin("no-scheme"), std::nullopt);
  EXPECT_EQ(ParseOrigin("http://h:99999/"), std::nullopt);
}

}  // namespace
}  // namespace zavo::http
