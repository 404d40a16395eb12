#include "platform/http/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/unique_fd.h"
#include "testing/netns.h"

#include "testing/http_fake.h"
#include "testing/matchers.h"
#include "testing/socket_options.h"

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

// A TCP socket listening on a free loopback port with the given backlog, and its address.
void ListenOnLoopback(int backlog, UniqueFd& listener, sockaddr_in& sa) {
  listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.get(), backlog), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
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
  const std::string body(5000, 'x');  // large enough that some clients would ask for 100-continue first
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
  // The user information of the address is masked in the error, which callers log.
  const std::string with_password = "http://user:secret@" + url.substr(std::string("http://").size());
  EXPECT_THAT(client_.Do(Post(with_password, "x")), HasErrorContaining("Post \"http://xxxxx@"));
  EXPECT_THAT(client_.Do(Post("ftp://user:secret@127.0.0.1/x", "x")),
              HasError("Post \"ftp://xxxxx@127.0.0.1/x\": unsupported protocol scheme \"ftp\""));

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

// The test fake itself: a held request is let go by a release that comes any time after the request was
// counted, even while the fake is still choosing its answer (here it waits first, as a delayed answer
// does). A release in that gap was lost, and the request held until the fake stopped: a test that waited
// for the request and then released it could hang under load.
TEST_F(ClientTest, AHeldRequestIsLetGoByAReleaseAfterItWasCounted) {
  ScriptedResponse held = ScriptedResponse::Hold();
  held.delay = 300ms;
  fake_.Enqueue(held);
  Request r = Post(fake_.Url("/held"), "x");
  r.timeout = 10s;
  auto answer = std::async(std::launch::async, [&] { return client_.Do(r); });
  ASSERT_TRUE(fake_.WaitForRequests(1, 5s));
  fake_.ReleaseHeld();
  auto res = answer.get();
  ASSERT_THAT(res, IsOk()) << "the release came after the request was counted";
  EXPECT_EQ(res->status, 503);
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
      {"stopped before", ScriptedResponse::Code(204), true, false, 0ms, ErrorKind::kCanceled,
       "transfer canceled", 0},
      {"stopped while unanswered", ScriptedResponse::Hold(), false, true, 0ms, ErrorKind::kCanceled,
       "transfer canceled", 1},
      {"stopped while the body stalls", ScriptedResponse::StallAfterHead(), false, true, 0ms,
       ErrorKind::kCanceled, "transfer canceled", 1},
      {"idle while unanswered", ScriptedResponse::Hold(), false, false, 300ms, ErrorKind::kTimeout,
       "nothing received for 300ms", 1},
      {"idle while the body stalls", ScriptedResponse::StallAfterHead(), false, false, 300ms,
       ErrorKind::kTimeout, "nothing received for 300ms", 1},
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

// A stop is seen while the connection is still being set up: a peer that never completes the TCP
// handshake (a listener whose queue of connections is full) or never answers the TLS one.
TEST_F(ClientTest, StopsEndAnExchangeWhileItsConnectionIsSetUp) {
  struct Case {
    std::string name;
    bool fill_queue;  // the listener's queue is full, so a new connection is never completed
    std::string scheme;
  };
  const Case cases[] = {{"while connecting", true, "http"}, {"during the TLS handshake", false, "https"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd listener;
    sockaddr_in sa;
    ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(0, listener, sa));
    std::vector<UniqueFd> queued;
    for (int i = 0; c.fill_queue && i < 4; ++i) {
      queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      (void)::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    std::atomic<bool> stop = false;
    Request r;
    r.url = fmt::format("{}://127.0.0.1:{}/artifact", c.scheme, ntohs(sa.sin_port));
    r.no_timeout = true;  // as uploads and downloads ask: nothing but the stop ends the wait
    r.cancelled = [&stop] { return stop.load(); };
    auto done = std::async(std::launch::async, [&] { return client_.Do(r); });
    ASSERT_EQ(done.wait_for(300ms), std::future_status::timeout) << "the connection did not wait";
    stop = true;
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the stop was not seen";
    auto res = done.get();
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), ErrorKind::kCanceled);
    EXPECT_EQ(res.error().message(), "Get \"" + r.url + "\": transfer canceled");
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

// on_head is told once, before the first piece reaches the sink, for every success the sink takes: also
// one with an empty body, whose sink is never called. An answer the sink does not take is not told.
TEST_F(ClientTest, OnHeadIsToldOfEverySuccessTheSinkTakesAlsoAnEmptyOne) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    int heads;  // times on_head is told
    bool stop;  // on_head returns false
  };
  const Case cases[] = {
      {"a body", ScriptedResponse::Code(200, "hello"), 1, false},
      {"an empty body", ScriptedResponse::Code(200), 1, false},
      {"no content", ScriptedResponse::Code(204), 1, false},
      {"an empty body, stopped by on_head", ScriptedResponse::Code(200), 1, true},
      {"not a success", ScriptedResponse::Code(404), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(c.answer);
    int heads = 0;
    std::string got;
    Request r;
    r.url = fake_.Url("/artifact");
    r.timeout = 5s;
    r.on_head = [&](const Response& head) {
      ++heads;
      EXPECT_EQ(got, "") << "told after a piece";
      EXPECT_EQ(head.status, c.answer.status);
      return !c.stop;
    };
    r.body_sink = [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    };
    auto res = client_.Do(r);
    EXPECT_EQ(heads, c.heads);
    if (c.stop) {
      EXPECT_THAT(res, HasErrorContaining("body sink stopped the transfer"));
    } else {
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(res->status, c.answer.status);
    }
  }
}

// An HTTP transfer has no keep-alive of its own: its connection keeps TCP's probes, so that a peer that
// vanished ends it.
TEST_F(ClientTest, TransfersKeepTcpKeepAlive) {
  fake_.SetDefault(ScriptedResponse::Code(200, std::string(100000, 'z')));
  std::optional<zavo::testing::TcpKeepAliveOptions> seen;
  Request r;
  r.url = fake_.Url("/artifact");
  r.timeout = 5s;
  r.body_sink = [&](std::string_view) {
    if (!seen) seen = zavo::testing::KeepAliveOfSocketTo(fake_.port());
    return true;
  };
  ASSERT_THAT(client_.Do(r), IsOk());
  EXPECT_EQ(seen, (zavo::testing::TcpKeepAliveOptions{1, 15, 15, 9, 150000}));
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

// A redirect never leaves TLS: a request that follows any redirect fails on one from https to plain http,
// and nothing reaches the plain origin; from plain http to https it is followed as any other.
TEST(ClientTlsTest, ARedirectThatLeavesTlsIsRefused) {
  HttpFake tls(HttpFake::Tls());
  HttpFake plain;
  ASSERT_THAT(tls.Start(), IsOk());
  ASSERT_THAT(plain.Start(), IsOk());
  plain.SetHandler([&](const zavo::testing::RecordedRequest& req) -> ScriptedResponse {
    if (req.path == "/push") return ScriptedResponse::Code(308).WithHeader("Location", tls.Url("/done"));
    return ScriptedResponse::Code(204);
  });
  Client client(NoProxy(tls.ca_file()));
  for (const int status : {301, 302, 303, 307, 308}) {
    tls.SetHandler([&, status](const zavo::testing::RecordedRequest&) -> ScriptedResponse {
      return ScriptedResponse::Code(status).WithHeader("Location", plain.Url("/push"));
    });
    Request r = Post(tls.Url("/push"), "secret metrics");
    r.redirects = Redirects::kFollow;
    EXPECT_THAT(client.Do(r), HasError("Post \"" + tls.Url("/push") + "\": redirect to \"" +
                                       plain.Url("/push") + "\" refused: it leaves TLS"))
        << status;
  }
  EXPECT_EQ(plain.RequestCount(), 0u) << "nothing went in the clear";

  tls.SetDefault(ScriptedResponse::Code(204));
  tls.SetHandler(nullptr);
  Request up = Post(plain.Url("/push"), "x");
  up.redirects = Redirects::kFollow;
  auto res = client.Do(up);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->url, tls.Url("/done"));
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

// A loopback server that records each request's raw bytes and answers each from a script of raw
// answers, in order over all connections: what the client sends and how it reads what comes back, byte
// by byte. A request is taken to end after its head and the Content-Length bytes it announces.
class RawServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;  // close the connection after answering
    bool drop = false;   // close the connection instead of answering
  };

  explicit RawServer(std::vector<Answer> answers, std::string unix_path = "")
      : answers_(std::move(answers)), unix_path_(std::move(unix_path)) {
    if (unix_path_.empty()) {
      listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, unix_path_.c_str(), sizeof a.sun_path - 1);
      EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Every request so far, raw, "PORT" standing for the server's port.
  [[nodiscard]] std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = requests_;
    for (std::string& r : out) {
      for (size_t at; (at = r.find(":" + std::to_string(port_))) != std::string::npos;)
        r.replace(at + 1, std::to_string(port_).size(), "PORT");
    }
    return out;
  }
  [[nodiscard]] int connections() const { return connections_; }

 private:
  // The length of the first whole request in `in`, 0 when it has not all come.
  static size_t RequestLength(const std::string& in) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t body = 0;
    std::string head = in.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (const size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
      body = std::stoul(head.substr(cl + 17));
    return in.size() >= end + 4 + body ? end + 4 + body : 0;
  }

  void Serve() {
    std::vector<UniqueFd> open;
    UniqueFd conn;
    std::string in;
    size_t next = 0;
    while (!stop_) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {conn.valid() ? conn.get() : -1, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        if (conn.valid()) open.push_back(std::move(conn));  // a new connection takes over
        conn = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        in.clear();
        ++connections_;
        continue;
      }
      if (!(p[1].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        conn = UniqueFd();
        continue;
      }
      in.append(buf, static_cast<size_t>(n));
      while (const size_t len = RequestLength(in)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(in.substr(0, len));
        }
        in.erase(0, len);
        const Answer a = next < answers_.size()
                             ? answers_[next++]
                             : Answer{"HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\n\r\n"};
        if (!a.drop) (void)::send(conn.get(), a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
        if (a.close || a.drop) {
          conn = UniqueFd();
          break;
        }
      }
    }
  }

  const std::vector<Answer> answers_;
  const std::string unix_path_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A body source over a string, in pieces of at most `piece` bytes.
std::function<Result<size_t>(char*, size_t)> SourceOf(std::shared_ptr<std::string> data, size_t piece = 3) {
  auto off = std::make_shared<size_t>(0);
  return [data, off, piece](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min({n, piece, data->size() - *off});
    std::memcpy(buf, data->data() + *off, k);
    *off += k;
    return k;
  };
}

// "POST" -> "Post", as errors name a method.
std::string MethodWordForTest(std::string method) {
  for (size_t i = 1; i < method.size(); ++i) method[i] = static_cast<char>(std::tolower(method[i]));
  return method;
}

// What this client has always sent, byte for byte, for each kind of request: the request line, the
// order and spelling of its header lines, Host with the port only when the URL names one other than the
// scheme's, "Accept: */*" unless the caller gives one, no Expect, no Content-Type of its own, and
// Content-Length for any method but GET and HEAD (and for a GET that carries a body).
TEST(WireTest, RequestsAreTheBytesTheyHaveAlwaysBeen) {
  struct Case {
    std::string name;
    std::function<void(Request&, ClientOptions&, const RawServer&)> setup;
    std::vector<RawServer::Answer> answers;
    std::vector<std::string> want;
  };
  const auto body_of = [](Request& r, std::string method, std::string body) {
    r.method = std::move(method);
    r.body = std::move(body);
  };
  const std::vector<Case> cases = {
      {"GET",
       [](Request& r, ClientOptions&, const RawServer& s) { r.url = s.Url("/a/b?q=1#frag"); },
       {{kOk}},
       {"GET /a/b?q=1 HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\n\r\n"}},
      {"GET without a path",
       [](Request& r, ClientOptions&, const RawServer& s) { r.url = s.Url("?q"); },
       {{kOk}},
       {"GET /?q HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\n\r\n"}},
      {"GET with headers, one of them empty",
       [](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/h");
         r.headers = {
             {"Token", "abc"}, {"Empty", ""}, {"Accept", "application/json"}, {"User-Agent", "zavo"}};
       },
       {{kOk}},
       {"GET /h HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nToken: abc\r\nEmpty:\r\nAccept: application/json\r\n"
        "User-Agent: zavo\r\n\r\n"}},
      {"GET with the caller's Host",
       [](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/h");
         r.headers = {{"X-A", "1"}, {"Host", "other"}};
       },
       {{kOk}},
       {"GET /h HTTP/1.1\r\nHost: other\r\nAccept: */*\r\nX-A: 1\r\n\r\n"}},
      {"GET with user information in the URL",
       [](Request& r, ClientOptions&, const RawServer& s) {
         r.url = "http://u:p@127.0.0.1:" + std::to_string(s.port()) + "/ui";
       },
       {{kOk}},
       {"GET /ui HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAuthorization: Basic dTpw\r\nAccept: */*\r\n\r\n"}},
      {"GET with a body",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/gb");
         body_of(r, "GET", "x");
       },
       {{kOk}},
       {"GET /gb HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 1\r\n\r\nx"}},
      {"POST",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/post");
         body_of(r, "POST", "hello");
       },
       {{kOk}},
       {"POST /post HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 5\r\n\r\nhello"}},
      {"POST with a Content-Type",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/post");
         body_of(r, "POST", "{}");
         r.headers = {{"Content-Type", "application/json"}};
       },
       {{kOk}},
       {"POST /post HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{}"}},
      {"POST without a body",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/post");
         body_of(r, "POST", "");
       },
       {{kOk}},
       {"POST /post HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"}},
      {"PUT",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/put");
         body_of(r, "PUT", "abc");
       },
       {{kOk}},
       {"PUT /put HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 3\r\n\r\nabc"}},
      {"POST streamed from a source",
       [](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/src");
         r.method = "POST";
         r.body_size = 13;
         r.body_source = SourceOf(std::make_shared<std::string>("streamed-body"));
       },
       {{kOk}},
       {"POST /src HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: "
        "13\r\n\r\nstreamed-body"}},
      {"PUT streamed from a source",
       [](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/src");
         r.method = "PUT";
         r.body_size = 8;
         r.body_source = SourceOf(std::make_shared<std::string>("streamed"));
       },
       {{kOk}},
       {"PUT /src HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 8\r\n\r\nstreamed"}},
      {"HEAD",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/head");
         body_of(r, "HEAD", "");
       },
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}},
       {"HEAD /head HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\n\r\n"}},
      {"DELETE",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/del");
         body_of(r, "DELETE", "");
       },
       {{kOk}},
       {"DELETE /del HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"}},
      {"a method in lower case",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/pa");
         body_of(r, "patch", "x");
       },
       {{kOk}},
       {"PATCH /pa HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 1\r\n\r\nx"}},
      {"through an http proxy",
       [](Request& r, ClientOptions& o, const RawServer& s) {
         o.proxy->http_proxy = s.Url("");
         r.url = "http://example.test:8080/via?x=1";
       },
       {{kOk}},
       {"GET http://example.test:8080/via?x=1 HTTP/1.1\r\nHost: example.test:8080\r\nAccept: */*\r\n"
        "Proxy-Connection: Keep-Alive\r\n\r\n"}},
      {"through an http proxy with credentials",
       [](Request& r, ClientOptions& o, const RawServer& s) {
         o.proxy->http_proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(s.port());
         r.url = "http://example.test/via";
         r.headers = {{"Token", "t"}};
       },
       {{kOk}},
       {"GET http://example.test/via HTTP/1.1\r\nHost: example.test\r\nProxy-Authorization: Basic "
        "dXNlcjpwQHNz\r\n"
        "Accept: */*\r\nProxy-Connection: Keep-Alive\r\nToken: t\r\n\r\n"}},
      {"the CONNECT to an https proxy",
       [](Request& r, ClientOptions& o, const RawServer& s) {
         o.proxy->https_proxy = s.Url("");
         r.url = "https://example.test/sec";
         r.headers = {{"Token", "t"}};
       },
       {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}},
       {"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\nProxy-Connection: "
        "Keep-Alive\r\n\r\n"}},
      {"the CONNECT with credentials",
       [](Request& r, ClientOptions& o, const RawServer& s) {
         o.proxy->https_proxy = "http://u:pw@127.0.0.1:" + std::to_string(s.port());
         r.url = "https://example.test:8443/sec";
       },
       {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}},
       {"CONNECT example.test:8443 HTTP/1.1\r\nHost: example.test:8443\r\nProxy-Authorization: Basic "
        "dTpwdw==\r\n"
        "Proxy-Connection: Keep-Alive\r\n\r\n"}},
      {"a POST redirected by 302 follows as a GET",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/first");
         body_of(r, "POST", "abc");
         r.headers = {{"Token", "t"}};
       },
       {{"HTTP/1.1 302 Found\r\nLocation: /next?z\r\nContent-Length: 0\r\n\r\n"}, {kOk}},
       {"POST /first HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nToken: t\r\nContent-Length: "
        "3\r\n\r\nabc",
        "GET /next?z HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nToken: t\r\n\r\n"}},
      {"a POST redirected by 307 is sent again",
       [&](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/first");
         body_of(r, "POST", "abc");
       },
       {{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}, {kOk}},
       {"POST /first HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 3\r\n\r\nabc",
        "POST /next HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nContent-Length: 3\r\n\r\nabc"}},
      {"a same-origin redirect",
       [](Request& r, ClientOptions&, const RawServer& s) {
         r.url = s.Url("/first");
         r.redirects = Redirects::kSameOrigin;
         r.headers = {{"Token", "t"}};
       },
       {{"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"}, {kOk}},
       {"GET /first HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nToken: t\r\n\r\n",
        "GET /next HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\nToken: t\r\n\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answers);
    ClientOptions options = NoProxy();
    Request r;
    r.timeout = 5s;
    c.setup(r, options, server);
    Client client(options);
    (void)client.Do(r);
    EXPECT_THAT(server.Requests(), ::testing::ElementsAreArray(c.want));
  }
}

