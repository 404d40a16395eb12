#include "platform/http/client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "platform/base/base64.h"
#include "platform/base/percent.h"
#include "platform/base/text.h"
#include "platform/http/internal/response_reader.h"
#include "platform/net/dial.h"
#include "platform/net/wait.h"

namespace zavo::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// How much one read asks for: a body streamed to a sink is usually a large file, and fewer, larger
// pieces halve the per-piece work; other answers are small.
constexpr size_t kStreamBufferSize = 256 * 1024;
constexpr size_t kBufferSize = 16 * 1024;
// How much of a streamed request body is read from its source and written at a time.
constexpr size_t kSourceChunk = 64 * 1024;
// How often a read or write that waits looks at `cancelled` and the idle limit.
constexpr std::chrono::milliseconds kPollSlice{200};
// What a sink-less body of an error or redirect keeps when the request streams its body.
constexpr size_t kKeptErrorBody = 64 * 1024;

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

bool Cancelled(const Request& request) { return request.cancelled && request.cancelled(); }

// A request stopped before it was sent, worded as one stopped while it ran.
std::unexpected<Error> CanceledError(const Request& request) {
  return Fail(Error::WithKind(
      ErrorKind::kCanceled,
      fmt::format("{} {}: transfer canceled", MethodWord(request.method), Quote(RedactedUrl(request.url)))));
}

bool IsDefaultPort(std::string_view scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

// A byte that would change the framing of a request line or a header line, or the meaning of a URL.
bool IsUnsafeByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// An absolute http or https URL, taken apart.
struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without "@"
  std::string host;      // without brackets around an IPv6 address
  std::string port;      // as written, or the scheme's
  bool explicit_port = false;
  std::string host_header;  // the Host value: the host as written, with a port other than the scheme's
  std::string target;       // path and query ("/" at least), without the fragment
  std::string origin;       // scheme://authority without the userinfo
};

// A URL's authority (what stands between "://" and the path) taken apart: the user information (before
// the last "@"), the host without brackets around an IPv6 address, the port as written after its ":", and
// for a bracketed host what follows the "]"; nullopt when a bracketed host has no "]".
struct Authority {
  std::optional<std::string_view> userinfo;
  std::string_view host;
  std::string_view port;
  std::string_view after_bracket;
};

std::optional<Authority> SplitAuthority(std::string_view authority) {
  Authority a;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  a.host = authority;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    a.after_bracket = authority.substr(close + 1);
    if (a.after_bracket.starts_with(':')) a.port = a.after_bracket.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  }
  return a;
}

Result<Url> ParseUrl(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), IsUnsafeByte))
    return Fail("net/url: invalid control character in URL");
  Url u;
  const size_t sep = text.find("://");
  u.scheme = ToLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find('#'));
  const std::optional<Authority> parts = SplitAuthority(authority);
  if (!parts) return Fail("missing ']' in host");
  if (!parts->after_bracket.empty() && !parts->after_bracket.starts_with(':'))
    return Fail(fmt::format("invalid port {} after host", Quote(parts->after_bracket)));
  if (parts->userinfo) {
    u.userinfo = std::string(*parts->userinfo);
    authority.remove_prefix(parts->userinfo->size() + 1);
  }
  const std::string_view host = parts->host, port = parts->port;
  if (host.empty()) return Fail("http: no Host in request URL");
  const bool explicit_port = !port.empty();
  u.explicit_port = explicit_port;
  if (explicit_port) {
    const auto p = ParseInt(port);
    if (!p || *p <= 0 || *p > 65535 || !internal::AllDigits(port))
      return Fail(fmt::format("invalid port {} after host", Quote(":" + std::string(port))));
  }
  u.host = std::string(host);
  u.port = explicit_port ? std::string(port) : (u.scheme == "https" ? "443" : "80");
  const std::string bracketed = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  u.host_header = explicit_port && !IsDefaultPort(u.scheme, u.port) ? bracketed + ":" + u.port : bracketed;
  u.target = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  u.origin = u.scheme + "://" + std::string(authority);
  return u;
}

