#include "platform/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/base/shared_library.h"
#include "platform/base/text.h"
#include "platform/tls/client_defaults.h"

namespace zavo::http {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kStreamBufferSize = 256 * 1024;

// libcurl is loaded with a program's first request, not with the program: it pulls in some thirty
// libraries (the TLS, name, compression and protocol stacks it was built with), whose relocated data
// each process holds privately, and some programs never send a request, or only on a rare command.
#define ZAVO_CURL_FUNCTIONS(F)         \
  F(global_init, curl_global_init)     \
  F(easy_init, curl_easy_init)         \
  F(easy_cleanup, curl_easy_cleanup)   \
  F(easy_reset, curl_easy_reset)       \
  F(easy_setopt, curl_easy_setopt)     \
  F(easy_getinfo, curl_easy_getinfo)   \
  F(easy_perform, curl_easy_perform)   \
  F(easy_strerror, curl_easy_strerror) \
  F(slist_append, curl_slist_append)   \
  F(slist_free_all, curl_slist_free_all)
struct CurlLibrary {
  ZAVO_LIBRARY_TABLE(ZAVO_CURL_FUNCTIONS)
};
#undef ZAVO_CURL_FUNCTIONS

Result<CurlLibrary> LoadCurl() {
  auto lib = SharedLibrary::Open("libcurl.so.4", "libcurl");
  if (!lib) return Fail(lib.error());
  CurlLibrary l;
  l.FindIn(*lib);
  if (Status found = lib->Found(); !found) return Fail(found.error());
  if (const CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(fmt::format("cannot set up libcurl: {}", l.easy_strerror(rc)));
  }
  return l;  // the library stays loaded for the rest of the process
}

// The library, loaded (and set up) once, by the first request; every call below but the loading runs on
// what a request made after it succeeded.
const Result<CurlLibrary>& CurlLoaded() {
  static const Result<CurlLibrary> lib = LoadCurl();
  return lib;
}
const CurlLibrary& Curl() { return *CurlLoaded(); }

// "POST" -> "Post", as Go names the method in its errors.
std::string MethodWord(std::string_view method) {
  std::string out = ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string Scheme(std::string_view url) {
  const size_t colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : ToLower(url.substr(0, colon));
}

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// One NO_PROXY entry against a host: "*", an exact host or IP, ".domain" or "domain" (the domain and its
// subdomains), or an IPv4 CIDR block. A port in the entry is ignored.
bool NoProxyMatches(std::string_view entry, const std::string& host) {
  entry = TrimSpace(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    in_addr net{}, addr{};
    const auto bits = ParseInt(entry.substr(slash + 1));
    if (!bits || *bits < 0 || *bits > 32) return false;
    if (inet_pton(AF_INET, std::string(entry.substr(0, slash)).c_str(), &net) != 1) return false;
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
    const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    return (ntohl(net.s_addr) & mask) == (ntohl(addr.s_addr) & mask);
  }
  if (entry.front() != '[') {
    if (const size_t colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
      entry = entry.substr(0, colon);
    }
  } else if (const size_t close = entry.find(']'); close != std::string_view::npos) {
    entry = entry.substr(1, close - 1);
  }
  std::string e = ToLower(entry);
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  if (host == e) return true;
  return host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
         host[host.size() - e.size() - 1] == '.';
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  Handle() : curl(Curl().easy_init()) {}
  ~Handle() {
    if (curl != nullptr) Curl().easy_cleanup(curl);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

std::string Response::Status() const {
  const size_t sp = status_line.find(' ');
  return sp == std::string::npos ? std::to_string(status) : status_line.substr(sp + 1);
}

std::optional<std::string> Response::Get(std::string_view name) const {
  for (const Header& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return std::nullopt;
}

ProxyConfig ProxyConfig::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* upper, const char* lower) {
    const char* v = getenv ? getenv(upper) : std::getenv(upper);
    if (v == nullptr || *v == '\0') v = getenv ? getenv(lower) : std::getenv(lower);
    return std::string(v == nullptr ? "" : v);
  };
  ProxyConfig c;
  c.http_proxy = get("HTTP_PROXY", "http_proxy");
  c.https_proxy = get("HTTPS_PROXY", "https_proxy");
  c.no_proxy = get("NO_PROXY", "no_proxy");
  return c;
}

std::optional<Origin> ParseOrigin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = ToLower(host);
  if (!port.empty()) {
    const auto p = ParseInt(port);
    if (!p || *p <= 0 || *p > 65535) return std::nullopt;
    o.port = static_cast<int>(*p);
  } else if (o.scheme == "https") {
    o.port = 443;
  } else if (o.scheme == "http") {
    o.port = 80;
  }
  return o;
}

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      proxy_(options_.proxy ? *options_.proxy : ProxyConfig::FromEnvironment()) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::Default() {
  static const std::shared_ptr<Client> client = std::make_shared<Client>();
  return client;
}

std::string Client::ProxyFor(std::string_view url) const {
  const auto origin = ParseOrigin(url);
  if (!origin || IsLoopbackHost(origin->host)) return "";
  const std::string& proxy = origin->scheme == "https" ? proxy_.https_proxy : proxy_.http_proxy;
  if (proxy.empty()) return "";
  for (std::string_view entry : Split(proxy_.no_proxy, ','))
    if (NoProxyMatches(entry, origin->host)) return "";
  return proxy;
}

std::unique_ptr<Client::Handle> Client::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void Client::Release(std::unique_ptr<Handle> handle) {
  if (handle->curl == nullptr) return;
  // Reset drops the options of the last request but keeps the handle's live connections for the next.
  Curl().easy_reset(handle->curl);
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.max_idle_handles) idle_.push_back(std::move(handle));
}

void Client::CloseIdle() {
  std::vector<std::unique_ptr<Handle>> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  // Cleaned up outside the lock: closing a connection writes to its socket.
}

namespace {

// What a sink-less body of an error or redirect keeps when the request streams its body.
constexpr size_t kKeptErrorBody = 64 * 1024;

struct Transfer {
  Response* response;
  const std::function<bool(std::string_view)>* sink;
  const Request* request;
  bool sink_stopped = false;
  int status = 0;          // of the response being received
  bool head_seen = false;  // on_head was called for the response being received
  int64_t sent = 0;        // body bytes read from the request's source
  std::optional<Error> source_error = std::nullopt;
  // The bytes moved either way when last seen changing, and when that was.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point moved_at{};
  bool idle = false;  // stopped for want of any byte within the request's idle_timeout
};

int StatusOf(std::string_view status_line) {
  const size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return 0;
  const auto code = ParseInt(status_line.substr(sp + 1, 3));
  return code ? static_cast<int>(*code) : 0;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const int64_t left = t->request->body_size - t->sent;
  if (left <= 0) return 0;
  Result<size_t> got = t->request->body_source(buf, std::min<size_t>(size * n, static_cast<size_t>(left)));
  if (!got || *got == 0) {
    t->source_error =
        got ? Error(fmt::format("request body ended after {} of {} bytes", t->sent, t->request->body_size))
            : got.error();
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<int64_t>(*got);
  return *got;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancelled && t->request->cancelled()) return 1;
  if (t->request->idle_timeout.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != t->moved) {
      t->moved = dlnow + ulnow;
      t->moved_at = now;
    } else if (now - t->moved_at >= t->request->idle_timeout) {
      t->idle = true;
      return 1;
    }
  }
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a redirect or a 100 Continue): forget the previous one's headers.
    t->response->status_line = std::string(line);
    t->response->headers.clear();
    t->response->body.clear();
    t->status = StatusOf(line);
    t->head_seen = false;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.push_back(
        {std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * n);
  if (t->sink != nullptr && *t->sink && t->status >= 300) {
    std::string& kept = t->response->body;
    if (kept.size() < kKeptErrorBody) kept.append(chunk.substr(0, kKeptErrorBody - kept.size()));
  } else if (t->sink != nullptr && *t->sink) {
    if (!t->head_seen && t->request->on_head) {
      t->head_seen = true;
      t->response->status = t->status;
      if (!t->request->on_head(*t->response)) {
        t->sink_stopped = true;
        return 0;
      }
    }
    if (!(*t->sink)(chunk)) {
      t->sink_stopped = true;
      return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
  } else {
    t->response->body.append(chunk);
  }
  return size * n;
}

bool Cancelled(const Request& request) { return request.cancelled && request.cancelled(); }

// A request stopped before it was sent, worded as one stopped while it ran.
std::unexpected<Error> CanceledError(const Request& request) {
  return Fail(Error::WithKind(
      ErrorKind::kCanceled,
      fmt::format("{} {}: transfer canceled", MethodWord(request.method), Quote(RedactedUrl(request.url)))));
}

}  // namespace

Result<Response> Client::Perform(Handle& handle, const Request& request, const std::string& url,
                                 bool follow) {
  CURL* c = handle.curl;
  const std::string method = ToUpper(request.method);
  Response response;
  Transfer transfer{&response, &request.body_sink, &request};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const Header& h : request.headers) {
    if (EqualFold(h.name, "Content-Type")) has_content_type = true;
    // A header with an empty value needs the "name;" form, "name:" would remove it.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = Curl().slist_append(headers, line.c_str());
  }
  // curl would announce bodies with "Expect: 100-continue" and wait for the peer; servers written against
  // Go clients never see that, and some answer it badly.
  headers = Curl().slist_append(headers, "Expect:");
  if (!has_content_type) headers = Curl().slist_append(headers, "Content-Type:");