// The same over a Unix socket: Host is the URL's, without a port it does not name.
TEST(WireTest, UnixSocketRequestsNameTheUrlsHost) {
  const std::string path = ::testing::TempDir() + "/http-client-" + std::to_string(::getpid()) + ".sock";
  RawServer server({{kOk}}, path);
  Client client(NoProxy());
  Request r;
  r.url = "http://localhost/RPC2";
  r.unix_socket = path;
  r.timeout = 5s;
  auto res = client.Do(r);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->body, "ok");
  EXPECT_THAT(server.Requests(),
              ::testing::ElementsAre("GET /RPC2 HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n"));
}

// A redirect to another origin that is followed leaves the URL's and the caller's credentials
// (Authorization, Cookie) behind, and every other header that is not on the allow-list.
TEST(WireTest, FollowedRedirectsToAnotherOriginDropCredentials) {
  RawServer other({{kOk}});
  RawServer first({{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(other.port()) +
                    "/n\r\nContent-Length: 0\r\n\r\n"}});
  Client client(NoProxy());
  Request r;
  r.url = first.Url("/first");
  r.timeout = 5s;
  r.redirects = Redirects::kFollow;
  r.headers = {{"Token", "t"}, {"Authorization", "Bearer x"}, {"Cookie", "c=1"}};
  auto res = client.Do(r);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->url, "http://localhost:" + std::to_string(other.port()) + "/n");
  EXPECT_THAT(first.Requests(),
              ::testing::ElementsAre("GET /first HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\n"
                                     "Token: t\r\nAuthorization: Bearer x\r\nCookie: c=1\r\n\r\n"));
  EXPECT_THAT(other.Requests(),
              ::testing::ElementsAre("GET /n HTTP/1.1\r\nHost: localhost:PORT\r\nAccept: */*\r\n\r\n"));
}

