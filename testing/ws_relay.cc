/*
 * Runs a WebSocket server on loopback that carries MQTT between a client and a broker's plain TCP
 * port. The accept thread gives each connection a thread of its own, which checks the upgrade,
 * connects to the broker and relays until a side ends. Client frames are unmasked and passed on as
 * a byte stream; broker bytes return as randomly fragmented messages with pings in between. mu_
 * guards the stop flag, the sockets, the thread list and the results that tests read.
 */
#include "testing/ws_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <random>

#include "platform/base/base64.h"
#include "platform/base/text.h"
#include "testing/mosquitto.h"

namespace zavo::testing {
namespace {

// Tested before each read, so the buffer can pass this limit by up to one read.
constexpr size_t kMaxHead = 16 * 1024;

// The key is hashed as the text it was sent as, not decoded first. The 20-byte digest becomes 28
// base64 characters.
std::string AcceptValue(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The header fields of an HTTP head, names in lower case.
std::vector<std::pair<std::string, std::string>> Fields(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view line;
  // Drops the request line, which holds no field.
  NextLine(head, line);
  while (NextLine(head, line)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(ToLower(TrimSpace(line.substr(0, colon))),
                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  return out;
}

// The name must be in lower case, as Fields makes it. The first of several equal names wins, and
// an absent field looks the same as an empty one.
std::string Field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return "";
}

// Matches whole list items without regard to case: "keep-alive, Upgrade" has "upgrade".
bool ListHas(std::string_view list, std::string_view token) {
  for (std::string_view t : Split(list, ',')) {
    if (EqualFold(TrimSpace(t), token)) return true;
  }
  return false;
}

// Why the upgrade request is not one the relay takes; empty when it is.
std::string CheckUpgrade(std::string_view head, std::string* key) {
  const std::string_view request_line = head.substr(0, head.find("\r\n"));
  const auto parts = Split(request_line, ' ');
  if (parts.size() != 3 || parts[0] != "GET" || !parts[1].starts_with("/") || parts[2] != "HTTP/1.1")
    return "bad request line";
  const auto fields = Fields(head);
  if (Field(fields, "host").empty()) return "no Host";
  if (!EqualFold(Field(fields, "upgrade"), "websocket")) return "no Upgrade: websocket";
  if (!ListHas(Field(fields, "connection"), "upgrade")) return "no Connection: Upgrade";
  if (Field(fields, "sec-websocket-version") != "13") return "not version 13";
  *key = Field(fields, "sec-websocket-key");
  // The key is already stored for the caller at this point, but it is only fit for use when the
  // returned reason is empty.
  auto nonce = DecodeBase64(*key);
  if (!nonce || nonce->size() != 16) return "bad Sec-WebSocket-Key";
  if (!ListHas(Field(fields, "sec-websocket-protocol"), "mqtt")) return "no subprotocol mqtt";
  return "";
}

// The first byte carries the FIN bit and the opcode. The mask bit stays clear, as server frames
// are unmasked. Length 5 takes one byte; 300 gives 126, 0x01, 0x2c; 70000 gives 127 and eight
// bytes, highest first.
std::string FrameHeader(uint8_t first, size_t length) {
  std::string h(1, static_cast<char>(first));
  if (length < 126) {
    h.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    h.push_back(126);
    for (int shift = 8; shift >= 0; shift -= 8) h.push_back(static_cast<char>(length >> shift));
  } else {
    h.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>(uint64_t{length} >> shift));
  }
  return h;
}

}  // namespace

// The client's side of one relayed connection: a socket, with TLS or without.
struct WsRelay::Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t Read(char* buf, size_t n) {
    if (ssl == nullptr) return ::recv(fd, buf, n, 0);
    const int r = SSL_read(ssl, buf, static_cast<int>(n));
    // A TLS close and a TLS error both become -1, while a plain socket gives 0 on an orderly
    // close. Callers therefore test for n <= 0.
    return r > 0 ? r : -1;
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      // Either call may take only part of the data, hence the loop. MSG_NOSIGNAL covers the plain
      // socket; for TLS, Serve blocks SIGPIPE.
      const ssize_t n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                       : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Bytes OpenSSL has already taken off the socket are invisible to poll, so Relay has to ask here
  // before it waits.
  [[nodiscard]] bool Pending() const { return ssl != nullptr && SSL_has_pending(ssl) == 1; }
};

// One client once upgraded: its connection, what it sent that is not taken yet, the broker's socket, the
// fragment sizes and the pings it owes a pong for.
struct WsRelay::Relaying {
  Connection client;
  int broker = -1;
  // May already hold frames that arrived together with the request head.
  std::string in;
  std::mt19937 random;
  // Payloads of unanswered pings, oldest first.
  std::deque<std::string> pings;
  size_t ping_count = 0;

