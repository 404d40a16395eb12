// A small HTTP/1.1 client of the suite's own, on its TCP, Unix and TLS streams (platform/net), shared by
// the whole process: the metrics push, the device-integration requests, downloads and uploads go through
// it. OpenSSL is loaded by the first https request only (platform/tls/openssl_on_demand.cc).
//
// What every request gets:
// - HTTP/1.1 with connections kept alive between requests (idle connections are pooled for at most
//   ClientOptions::idle_connection_timeout; one that turns out closed when reused is replaced once, when
//   nothing of the answer had come and the request may be sent again: its method is idempotent, or
//   nothing of it had been written);
// - TCP keep-alive on every connection, so that a peer that vanished ends a transfer on its own;
// - the suite's TLS client defaults (platform/tls/client_defaults.h): TLS 1.2 or later, for TLS 1.2 only
//   the secure cipher suites, server verification on, chain and host name, against the system's root
//   certificates (or the CA file of the options);
// - proxies from the environment as Go programs read them: HTTPS_PROXY/https_proxy for https URLs,
//   HTTP_PROXY/http_proxy for http URLs, NO_PROXY/no_proxy for the exceptions; loopback addresses and
//   "localhost" never go through a proxy. The environment is read once, when the client is made;
// - a time-out for the whole exchange (always; a request without one is refused);
// - no signals (writes never raise SIGPIPE), so time-outs are safe in a threaded program;
// - redirects to the same origin followed by default (at most 10), or any redirect, or none, as the
//   request asks; to another origin only the headers of an allow-list go along (Accept, Content-Type,
//   User-Agent and the like), never a credential;
// - the request body from memory, or streamed from a source (a file sent without holding it whole);
// - the response read whole up to the request's max_body (or streamed into the request's sink) and
//   released on every path: its head within 256 KiB and 500 fields, its body as Content-Length, chunked
//   coding (trailers kept apart from the headers) or the connection's end say; an answer framed two
//   ways at once, a transfer coding list that is not one, or a 101 is an error, and the connection is
//   not kept after a framing it cannot trust;
// - a server that answers before the request's body is all written (and closes) is heard: its answer
//   is returned instead of the write's error;
// - a URL, method or header that would change the request's framing (control characters, a line end,
//   or Content-Length, Transfer-Encoding, Connection and Upgrade, which the client writes itself or
//   cannot honour) refused before anything is sent.
//
// Errors read like Go's: `Post "http://127.0.0.1:1/x": <reason>`, with Go's reasons ("dial tcp
// 127.0.0.1:1: connect: connection refused", "EOF", "context deadline exceeded (Client.Timeout exceeded
// while awaiting headers)").
//
// Thread-safety: Do may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/net/dial.h"

namespace zavo::http {

struct Header {
  std::string name;
  std::string value;
};

enum class Redirects {
  kSameOrigin,  // only to the same scheme, host and port; a redirect elsewhere is returned as the response
  kFollow,      // any redirect (a POST becomes a GET after 301, 302 and 303); to another origin only the
                // allow-listed headers go along
  kNone,        // the 3xx response is returned as it is
};
// A redirect from https to plain http is never followed: under kFollow it fails the exchange.

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // for the whole exchange; must be positive
  Redirects redirects = Redirects::kSameOrigin;
  // When set, the body of a response with a status below 300 is handed over piece by piece instead of being
  // kept in Response::body; returning false stops the transfer with an error. Bodies of other statuses
  // (redirects, errors) never reach the sink: their first 64 KiB are kept in Response::body.
  std::function<bool(std::string_view chunk)> body_sink;
  // Without a sink, a body longer than this fails the exchange ("response body larger than N bytes")
  // instead of filling memory. The default holds the suite's answers (device-integration JSON, XML-RPC
  // process lists, the metrics gateway's few words) many times over.
  size_t max_body = 8 * 1024 * 1024;
  // When set, the connection goes to this local stream socket instead of the URL's host and port (the URL
  // still names the request target and the Host header).
  std::string unix_socket;
  // Limit for setting up the connection alone; zero leaves it to the whole exchange's time-out.
  std::chrono::milliseconds connect_timeout{0};
  // When set, called once with the status and headers of the response whose body is about to reach
  // body_sink, before its first chunk; returning false stops the transfer with an error.
  std::function<bool(const Response& head)> on_head;
  // When set, asked before the request is sent (true: nothing is sent) and then about once a second and
  // at every chunk while the transfer runs (also while it waits for a slow peer); true stops the transfer
  // with an error of kind kCanceled.
  std::function<bool()> cancelled;
  // When positive, a transfer in which no byte has gone either way for this long fails with an error of
  // kind kTimeout, whatever time the whole exchange has left. It is checked about once a second.
  std::chrono::milliseconds idle_timeout{0};
  bool no_timeout = false;  // ignore timeout: the exchange may take as long as it takes
  // When set, the body is read from here instead of `body`: called with room for up to `size` bytes, it
  // returns how many it wrote or an error, which stops the transfer with that error. Exactly body_size
  // bytes are announced as Content-Length and read; a source that ends early is an error.
  std::function<Result<size_t>(char* buf, size_t size)> body_source;
  int64_t body_size = 0;
};