// A URL, method or header that would end a line early (and so add a header or a request of its own
// making) is refused before anything is sent.
TEST(WireTest, RefusesWhatWouldChangeTheRequestsFraming) {
  RawServer server({});
  Client client(NoProxy());
  struct Case {
    std::string name;
    std::function<void(Request&)> setup;
    std::string error;
  };
  std::vector<Case> cases = {
      {"URL", [&](Request& r) { r.url = server.Url("/a\r\nX-Injected: 1"); },
       "net/url: invalid control character in URL"},
      {"URL space", [&](Request& r) { r.url = server.Url("/a b"); },
       "net/url: invalid control character in URL"},
      {"header value", [](Request& r) { r.headers = {{"Token", "t\r\nX-Injected: 1"}}; },
       "net/http: invalid header field value for \"Token\""},
      {"header name", [](Request& r) { r.headers = {{"To ken", "t"}}; },
       "net/http: invalid header field name \"To ken\""},
      {"method", [](Request& r) { r.method = "GET /x HTTP/1.1\r\n"; }, "net/http: invalid method"},
  };
  for (const std::string name : {"Content-Length", "transfer-encoding", "Connection", "Upgrade"}) {
    cases.push_back({name,
                     [name](Request& r) {
                       r.method = "POST";
                       r.body = "abc";
                       r.headers = {{name, "1"}};
                     },
                     "net/http: header \"" + name + "\" is the client's own"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.url = server.Url("/a");
    r.timeout = 5s;
    c.setup(r);
    EXPECT_THAT(client.Do(r), HasErrorContaining(c.error));
  }
  EXPECT_EQ(server.connections(), 0);
}

// How answers are read: each framing of a body, heads without one, 1xx heads passed over, and whether
// the connection carries the next request (counted by the connections the server saw for two requests).
TEST(ResponseTest, ReadsEveryFramingAndKeepsTheConnectionOnlyWhenItMay) {
  struct Case {
    std::string name;
    std::string method;
    std::string answer;
    int status;
    std::string body;
    int connections;          // for this request and a second one
    std::string header = {};  // one header of the answer, "Name: value"
  };
  const std::vector<Case> cases = {
      {"Content-Length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", 1},
      {"chunked with an extension and trailers", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nDigest: "
       "d\r\n\r\n",
       200, "hello world", 1},
      {"until the connection closes", "GET", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nall of it", 200, "all of it",
       2},
      {"Connection: close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", 2},
      {"HTTP/1.0 without keep-alive", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", 2},
      {"HTTP/1.0 with keep-alive", "GET",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 200, "ok", 1},
      {"HEAD announces a body it does not send", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200,
       "", 1},
      {"204", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", 1},
      {"304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", 304, "", 1},
      {"100 Continue and 103 before the answer", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 201 "
       "Created\r\nContent-Length: 1\r\n\r\nc",
       201, "c", 1},
      {"bare line feeds and a folded header", "GET",
       "HTTP/1.1 200 OK\nX-Long: a\n  b\nContent-Length: 1\n\nz", 200, "z", 1, "X-Long: a b"},
      {"a status line without a reason", "GET", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool closes = c.connections == 2 && c.answer.find("Content-Length") == std::string::npos;
    RawServer server({{c.answer, closes}, {kOk}});
    Client client(NoProxy());
    Request r;
    r.method = c.method;
    r.url = server.Url("/r");
    r.timeout = 5s;
    auto res = client.Do(r);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (!c.header.empty()) {
      const size_t colon = c.header.find(": ");
      EXPECT_EQ(res->Get(c.header.substr(0, colon)), c.header.substr(colon + 2));
    }
    r.method = "GET";
    auto second = client.Do(r);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->body, "ok");
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// A malformed, truncated or oversized answer is an error naming what was wrong, and the connection is
// not used again.
TEST(ResponseTest, MalformedAnswersAreErrors) {
  struct Case {
    std::string name;
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", "Get \"URL\": EOF"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "Get \"URL\": malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP response"},
      {"a header line without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n",
       "malformed HTTP header line \"broken\""},
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", "Get \"URL\": unexpected EOF"},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "Get \"URL\": transfer closed with 7 bytes remaining to read"},
      {"a chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "unexpected EOF"},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunked encoding"},
      {"chunk data longer than said",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n",
       "malformed chunked encoding"},
      {"a bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"two Content-Lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "more than one Content-Length"},
      {"a head over the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n",
       "server response headers exceeded 262144 bytes; aborted"},
      {"too many fields",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 600; ++i) s += "X-" + std::to_string(i) + ": 1\r\n";
             return s;
           }() +
           "\r\n",
       "server response headers exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{c.answer, true}, {kOk}});
    Client client(NoProxy());
    Request r;
    r.url = server.Url("/r");
    r.timeout = 5s;
    std::string error = c.error;
    if (const size_t at = error.find("URL"); at != std::string::npos) error.replace(at, 3, r.url);
    EXPECT_THAT(client.Do(r), HasErrorContaining(error));
    ASSERT_THAT(client.Do(r), IsOk());
    EXPECT_EQ(server.connections(), 2);
  }
}

// A server that stalls inside a chunked body ends the exchange by the request's idle limit or its stop,
// wherever in the framing it stalls: the error is the limit's or the stop's, never a framing error.
TEST(ResponseTest, AStallInsideChunkedFramingIsAStallNotMalformedFraming) {
  struct Case {
    std::string name;
    std::string answer;  // what the server sends before it goes quiet (the connection stays open)
    bool stop = false;   // stopped by the caller instead of the idle limit
  };
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"before a chunk's line end, idle", head + "5\r\nhello"},
      {"before a chunk's line end, stopped", head + "5\r\nhello", true},
      {"inside a chunk's line end, idle", head + "5\r\nhello\r"},
      {"inside a chunk-size line, idle", head + "5\r\nhello\r\n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{c.answer}});
    Client client(NoProxy());
    std::atomic<bool> stop = false;
    Request r;
    r.url = server.Url("/r");
    r.timeout = 30s;
    if (c.stop) {
      r.cancelled = [&stop] { return stop.load(); };
    } else {
      r.idle_timeout = 300ms;
    }
    std::string got;
    r.body_sink = [&](std::string_view piece) {
      got.append(piece);
      if (c.stop) stop = true;
      return true;
    };
    auto res = client.Do(r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), c.stop ? ErrorKind::kCanceled : ErrorKind::kTimeout)
        << res.error().message();
    EXPECT_EQ(res.error().message(),
              "Get \"" + r.url + "\": " + (c.stop ? "transfer canceled" : "nothing received for 300ms"));
    EXPECT_EQ(got, "hello");
  }
}