// "Basic <base64 of user:password>" for a URL's user information.
std::string BasicCredentials(std::string_view userinfo) {
  const size_t colon = userinfo.find(':');
  std::string pair = PercentDecode(userinfo.substr(0, colon)) + ":";
  if (colon != std::string_view::npos) pair += PercentDecode(userinfo.substr(colon + 1));
  return "Basic " + EncodeBase64(pair);
}

// Removes "." and ".." segments from the path of a URL (its query and fragment are kept as they are).
std::string WithoutDotSegments(std::string_view url_path) {
  const size_t q = url_path.find_first_of("?#");
  const std::string_view path = url_path.substr(0, q);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view seg =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    const bool last = slash == std::string_view::npos;
    if (seg == ".") {
      if (last) out.emplace_back("");
    } else if (seg == "..") {
      if (out.size() > 1) out.pop_back();
      if (last) out.emplace_back("");
    } else {
      out.push_back(seg);
    }
    if (last) break;
    i = slash + 1;
  }
  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  if (joined.empty() || joined.front() != '/') joined.insert(0, "/");
  if (q != std::string_view::npos) joined += url_path.substr(q);
  return joined;
}

// The URL that a Location names, resolved against the URL that answered.
std::string ResolveLocation(const Url& base, std::string_view location) {
  location = TrimSpace(location);
  const size_t sep = location.find("://");
  if (sep != std::string_view::npos && sep > 0 &&
      std::all_of(location.begin(), location.begin() + static_cast<long>(sep), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return std::string(location);
  if (location.substr(0, 2) == "//") return base.scheme + ":" + std::string(location);
  if (location.empty()) return base.origin + base.target;
  if (location.front() == '/') return base.origin + WithoutDotSegments(location);
  const std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (location.front() == '?') return base.origin + std::string(path) + std::string(location);
  if (location.front() == '#') return base.origin + base.target + std::string(location);
  const std::string dir(path.substr(0, path.rfind('/') + 1));
  return base.origin + WithoutDotSegments(dir + std::string(location));
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), internal::IsTokenChar);
}

// Headers that frame the request or manage its connection: the client writes the first itself, from the
// body it sends, and cannot honour the others.
constexpr std::string_view kFramingHeaders[] = {"Content-Length", "Transfer-Encoding", "Connection",
                                                "Upgrade"};

// The caller's headers that go along to another origin after a redirect; a credential or anything else
// meant for the first server stays behind.
constexpr std::string_view kCrossOriginHeaders[] = {"Accept",        "Accept-Encoding",     "Accept-Language",
                                                    "Cache-Control", "Content-Language",    "Content-Type",
                                                    "If-Match",      "If-Modified-Since",   "If-None-Match",
                                                    "If-Range",      "If-Unmodified-Since", "Range",
                                                    "User-Agent"};

bool IsOneOf(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return EqualFold(n, name); });
}

// Refuses what would change the framing of the request: a method or header name that is not a token, a
// header value with a line end or another control character, a framing header.
Status CheckRequest(const std::string& method, const std::vector<Header>& headers) {
  if (!IsToken(method)) return Fail(fmt::format("net/http: invalid method {}", Quote(method)));
  for (const Header& h : headers) {
    if (!IsToken(h.name)) return Fail(fmt::format("net/http: invalid header field name {}", Quote(h.name)));
    if (internal::HasCtl(h.value))
      return Fail(fmt::format("net/http: invalid header field value for {}", Quote(h.name)));
    if (IsOneOf(h.name, kFramingHeaders))
      return Fail(fmt::format("net/http: header {} is the client's own", Quote(h.name)));
  }
  return kOk;
}

// Methods whose request may be sent again without changing what it does.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

// A proxy URL from the environment ("http://user:password@proxy:3128", or "proxy:3128").
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // the Proxy-Authorization value, empty without credentials
};

Result<Proxy> ParseProxy(const std::string& text) {
  const std::string url = text.find("://") == std::string::npos ? "http://" + text : text;
  auto u = ParseUrl(url);
  if (!u)
    return Fail(fmt::format("invalid proxy address {}: {}", Quote(RedactedUrl(text)), u.error().message()));
  if (u->scheme != "http") return Fail(fmt::format("proxy scheme {} is not supported", Quote(u->scheme)));
  Proxy p;
  p.host = u->host;
  // A proxy address without a port means 1080, as it always has for this client.
  p.port = u->explicit_port ? u->port : "1080";
  if (!u->userinfo.empty()) p.authorization = BasicCredentials(u->userinfo);
  return p;
}

