/*
 * Plays an MQTT server on loopback sockets. An acceptor thread polls the listening socket and
 * starts one Serve thread per connection, which reads the CONNECT, copies the settings it needs,
 * answers, and then handles packets until the connection ends. Settings, recorded packets and the
 * list of open descriptors are shared between these threads and the test under mu_, and cv_ is
 * notified whenever something is recorded. Shutting a socket down is how another thread ends a
 * Serve; the descriptor itself stays with Serve until it finishes.
 */
#include "testing/fake_mqtt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include <stdexcept>

namespace zavo::testing {
namespace {

// read may return fewer bytes than asked for, so it is repeated until n have arrived. End of
// stream and errors both give false.
bool ReadExact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

// Reads one packet; returns the whole packet with its fixed header.
std::optional<std::string> ReadPacket(int fd) {
  char first;
  if (!ReadExact(fd, &first, 1)) return std::nullopt;
  std::string raw(1, first);
  // The remaining length comes in base 128, low digit first, with the top bit set while more
  // digits follow: 0xC1 0x02 gives 65 + 2 * 128 = 321. At most four digits are read.
  size_t len = 0, mult = 1;
  for (int i = 0; i < 4; ++i) {
    char b;
    if (!ReadExact(fd, &b, 1)) return std::nullopt;
    raw += b;
    len += (static_cast<unsigned char>(b) & 0x7f) * mult;
    mult *= 128;
    if ((static_cast<unsigned char>(b) & 0x80) == 0) break;
  }
  std::string body(len, '\0');
  if (len > 0 && !ReadExact(fd, body.data(), len)) return std::nullopt;
  return raw + body;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test process. A failed send ends the write without telling the caller.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += w;
  }
}

// A cursor over a packet that it does not own, so the packet must outlive it. Reading past the end
// yields 0 or an empty string and clears ok for good, which lets callers read several fields and
// check ok once.
struct Reader {
  std::string_view s;
  size_t pos = 0;
  bool ok = true;
  int Byte() {
    if (pos >= s.size()) return ok = false, 0;
    return static_cast<unsigned char>(s[pos++]);
  }
  int U16() {
    // The high byte is read in a statement of its own because C++ does not fix the order in which
    // the operands of + are evaluated. Bytes 0x01 0x02 give 258.
    int hi = Byte();
    return hi * 256 + Byte();
  }
  std::string Str() {
    size_t n = U16();
    if (!ok || pos + n > s.size()) return ok = false, std::string();
    std::string out(s.substr(pos, n));
    pos += n;
    return out;
  }
};

// Counts the type byte and the length bytes: 2 for a body under 128 bytes, 3 for one of 321. For a
// truncated packet the result can lie past the end, where Reader fails on its first read.
size_t HeaderLength(std::string_view raw) {
  size_t i = 1;
  while (i < raw.size() && i < 5 && (static_cast<unsigned char>(raw[i]) & 0x80)) ++i;
  return i + 1;
}

}  // namespace

std::optional<ConnectPacket> DecodeConnect(std::string_view raw) {
  if (raw.empty() || (static_cast<unsigned char>(raw[0]) >> 4) != 1) return std::nullopt;
  Reader r{raw, HeaderLength(raw)};
  ConnectPacket p;
  p.raw = std::string(raw);
  p.protocol_name = r.Str();
  p.protocol_level = r.Byte();
  // One bit or bit pair per option: 0xC2 means user name, password and clean session; 0x2C means a
  // will with QoS 1, retained.
  int flags = r.Byte();
  p.keep_alive = r.U16();
  p.clean_session = flags & 0x02;
  p.has_will = flags & 0x04;
  p.will_qos = (flags >> 3) & 0x03;
  p.will_retain = flags & 0x20;
  // From here on the fields have no tags: only the flags tell which are present, so they must be
  // read in exactly this order.
  p.client_id = r.Str();
  if (p.has_will) {
    p.will_topic = r.Str();
    p.will_payload = r.Str();
  }
  if (flags & 0x80) p.username = r.Str();
  if (flags & 0x40) p.password = r.Str();
  if (!r.ok) return std::nullopt;
  return p;
}