// A kept-alive connection that the server closed while it lay idle is replaced at once, whether the
// close shows before the request goes out or only when no answer comes; a streamed body, which cannot be
// read again, is not sent a second time.
TEST(ResponseTest, AReusedConnectionFoundClosedIsReplacedOnce) {
  {
    RawServer server({{kOk, true}, {kOk}});  // closes after the first answer, without saying so
    Client client(NoProxy());
    Request r;
    r.url = server.Url("/r");
    r.timeout = 5s;
    ASSERT_THAT(client.Do(r), IsOk());
    std::this_thread::sleep_for(50ms);  // the close reaches the client first
    ASSERT_THAT(client.Do(r), IsOk());
    EXPECT_EQ(server.connections(), 2);
  }
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed body" : "body from memory");
    RawServer server({{kOk}, {"", false, true}, {kOk}});  // drops the second request unanswered
    Client client(NoProxy());
    Request r;
    r.method = "PUT";
    r.url = server.Url("/r");
    r.timeout = 5s;
    r.body = "abc";
    ASSERT_THAT(client.Do(r), IsOk());
    if (streamed) {
      r.body_size = 3;
      r.body_source = SourceOf(std::make_shared<std::string>("abc"));
    }
    auto second = client.Do(r);
    if (streamed) {
      EXPECT_THAT(second, HasErrorContaining("Put \"" + r.url + "\": EOF"));
      EXPECT_EQ(server.Requests().size(), 2u);
    } else {
      ASSERT_THAT(second, IsOk());
      EXPECT_EQ(server.Requests().size(), 3u);
      EXPECT_EQ(server.connections(), 2);
    }
  }
}