net::DialWords TcpWords(const std::string& host, const std::string& port) {
  return {.dial = "dial tcp " + net::HostPort(host, port),
          .lookup = "dial tcp: lookup " + host,
          .connect = "connect"};
}

// The time-out of the whole exchange, in the words Go gives it.
std::unexpected<Error> DeadlineExceeded(bool head_seen) {
  return Fail(Error::WithKind(
      ErrorKind::kTimeout,
      head_seen ? "context deadline exceeded (Client.Timeout or context cancellation "
                  "while reading body)"
                : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
}

std::unexpected<Error> Canceled() { return Fail(Error::WithKind(ErrorKind::kCanceled, "transfer canceled")); }

// A time-out or a stop: what ends an exchange whatever the connection does.
bool IsStop(const Error& e) { return e.kind() == ErrorKind::kTimeout || e.kind() == ErrorKind::kCanceled; }

// A failure of the connection, with a server that closed it named in Go's word, "EOF", instead of the
// stream's.
Error InHttpWords(const Error& e) {
  const std::string_view closed = net::kClosedByPeer.text();
  if (!e.Is(net::kClosedByPeer) || !e.message().ends_with(closed)) return e;
  std::string text = e.message();
  text.replace(text.size() - closed.size(), closed.size(), "EOF");
  return Error::WithKind(e.kind(), std::move(text));
}

}  // namespace

struct Client::Connection {
  std::string key;  // where it leads: scheme, host and port, through which proxy or socket
  std::unique_ptr<net::Stream> stream;
  std::chrono::steady_clock::time_point idle_since{};  // when it went back to the pool
};

// One request of an exchange: the first, or one that follows a redirect.
struct Client::Hop {
  std::string method;  // upper case
  std::string url;
  bool body = true;         // the request's body goes with it (a redirect to GET drops it)
  bool same_origin = true;  // all of the caller's headers and the URL's credentials go with it, not just
                            // the cross-origin allow-list (not after a redirect to another origin)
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
  const std::optional<Authority> parts = SplitAuthority(rest.substr(0, rest.find_first_of("/?#")));
  if (!parts || parts->host.empty()) return std::nullopt;
  const std::string_view host = parts->host, port = parts->port;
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

// Takes the pooled connections idle for idle_connection_timeout or longer (the oldest, first in line) out
// of the pool, for the caller to close outside the lock.
std::vector<std::unique_ptr<Client::Connection>> Client::TakeExpired(Clock::time_point now) {
  const auto expired = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) {
    return now - c->idle_since < options_.idle_connection_timeout;
  });
  std::vector<std::unique_ptr<Connection>> out(std::make_move_iterator(idle_.begin()),
                                               std::make_move_iterator(expired));
  idle_.erase(idle_.begin(), expired);
  return out;
}

std::unique_ptr<Client::Connection> Client::TakeIdle(const std::string& key) {
  while (true) {
    std::unique_ptr<Connection> c;
    std::vector<std::unique_ptr<Connection>> expired;  // closed outside the lock
    {
      MutexLock lock(mu_);
      expired = TakeExpired(Clock::now());
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& i) { return i->key == key; });
      if (it == idle_.rend()) return nullptr;
      c = std::move(*it);
      idle_.erase(std::next(it).base());
    }
    // A connection the server has closed meanwhile, one that keep-alive found dead (or one with stray
    // bytes on it) reads at once.
    char probe;
    auto n = c->stream->Read(std::span<char>(&probe, 1), 0ms);
    if (n && *n == 0) return c;
  }
}

void Client::PutIdle(std::unique_ptr<Connection> connection) {
  std::vector<std::unique_ptr<Connection>> dropped;  // closed outside the lock
  MutexLock lock(mu_);
  if (options_.max_idle_handles == 0) return;
  connection->idle_since = Clock::now();
  dropped = TakeExpired(connection->idle_since);
  if (idle_.size() >= options_.max_idle_handles) {
    dropped.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(connection));
}