  Curl().easy_setopt(c, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The suite's TLS client defaults (platform/tls): TLS 1.2 or later, its secure TLS 1.2 suites, the chain
  // and the host name verified.
  Curl().easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  Curl().easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, tls::Tls12CipherList().c_str());
  Curl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) Curl().easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  const std::string proxy = ProxyFor(url);
  Curl().easy_setopt(c, CURLOPT_PROXY,
                     proxy.c_str());  // "" also turns off curl's own reading of the environment
  Curl().easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     request.no_timeout ? 0L : static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0) {
    Curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (!request.unix_socket.empty())
    Curl().easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket.c_str());
  if (request.cancelled || request.idle_timeout.count() > 0) {
    Curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    Curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    Curl().easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }
  Curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  Curl().easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  Curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  Curl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  Curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // A body streamed to a sink is usually a large file: fewer, larger chunks halve the per-chunk work.
  if (request.body_sink) Curl().easy_setopt(c, CURLOPT_BUFFERSIZE, kStreamBufferSize);
  if (method == "GET" && request.body.empty()) {
    Curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    Curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.body_source) {
    Curl().easy_setopt(c, CURLOPT_POST, 1L);
    Curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    Curl().easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    Curl().easy_setopt(c, CURLOPT_READDATA, &transfer);
    if (method != "POST") Curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    Curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    Curl().easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") Curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode rc = Curl().easy_perform(c);
  Curl().slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string reason = transfer.sink_stopped ? "body sink stopped the transfer"
                         : errbuf[0] != '\0'   ? std::string(errbuf)
                                               : std::string(Curl().easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      reason = transfer.idle ? fmt::format("nothing received for {}", FormatDuration(request.idle_timeout))
                             : "transfer canceled";
    }
    if (transfer.source_error) reason = transfer.source_error->message();
    const auto kind = rc == CURLE_OPERATION_TIMEDOUT || transfer.idle             ? ErrorKind::kTimeout
                      : rc == CURLE_ABORTED_BY_CALLBACK && !transfer.source_error ? ErrorKind::kCanceled
                                                                                  : ErrorKind::kOther;
    return std::unexpected(Error::WithKind(
        kind, fmt::format("{} {}: {}", MethodWord(method), Quote(RedactedUrl(request.url)), reason)));
  }
  long status = 0;
  Curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* effective = nullptr;
  Curl().easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : url;
  char* location = nullptr;
  if (Curl().easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
    response.redirect_url = location;
  return response;
}