// A redirect that is not followed carries its Location resolved against the URL that answered.
TEST(ResponseTest, ResolvesTheLocationOfARedirect) {
  struct Case {
    std::string location;
    std::string want;  // "BASE" stands for http://127.0.0.1:<port>
  } const cases[] = {
      {"http://other.example/x", "http://other.example/x"},
      {"//other.example:81/x", "http://other.example:81/x"},
      {"/abs?q=1", "BASE/abs?q=1"},
      {"next", "BASE/a/b/next"},
      {"../up", "BASE/a/up"},
      {"./same/../../x", "BASE/a/x"},
      {"?only=query", "BASE/a/b/c?only=query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    RawServer server({{"HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n"}});
    Client client(NoProxy());
    Request r;
    r.url = server.Url("/a/b/c?x=1");
    r.timeout = 5s;
    r.redirects = Redirects::kNone;
    auto res = client.Do(r);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 302);
    std::string want = c.want;
    if (want.starts_with("BASE")) want.replace(0, 4, "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(res->redirect_url, want);
    EXPECT_EQ(res->url, r.url);
  }
}

// The redirects a kFollow request takes: a 303 turns any method but HEAD into a GET without a body,
// and after ten the exchange stops.
TEST(ResponseTest, FollowedRedirectsChangeTheMethodAndStopAfterTen) {
  RawServer see_other({{"HTTP/1.1 303 See Other\r\nLocation: ../up\r\nContent-Length: 0\r\n\r\n"}, {kOk}});
  Client client(NoProxy());
  Request put;
  put.method = "PUT";
  put.body = "zz";
  put.url = see_other.Url("/a/b/c");
  put.timeout = 5s;
  ASSERT_THAT(client.Do(put), IsOk());
  ASSERT_EQ(see_other.Requests().size(), 2u);
  EXPECT_EQ(see_other.Requests()[1], "GET /a/up HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: */*\r\n\r\n");

  std::vector<RawServer::Answer> loop(
      12, {"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"});
  RawServer looping(loop);
  Request get;
  get.url = looping.Url("/start");
  get.timeout = 5s;
  EXPECT_THAT(client.Do(get), HasError("Get \"" + looping.Url("/again") + "\": stopped after 10 redirects"));
  EXPECT_EQ(looping.Requests().size(), 11u);
}

// Transport failures in Go's words, as the callers log them.
TEST(ErrorTextTest, TransportFailuresReadAsGosDo) {
  {
    // Nothing listens on a port just freed.
    int port;
    {
      RawServer gone({});
      port = gone.port();
    }
    Client client(NoProxy());
    Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    r.timeout = 5s;
    EXPECT_THAT(client.Do(r), HasError("Post \"" + r.url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                       ": connect: connection refused"));
    ClientOptions via_proxy = NoProxy();
    via_proxy.proxy->http_proxy = "http://127.0.0.1:" + std::to_string(port);
    r.url = "http://example.test/x";
    EXPECT_THAT(Client(via_proxy).Do(r),
                HasError("Post \"http://example.test/x\": proxyconnect tcp: dial tcp 127.0.0.1:" +
                         std::to_string(port) + ": connect: connection refused"));
  }
  RawServer hold({{""}, {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}});
  Client client(NoProxy());
  Request r;
  r.url = hold.Url("/slow");
  r.timeout = 300ms;
  auto head = client.Do(r);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(
      head.error().message(),
      "Get \"" + r.url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  auto body = client.Do(r);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(body.error().message(), "Get \"" + r.url +
                                        "\": context deadline exceeded (Client.Timeout or context "
                                        "cancellation while reading body)");
  Request proxied;
  ClientOptions tunnel = NoProxy();
  proxied.url = "https://example.test/sec";
  proxied.timeout = 5s;
  RawServer refusing({{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}});
  tunnel.proxy->https_proxy = refusing.Url("");
  EXPECT_THAT(Client(tunnel).Do(proxied), HasError("Get \"https://example.test/sec\": Forbidden"));
}

// An https server that ends the connection on the ClientHello: the handshake fails in HTTP's word for a
// server that closed, not in the stream's.
TEST(ErrorTextTest, AServerThatClosesDuringTheTlsHandshakeReadsAsEof) {
  UniqueFd listener;
  sockaddr_in sa;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(1, listener, sa));
  const int port = ntohs(sa.sin_port);
  std::thread server([&listener] {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    // The whole ClientHello is read first, so that the close is an orderly end and not a reset.
    char buf[65536];
    pollfd p{conn.get(), POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  });
  Client client(NoProxy());
  Request r;
  r.url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  r.timeout = 5s;
  auto res = client.Do(r);
  server.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(),
            "Get \"" + r.url + "\": TLS handshake with 127.0.0.1:" + std::to_string(port) + ": EOF");
  EXPECT_THAT(res.error().message(), ::testing::Not(::testing::HasSubstr("broker")));
}

// The framing rules of a response, row by row: the bytes the server sends, whether the answer is taken
// (and with what body) or refused (and with what error), and whether the connection carries the next
// request. An answer that could be read two ways is refused; one whose framing cannot be trusted for
// another exchange is read but its connection closed.
TEST(ResponseTest, FramingIsReadExactlyOrRefused) {
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // empty: taken
    std::string body;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"Content-Length, then Transfer-Encoding",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + hello,
       "server sent both Transfer-Encoding and Content-Length", "", false},
      {"Transfer-Encoding, then Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + hello,
       "server sent both Transfer-Encoding and Content-Length", "", false},
      {"Transfer-Encoding in HTTP/1.0 with keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + hello, "", "hello",
       false},
      {"a list ending in a comma", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n\r\n" + hello, "",
       "hello", true},
      {"a list ending in a comma and a blank",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, \r\n\r\n" + hello, "", "hello", true},
      {"an empty element first", "HTTP/1.1 200 OK\r\nTransfer-Encoding: , chunked\r\n\r\n" + hello, "",
       "hello", true},
      {"codings over two fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + hello, "",
       "hello", true},
      {"chunked twice in one field", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + hello,
       "unsupported transfer encoding \"chunked, chunked\"", "", false},
      {"chunked twice over two fields",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + hello,
       "unsupported transfer encoding \"chunked, chunked\"", "", false},
      {"an empty Transfer-Encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\n" + hello,
       "unsupported transfer encoding \"\"", "", false},
      {"chunked not last: read to the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + hello, "", hello, false},
      {"a 101 never asked for",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + kOk,
       "server switched protocols (101) unasked", "", false},
      {"a bare CR before a header's line end", "HTTP/1.1 200 OK\r\nX-A: a\r\r\nContent-Length: 2\r\n\r\nok",
       "malformed HTTP header line", "", false},
      {"a bare CR before a chunk size's line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\r\nhello\r\n0\r\n\r\n",
       "malformed chunked encoding", "", false},
      {"a blank after the chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
       "malformed chunked encoding", "", false},
      {"a blank before the chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
       "malformed chunked encoding", "", false},
      {"an extension without a name",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;\r\nhello\r\n0\r\n\r\n",
       "malformed chunked encoding", "", false},
      {"extensions with blanks around ; and =, a quoted value",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 ; a = \"x \\\" "
       "y\";b\r\nhello\r\n0;c=1\r\n\r\n",
       "", "hello", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({{c.answer, !c.kept}, {kOk}});
    Client client(NoProxy());
    Request r;
    r.url = server.Url("/r");
    r.timeout = 5s;
    auto res = client.Do(r);
    if (c.error.empty()) {
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(res->body, c.body);
    } else {
      EXPECT_THAT(res, HasErrorContaining(c.error));
    }
    auto second = client.Do(r);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(second->body, "ok");
    EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
  }
}

// Trailer fields stay apart from the header fields: a server cannot add a header after the body.
TEST(ResponseTest, TrailersAreKeptApartFromTheHeaders) {
  RawServer server(
      {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n5\r\nhello\r\n0\r\n"
        "Digest: d\r\nX-A: 2\r\n\r\n"}});
  Client client(NoProxy());
  Request r;
  r.url = server.Url("/r");
  r.timeout = 5s;
  auto res = client.Do(r);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->Get("Digest"), std::nullopt);
  ASSERT_EQ(res->headers.size(), 2u);
  EXPECT_EQ(res->Get("X-A"), "1");
  ASSERT_EQ(res->trailers.size(), 2u);
  EXPECT_EQ(res->trailers[0].name, "Digest");
  EXPECT_EQ(res->trailers[1].value, "2");
}