  bool Ping() {
    // The running number makes each payload differ, so that a pong can be matched to its ping.
    // 0x89 is FIN plus the ping opcode.
    pings.push_back(fmt::format("ping-{}", ping_count++));
    return client.Write(FrameHeader(0x89, pings.back().size()) + pings.back());
  }
};

Result<std::unique_ptr<WsRelay>> WsRelay::Start(Config config) {
  std::unique_ptr<WsRelay> r(new WsRelay(std::move(config)));
  if (r->config_.tls) {
    auto certs = GetTestCertificates();
    if (!certs) return std::unexpected(certs.error());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored before the checks, so the destructor frees the context when loading fails.
    r->ctx_ = ctx;
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certs->server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs->server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return Fail("WebSocket relay: cannot load the server certificate");
    }
  }
  r->listen_fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is zero, so the kernel picks a free one and getsockname reads it back.
  if (::bind(r->listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(r->listen_fd_.get(), 16) != 0 ||
      ::getsockname(r->listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Fail("WebSocket relay: cannot listen");
  r->port_ = ntohs(a.sin_port);
  // Started last, when the port and context are set. The raw pointer stays valid because the
  // destructor joins this thread before the object goes.
  r->acceptor_ = std::thread([p = r.get()] { p->Accept(); });
  return r;
}

WsRelay::~WsRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown wakes threads blocked on these sockets but leaves the descriptors open; each
    // serving thread closes its own through Forget.
    for (const UniqueFd& fd : fds_) ::shutdown(fd.get(), SHUT_RDWR);
  }
  // Joined before the server list is taken, since this thread is the one that adds to it.
  if (acceptor_.joinable()) acceptor_.join();
  listen_fd_.Reset();
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mu_);
    // The threads take mu_ in Forget as they end, so joining them with the lock held would
    // deadlock.
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string WsRelay::url() const {
  return config_.tls ? fmt::format("wss://localhost:{}/mqtt", port_)
                     : fmt::format("ws://127.0.0.1:{}/mqtt", port_);
}

// The getters copy under the lock, because connection threads may change the values while a test
// reads them.
std::string WsRelay::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}
std::string WsRelay::refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}
size_t WsRelay::pongs() const {
  std::lock_guard lock(mu_);
  return pongs_;
}
size_t WsRelay::bad_frames() const {
  std::lock_guard lock(mu_);
  return bad_frames_;
}
std::vector<std::string> WsRelay::closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

