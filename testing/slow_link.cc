#include "testing/slow_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

namespace zavo::testing {
namespace {

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL makes a closed peer an
    // error return instead of a SIGPIPE that would end the test program.
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The length of the whole packet at the start of buf, 0 while its fixed header is not complete.
size_t PacketLength(std::string_view buf) {
  size_t len = 0, mult = 1;
  for (size_t i = 1; i < buf.size() && i <= 4; ++i) {
    const auto b = static_cast<unsigned char>(buf[i]);
    // Seven bits a byte, lowest first, the top bit announcing another byte: after the type byte,
    // C1 02 gives 65 + 2 * 128 = 321, and with i = 2 the whole packet is 2 + 1 + 321 = 324 bytes.
    len += (b & 0x7f) * mult;
    mult *= 128;
    if ((b & 0x80) == 0) return i + 1 + len;
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<SlowLink>> SlowLink::Start(Config config) {
  std::unique_ptr<SlowLink> link(new SlowLink(config));
  link->listen_fd_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const int listen_fd = link->listen_fd_.get();
  // The port in a is still 0, so bind takes a free one and getsockname reads it back.
  if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd, 16) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Fail("slow link: cannot listen on loopback");
  link->port_ = ntohs(a.sin_port);
  link->acceptor_ = std::thread([l = link.get()] { l->Accept(); });
  return link;
}

SlowLink::~SlowLink() {
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Only shut down, not closed: this wakes blocked reads and sends, while Serve still owns the
    // descriptors.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  listen_fd_.Reset();
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  // Joined without mu_, which Serve needs to finish.
  for (auto& t : servers) t.join();
}

std::string SlowLink::address() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

std::vector<std::string> SlowLink::client_packets() const {
  std::lock_guard lock(mu_);
  return packets_;
}

size_t SlowLink::CountLocked(int type) const {
  return static_cast<size_t>(std::count_if(packets_.begin(), packets_.end(), [&](const std::string& p) {
    return (static_cast<unsigned char>(p[0]) >> 4) == type;
  }));
}

size_t SlowLink::CountClientPackets(int type) const {
  std::lock_guard lock(mu_);
  return CountLocked(type);
}

bool SlowLink::WaitForClientPackets(int type, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return CountLocked(type) >= n; });
}

void SlowLink::Accept() {
  while (true) {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    // The time-out bounds how long a stop goes unnoticed while no client connects.
    const int pr = poll(&p, 1, 50);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    if (pr <= 0) continue;
    UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    std::lock_guard lock(mu_);
    // Checked again: the destructor may have gone through fds_ since the first check, and a socket
    // added now would never be woken.
    if (stopping_) {
      fd.Reset();
      return;
    }
    fds_.push_back(fd.get());
    servers_.emplace_back([this, fd = std::move(fd)]() mutable { Serve(std::move(fd)); });
  }
}

void SlowLink::Serve(UniqueFd client_fd) {
  UniqueFd broker_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int client = client_fd.get();
  const int broker = broker_fd.get();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(config_.broker_port));
  bool ok = broker >= 0 && connect(broker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    std::lock_guard lock(mu_);
    ok = !stopping_;
    fds_.push_back(broker);
  }
  if (ok) {
    std::thread down([&] { Down(broker, client); });
    Up(client, broker);
    down.join();
  }
  std::lock_guard lock(mu_);
  for (UniqueFd* fd : {&client_fd, &broker_fd}) {
    if (!fd->valid()) continue;
    // Taken off the list before the close, under one lock, so the destructor cannot shut down a
    // reused number.
    std::erase(fds_, fd->get());
    fd->Reset();
  }
}

// Client to broker: at once, recording each packet.
void SlowLink::Up(int client, int broker) {
  std::string pending;
  char buf[16384];
  while (true) {
    const ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0 || !SendAll(broker, buf, static_cast<size_t>(n))) break;
    pending.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    // One read may end several packets or none; an incomplete tail stays in pending for the next
    // read.
    for (size_t len; (len = PacketLength(pending)) != 0 && len <= pending.size();) {
      packets_.push_back(pending.substr(0, len));
      pending.erase(0, len);
    }
    cv_.notify_all();
  }
  shutdown(client, SHUT_RDWR);
  shutdown(broker, SHUT_RDWR);
}

// Broker to client: paced to the rate, in pieces of a twentieth of a second's worth.
void SlowLink::Down(int broker, int client) {
  const size_t rate = config_.bytes_per_second;
  std::vector<char> buf(rate == 0 ? 65536 : std::clamp<size_t>(rate / 20, 1, 65536));
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (true) {
    const ssize_t n = read(broker, buf.data(), buf.size());
    if (n <= 0 || !SendAll(client, buf.data(), static_cast<size_t>(n))) break;
    sent += static_cast<size_t>(n);
    // The deadline counts from the start over all bytes, so late wake-ups do not add up: at 1000
    // bytes a second, pieces are at most 50 bytes and the first full one sleeps until 50 ms.
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
  }
  shutdown(client, SHUT_RDWR);
  shutdown(broker, SHUT_RDWR);
}

}  // namespace zavo::testing