FakeMqttServer::FakeMqttServer(std::optional<int> return_code) : return_code_(return_code) {
  listen_fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, which makes the kernel pick a free one; getsockname below finds out which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_.get(), 16) != 0)
    throw std::runtime_error("fake MQTT server: cannot listen");
  socklen_t len = sizeof a;
  getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, so the thread sees a listening socket, and a throw above leaves no thread to
  // join.
  acceptor_ = std::thread([this] { Accept(); });
}

FakeMqttServer::~FakeMqttServer() {
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown ends the blocking reads in the Serve threads but leaves the descriptors open, as
    // each Serve still owns its own.
    for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
  }
  shutdown(listen_fd_.get(), SHUT_RDWR);
  acceptor_.join();
  listen_fd_.Reset();
  {
    std::lock_guard lock(mu_);
    // With the acceptor joined, no thread can be added any more. The list is moved out so that the
    // joins run without mu_, which each Serve needs to finish.
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
}

std::string FakeMqttServer::address() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

void FakeMqttServer::set_return_code(std::optional<int> code) {
  std::lock_guard lock(mu_);
  return_code_ = code;
}

// Serve reads the prefix anew for each SUBSCRIBE, so a change also reaches connections already
// open. An empty prefix refuses nothing.
void FakeMqttServer::set_refused_filter_prefix(std::string prefix) {
  std::lock_guard lock(mu_);
  refused_prefix_ = std::move(prefix);
}

void FakeMqttServer::set_suback_miscount(int delta) {
  std::lock_guard lock(mu_);
  suback_miscount_ = delta;
}

void FakeMqttServer::set_after_suback(std::string bytes) {
  std::lock_guard lock(mu_);
  after_suback_ = std::move(bytes);
}

// Serve copies this when the CONNECT arrives, so connections already past that point keep the old
// setting.
void FakeMqttServer::set_answer_pings(bool on) {
  std::lock_guard lock(mu_);
  answer_pings_ = on;
}

void FakeMqttServer::set_connack_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  connack_delay_ = delay;
}

void FakeMqttServer::DropConnections() {
  std::lock_guard lock(mu_);
  for (int fd : client_fds_) shutdown(fd, SHUT_RDWR);
}

bool FakeMqttServer::WaitForPackets(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= n; });
}

std::vector<std::string> FakeMqttServer::packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}

void FakeMqttServer::Accept() {
  while (true) {
    // The 50 ms limit makes the loop look at stopping_ regularly even when no client connects.
    pollfd p{listen_fd_.get(), POLLIN, 0};
    int pr = poll(&p, 1, 50);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (pr <= 0) continue;
    UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    std::lock_guard lock(mu_);
    // Checked again under the lock that guards the registration: a connection added after the
    // destructor went through client_fds_ would not be shut down, and joining its thread could
    // block.
    if (stopping_) {
      fd.Reset();
      return;
    }
    client_fds_.push_back(fd.get());
    servers_.emplace_back([this, fd = std::move(fd)]() mutable { Serve(std::move(fd)); });
  }
}