// A pooled connection that the server closes after reading a request, without answering: the request
// goes out again on a new connection only when sending it twice does no harm.
TEST(ResponseTest, OnlyIdempotentRequestsAreSentAgainAfterTheServerClosed) {
  struct Case {
    std::string method;
    bool sent_again;
  } const cases[] = {{"GET", true}, {"PUT", true}, {"DELETE", true}, {"POST", false}, {"PATCH", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    RawServer server({{kOk}, {"", false, true}, {kOk}});  // reads the second request and drops it
    Client client(NoProxy());
    Request r;
    r.method = c.method;
    r.url = server.Url("/feedback");
    r.timeout = 5s;
    r.body = "{}";
    ASSERT_THAT(client.Do(r), IsOk());
    auto second = client.Do(r);
    if (c.sent_again) {
      ASSERT_THAT(second, IsOk());
      EXPECT_EQ(server.Requests().size(), 3u);
    } else {
      EXPECT_THAT(second, HasError(MethodWordForTest(c.method) + " \"" + r.url + "\": EOF"));
      EXPECT_EQ(server.Requests().size(), 2u);
    }
  }
}

// A server that answers while the request's body still streams, and closes: its answer reaches the
// caller, not the write's failure.
TEST(ResponseTest, AnAnswerBeforeTheBodyIsAllSentIsRead) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed body" : "body from memory");
    UniqueFd listener;
    sockaddr_in sa;
    ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(1, listener, sa));
    std::thread server([&listener] {
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!";
      (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      // Closed with the body unread: the client's next writes meet a reset.
    });
    Client client(NoProxy());
    Request r;
    r.method = "PUT";
    r.url = fmt::format("http://127.0.0.1:{}/upload", ntohs(sa.sin_port));
    r.timeout = 10s;
    const auto body = std::make_shared<std::string>(16 * 1024 * 1024, 'b');
    if (streamed) {
      r.body_size = static_cast<int64_t>(body->size());
      r.body_source = SourceOf(body, 64 * 1024);
    } else {
      r.body = *body;
    }
    auto res = client.Do(r);
    server.join();
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, "too big!");
  }
}

