// stream_bench: what the MQTT byte streams add to a round trip with a real broker.
//
// In one run: a plain mosquitto (with a Unix socket listener), a TLS mosquitto and WebSocket relays in
// front of the plain one (testing/ws_relay.h). Over each transport it connects, sends CONNECT and then
// times PINGREQ → PINGRESP round trips, one at a time; the same over a plain blocking TCP socket with
// send/recv shows what the broker and the kernel cost alone. Prints the median and the 99th
// percentile per transport, and the CPU time of this process per round trip. The WebSocket rows
// include the relay's own hop, and its threads run in this process, so its CPU time counts there too.
//
//   stream_bench [round trips]     (default 20000)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/unique_fd.h"
#include "platform/mqtt/stream.h"
#include "testing/mosquitto.h"
#include "testing/ws_relay.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zavo::testing::MosquittoBroker;
using zavo::testing::WsRelay;

const std::string kConnect("\x10\x16\x00\x04MQTT\x04\x02\x00\x3c\x00\x0astream-bns", 24);
const std::string kPingreq("\xc0\x00", 2);

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "stream_bench: %s\n", why.c_str());
  std::exit(1);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Times `rounds` calls of one round trip; prints a row.
void Measure(const std::string& name, int rounds, const std::function<void()>& round_trip) {
  for (int i = 0; i < rounds / 10; ++i) round_trip();  // warm up
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  const double cpu = CpuSeconds();
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    round_trip();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double cpu_us = (CpuSeconds() - cpu) * 1e6 / rounds;
  std::sort(us.begin(), us.end());
  std::printf("%-22s median %7.1f us   p99 %7.1f us   own CPU %6.1f us per round trip\n", name.c_str(),
              us[us.size() / 2], us[us.size() * 99 / 100], cpu_us);
}

void ReadExactly(zavo::mqtt::Stream& s, size_t n) {
  char buf[64];
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(std::span<char>(buf, std::min(sizeof buf, n - got)), 5s);
    if (!r) Die("read: " + r.error().message());
    if (*r == 0) Die("read timed out");
    got += *r;
  }
}

void OverStream(const std::string& name, const std::string& url, const zavo::mqtt::TlsOptions* tls,
                int rounds) {
  auto address = zavo::mqtt::ParseAddress(url);
  if (!address) Die(address.error().message());
  auto s = zavo::mqtt::Dial(*address, tls, Clock::now() + 10s);
  if (!s) Die(name + ": " + s.error().message());
  const std::string_view connect[] = {kConnect};
  if (!(*s)->Write(connect, 5s)) Die(name + ": cannot write CONNECT");
  ReadExactly(**s, 4);
  const std::string_view ping[] = {kPingreq};
  Measure(name, rounds, [&] {
    if (!(*s)->Write(ping, 5s)) Die(name + ": cannot write");
    ReadExactly(**s, 2);
  });
}

void OverRawSocket(int port, int rounds) {
  const zavo::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.get();
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("raw connect");
  char buf[16];
  const auto exchange = [&](const std::string& out, size_t in) {
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) Die("raw send");
    size_t got = 0;
    while (got < in) {
      const ssize_t n = recv(fd, buf + got, in - got, 0);
      if (n <= 0) Die("raw recv");
      got += static_cast<size_t>(n);
    }
  };
  exchange(kConnect, 4);
  Measure("raw TCP socket", rounds, [&] { exchange(kPingreq, 2); });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (rounds <= 0) Die("round trips must be a positive number");
  auto certs = zavo::testing::GetTestCertificates();
  if (!certs) Die(certs.error().message());
  MosquittoBroker::Config plain_config;
  plain_config.unix_socket = true;
  auto plain = MosquittoBroker::Start(plain_config);
  if (!plain) Die(plain.error().message());
  MosquittoBroker::Config tls_config;
  tls_config.mode = MosquittoBroker::Mode::kTls;
  auto tls = MosquittoBroker::Start(tls_config);
  if (!tls) Die(tls.error().message());
  auto ws = WsRelay::Start({.broker_port = (*plain)->port()});
  if (!ws) Die(ws.error().message());
  auto wss = WsRelay::Start({.broker_port = (*plain)->port(), .tls = true});
  if (!wss) Die(wss.error().message());
  const zavo::mqtt::TlsOptions trusted{certs->ca_file};

  std::printf("PINGREQ -> PINGRESP with mosquitto on loopback, %d round trips each\n", rounds);
  OverRawSocket((*plain)->port(), rounds);
  OverStream("tcp", fmt::format("tcp://127.0.0.1:{}", (*plain)->port()), nullptr, rounds);
  OverStream("unix", "unix://" + (*plain)->unix_socket(), nullptr, rounds);
  OverStream("tls", fmt::format("ssl://localhost:{}", (*tls)->port()), &trusted, rounds);
  OverStream("ws (through relay)", (*ws)->url(), nullptr, rounds);
  OverStream("wss (through relay)", (*wss)->url(), &trusted, rounds);
  return 0;
}