Result<Response> Client::Do(const Request& request) {
  const std::string scheme = Scheme(request.url);
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("{} {}: unsupported protocol scheme {}", MethodWord(request.method),
                            Quote(RedactedUrl(request.url)), Quote(scheme)));
  }
  if (!request.no_timeout && request.timeout.count() <= 0) {
    return Fail(fmt::format("{} {}: a request needs a time-out", MethodWord(request.method),
                            Quote(RedactedUrl(request.url))));
  }
  if (Cancelled(request)) return CanceledError(request);
  if (!CurlLoaded()) {
    return Fail(fmt::format("{} {}: {}", MethodWord(request.method), Quote(RedactedUrl(request.url)),
                            CurlLoaded().error().message()));
  }
  std::unique_ptr<Handle> handle = Acquire();
  if (handle->curl == nullptr) return Fail("cannot create an HTTP handle");

  Result<Response> result;
  if (request.redirects == Redirects::kFollow) {
    result = Perform(*handle, request, request.url, true);
  } else {
    Request current = request;
    const auto origin = ParseOrigin(request.url);
    for (long hops = 0;; ++hops) {
      result = Perform(*handle, current, current.url, false);
      if (!result || request.redirects == Redirects::kNone) break;
      const int s = result->status;
      if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) break;
      if (result->redirect_url.empty()) break;
      const std::string next = result->redirect_url;
      if (ParseOrigin(next) != origin) break;  // elsewhere: the caller gets the redirect itself
      if (hops + 1 >= kMaxRedirects) {
        result = Fail(fmt::format("{} {}: stopped after {} redirects", MethodWord(request.method),
                                  Quote(next), kMaxRedirects));
        break;
      }
      if (s == 303 || ((s == 301 || s == 302) && ToUpper(current.method) == "POST")) {
        current.method = "GET";
        current.body.clear();
      }
      current.url = next;
      Curl().easy_reset(handle->curl);
      if (Cancelled(request)) {
        result = CanceledError(request);
        break;
      }
    }
  }
  Release(std::move(handle));
  return result;
}

}  // namespace zavo::http