// A pooled connection idle for longer than the client keeps them is not used again.
TEST(ResponseTest, IdleConnectionsExpire) {
  RawServer server({{kOk}, {kOk}, {kOk}});
  ClientOptions options = NoProxy();
  options.idle_connection_timeout = 200ms;
  Client client(options);
  Request r;
  r.url = server.Url("/r");
  r.timeout = 5s;
  ASSERT_THAT(client.Do(r), IsOk());
  ASSERT_THAT(client.Do(r), IsOk());
  EXPECT_EQ(server.connections(), 1) << "a connection idle for a moment is reused";
  std::this_thread::sleep_for(300ms);
  ASSERT_THAT(client.Do(r), IsOk());
  EXPECT_EQ(server.connections(), 2);
}

// Without a sink, a body is kept whole only up to the request's limit; by default that is 8 MiB.
TEST_F(ClientTest, ABodyWithoutASinkIsBounded) {
  const size_t big = 8 * 1024 * 1024 + 1;
  fake_.SetDefault(ScriptedResponse::Code(200, std::string(big, 'z')));
  Request r;
  r.url = fake_.Url("/big");
  r.timeout = 10s;
  EXPECT_THAT(client_.Do(r), HasError("Get \"" + r.url + "\": response body larger than 8388608 bytes"));
  r.max_body = big;
  auto res = client_.Do(r);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->body.size(), big);
}