void Client::CloseIdle() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    MutexLock lock(mu_);
    idle.swap(idle_);
  }
  // Closed outside the lock.
}

namespace {

// How far one attempt of a request got: what decides whether it may be sent again.
struct Progress {
  bool reused = false;        // it went out on a pooled connection
  bool wrote_any = false;     // a byte of the request may have reached the peer (also after a failed write)
  int64_t body_taken = 0;     // bytes of a streamed body taken from its source
  bool received_any = false;  // a byte of an answer arrived
};

// Whether an attempt that failed with `e` is made again on a new connection. Only a pooled connection
// that the server closed before it took the request is replaced, once, and only when sending the request
// again cannot do twice what it does: an idempotent method, or nothing of the request written (a server
// that read a POST and closed without an answer may have acted on it). Nothing of a streamed body may
// have been taken from its source (it cannot be read again), nothing of an answer may have come, and a
// time-out or a stop ends the exchange whatever the connection did.
bool Retryable(const Progress& progress, bool idempotent, const Error& e) {
  return progress.reused && progress.body_taken == 0 && !progress.received_any &&
         (idempotent || !progress.wrote_any) && !IsStop(e);
}

// The state of one request on one connection: the limits it runs under and the bytes that moved.
struct Transfer {
  const Request& request;
  Clock::time_point deadline;
  Clock::time_point moved_at = Clock::now();  // when a byte last went either way
  bool head_seen = false;                     // the final head has arrived
  Progress progress;

  // Fails when the exchange must end: stopped by the caller, idle too long, out of time.
  Status Check() const {
    if (Cancelled(request)) return Canceled();
    const auto now = Clock::now();
    if (now >= deadline) return DeadlineExceeded(head_seen);
    if (request.idle_timeout.count() > 0 && now - moved_at >= request.idle_timeout) return Idle();
    return kOk;
  }
  std::unexpected<Error> Idle() const {
    return Fail(Error::WithKind(
        ErrorKind::kTimeout, fmt::format("nothing received for {}", FormatDuration(request.idle_timeout))));
  }
  // How long one wait may last before Check is due again.
  std::chrono::milliseconds Slice(bool polled) const {
    // An exchange without a time-out waits a day at a time (the streams add the wait to the clock).
    auto wait = std::min<std::chrono::milliseconds>(net::Left(deadline), std::chrono::hours(24));
    if (request.idle_timeout.count() > 0)
      wait = std::min(wait, std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(
                                              moved_at + request.idle_timeout - Clock::now())));
    return polled ? std::min(wait, kPollSlice) : wait;
  }
  bool Polled() const { return request.cancelled || request.idle_timeout.count() > 0; }

  Result<size_t> Read(net::Stream& stream, std::span<char> buf) {
    while (true) {
      ZAVO_RETURN_IF_ERROR(Check());
      auto n = stream.Read(buf, Slice(Polled()));
      if (!n) {
        if (n.error().Is(net::kClosedByPeer)) return 0;
        return n;
      }
      if (*n > 0) {
        moved_at = Clock::now();
        return n;
      }
    }
  }

  // Writes the pieces. A request that can be stopped or has an idle limit writes what the stream takes
  // at a time, so that a peer that stops reading cannot hold the checks off.
  Status Write(net::Stream& stream, std::span<const std::string_view> pieces) {
    if (!Polled()) return WriteNow(stream, pieces);
    for (std::string_view p : pieces) {
      while (!p.empty()) {
        ZAVO_RETURN_IF_ERROR(Check());
        auto n = stream.WriteSome(p, Slice(true));
        if (!n) return Fail(InHttpWords(n.error()));
        if (*n == 0) continue;
        progress.wrote_any = true;
        p.remove_prefix(*n);
        moved_at = Clock::now();
      }
    }
    return kOk;
  }

  Status WriteNow(net::Stream& stream, std::span<const std::string_view> pieces) {
    ZAVO_RETURN_IF_ERROR(Check());
    // A failed write does not say how much of it went out.
    progress.wrote_any = true;
    if (auto st = stream.Write(pieces, std::max(1ms, Slice(false))); !st) {
      if (st.error().kind() != ErrorKind::kTimeout) return Fail(InHttpWords(st.error()));
      ZAVO_RETURN_IF_ERROR(Check());
      return DeadlineExceeded(false);
    }
    moved_at = Clock::now();
    return kOk;
  }
};