void FakeMqttServer::Serve(UniqueFd owned) {
  const int fd = owned.get();
  auto first = ReadPacket(fd);
  std::optional<int> code;
  std::string script;
  bool answer_pings = true;
  std::chrono::milliseconds connack_delay{0};
  if (first) {
    auto decoded = DecodeConnect(*first);
    std::lock_guard lock(mu_);
    code = return_code_;
    script = after_suback_;
    answer_pings = answer_pings_;
    connack_delay = connack_delay_;
    // A first packet that does not decode is still recorded, with only raw filled in, and is
    // answered like any other.
    ConnectPacket undecoded;
    undecoded.raw = *first;
    connects_.push_back(decoded ? *decoded : undecoded);
    cv_.notify_all();
  }
  if (first && code && connack_delay > std::chrono::milliseconds(0)) {
    // Late, but not past the server's own end.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, connack_delay, [&] { return stopping_; });
  }
  if (first && code) {
    // CONNACK: two bytes follow the header, the acknowledge flags (0) and the return code. With a
    // code other than 0 the loop is skipped and the connection closes.
    WriteAll(fd, std::string{'\x20', '\x02', '\x00', static_cast<char>(*code)});
    while (*code == 0) {
      auto pkt = ReadPacket(fd);
      if (!pkt) break;
      {
        std::lock_guard lock(mu_);
        // Recorded before it is answered, so a client that has its reply can rely on the packet
        // being in packets().
        packets_.push_back(*pkt);
        cv_.notify_all();
      }
      int type = static_cast<unsigned char>((*pkt)[0]) >> 4;
      size_t h = HeaderLength(*pkt);
      if (type == 12) {  // PINGREQ
        if (answer_pings) WriteAll(fd, std::string{'\xd0', '\x00'});
      } else if (type == 8) {  // SUBSCRIBE: grant what was asked
        Reader r{*pkt, h};
        int id = r.U16();
        std::string granted;
        std::string refused;
        int miscount = 0;
        {
          std::lock_guard lock(mu_);
          refused = refused_prefix_;
          miscount = suback_miscount_;
        }
        while (r.ok && r.pos < pkt->size()) {
          std::string filter = r.Str();
          int q = r.Byte();
          if (!refused.empty() && filter.starts_with(refused)) q = 0x80;
          if (r.ok) granted += static_cast<char>(q);
        }
        // Surplus codes are zeros, which read as granted QoS 0. A shortage stops at none: three
        // filters with a delta of -5 give an empty list.
        if (miscount > 0) granted.append(static_cast<size_t>(miscount), '\0');
        if (miscount < 0)
          granted.resize(granted.size() - std::min(granted.size(), static_cast<size_t>(-miscount)));
        std::string ack{'\x90', static_cast<char>(2 + granted.size()), static_cast<char>(id >> 8),
                        static_cast<char>(id & 0xff)};
        // The script goes out in the same write as the SUBACK, so nothing comes between them, and
        // is then cleared so that later SUBACKs go without it.
        WriteAll(fd, ack + granted + script);
        script.clear();
      } else if (type == 10) {  // UNSUBSCRIBE
        Reader r{*pkt, h};
        int id = r.U16();
        WriteAll(fd, std::string{'\xb0', '\x02', static_cast<char>(id >> 8), static_cast<char>(id & 0xff)});
      } else if (type == 3) {  // PUBLISH
        // The low four bits hold retain in bit 0 and QoS in bits 1 and 2: a first byte of 0x33
        // means QoS 1, retained.
        int flags = static_cast<unsigned char>((*pkt)[0]) & 0x0f;
        Reader r{*pkt, h};
        PublishPacket p;
        p.topic = r.Str();
        p.qos = (flags >> 1) & 3;
        p.retain = flags & 1;
        int id = p.qos > 0 ? r.U16() : 0;
        // The payload has no length of its own and is whatever remains. substr throws when its
        // start lies past the end, hence the min.
        p.payload = pkt->substr(std::min(r.pos, pkt->size()));
        // The PUBACK leaves before the packet is added to publishes_, so a test should use
        // WaitForPublishes rather than take the acknowledgement as proof.
        if (p.qos == 1)
          WriteAll(fd, std::string{'\x40', '\x02', static_cast<char>(id >> 8), static_cast<char>(id & 0xff)});
        std::lock_guard lock(mu_);
        publishes_.push_back(std::move(p));
        cv_.notify_all();
      } else if (type == 14) {  // DISCONNECT
        std::lock_guard lock(mu_);
        ++disconnects_;
        cv_.notify_all();
        break;
      }
    }
  } else if (first) {
    // Silent: hold the connection open until the client gives up or the server stops.
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }
  std::lock_guard lock(mu_);
  // Taken off the list and closed under one lock: otherwise the kernel could give the number to a
  // new connection while it is still listed here, and a shutdown would hit the wrong socket.
  std::erase(client_fds_, fd);
  owned.Reset();
}

bool FakeMqttServer::WaitForConnects(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return connects_.size() >= n; });
}

std::vector<ConnectPacket> FakeMqttServer::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

bool FakeMqttServer::WaitForPublishes(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return publishes_.size() >= n; });
}

std::vector<PublishPacket> FakeMqttServer::publishes() const {
  std::lock_guard lock(mu_);
  return publishes_;
}

size_t FakeMqttServer::disconnects() const {
  std::lock_guard lock(mu_);
  return disconnects_;
}

}  // namespace zavo::testing