void WsRelay::Accept() {
  while (true) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client connects.
    const int pr = ::poll(&p, 1, 50);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (pr <= 0) continue;
    const int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The socket is listed before its thread starts, so Forget will find it there.
    fds_.emplace_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void WsRelay::Serve(int fd) {
  // OpenSSL writes to the socket with write(2): a client that has gone must not raise SIGPIPE in a
  // program that does not ignore it. Blocked here, it stays with this thread and ends with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Fragments go out in many small writes: without this, each waits for the peer's delayed ACK.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Relaying r;
  r.client.fd = fd;
  // The broker is dialled only after a successful upgrade; otherwise r.broker can still be -1,
  // which Forget ignores.
  if (Upgrade(r.client, r.in) && ConnectBroker(r.broker)) Relay(r);
  Forget(r.broker);
  // The TLS object goes before its socket is closed. It does not own the descriptor; fds_ does.
  if (r.client.ssl != nullptr) SSL_free(r.client.ssl);
  ERR_clear_error();
  Forget(fd);
}

void WsRelay::Forget(int fd) {
  if (fd < 0) return;
  std::lock_guard lock(mu_);
  // The socket is closed here, where it leaves the list, so no shutdown ever reaches a reused number.
  std::erase_if(fds_, [fd](const UniqueFd& owned) { return owned.get() == fd; });
}

bool WsRelay::Upgrade(Connection& client, std::string& in) {
  if (ctx_ != nullptr) {
    client.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(client.ssl, client.fd);
    if (SSL_accept(client.ssl) != 1) return false;
  }
  char buf[64 * 1024];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead) return false;
    const ssize_t n = client.Read(buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  // Keeps the line end of the last field but not the blank line. For "GET / HTTP/1.1", "Host: a"
  // and the blank line, end is 23: the head is 25 bytes and 27 are erased. Whatever remains in the
  // buffer is the start of the frames.
  const std::string head = in.substr(0, end + 2);
  in.erase(0, end + 4);
  std::string key;
  const std::string why = CheckUpgrade(head, &key);
  {
    std::lock_guard lock(mu_);
    last_request_ = head;
    // Set only on a refusal, so a later accepted request leaves the earlier reason in place.
    if (!why.empty()) refusal_ = why;
  }
  if (!why.empty()) {
    (void)client.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return false;
  }
  // Status, protocol and accept value follow the config, so a test can offer a faulty answer. The
  // extra "x" yields a well-formed accept value that does not match the key.
  std::string answer = "HTTP/1.1 " + config_.status + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                       "Sec-WebSocket-Accept: " + AcceptValue(config_.wrong_accept ? key + "x" : key) +
                       "\r\n";
  if (!config_.protocol.empty()) answer += "Sec-WebSocket-Protocol: " + config_.protocol + "\r\n";
  // Sent in the same write as the head, so the client may receive these bytes together with the
  // answer.
  answer += "\r\n" + config_.after_upgrade;
  // With any status but 101 the client gets its answer and the connection ends.
  return client.Write(answer) && config_.status.starts_with("101");
}

bool WsRelay::ConnectBroker(int& broker) {
  {
    std::lock_guard lock(mu_);
    // The stop test and the listing share one lock, so no broker socket joins fds_ after the
    // destructor's shutdown pass.
    if (stopping_) return false;
    broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (broker < 0) return false;
    fds_.emplace_back(broker);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(config_.broker_port));
  // On failure the descriptor stays in broker, so Serve can still forget it.
  if (::connect(broker, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  const int one = 1;
  ::setsockopt(broker, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void WsRelay::Relay(Relaying& r) {
  // Each connection starts from the same seed and so draws the same random sequence. The fragment
  // sizes also depend on how much each read from the broker returns.
  r.random.seed(config_.seed);
  // A ping goes out before any broker data, so the client has to cope with one right after the
  // upgrade.
  if (!r.Ping()) return;
  char buf[64 * 1024];
  while (true) {
    pollfd p[2] = {{r.client.fd, POLLIN, 0}, {r.broker, POLLIN, 0}};
    // When TLS data is pending, poll is skipped and revents stay zero, so that round serves the
    // client alone.
    if (!r.client.Pending() && ::poll(p, 2, -1) < 0) return;
    if (r.client.Pending() || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = r.client.Read(buf, sizeof buf);
      if (n <= 0) return;
      r.in.append(buf, static_cast<size_t>(n));
      if (!TakeClientFrames(r)) return;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(r.broker, buf, sizeof buf, 0);
      // Each read becomes one message, whatever MQTT packet borders fall inside it.
      if (n <= 0 || !SendToClient(r, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// Takes the complete frames from the buffer and leaves a partial one for the next read. False ends
// the relay: after a close, a bad frame or a failed write.
bool WsRelay::TakeClientFrames(Relaying& r) {
  const auto bad_frame = [&] {
    std::lock_guard lock(mu_);
    ++bad_frames_;
    return false;
  };
  std::string& in = r.in;
  while (in.size() >= 2) {
    const auto* h = reinterpret_cast<const uint8_t*>(in.data());
    // Frames from a client must be masked.
    if ((h[1] & 0x80) == 0) return bad_frame();
    const uint8_t len7 = h[1] & 0x7f;
    // Lengths 126 and 127 announce two or eight more length bytes. With 126, 0x01, 0x2c the length
    // is 300 and the header 2 + 2 + 4 = 8 bytes, so the frame is complete at 308.
    const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    if (in.size() < 2 + ext + 4) break;
    uint64_t length = len7;
    if (ext > 0) {
      length = 0;
      for (size_t i = 0; i < ext; ++i) length = (length << 8) | h[2 + i];
    }
    const size_t size = 2 + ext + 4;
    if (in.size() < size + length) break;
    std::string payload = in.substr(size, length);
    // The four mask bytes follow the length and repeat over the payload.
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ h[2 + ext + i % 4]);
    const uint8_t op = h[0] & 0x0f;
    // Erased only now, because h points into this buffer and was needed for the mask and the
    // opcode.
    in.erase(0, size + length);
    // Binary and continuation frames are treated alike, since the broker sees a plain byte stream.
    // Text frames end up as bad frames.
    if (op == 0x2 || op == 0x0) {
      if (::send(r.broker, payload.data(), payload.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(payload.size()))
        return false;
    } else if (op == 0x8) {
      {
        std::lock_guard lock(mu_);
        // The unmasked payload is recorded whole, including any status code at its front, and then
        // echoed to the client.
        closes_.push_back(payload);
      }
      (void)r.client.Write(FrameHeader(0x88, payload.size()) + payload);
      return false;
    } else if (op == 0x9) {
      if (!r.client.Write(FrameHeader(0x8a, payload.size()) + payload)) return false;
    } else if (op == 0xa && !r.pings.empty() && payload == r.pings.front()) {
      // Only the oldest open ping may be answered; a pong out of order, repeated or unasked for
      // counts as a bad frame.
      r.pings.pop_front();
      std::lock_guard lock(mu_);
      ++pongs_;
    } else {
      return bad_frame();
    }
  }
  return true;
}

bool WsRelay::SendToClient(Relaying& r, std::string_view rest) {
  // One message in fragments of random sizes, with a ping between them now and then.
  bool first = true;
  while (!rest.empty()) {
    // About one fragment in eight has a ping ahead of it, which may also come before the first.
    if (r.random() % 8 == 0 && !r.Ping()) return false;
    const size_t take = std::uniform_int_distribution<size_t>(1, rest.size())(r.random);
    // Ten bytes cut into 4 and 6 go out with first bytes 0x02 and 0x80; uncut, they go out with
    // 0x82. Only the first fragment names the binary type, and only the last sets FIN.
    const uint8_t fin = take == rest.size() ? 0x80 : 0x00;
    if (!r.client.Write(FrameHeader(fin | (first ? 0x2 : 0x0), take) + std::string(rest.substr(0, take))))
      return false;
    rest.remove_prefix(take);
    first = false;
  }
  return true;
}

// Starts two brokers, one plain with a Unix socket and one with TLS, then two relays. The first
// failure ends the start and is returned.
Result<BrokerOnEveryTransport> BrokerOnEveryTransport::Start() {
  BrokerOnEveryTransport b;
  MosquittoBroker::Config plain;
  plain.unix_socket = true;
  auto p = MosquittoBroker::Start(plain);
  if (!p) return std::unexpected(p.error());
  b.plain = std::move(*p);
  MosquittoBroker::Config tls;
  tls.mode = MosquittoBroker::Mode::kTls;
  auto t = MosquittoBroker::Start(tls);
  if (!t) return std::unexpected(t.error());
  b.tls = std::move(*t);
  // Both relays need the plain broker's port, so that broker must be up first. The wss relay ends
  // TLS itself and speaks plain TCP to the broker.
  auto ws = WsRelay::Start({.broker_port = b.plain->port()});
  if (!ws) return std::unexpected(ws.error());
  b.ws = std::move(*ws);
  auto wss = WsRelay::Start({.broker_port = b.plain->port(), .tls = true});
  if (!wss) return std::unexpected(wss.error());
  b.wss = std::move(*wss);
  return b;
}

}  // namespace zavo::testing