// Asks the proxy for a tunnel to host:port over the connected socket and reads its answer, taking
// nothing of what follows it off the socket (the TLS handshake's bytes).
Status OpenTunnel(int fd, const std::string& host, const std::string& port, const Proxy& proxy,
                  Clock::time_point deadline, const net::Stop& stop) {
  const std::string target = net::HostPort(host, port);
  std::string ask = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) ask += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  ask += "Proxy-Connection: Keep-Alive\r\n\r\n";
  std::string_view left = ask;
  while (!left.empty()) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Fail("proxyconnect tcp: write: " + net::ErrnoText(errno));
    } else {
      ZAVO_RETURN_IF_ERROR(net::WaitDial(fd, POLLOUT, deadline, stop, "proxyconnect tcp"));
    }
  }
  std::string answer;
  char buf[4096];
  while (true) {
    ZAVO_RETURN_IF_ERROR(net::WaitDial(fd, POLLIN, deadline, stop, "proxyconnect tcp"));
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Fail("proxyconnect tcp: EOF");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail("proxyconnect tcp: read: " + net::ErrnoText(errno));
    }
    // Only the bytes up to the end of the answer's head are taken.
    const size_t old = answer.size();
    answer.append(buf, static_cast<size_t>(n));
    size_t end = answer.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    const size_t take = end == std::string::npos ? static_cast<size_t>(n) : end + 4 - old;
    answer.resize(old + take);
    if (::recv(fd, buf, take, MSG_DONTWAIT) != static_cast<ssize_t>(take))
      return Fail("proxyconnect tcp: read: " + net::ErrnoText(errno));
    if (end != std::string::npos) break;
    if (answer.size() > internal::kMaxHead) return internal::HeadTooLarge();
  }
  auto head = internal::ParseHead(std::string_view(answer).substr(0, answer.size() - 2));
  if (!head) return Fail("proxyconnect tcp: " + head.error().message());
  // A refusal is named by its status text, as Go does ("Forbidden").
  if (head->status / 100 != 2) {
    const size_t sp = head->status_line.find(' ', head->status_line.find(' ') + 1);
    return Fail(sp == std::string::npos ? std::string("unknown status code")
                                        : head->status_line.substr(sp + 1));
  }
  return kOk;
}

// What one hop sends and where: worked out before a connection is taken or made.
struct Exchange {
  Url url;
  std::optional<Proxy> proxy;
  std::string head;         // the request line and the header lines, as they are written
  std::string key;          // where a connection for it leads: the pool's key
  bool sends_body = false;  // a body (and its Content-Length) goes with it
  bool streamed = false;    // the body comes from request.body_source
  bool idempotent = false;
};

// What a hop is to send (method and URL, with its body or not, to the same origin as the request or
// not) through the proxy it goes by ("" for none).
struct HopTarget {
  const std::string& method;  // upper case
  const std::string& url;
  bool body;
  bool same_origin;
};