struct Response {
  int status = 0;
  std::string status_line;  // "HTTP/1.1 204 No Content"
  std::vector<Header> headers;
  std::string body;
  std::vector<Header> trailers;  // the trailer fields of a chunked body, apart from the headers
  std::string url;               // the URL that answered (after redirects)
  // A redirect not followed: its Location resolved against url (relative, "../" and "//host" forms
  // included); empty for other answers.
  std::string redirect_url;

  // "204 No Content": the status code and the reason, as the status line has them.
  [[nodiscard]] std::string Status() const;
  // The first header of that name (letter case ignored).
  [[nodiscard]] std::optional<std::string> Get(std::string_view name) const;
};

struct ProxyConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  // Reads the variables through `getenv` (the process environment by default).
  [[nodiscard]] static ProxyConfig FromEnvironment(
      const std::function<const char*(const char*)>& getenv = nullptr);
};

struct ClientOptions {
  std::string ca_file;               // PEM file of the accepted roots; empty: the system's
  std::optional<ProxyConfig> proxy;  // unset: from the environment
  size_t max_idle_handles = 8;       // idle connections kept at the most
  // An idle connection older than this is closed instead of reused: servers drop theirs after a minute
  // or so, often without a word, and a connection that died meanwhile would cost a request its time-out.
  std::chrono::milliseconds idle_connection_timeout{90000};
  net::KeepAlive keep_alive;  // TCP keep-alive of every connection
  // When set, opens every connection instead of the network (a test or fuzzing seam): given where it
  // leads, as "scheme://host:port"; the stream is used as it is (no proxy, no TLS of the client's).
  std::function<Result<std::unique_ptr<net::Stream>>(const std::string& where)> dial;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The process-wide client with the default options.
  static std::shared_ptr<Client> Default();

  // Sends the request and reads the response. Any status is a response; only transport failures (bad URL,
  // connection, TLS, time-out, an aborting sink) are errors.
  [[nodiscard]] Result<Response> Do(const Request& request);

  // The proxy this client uses for a URL ("" for none).
  [[nodiscard]] std::string ProxyFor(std::string_view url) const;

  // Closes the pooled idle connections and frees what they hold (a TLS
  // connection's context keeps the whole store of root certificates it was verified against); requests
  // under way keep theirs. The next request opens a connection anew. For a process that goes quiet
  // between exchanges minutes apart, once an exchange has ended.
  void CloseIdle();

 private:
  struct Connection;
  struct Hop;
  [[nodiscard]] std::unique_ptr<Connection> TakeIdle(const std::string& key);
  [[nodiscard]] std::vector<std::unique_ptr<Connection>> TakeExpired(
      std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  void PutIdle(std::unique_ptr<Connection> connection);
  [[nodiscard]] Result<Response> Perform(const Request& request, const Hop& hop,
                                         std::chrono::steady_clock::time_point deadline);

  const ClientOptions options_;
  const ProxyConfig proxy_;
  Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);  // the oldest first
};

// Scheme, host and port of an absolute URL ("https://a:443"); nullopt when it has none.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
[[nodiscard]] std::optional<Origin> ParseOrigin(std::string_view url);

}  // namespace zavo::http