// What a redirect to another origin takes along: by default it is not followed at all; when the request
// asks to follow any redirect, only the allow-listed headers go (never Token, X-Api-Key, the caller's
// Host or a credential).
TEST(WireTest, RedirectsToAnotherOriginAreNotFollowedByDefaultAndCarryOnlyAllowedHeaders) {
  const std::vector<Header> headers = {{"Token", "t"},
                                       {"X-Api-Key", "k"},
                                       {"Authorization", "Bearer x"},
                                       {"Cookie", "c=1"},
                                       {"Host", "first.test"},
                                       {"Accept", "application/json"},
                                       {"User-Agent", "zavo"},
                                       {"Content-Type", "text/plain"}};
  {
    RawServer other({{kOk}});
    RawServer first({{"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + other.Url("/n") +
                      "\r\nContent-Length: 0\r\n\r\n"}});
    Client client(NoProxy());
    Request r;
    r.url = first.Url("/first");
    r.timeout = 5s;
    r.headers = headers;
    auto res = client.Do(r);
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, 307);
    EXPECT_EQ(other.Requests().size(), 0u);
  }
  RawServer other({{kOk}});
  RawServer first({{"HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(other.port()) +
                    "/n\r\nContent-Length: 0\r\n\r\n"}});
  Client client(NoProxy());
  Request r;
  r.url = "http://u:p@127.0.0.1:" + std::to_string(first.port()) + "/first";
  r.timeout = 5s;
  r.redirects = Redirects::kFollow;
  r.headers = headers;
  ASSERT_THAT(client.Do(r), IsOk());
  EXPECT_THAT(other.Requests(),
              ::testing::ElementsAre("GET /n HTTP/1.1\r\nHost: localhost:PORT\r\nAccept: application/json\r\n"
                                     "User-Agent: zavo\r\nContent-Type: text/plain\r\n\r\n"));
}

// A download from a peer that vanished (its link gone, as when it loses power or a NAT forgets the
// connection) ends on its own through TCP keep-alive, although the request has no time-out.
TEST(DeadPeerTest, ATransferFromAPeerThatVanishedEndsOnItsOwn) {
  using zavo::testing::NetNamespace;
  if (!zavo::testing::CanCreateNamespaces()) GTEST_SKIP() << "needs root and the ip tool";
  auto client_ns = NetNamespace::Create();
  ASSERT_THAT(client_ns, IsOk());
  auto server_ns = NetNamespace::Create();
  ASSERT_THAT(server_ns, IsOk());
  ASSERT_THAT((*client_ns)->AddVethPair(), IsOk());
  // vb goes over to the server's namespace, so that their traffic crosses the pair.
  ASSERT_THAT((*client_ns)->Run({"ip", "link", "set", "vb", "netns", (*server_ns)->name()}), IsOk());
  ASSERT_THAT((*server_ns)->Run({"ip", "addr", "add", "10.77.0.2/24", "dev", "vb"}), IsOk());
  ASSERT_THAT((*server_ns)->Run({"ip", "link", "set", "vb", "up"}), IsOk());

  std::atomic<int> port{0};
  std::atomic<bool> arrived{false}, done{false};
  std::future<Status> server;
  std::future<Result<Response>> transfer;
  // Whatever fails below, the server lets go and a transfer still under way is stopped before the
  // futures wait for them.
  struct Release {
    std::atomic<bool>& done;
    ~Release() { done = true; }
  } release{done};
  server = std::async(std::launch::async, [&] {
    return (*server_ns)->InNamespace([&] {
      UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
      socklen_t len = sizeof a;
      if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::listen(listener.get(), 1) != 0 ||
          ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
      port = ntohs(a.sin_port);
      pollfd p{listener.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[4096];
      (void)::recv(conn.get(), buf, sizeof buf, 0);
      const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'a');
      (void)::send(conn.get(), start.data(), start.size(), MSG_NOSIGNAL);
      while (!done) std::this_thread::sleep_for(20ms);  // holds the connection, sending nothing more
    });
  });
  for (int i = 0; i < 500 && port == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(port, 0) << "the server did not start";
  transfer = std::async(std::launch::async, [&]() -> Result<Response> {
    Result<Response> out = Fail("not run");
    ClientOptions options = NoProxy();
    options.keep_alive = {1s, 1s, 2};
    Request r;
    r.url = fmt::format("http://10.77.0.2:{}/artifact", port.load());
    r.no_timeout = true;
    r.cancelled = [&done] { return done.load(); };
    r.body_sink = [&arrived](std::string_view) {
      arrived = true;
      return true;
    };
    auto joined = (*client_ns)->InNamespace([&] { out = Client(options).Do(r); });
    if (!joined) return Fail(joined.error());
    return out;
  });
  for (int i = 0; i < 500 && !arrived; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(arrived) << "the transfer did not start";
  // The server's end of the link goes away without a word: nothing answers any more.
  ASSERT_THAT((*server_ns)->Run({"ip", "link", "set", "vb", "down"}), IsOk());
  ASSERT_EQ(transfer.wait_for(30s), std::future_status::ready) << "the transfer did not end on its own";
  EXPECT_THAT(transfer.get(), HasErrorContaining("connection timed out"));
}
}  // namespace
}  // namespace zavo::http