Result<Exchange> Prepare(const Request& request, const HopTarget& hop, const std::string& proxy_url) {
  Exchange x;
  auto url = ParseUrl(hop.url);
  if (!url) return std::unexpected(url.error());
  x.url = std::move(*url);
  ZAVO_RETURN_IF_ERROR(CheckRequest(hop.method, request.headers));
  if (!proxy_url.empty()) {
    auto p = ParseProxy(proxy_url);
    if (!p) return std::unexpected(p.error());
    x.proxy = std::move(*p);
  }
  const Url& u = x.url;
  const bool absolute_form = x.proxy && u.scheme == "http";
  x.sends_body = hop.body && hop.method != "HEAD" && !(hop.method == "GET" && request.body.empty());
  x.streamed = x.sends_body && static_cast<bool>(request.body_source);
  x.idempotent = IsIdempotent(hop.method);

  // The request's head, as this client has always written it: Host, the proxy's and the URL's
  // credentials, Accept, Proxy-Connection for a plain proxy, the caller's headers in their order, then
  // Content-Length. No Expect and no Content-Type of its own.
  std::string& head = x.head;
  head = hop.method + " " + (absolute_form ? u.scheme + "://" + u.host_header + u.target : u.target) +
         " HTTP/1.1\r\n";
  const auto line = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  };
  // After a redirect to another origin only the allow-listed headers of the caller go along.
  std::vector<const Header*> headers;
  for (const Header& h : request.headers)
    if (hop.same_origin || IsOneOf(h.name, kCrossOriginHeaders)) headers.push_back(&h);
  const auto find = [&headers](std::string_view name) -> const Header* {
    for (const Header* h : headers)
      if (EqualFold(h->name, name)) return h;
    return nullptr;
  };
  const Header* custom_host = find("Host");
  line("Host", custom_host != nullptr ? custom_host->value : u.host_header);
  if (absolute_form && !x.proxy->authorization.empty()) line("Proxy-Authorization", x.proxy->authorization);
  if (!u.userinfo.empty() && hop.same_origin && find("Authorization") == nullptr)
    line("Authorization", BasicCredentials(u.userinfo));
  if (find("Accept") == nullptr) line("Accept", "*/*");
  if (absolute_form) line("Proxy-Connection", "Keep-Alive");
  for (const Header* h : headers)
    if (!EqualFold(h->name, "Host")) line(h->name, h->value);
  if (x.sends_body)
    line("Content-Length",
         std::to_string(x.streamed ? request.body_size : static_cast<int64_t>(request.body.size())));
  head.append("\r\n");

  const std::string where = u.scheme + "://" + net::HostPort(u.host, u.port);
  x.key = request.unix_socket.empty() ? where : "unix:" + request.unix_socket + " " + where;
  if (x.proxy)
    x.key = absolute_form ? "proxy " + net::HostPort(x.proxy->host, x.proxy->port)
                          : x.key + " via " + net::HostPort(x.proxy->host, x.proxy->port);
  return x;
}

// A new connection for the exchange: straight, through a Unix socket or through the proxy (a tunnel for
// https), TLS on top for https.
Result<std::unique_ptr<net::Stream>> Dial(const ClientOptions& options, const Request& request,
                                          const Exchange& x, Clock::time_point deadline) {
  const Url& u = x.url;
  // Setting up the connection: within its own limit when the request has one.
  Clock::time_point connect_deadline = deadline;
  if (request.connect_timeout.count() > 0)
    connect_deadline = std::min(deadline, Clock::now() + request.connect_timeout);
  // A stop is seen while the connection is set up too: a peer that never completes a handshake would
  // otherwise hold a request without a time-out for as long as the kernel retries.
  const net::Stop stop = request.cancelled ? net::Stop(request.cancelled) : net::Stop();
  auto dialled = [&]() -> Result<std::unique_ptr<net::Stream>> {
    if (options.dial) return options.dial(u.scheme + "://" + net::HostPort(u.host, u.port));
    Result<UniqueFd> fd = std::unexpected(Error(""));
    if (!request.unix_socket.empty()) {
      fd = net::DialUnix(request.unix_socket, connect_deadline, stop);
    } else if (x.proxy) {
      fd = net::DialTcp(x.proxy->host, x.proxy->port, TcpWords(x.proxy->host, x.proxy->port),
                        connect_deadline, stop, options.keep_alive);
      if (!fd) return Fail(fd.error().Wrap("proxyconnect tcp"));
      if (u.scheme == "https")
        ZAVO_RETURN_IF_ERROR(OpenTunnel(fd->get(), u.host, u.port, *x.proxy, connect_deadline, stop));
    } else {
      fd = net::DialTcp(u.host, u.port, TcpWords(u.host, u.port), connect_deadline, stop, options.keep_alive);
    }
    if (!fd) return std::unexpected(fd.error());
    if (u.scheme != "https") return net::NewSocketStream(std::move(*fd));
    return net::HandshakeTls(std::move(*fd), u.host, u.port, net::TlsFiles{options.ca_file}, connect_deadline,
                             stop);
  }();
  if (!dialled) {
    if (dialled.error().Is(kErrCanceled)) return Canceled();
    if (dialled.error().kind() == ErrorKind::kTimeout && Clock::now() >= deadline)
      return DeadlineExceeded(false);
    return Fail(InHttpWords(dialled.error()));
  }
  return dialled;
}

// Writes the request: its head and a body held in memory in one write, a streamed body piece by piece
// from its source. A write that fails is given back as a value (nullopt when all went out): the server
// may have answered early (413 for a body it will not take) and closed, and that answer, when it came,
// is what the caller gets. An error ends the exchange: a stop, a time-out, a source that failed.
Result<std::optional<Error>> Send(const Request& request, const Exchange& x, Transfer& t,
                                  net::Stream& stream) {
  const std::string_view memory_body = x.sends_body && !x.streamed ? std::string_view(request.body) : "";
  const std::string_view first[] = {x.head, memory_body};
  if (auto st = t.Write(stream, first); !st) {
    if (IsStop(st.error())) return std::unexpected(st.error());
    return st.error();
  }
  if (!x.streamed) return std::nullopt;
  int64_t& sent = t.progress.body_taken;
  std::string chunk(static_cast<size_t>(std::min<int64_t>(request.body_size, kSourceChunk)), '\0');
  while (sent < request.body_size) {
    ZAVO_RETURN_IF_ERROR(t.Check());
    const size_t want = static_cast<size_t>(std::min<int64_t>(request.body_size - sent, kSourceChunk));
    Result<size_t> got = request.body_source(chunk.data(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0 || *got > want)
      return Fail(fmt::format("request body ended after {} of {} bytes", sent, request.body_size));
    sent += static_cast<int64_t>(*got);
    const std::string_view piece[] = {std::string_view(chunk.data(), *got)};
    if (auto st = t.Write(stream, piece); !st) {
      if (IsStop(st.error())) return std::unexpected(st.error());
      return st.error();
    }
  }
  return std::nullopt;
}

// Reads the answer's body after its head into `response`: to the caller's sink for a success when the
// request gives one (on_head told first, also when the body is empty), else into response.body within
// its bound. After a failed write (`write_error`) the body is read as far as it came, and a failure there
// is the write's.
Status Receive(const Request& request, const std::string& method, internal::ResponseReader& reader,
               internal::Head head, const std::optional<Error>& write_error, const Url& url,
               Response& response) {
  const auto failed = [&](const Error& e) { return std::unexpected(write_error ? *write_error : e); };
  if (auto st = reader.BeginBody(head, method == "HEAD"); !st) return failed(st.error());
  response.status = head.status;
  response.status_line = std::move(head.status_line);
  response.headers = std::move(head.headers);
  if (response.status >= 300 && response.status < 400) {
    if (auto location = response.Get("Location"); location)
      response.redirect_url = ResolveLocation(url, *location);
  }
  const bool to_sink = request.body_sink && response.status < 300;
  bool head_told = false;
  const auto tell_head = [&]() -> Status {
    if (head_told || !request.on_head) return kOk;
    head_told = true;
    if (!request.on_head(response)) return Fail("body sink stopped the transfer");
    return kOk;
  };
  while (true) {
    auto piece = reader.NextBody(response.trailers);
    if (!piece) return failed(piece.error());
    if (piece->empty()) break;
    if (!to_sink) {
      if (!request.body_sink) {
        if (response.body.size() + piece->size() > request.max_body)
          return Fail(fmt::format("response body larger than {} bytes", request.max_body));
        response.body.append(*piece);
      } else if (response.body.size() < kKeptErrorBody) {
        response.body.append(piece->substr(0, kKeptErrorBody - response.body.size()));
      }
      continue;
    }
    ZAVO_RETURN_IF_ERROR(tell_head());
    if (!request.body_sink(*piece)) return Fail("body sink stopped the transfer");
  }
  // A success without a body reaches its sink's caller too.
  if (to_sink) ZAVO_RETURN_IF_ERROR(tell_head());
  return kOk;
}

}  // namespace

Result<Response> Client::Perform(const Request& request, const Hop& hop, Clock::time_point deadline) {
  auto exchange = Prepare(request, HopTarget{hop.method, hop.url, hop.body, hop.same_origin},
                          request.unix_socket.empty() ? ProxyFor(hop.url) : "");
  if (!exchange) return std::unexpected(exchange.error());
  const Exchange& x = *exchange;
  for (int attempt = 0;; ++attempt) {
    Transfer t{request, deadline, Clock::now(), false, Progress{}};
    std::unique_ptr<Connection> c = attempt == 0 ? TakeIdle(x.key) : nullptr;
    t.progress.reused = c != nullptr;
    if (!c) {
      ZAVO_RETURN_IF_ERROR(t.Check());
      auto dialled = Dial(options_, request, x, deadline);
      if (!dialled) return std::unexpected(dialled.error());
      c = std::make_unique<Connection>(Connection{x.key, std::move(*dialled)});
      t.moved_at = Clock::now();
    }
    auto write_error = Send(request, x, t, *c->stream);
    if (!write_error) return std::unexpected(write_error.error());
    if (*write_error && Retryable(t.progress, x.idempotent, **write_error)) continue;

    internal::ResponseReader reader([&t, &c](std::span<char> buf) { return t.Read(*c->stream, buf); },
                                    request.body_sink ? kStreamBufferSize : kBufferSize);
    auto head = reader.ReadHead();
    if (!head) {
      if (*write_error) return std::unexpected(**write_error);
      t.progress.received_any = reader.received_any();
      if (Retryable(t.progress, x.idempotent, head.error())) continue;
      return std::unexpected(head.error());
    }
    t.head_seen = true;
    Response response;
    response.url = hop.url;
    ZAVO_RETURN_IF_ERROR(
        Receive(request, hop.method, reader, std::move(*head), *write_error, x.url, response));
    if (reader.reusable() && !*write_error) PutIdle(std::move(c));
    return response;
  }
}

Result<Response> Client::Do(const Request& request) {
  const std::string scheme = Scheme(request.url);
  const auto failed = [&](const Error& e) {
    return Fail(Error::WithKind(e.kind(), fmt::format("{} {}: {}", MethodWord(request.method),
                                                      Quote(RedactedUrl(request.url)), e.message())));
  };
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("{} {}: unsupported protocol scheme {}", MethodWord(request.method),
                            Quote(RedactedUrl(request.url)), Quote(scheme)));
  }
  if (!request.no_timeout && request.timeout.count() <= 0) {
    return Fail(fmt::format("{} {}: a request needs a time-out", MethodWord(request.method),
                            Quote(RedactedUrl(request.url))));
  }
  if (Cancelled(request)) return CanceledError(request);
  const Clock::time_point deadline =
      request.no_timeout ? Clock::time_point::max() : Clock::now() + request.timeout;
  const auto origin = ParseOrigin(request.url);
  Hop hop{ToUpper(request.method), request.url};
  for (int hops = 0;; ++hops) {
    Result<Response> result = Perform(request, hop, deadline);
    if (!result) return failed(result.error());
    const int s = result->status;
    if (request.redirects == Redirects::kNone || result->redirect_url.empty()) return result;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return result;
    const std::string next = result->redirect_url;
    const std::string next_scheme = Scheme(next);
    if (next_scheme != "http" && next_scheme != "https") return result;
    const bool same_origin = ParseOrigin(next) == origin;
    if (request.redirects == Redirects::kSameOrigin && !same_origin) return result;  // the caller's to judge
    // Once on TLS, the exchange stays on it: a redirect to plain http would send the request (a body
    // of metrics, say) in the clear, and none of the peers needs one.
    if (next_scheme == "http" && Scheme(hop.url) == "https") {
      return failed(Error(fmt::format("redirect to {} refused: it leaves TLS", Quote(RedactedUrl(next)))));
    }
    Hop after = hop;
    if ((s == 303 && hop.method != "HEAD") || ((s == 301 || s == 302) && hop.method == "POST")) {
      after.method = "GET";
      after.body = false;
    } else if (hop.body && request.body_source && request.body_size > 0) {
      return result;  // a streamed body cannot be sent again: the caller gets the redirect itself
    }
    if (hops + 1 > kMaxRedirects) {
      return Fail(fmt::format("{} {}: stopped after {} redirects", MethodWord(request.method),
                              Quote(RedactedUrl(next)), kMaxRedirects));
    }
    after.url = next;
    after.same_origin = hop.same_origin && same_origin;
    hop = std::move(after);
    if (Cancelled(request)) return CanceledError(request);
  }
}

}  // namespace zavo::http
